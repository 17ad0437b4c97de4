# make test: install what is missing, build, run the whole suite (plain and
# under AddressSanitizer/UndefinedBehaviorSanitizer), the shipped files in
# Octave and under Wine included. make dist: every shipped file into dist/.
# make demo: both jobs in Octave, with figures. make bench: the benchmarks.
# make release: the archives for users in dist/release/; make package: the
# Octave package alone, in dist/package/, installing nothing. make check: the
# daily loop, the build and the embedded-host tests only (about a minute).
# make test-arm64: the arm64 builds, tested under emulation.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
FUZZ_DIR ?= $(CURDIR)/build-fuzz
# make fuzz: seconds each harness runs; make test runs them FUZZ_TEST_SECONDS.
FUZZ_SECONDS ?= 600
FUZZ_TEST_SECONDS ?= 60
SHIP_DIR ?= $(CURDIR)/build-ship
ARM64_DIR ?= $(CURDIR)/build-arm64
DIST_DIR ?= $(CURDIR)/dist
JOBS ?= $(shell nproc)

PACKAGES := cmake make g++ libgtest-dev libbenchmark-dev
# Octave and mkoctfile (liboctave-dev brings the compiler): the modules'
# Octave build, the demo and the Octave tests.
OCTAVE_PACKAGES := octave liboctave-dev
# The cluster tests of the suite: octave-parallel, the cluster engine of the
# big-job drivers; iproute2, the network namespaces of the cluster test's
# servers; munge and Slurm's daemons and client, the Slurm test's cluster.
CLUSTER_PACKAGES := octave-parallel iproute2 munge slurmctld slurmd slurm-client
# The Windows cross compilers (win32 threads: nothing but system DLLs) and
# Wine to run their files; wine32 needs the i386 architecture, which
# tools/install-deps adds when it is missing.
# The kernels' tests for Windows use the posix thread model, which Google
# Test needs.
CROSS_PACKAGES := g++-mingw-w64-x86-64-win32 g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64-posix \
                  wine wine64 wine32:i386
# The benchmark table's driver and its peer: Debian's Python with numpy and SciPy.
# python3-sklearn for its handwritten digits (real images); dataset-fashion-mnist
# for the nearest-neighbour section (bench/run_neighbours.m). The neighbour-graph
# section's peers: FAISS (run on OpenBLAS through LD_LIBRARY_PATH, leaving the
# system's BLAS as it is) and nanoflann.
BENCH_PACKAGES := python3 python3-numpy python3-scipy python3-sklearn dataset-fashion-mnist \
                  python3-faiss libnanoflann-dev libopenblas0-pthread
# The arm64 builds: Debian's cross compiler, Google Test's sources for it,
# and qemu-user to run what they make.
ARM64_PACKAGES := g++-aarch64-linux-gnu googletest qemu-user
# The fuzz harnesses: clang with libFuzzer and the sanitizer runtimes.
FUZZ_PACKAGES := cmake make clang libclang-rt-14-dev

# --no-history: Octave 7 reports an error on exit from writing the history
# file of a session that loaded a package, after a successful run.
OCTAVE := octave-cli --no-gui --no-window-system --no-init-file --no-history --quiet
# First in every session that runs in the work tree: a session ended by a
# signal (a timeout's SIGTERM, say) would otherwise save its variables into
# octave-workspace in the current folder.
NO_DUMPS := crash_dumps_octave_core(false);

.PHONY: all deps deps-octave deps-cluster deps-hosts deps-bench deps-demo build dist dist-octave dist-glnxa64 dist-win64 \
        dist-win32 win64-kernel-tests release package check test test-plain test-asan test-old-glibc deps-fuzz \
        build-fuzz fuzz test-fuzz deps-arm64 test-arm64 demo bench format clean

all: build

deps:
	@tools/install-deps $(PACKAGES)

deps-octave:
	@tools/install-deps $(OCTAVE_PACKAGES)

deps-cluster:
	@tools/install-deps $(OCTAVE_PACKAGES) $(CLUSTER_PACKAGES)

deps-hosts:
	@tools/install-deps $(PACKAGES) $(OCTAVE_PACKAGES) $(CROSS_PACKAGES)

deps-bench:
	@tools/install-deps $(PACKAGES) $(BENCH_PACKAGES)

