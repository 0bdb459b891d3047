# Front door: `make` builds, `make test` checks formatting and runs the
# static analysis, builds and runs every test under AddressSanitizer and
# UndefinedBehaviorSanitizer (those the sanitizers skip, and the distribution
# check, in the plain build), runs the threaded tests under ThreadSanitizer,
# replays the fuzz corpora, fuzzes each target briefly and runs the main
# end-to-end paths under valgrind; `make fuzz` fuzzes each
# target for FUZZ_SECONDS (default 600), `make memcheck` runs the whole
# end-to-end suite under valgrind, `make demo` runs a round trip on a
# built-in sample, `make bench` measures quarn against the standard tools
# (bench/RESULTS.md).
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
BUILD := build
# One clang build under AddressSanitizer and UndefinedBehaviorSanitizer for
# both the tests and the libFuzzer targets.
SAN_BUILD := build-san
TSAN_BUILD := build-tsan
RELEASE_BUILD := build-release
FUZZ_SECONDS ?= 600
FUZZ_TEST_SECONDS ?= 30
# Tests are picked by their CTest labels (tests/labels.cmake); an empty
# selection is an error.
CTEST := ctest --output-on-failure --no-tests=error -j$(JOBS)
# A build under `make test` shares its jobserver with the other phases'; on
# its own it takes JOBS.
BUILD_JOBS = $(if $(findstring jobserver,$(MAKEFLAGS)),,-j$(JOBS))
# `make test` runs its phases side by side on 8 CPUs or more (alone, each
# phase's longest tests leave most of them idle), each phase's output in one
# piece; on fewer, the test phases one after another (TEST_ONE_AT_A_TIME),
# each beside the builds still to come, which fill the CPUs its tests leave.
TEST_PHASES ?= -j$(JOBS) --output-sync=target
TEST_ONE_AT_A_TIME ?= $(if $(filter-out 1 2 3 4 5 6 7,$(JOBS)),,yes)
# $(call MEMCHECK_ENV,DIR): the end-to-end tests run DIR/quarn under valgrind.
MEMCHECK_ENV = QUARN_BIN=$(CURDIR)/scripts/valgrind-quarn QUARN_MEMCHECK_BIN=$(CURDIR)/$(1)/quarn
LINT_SOURCES = $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' \
	'fuzz/*.cpp' 'fuzz/*.hpp')

.PHONY: all deps build-deps test-build-deps build test plain-build test-plain san-build test-asan \
	tsan-build test-tsan fuzz-build fuzz test-fuzz memcheck test-memcheck demo bench release-build \
	install uninstall clean format lint

all: build

deps:
	@scripts/install-deps

build-deps:
	@scripts/install-deps build

test-build-deps:
	@scripts/install-deps tests

build: test-build-deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_WERROR=ON \
		-DQUARN_TEST_PROGRAM= >/dev/null
	+@cmake --build $(BUILD) $(BUILD_JOBS)

# Every phase once; side by side on many CPUs (TEST_PHASES). The builds run
# one after another on all CPUs, those whose tests take longest first
# (ThreadSanitizer's, then the sanitizer build's, then the Release build and
# the end-to-end tests that valgrind runs it under), so that those tests
# start soonest. The phases are named in the order of their builds: when a
# build ends, make starts its phases before the next build takes the CPUs
# (one at a time, fuzzing last).
test: deps
	@$(MAKE) --no-print-directory $(TEST_PHASES) QUARN_TEST_ORDER=1 lint test-tsan test-asan \
		$(if $(TEST_ONE_AT_A_TIME),test-plain test-memcheck test-fuzz,test-fuzz test-plain test-memcheck)

# Only for the phases of this make, not a make that a test runs.
unexport QUARN_TEST_ORDER
ifdef QUARN_TEST_ORDER
san-build: | tsan-build
release-build: | san-build
plain-build: | release-build
ifneq ($(strip $(TEST_ONE_AT_A_TIME)),)
# In the order their builds end; fuzzing last, alone, so that each target
# gets its seconds of a core.
test-asan: | test-tsan
test-plain: | test-asan
test-memcheck: | test-plain
test-fuzz: | test-memcheck
endif
endif

# The end-to-end tests in build/, run on the Release build's program, which
# `make install` installs: the code of build/'s own (-O2), without the debug
# information, so that `make test` compiles the program once for both. The
# unit tests run in the sanitizer builds, which compile them with both
# compilers.
plain-build: test-build-deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_WERROR=ON \
		-DQUARN_TEST_PROGRAM=$(CURDIR)/$(RELEASE_BUILD)/quarn >/dev/null
	+@cmake --build $(BUILD) $(BUILD_JOBS) --target e2e_tests

# What the sanitizer builds skip, and the distribution check, which installs
# the Release build.
test-plain: plain-build release-build
	@cd $(BUILD) && $(CTEST) -L '^(plain|distribution)$$'

# Clang, for libFuzzer: the library has the fuzzers' coverage instrumentation,
# which the tests run with too; optimized, so that the fuzzers run fast. Line
# tables are debug information enough for the sanitizers' reports.
san-build: test-build-deps
	@cmake -S . -B $(SAN_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O2 -g1 -DNDEBUG' -DQUARN_WERROR=ON -DQUARN_SANITIZE=ON \
		-DQUARN_FUZZ=ON >/dev/null
	+@cmake --build $(SAN_BUILD) $(BUILD_JOBS) --target quarn unit_tests e2e_tests fuzz_targets

test-asan: san-build
	@cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		$(CTEST) -LE '^distribution$$'

# The tests labelled `threads`: the threaded stream layers and end-to-end
# runs through them, with the program under test built the same way. Line
# tables are debug information enough for its reports.
tsan-build: test-build-deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O2 -g1 -DNDEBUG' -DQUARN_WERROR=ON \
		-DQUARN_SANITIZE_THREAD=ON >/dev/null
	+@cmake --build $(TSAN_BUILD) $(BUILD_JOBS) --target quarn unit_tests e2e_tests

test-tsan: tsan-build
	@cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
		$(CTEST) -L '^threads$$'

# libFuzzer targets need clang: they are those of the sanitizer build.
fuzz-build: san-build

fuzz: deps fuzz-build
	@scripts/fuzz $(SAN_BUILD) $(FUZZ_SECONDS)

test-fuzz: fuzz-build
	@FUZZ_JOBS=$(JOBS) scripts/fuzz $(SAN_BUILD) $(FUZZ_TEST_SECONDS)

# The end-to-end tests with the binary under valgrind's memcheck: any error
# or leak turns into exit status 99, which no test expects. `make test` runs
# the main paths (label valgrind-main), `make memcheck` every end-to-end test
# but those labelled valgrind-skip.
memcheck: deps build
	@cd $(BUILD) && $(call MEMCHECK_ENV,$(BUILD)) $(CTEST) -L '^e2e$$' -LE '^valgrind-skip$$'

test-memcheck: plain-build release-build
	@cd $(BUILD) && $(call MEMCHECK_ENV,$(RELEASE_BUILD)) $(CTEST) -L '^valgrind-main$$'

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
install: release-build
	@cmake --install $(RELEASE_BUILD) --strip --prefix $(PREFIX)

release-build: build-deps
	@cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE='-O2 -DNDEBUG' \
		-DQUARN_TESTS=OFF -DQUARN_WERROR=ON >/dev/null
	+@cmake --build $(RELEASE_BUILD) --target quarn $(BUILD_JOBS)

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
	@rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(RELEASE_BUILD)
