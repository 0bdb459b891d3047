# Front door: `make` builds, `make test` checks formatting and runs the
# static analysis, builds and runs every test (also under AddressSanitizer
# and UndefinedBehaviorSanitizer), runs the threaded tests under
# ThreadSanitizer, replays the fuzz corpora, fuzzes each target briefly and
# runs the main end-to-end paths under valgrind; `make fuzz` fuzzes each
# target for FUZZ_SECONDS (default 600), `make memcheck` runs the whole
# end-to-end suite under valgrind, `make demo` runs a round trip on a
# built-in sample, `make bench` measures quarn against the standard tools
# (bench/RESULTS.md).
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
BUILD := build
ASAN_BUILD := build-asan
TSAN_BUILD := build-tsan
RELEASE_BUILD := build-release
FUZZ_BUILD := build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_TEST_SECONDS ?= 30
# Tests are picked by their CTest labels (tests/labels.cmake); an empty
# selection is an error.
CTEST := ctest --output-on-failure --no-tests=error -j$(JOBS)
MEMCHECK_ENV := QUARN_BIN=$(CURDIR)/scripts/valgrind-quarn QUARN_MEMCHECK_BIN=$(CURDIR)/$(BUILD)/quarn
LINT_SOURCES = $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' \
	'fuzz/*.cpp' 'fuzz/*.hpp')

.PHONY: all deps build-deps build test test-asan test-tsan fuzz-build fuzz test-fuzz memcheck \
	test-memcheck demo bench install uninstall clean format lint

all: build

deps:
	@scripts/install-deps

build-deps:
	@scripts/install-deps build

build: build-deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_WERROR=ON >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

test: deps build
	@$(MAKE) --no-print-directory lint
	@cd $(BUILD) && $(CTEST)
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory test-fuzz
	@$(MAKE) --no-print-directory test-memcheck

test-asan:
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUARN_WERROR=ON -DQUARN_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j$(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

# The tests labelled `threads`: the threaded stream layers and end-to-end
# runs through them, with the program under test built the same way.
test-tsan:
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_WERROR=ON \
		-DQUARN_SANITIZE_THREAD=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j$(JOBS) --target quarn unit_tests e2e_tests
	@cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
		$(CTEST) -L '^threads$$'

# libFuzzer targets need clang; the library is built again with coverage
# instrumentation under both sanitizers.
fuzz-build:
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DQUARN_WERROR=ON -DQUARN_SANITIZE=ON -DQUARN_FUZZ=ON -DQUARN_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_targets

fuzz: deps fuzz-build
	@scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

test-fuzz: fuzz-build
	@FUZZ_JOBS=$(JOBS) scripts/fuzz $(FUZZ_BUILD) $(FUZZ_TEST_SECONDS)

# The end-to-end tests with the binary under valgrind's memcheck: any error
# or leak turns into exit status 99, which no test expects. `make test` runs
# the main paths (label valgrind-main), `make memcheck` every end-to-end test
# but those labelled valgrind-skip.
memcheck: deps build
	@cd $(BUILD) && $(MEMCHECK_ENV) $(CTEST) -L '^e2e$$' -LE '^valgrind-skip$$'

test-memcheck:
	@cd $(BUILD) && $(MEMCHECK_ENV) $(CTEST) -L '^valgrind-main$$'

demo: build
	@scripts/demo $(BUILD)/quarn

# QUICK=1: an eighth of the corpus; RUNS=N runs per workload (3);
# ONLY=REGEX: only the workloads whose names match; MEMCHECK=none|default|all;
# SECTION=single|multicore|all (all); DEEP=yes|no: the deep-path extraction
# rows (default: yes unless ONLY is set).
BENCH_ARGS := $(if $(QUICK),--quick) $(if $(RUNS),--runs $(RUNS)) \
	$(if $(ONLY),--only '$(ONLY)') $(if $(MEMCHECK),--memcheck $(MEMCHECK)) \
	$(if $(SECTION),--section $(SECTION)) $(if $(DEEP),--deep $(DEEP))

bench: build
	@scripts/install-deps bench
	@cmake --build $(BUILD) --target quarn_floor -j$(JOBS)
	@python3 bench/bench.py --quarn $(BUILD)/quarn --floor $(BUILD)/bench/quarn_floor \
		--work $(BUILD)/bench-corpus --results $(BUILD)/bench-results.md $(BENCH_ARGS)

# The installed program is a Release build of the program alone, stripped,
# with only the build packages. -O2 as in the tested and benchmarked build:
# g++ 12 at -O3 warns, falsely, of uninitialized std::variant members. DESTDIR
# (environment or command line) stages the tree under another root.
install: build-deps
	@cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE='-O2 -DNDEBUG' \
		-DQUARN_TESTS=OFF -DQUARN_WERROR=ON >/dev/null
	@cmake --build $(RELEASE_BUILD) --target quarn -j$(JOBS)
	@cmake --install $(RELEASE_BUILD) --strip --prefix $(PREFIX)

# Removes the files `install` puts under $(DESTDIR)$(PREFIX) (the same
# PREFIX and DESTDIR as there); the directories stay, as others' files may
# share them.
INSTALLED_FILES := bin/quarn share/man/man1/quarn.1 share/bash-completion/completions/quarn \
	share/zsh/site-functions/_quarn share/fish/vendor_completions.d/quarn.fish

uninstall:
	@rm -f $(addprefix $(DESTDIR)$(PREFIX)/,$(INSTALLED_FILES))

format:
	@clang-format -i $(LINT_SOURCES)

# Formatting and static analysis, the first step of `make test`.
lint:
	@clang-format --dry-run -Werror $(LINT_SOURCES)
	@cppcheck --quiet --error-exitcode=1 --std=c++20 --enable=warning,performance,portability \
		--inline-suppr --suppress=missingIncludeSystem -I src -I fuzz -j$(JOBS) \
		$$(git ls-files 'src/*.cpp' 'fuzz/*.cpp')

clean:
	@rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(RELEASE_BUILD)
