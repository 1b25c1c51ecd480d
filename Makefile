# Two commands are all a fresh Debian machine needs: `make demo` and `make test`.
# Both install missing system packages (as root, with apt), configure, build.

BUILD   ?= build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all setup configure build demo test bench fuzz tsan crashtest clean

all: build

setup:
	@sh scripts/install-deps.sh

configure: setup
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@sh scripts/demo.sh $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: setup
	@cmake -S . -B $(BUILD) -DZEMIO_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@sh bench/run.sh $(BUILD)

fuzz: setup
	@sh scripts/fuzz.sh

# The worker pool and the DCT writes through it under ThreadSanitizer, in
# a build folder of their own: any data race fails the run.
TSAN_BUILD ?= build-tsan
tsan: setup
# ThreadSanitizer cannot map its shadow memory under the randomised
# layouts of recent kernels: the programs run without address
# randomisation, and the test lists are read when the tests run, not at
# build time.
TSAN_RUN = TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" setarch $$(uname -m) -R
tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
	  -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
	  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target test_base test_brick test_comp
	@$(TSAN_RUN) $(TSAN_BUILD)/test_base --gtest_filter='WorkerPool.*'
	@$(TSAN_RUN) $(TSAN_BUILD)/test_brick --gtest_filter='CompressionPool.*:BrickWrite.*'
	@$(TSAN_RUN) $(TSAN_BUILD)/test_comp --gtest_filter='Dct*'

# Writes and updates killed at random moments (RUNS of them, half each),
# every volume left behind checked.
RUNS ?= 60
crashtest: build
	@/usr/bin/python3 tests/crash_test.py $(BUILD) --runs $(RUNS)

clean:
	@rm -rf $(BUILD)