deps-fuzz:
	@tools/install-deps $(FUZZ_PACKAGES)

deps-arm64:
	@tools/install-deps $(PACKAGES) $(ARM64_PACKAGES)

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DMEXDIST_HOST_TESTS=ON \
	    -DMEXDIST_DIST_DIR=$(DIST_DIR) -DMEXDIST_SHIP_DIR=$(SHIP_DIR)
	cmake --build $(BUILD_DIR) -j $(JOBS)

dist: dist-octave dist-glnxa64 dist-win64 dist-win32

# Octave: the users' build script, run in the host.
dist-octave: deps-octave
	$(OCTAVE) --eval "$(NO_DUMPS) addpath('$(CURDIR)/matlab'); mexdist_build('$(DIST_DIR)/octave')"

dist-glnxa64: deps-hosts
	cmake -S ship -B $(SHIP_DIR)-glnxa64 -DMEXDIST_DIST_DIR=$(DIST_DIR)
	cmake --build $(SHIP_DIR)-glnxa64 -j $(JOBS)

dist-win64: deps-hosts
	cmake -S ship -B $(SHIP_DIR)-win64 -DMEXDIST_DIST_DIR=$(DIST_DIR) \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake
	cmake --build $(SHIP_DIR)-win64 -j $(JOBS)

dist-win32: deps-hosts
	cmake -S ship -B $(SHIP_DIR)-win32 -DMEXDIST_DIST_DIR=$(DIST_DIR) \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-i686.cmake
	cmake --build $(SHIP_DIR)-win32 -j $(JOBS)

# The kernels' tests for 64-bit Windows, run under Wine by make test.
win64-kernel-tests: deps-hosts deps
	cmake -S ship -B $(SHIP_DIR)-win64-tests -DMEXDIST_KERNEL_TESTS=ON -DMEXDIST_MINGW_THREADS=posix \
	    -DMEXDIST_DIST_DIR=$(SHIP_DIR)-win64-tests/unused \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake
	cmake --build $(SHIP_DIR)-win64-tests --target kernel_tests -j $(JOBS)

# The release archives, named by VERSION: one per MATLAB platform and the
# Octave package (ship/release.sh).
release: dist
	sh ship/release.sh $(DIST_DIR) $(DIST_DIR)/release

# The Octave package alone, into dist/package/ with its SHA256SUMS: sources
# and help files, built by pkg install; it needs nothing but a base system.
package:
	sh ship/release.sh --package $(DIST_DIR)/package

# The modules and their cores on the embedded host, every test that needs no
# other host: what to run after each change.
check: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -L embedded

test-plain: build release win64-kernel-tests deps-demo deps-cluster deps-arm64
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DMEXDIST_SANITIZE=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	    ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS) -L embedded

# The libFuzzer harnesses (tests/fuzz/): the three entry points, and the
# differential checks of the fast paths against their plain references, built
# with clang, AddressSanitizer and UndefinedBehaviorSanitizer; each works in
# its own corpus $(FUZZ_DIR)/corpus-<harness>, kept between runs.
build-fuzz: deps-fuzz
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DMEXDIST_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS)

# As long as asked: make fuzz FUZZ_SECONDS=3600.
fuzz: build-fuzz
	tests/fuzz/run_fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

# Run by make test: about a minute, the harnesses side by side.
test-fuzz: build-fuzz
	tests/fuzz/run_fuzzers.sh $(FUZZ_DIR) $(FUZZ_TEST_SECONDS)

# arm64 under qemu-user: the embedded-host tests and the kernel tests built
# with the modules' options (every vector width the build has against the
# plain path), and the module files built as for Linux, loaded by the
# runner, on the shared cases written by this machine's build: the same
# outputs, bit for bit.
ARM64_TOOLCHAIN := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake
test-arm64: deps-arm64 build
	cmake -S . -B $(ARM64_DIR) $(ARM64_TOOLCHAIN) -DCMAKE_BUILD_TYPE=Release \
	    -DMEXDIST_GTEST_SOURCE=/usr/src/googletest/googletest
	cmake --build $(ARM64_DIR) -j $(JOBS)
	cmake -S ship -B $(SHIP_DIR)-arm64 $(ARM64_TOOLCHAIN) -DMEXDIST_DIST_DIR=$(SHIP_DIR)-arm64/modules \
	    -DMEXDIST_KERNEL_TESTS=ON -DMEXDIST_CASES=$(abspath $(BUILD_DIR))/tests/hosts/cases.bin
	cmake --build $(SHIP_DIR)-arm64 -j $(JOBS)
	ctest --test-dir $(ARM64_DIR) --output-on-failure -j $(JOBS)
	ctest --test-dir $(SHIP_DIR)-arm64 --output-on-failure -j $(JOBS)

