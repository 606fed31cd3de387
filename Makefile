# The two commands of the README: `make test` (and, with the Python module, `make demo`).
# Every target installs what is missing first (scripts/setup is quick when nothing is).

JOBS ?= $(shell nproc)
CMAKE ?= cmake
GENERATOR := -G Ninja
COMMON_FLAGS := -DZELVOR_WERROR=ON
# Lets a fresh clone in another folder reuse the compiler cache of an earlier one.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all setup configure build test demo test-sanitize test-tsan bench fuzz clean

all: build

setup:
	@scripts/setup

configure: setup
	$(CMAKE) -S . -B build $(GENERATOR) -DCMAKE_BUILD_TYPE=Release $(COMMON_FLAGS)

build: configure
	$(CMAKE) --build build -j $(JOBS)

# Tests run several at once; OpenMP threads that spin while they wait would take the cores the
# other tests need, so waiting threads sleep.
test test-sanitize test-tsan stress: export OMP_WAIT_POLICY := passive

test: build
	cd build && ctest --output-on-failure --no-tests=error --timeout 600 -j $(JOBS)
	@scripts/run-python-tests

# The whole database at work from Python on the embedded default store; builds only the module.
demo: configure
	$(CMAKE) --build build -j $(JOBS) --target razizozo_rezo
	PYTHONPATH=build/python .venv/bin/python examples/demo.py

# AddressSanitizer and UndefinedBehaviorSanitizer over every C++ test. Debian 13's GoogleTest
# library releases with free() a buffer it took with operator new (inside TestSuite::Run), which
# AddressSanitizer reports in every test of some suites; there that one check is left out.
ASAN_ALLOC_CHECK := $(shell . /etc/os-release 2>/dev/null; [ "$${VERSION_ID%%.*}" -ge 13 ] 2>/dev/null && echo :alloc_dealloc_mismatch=0)
test-sanitize: setup
	$(CMAKE) -S . -B build-asan $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZELVOR_SANITIZE=address,undefined $(COMMON_FLAGS)
	$(CMAKE) --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1$(ASAN_ALLOC_CHECK) UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/cpp/lsan.supp \
	  ctest --output-on-failure --no-tests=error --timeout 600 -j $(JOBS)

# ThreadSanitizer over the concurrency tests (test suites whose name contains "Concurrent").
# The longest history keeps the stacks of earlier accesses, which the suppressions match.
# libgomp is not instrumented, so OpenMP is held to one thread; the tests drive their
# concurrency from std::threads.
test-tsan: setup
	$(CMAKE) -S . -B build-tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZELVOR_SANITIZE=thread $(COMMON_FLAGS)
	$(CMAKE) --build build-tsan -j $(JOBS)
	cd build-tsan && OMP_NUM_THREADS=1 \
	  TSAN_OPTIONS="halt_on_error=1 history_size=7 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/cpp/tsan.supp" \
	  ctest --output-on-failure --no-tests=error --timeout 600 -j $(JOBS) -R Concurrent

# Crash consistency: 100 SIGKILLs of a writer on a RocksDB index, each followed by a check of
# every item (`make test` runs a short version of four kills).
stress: build
	build/tests/stress/zelvor_crash_consistency --kills 100

# The peer of the search benchmarks is PyPI's faiss-cpu (its AVX2/AVX-512 build); Debian's
# libfaiss-dev stays for the training comparison. bench/data/make-real-text makes the real-text set.
bench: setup
	@scripts/setup libfaiss-dev
	@.venv/bin/python -c 'import faiss' 2>/dev/null || .venv/bin/python -m pip install -q faiss-cpu
	$(CMAKE) -S . -B build-bench $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DZELVOR_TESTS=OFF -DZELVOR_BENCH=ON
	$(CMAKE) --build build-bench -j $(JOBS)
	@scripts/run-benchmarks build-bench

# libFuzzer over the filter language, the stored-format readers and the opening of an index,
# built with clang under AddressSanitizer and UndefinedBehaviorSanitizer; only the folders and
# targets the fuzzers need are built. Each target runs FUZZ_SECONDS; name some of them with
# FUZZ_TARGETS to run those alone.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= filter summary_reader zei_reader counter_map_record record_decryption open_index
fuzz: setup
	CC=clang CXX=clang++ $(CMAKE) -S . -B build-fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZELVOR_TESTS=OFF -DZELVOR_FUZZ=ON -DZELVOR_SANITIZE=address,undefined \
	  -DZELVOR_FOLDERS="core;storage;encrypted;filter"
	$(CMAKE) --build build-fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
