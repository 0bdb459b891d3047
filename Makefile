# Front door: `make` builds, `make test` builds and runs every test (also under
# AddressSanitizer and UndefinedBehaviorSanitizer), `make demo` runs a round
# trip on a built-in sample.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
BUILD := build
ASAN_BUILD := build-asan

.PHONY: all deps build-deps build test test-asan demo install clean format lint

all: build

deps:
	@scripts/install-deps

build-deps:
	@scripts/install-deps build

build: build-deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

test: deps build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)
	@$(MAKE) --no-print-directory test-asan

test-asan:
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j$(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j$(JOBS)

demo: build
	@scripts/demo $(BUILD)/quarn

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

format:
	@clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp')

# Formatting and static analysis; not part of `make test`.
lint:
	@clang-format --dry-run -Werror $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp')
	@cppcheck --quiet --error-exitcode=1 --std=c++20 --enable=warning,performance,portability \
		--inline-suppr --suppress=missingIncludeSystem -I src $$(git ls-files 'src/*.cpp')

clean:
	@rm -rf $(BUILD) $(ASAN_BUILD)