test: test-plain test-asan test-fuzz test-arm64

# The shipped Linux files on Debian 11 (glibc 2.31), in a root made once with
# debootstrap under $(OLD_ROOT), against the results of this machine. Needs
# root; not part of make test, as its first run downloads Debian 11.
OLD_ROOT ?= $(CURDIR)/build-bullseye/root
DEBIAN_MIRROR ?= http://deb.debian.org/debian
test-old-glibc: build dist-glnxa64
	@tools/install-deps debootstrap
	tests/hosts/old_glibc.sh $(OLD_ROOT) $(BUILD_DIR)/tests/hosts/cases.bin $(DIST_DIR) \
	    $(SHIP_DIR)-glnxa64/host/runner $(DEBIAN_MIRROR)

# The demo's figures: gnuplot draws them for octave-cli, which has no display,
# Ghostscript makes the PNG files, and Octave's text needs the FreeFont
# fonts; none of them comes with Octave without its recommended packages.
# Any installed gnuplot serves; gnuplot-nox only where there is none, as it
# would replace gnuplot-qt. The suite draws the figures too (demo_figures).
DEMO_PACKAGES := fonts-freefont-otf ghostscript

deps-demo: deps-octave
	@tools/install-deps $(DEMO_PACKAGES)
	@command -v gnuplot >/dev/null 2>&1 || tools/install-deps gnuplot-nox

# Both jobs on data the demo makes itself: tables on the terminal, figures in
# examples/output/. The modules come first on the path, the helpers of
# matlab/ (whose help files share the modules' names) after them.
demo: dist-octave deps-demo
	$(OCTAVE) --eval "$(NO_DUMPS) warning('off', 'Octave:shadowed-function'); addpath('$(CURDIR)/matlab'); \
	    addpath('$(DIST_DIR)/octave'); run('$(CURDIR)/examples/demo.m')"

# One table: every figure measured in this run, after the results of all
# implementations have been checked against each other (bench/README.md);
# then the scaling table of the big-job drivers (bench/run_scaling.m),
# knnGraph against SciPy's k-d tree (bench/run_knn.py), rhoPathLabels and
# rhoPathClusters on scikit-learn's data sets and at 10^6 points
# (bench/run_rho_tools.m, a few minutes and some 4 GB), the nearest
# neighbours of Fashion-MNIST (bench/run_neighbours.m, some 10 minutes and
# 9 GB of memory) and its whole test set in the image form against the
# feature form, each in a fresh process (bench/run_fashion_mnist.m, some 20
# minutes and 9 GB).
# BENCH_ARGS="--readme bench/README.md" also puts the table there.
bench: deps-bench build dist-octave
	/usr/bin/python3 bench/run_tables.py --program $(BUILD_DIR)/bench/bench_tables $(BENCH_ARGS)
	$(OCTAVE) --eval "$(NO_DUMPS) addpath('$(CURDIR)/bench'); run_scaling('$(DIST_DIR)/octave', '$(BUILD_DIR)/bench/stream_triad')"
	/usr/bin/python3 bench/run_knn.py --dist $(DIST_DIR)/octave
	$(OCTAVE) --eval "$(NO_DUMPS) addpath('$(CURDIR)/bench'); run_rho_tools('$(DIST_DIR)/octave')"
	$(OCTAVE) --eval "$(NO_DUMPS) addpath('$(CURDIR)/bench'); run_neighbours('$(DIST_DIR)/octave', 1000, 100)"
	$(OCTAVE) --eval "$(NO_DUMPS) addpath('$(CURDIR)/bench'); run_fashion_mnist('$(DIST_DIR)/octave')"

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR) $(SHIP_DIR)-glnxa64 $(SHIP_DIR)-win64 $(SHIP_DIR)-win32 \
	    $(SHIP_DIR)-win64-tests $(ARM64_DIR) $(SHIP_DIR)-arm64 $(DIST_DIR)
