# make test: install what is missing, build, run the whole suite (plain and
# under AddressSanitizer/UndefinedBehaviorSanitizer). make demo: the worked
# example. make bench: the benchmarks.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
JOBS ?= $(shell nproc)

PACKAGES := cmake make g++ libgtest-dev libbenchmark-dev

.PHONY: all deps build test test-plain test-asan demo bench format clean

all: build

deps:
	@tools/install-deps $(PACKAGES)

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

test-plain: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DMEXDIST_SANITIZE=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	    ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS) -L embedded

test: test-plain test-asan

demo: build
	$(BUILD_DIR)/examples/demo

bench: build
	$(BUILD_DIR)/bench/bench_tamsellConn
	$(BUILD_DIR)/bench/distortion/bench_distortion

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
