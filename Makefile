# Front door: `make` builds, `make test` builds and runs every test (also under
# AddressSanitizer and UndefinedBehaviorSanitizer), replays the fuzz corpora,
# fuzzes each target briefly and runs the main end-to-end paths under
# valgrind; `make fuzz` fuzzes each target for FUZZ_SECONDS (default 600),
# `make memcheck` runs the whole end-to-end suite under valgrind, `make demo`
# runs a round trip on a built-in sample, `make bench` measures quarn against
# the standard tools (bench/RESULTS.md).
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
BUILD := build
ASAN_BUILD := build-asan
RELEASE_BUILD := build-release
FUZZ_BUILD := build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_TEST_SECONDS ?= 30
# The end-to-end tests (ctest names) that `make memcheck` runs under
# valgrind, and the main paths among them that `make test` runs. Left out:
# the cuts at every byte (thousands of runs, most of an hour under valgrind;
# the sanitizer build and the fuzzers cover them) and the 5-byte file-size
# limit, under which valgrind cannot write its own temporary files.
MEMCHECK_ALL := ^(Cli[A-Za-z]*|Refusals|StreamCli|ArchiveCli|Faults|Hostile|HostileNames)\.
MEMCHECK_EXCLUDE := ArchivesCutAtEveryByte|TrailerFailureIsNotSuccess
MEMCHECK_SUBSET ?= ^(CliSyntax\..*|Refusals\..*|StreamCli\.(RoundTripsThroughEveryStreamText|OverwriteQuestion)|ArchiveCli\.(TarChainsRoundTripWithModes|ZipChainsRoundTripAndPassThePeers|ExistingTargetsUnderEachPolicy)|Hostile\.(EveryArchiveStaysInsideTheOutputDirectory|ALinkAlreadyInTheOutputDirectoryIsNotWrittenThrough)|Faults\.(CompressionWriteFailuresLeaveNoOutput|StandardInputClosedAnswersYesWithoutReadingAnyFile|StandardOutputClosed))$$
MEMCHECK_ENV := QUARN_BIN=$(CURDIR)/scripts/valgrind-quarn QUARN_MEMCHECK_BIN=$(CURDIR)/$(BUILD)/quarn

.PHONY: all deps build-deps build test test-asan fuzz-build fuzz test-fuzz memcheck test-memcheck \
	demo bench install clean format lint

all: build

deps:
	@scripts/install-deps

build-deps:
	@scripts/install-deps build

build: build-deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_WERROR=ON >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

test: deps build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-fuzz
	@$(MAKE) --no-print-directory test-memcheck

test-asan:
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUARN_WERROR=ON -DQUARN_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j$(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j$(JOBS)

# libFuzzer targets need clang; the library is built again with coverage
# instrumentation under both sanitizers.
fuzz-build:
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DQUARN_WERROR=ON -DQUARN_SANITIZE=ON -DQUARN_FUZZ=ON -DQUARN_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_targets

fuzz: deps fuzz-build
	@scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

test-fuzz: fuzz-build
	@FUZZ_JOBS=5 scripts/fuzz $(FUZZ_BUILD) $(FUZZ_TEST_SECONDS)

# The end-to-end tests with the binary under valgrind's memcheck: any error
# or leak turns into exit status 99, which no test expects.
memcheck: deps build
	@cd $(BUILD) && $(MEMCHECK_ENV) ctest --output-on-failure -j$(JOBS) -R '$(MEMCHECK_ALL)' \
		-E '$(MEMCHECK_EXCLUDE)'

test-memcheck:
	@cd $(BUILD) && $(MEMCHECK_ENV) ctest --output-on-failure -j$(JOBS) -R '$(MEMCHECK_SUBSET)'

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

format:
	@clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp')

# Formatting and static analysis; not part of `make test`.
lint:
	@clang-format --dry-run -Werror $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp')
	@cppcheck --quiet --error-exitcode=1 --std=c++20 --enable=warning,performance,portability \
		--inline-suppr --suppress=missingIncludeSystem -I src $$(git ls-files 'src/*.cpp')

clean:
	@rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(RELEASE_BUILD)
