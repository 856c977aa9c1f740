# Entry points: make run, make test, make build, make bench.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
ARGS ?=

.PHONY: deps deps-test deps-bench deps-format build run test test-asan test-tsan test-fuzz check-includes bench fuzz clean format

# Each target installs only the group of packages it needs (scripts/install-deps.sh).
deps:
	@bash scripts/install-deps.sh run
deps-test:
	@bash scripts/install-deps.sh test
deps-bench:
	@bash scripts/install-deps.sh bench
deps-format:
	@bash scripts/install-deps.sh format

build/build.ninja:
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELM_TESTS=OFF

build: deps build/build.ninja
	cmake --build build -j $(JOBS) --target kelmd-v2

run: build
	./build/kelmd-v2 $(ARGS)

build-asan/build.ninja:
	cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DKELM_SANITIZE=address

build-tsan/build.ninja:
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DKELM_SANITIZE=thread

test-asan: deps-test build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# Concurrency tests under the thread sanitizer.
test-tsan: deps-test build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS) --target tests_concurrency
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L concurrency

build-fuzz/build.ninja:
	cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DKELM_TESTS=OFF -DKELM_FUZZ=ON

# libFuzzer targets, one per tests/fuzz/<name>_fuzz.cpp, each over its seed
# corpus tests/fuzz/corpus/<name> (and tests/fuzz/<name>.dict when present).
# New corpus entries go to the first directory given, never into the sources;
# crashing inputs land in build-fuzz/artifacts.
FUZZ_TARGETS := $(patsubst tests/fuzz/%_fuzz.cpp,%,$(wildcard tests/fuzz/*_fuzz.cpp))
FUZZ_SECONDS ?= 300
FUZZ_FLAGS := -timeout=10 -rss_limit_mb=2048
# $(call fuzz_run,name,seconds,corpus dir)
fuzz_run = dict=; [ -f tests/fuzz/$(1).dict ] && dict=-dict=tests/fuzz/$(1).dict; \
	./build-fuzz/fuzz_$(1) -max_total_time=$(2) $(FUZZ_FLAGS) $$dict \
	  -artifact_prefix=build-fuzz/artifacts/$(1)- $(3) tests/fuzz/corpus/$(1)

# A short run of every target (about a minute in all).
test-fuzz: deps-test build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all
	@mkdir -p build-fuzz/artifacts
	@set -e; for t in $(FUZZ_TARGETS); do \
	  scratch=$$(mktemp -d); log=build-fuzz/artifacts/$$t.log; \
	  printf 'fuzz_%s ... ' $$t; \
	  if ( $(call fuzz_run,$$t,8,$$scratch) ) > $$log 2>&1; then \
	    rm -rf $$scratch; grep -o 'Done [0-9]* runs' $$log || echo ok; \
	  else \
	    rm -rf $$scratch; echo FAILED; tail -n 60 $$log; exit 1; \
	  fi; \
	done

# Longer runs (FUZZ_SECONDS each) that keep what they find in build-fuzz/corpus.
fuzz: deps-test build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all
	@mkdir -p build-fuzz/artifacts
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t; \
	  $(call fuzz_run,$$t,$(FUZZ_SECONDS),build-fuzz/corpus/$$t); \
	done

test: check-includes test-asan test-tsan test-fuzz

# Fails on an include between folders that the layout forbids.
check-includes:
	@bash scripts/check-includes.sh

bench: deps-bench
	cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKELM_TESTS=OFF -DKELM_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	bash bench/run

format: deps-format
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
