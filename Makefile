# make run   — installs what the launcher needs, builds it and devsim (no test), starts the launcher
# make test  — installs what is missing, builds, runs every test
# make bench — builds and runs the benchmarks
# make fuzz  — builds every fuzz target with clang's libFuzzer and runs each for FUZZ_SECONDS (not part of test)
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 30
# Paths relative to the tree, so that several checkouts share one compiler cache.
export CCACHE_BASEDIR := $(CURDIR)
# Worktrees share hits: the build folder is left out of the key even in builds with debug information.
export CCACHE_NOHASHDIR := 1

.PHONY: all deps configure build test test-sanitize test-tsan programs run bench fuzz clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache -DPELLORA_TESTS=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@scripts/netns ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300
	@if [ -x tests/e2e/run ]; then tests/e2e/run $(BUILD); fi
	@$(MAKE) --no-print-directory test-sanitize

# The core modules' tests once more, and the app's command tests of the stores (saves, deletes, imports, exports,
# the vault's commands, the roads of a held or refusing credential store and the lock order), built with
# AddressSanitizer and UndefinedBehaviorSanitizer, leaks found at each test's end included. tests/lsan.supp names the
# allocations that the desktop's libraries the app links make once for the life of the process.
SANITIZE_APP_TESTS := ^(BookCommands|ImportCommands|ExportCommand|VaultCommands|HeldCredentials|HeldCall|OwedAtTheNextOpen|PasswordCopies|RefusedSave|StrayCopy|LockOrder)\.
SANITIZE_CHECKS := UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
test-sanitize: deps
	@cmake -S . -B $(BUILD)-sanitize -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache -DPELLORA_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@ASAN_OPTIONS=detect_leaks=0 cmake --build $(BUILD)-sanitize -j $(JOBS) --target core_checks app_test
	@ASAN_OPTIONS=detect_leaks=1 $(SANITIZE_CHECKS) \
	  scripts/netns ctest --test-dir $(BUILD)-sanitize -L core -j $(JOBS) --output-on-failure --timeout 600
	@ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 $(SANITIZE_CHECKS) \
	  scripts/netns ctest --test-dir $(BUILD)-sanitize -R '$(SANITIZE_APP_TESTS)' -j $(JOBS) --output-on-failure --timeout 600

# The same tests under ThreadSanitizer, with every lock file told to it as a lock (store/lock_report.hpp): a data
# race, or two locks (lock files, the entries' locks, mutexes) taken in both orders by any two threads of a test,
# fails it at the first report. tests/tsan.supp names what the desktop's libraries do that is not ours to mend.
TSAN_CHECKS := TSAN_OPTIONS=detect_deadlocks=1:second_deadlock_stack=1:halt_on_error=1:suppressions=$(CURDIR)/tests/tsan.supp
test-tsan: deps
	@cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache -DPELLORA_TSAN=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS) --target core_checks app_test
	@$(TSAN_CHECKS) scripts/netns ctest --test-dir $(BUILD)-tsan -L core -j $(JOBS) --output-on-failure --timeout 600
	@$(TSAN_CHECKS) scripts/netns ctest --test-dir $(BUILD)-tsan -R '$(SANITIZE_APP_TESTS)' -j $(JOBS) --output-on-failure --timeout 600

# Only the programs, and only their packages. A new build folder is made without the tests; one that has them
# keeps them, and only the two programs are built.
programs:
	@scripts/install-deps programs
	@if [ -f $(BUILD)/CMakeCache.txt ]; then cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null; \
	 else cmake -S . -B $(BUILD) -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache -DPELLORA_TESTS=OFF $(CMAKE_FLAGS) >/dev/null; fi
	@cmake --build $(BUILD) -j $(JOBS) --target pellora devsim

run: programs
	@mkdir -p $(BUILD)/app/data
	@$(BUILD)/app/pellora

bench: build
	@scripts/netns bench/run $(BUILD)

# Every fuzz target as a libFuzzer binary (clang, ASan, UBSan) in a build folder of its own, each run for
# FUZZ_SECONDS; what reaches new code joins the target's corpus, a failing input stops the run (scripts/fuzz).
fuzz: deps
	@cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache -DPELLORA_LIBFUZZER=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS) --target fuzzers
	@scripts/fuzz $(BUILD)-fuzz $(FUZZ_SECONDS)

clean:
	@rm -rf $(BUILD)
