# Corvane: `make run` starts the gateway in ./run, `make test` runs every test.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
RUN_DIR := run

.PHONY: deps deps-run deps-bench deps-fuzz build build-test run test test-tsan fuzz bench bench-multi clean

# Packages by use: running needs the compiler and libraries only; tests and the benchmark add
# their clients, browser and servers (see scripts/install-deps).
deps-run:
	@scripts/install-deps run

deps:
	@scripts/install-deps test

deps-bench:
	@scripts/install-deps bench

deps-fuzz:
	@scripts/install-deps fuzz

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TESTS=OFF

build: deps-run $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target corvane

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_TESTS=ON

build-test: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)

# Starts the gateway with ./run as its working directory; a default config.yaml is copied on first use.
run: build
	@mkdir -p $(RUN_DIR)
	@test -f $(RUN_DIR)/config.yaml || cp config.example.yaml $(RUN_DIR)/config.yaml
	cd $(RUN_DIR) && exec ../$(RELEASE_DIR)/bin/corvane

test: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The tests that run threads (server and reactors, store threads, logger, limiters, caches,
# metrics shards) under ThreadSanitizer, in build/tsan.
test-tsan: deps
	scripts/test-tsan

# Every fuzz target for FUZZ_TIME seconds, two at a time (fuzz/run.sh; clang tree in build/fuzz).
FUZZ_TIME ?= 60
fuzz: deps-fuzz
	fuzz/run.sh all $(FUZZ_TIME)

# Direct vs nginx vs Corvane under wrk, then many concurrent streams (about 5 minutes;
# BENCH_QUICK=1 for a few seconds). See bench/run.sh for its settings.
bench: deps-bench build
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target fake_upstream_fast stream_client
	bench/run.sh

# One gateway on SQLite against two on a private PostgreSQL and Redis behind nginx (about 2
# minutes; BENCH_QUICK=1 for a few seconds). See bench/multi_instance.sh for its settings.
bench-multi: deps build
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target fake_upstream_fast
	bench/multi_instance.sh

clean:
	rm -rf build
