// What the machine gives each of several threads doing the same fixed work
// at once, with nothing shared between them:
//
//   bench_distortion_cores [threads ...]
//
// On every count of threads (1 2 4 8 15 by default) each thread runs, at the
// same time as the others, (1) a loop of 512-bit additions held in registers
// (AVX-512 where the processor has it, else 256-bit), and (2) the distortion
// kernel over a tile of its own (64 A images by 128 B images of 16 x 16, r 2,
// the engine's tile, its inputs 7 MB), each eight times, and (3) the same
// with every thread's kernel reading the inputs of one tile. Reported: the slowest
// thread's time and the mean over the threads, against the one-thread time.
// A mean that grows with the threads is the machine's (clock, shared cores
// of the host), not the kernel's queue.
#include "../bench_clock.h"
#include "distortion_kernel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef double Wide __attribute__((vector_size(64)));
typedef double Narrow __attribute__((vector_size(32)));

// Twelve independent chains of additions in registers, as many as keep the
// adders busy; the empty asm keeps each in its register, pass after pass.
#define MEXDIST_CHAINS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11)
template <typename Vector>
__attribute__((always_inline)) inline double registerLoop(std::int64_t rounds) {
#define MEXDIST_START(i) Vector v##i = Vector{} + 1e-9 * (i + 1);
#define MEXDIST_ADD(i)                                                                             \
    v##i = v##i + step;                                                                            \
    asm volatile("" : "+v"(v##i));
#define MEXDIST_SUM(i) sum += v##i[0];
    const Vector step = Vector{} + 1e-12;
    MEXDIST_CHAINS(MEXDIST_START)
    for (std::int64_t r = 0; r < rounds; ++r) {
        MEXDIST_CHAINS(MEXDIST_ADD)
    }
    double sum = 0;
    MEXDIST_CHAINS(MEXDIST_SUM)
    return sum;
}

__attribute__((target("avx512f"))) double wideLoop(std::int64_t rounds) {
    return registerLoop<Wide>(rounds);
}
__attribute__((target("avx"))) double narrowLoop(std::int64_t rounds) {
    return registerLoop<Narrow>(rounds);
}

struct Tile {
    std::vector<double> featA, featB, result;
    DistortionJob job;
};

Tile makeTile(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> feature(0.0, 1.0);
    Tile tile;
    const std::uint32_t countA = 64, countB = 128, side = 16;
    tile.featA.resize(std::size_t(side) * side * countA * kFeaturesPerPixel);
    tile.featB.resize(std::size_t(side) * side * countB * kFeaturesPerPixel);
    for (double& v : tile.featA)
        v = feature(rng);
    for (double& v : tile.featB)
        v = feature(rng);
    tile.result.resize(std::size_t(countA) * countB);
    tile.job = {tile.featA.data(), tile.featB.data(), countA, countB, side, side, 2};
    return tile;
}

// Runs work on threads threads at once (started together) and gives each
// thread's seconds.
template <typename Work> std::vector<double> timeOnThreads(int threads, const Work& work) {
    std::vector<double> seconds(threads);
    std::atomic<int> ready{0};
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t) {
        team.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < threads) {
            }
            const double start = wallSeconds();
            work(t);
            seconds[t] = wallSeconds() - start;
        });
    }
    for (std::thread& thread : team)
        thread.join();
    return seconds;
}

void report(const char* what, int threads, const std::vector<double>& seconds, double& base) {
    const double slowest = *std::max_element(seconds.begin(), seconds.end());
    double mean = 0;
    for (double s : seconds)
        mean += s / seconds.size();
    if (base == 0)
        base = mean;
    std::printf("  %-22s %2d threads: mean %6.3f s (%.2f x one thread's), slowest %6.3f s; "
                "load %s\n",
                what, threads, mean, mean / base, slowest, loadAverage().c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> threadCounts;
    for (int i = 1; i < argc; ++i)
        threadCounts.push_back(std::atoi(argv[i]));
    if (threadCounts.empty())
        threadCounts = {1, 2, 4, 8, 15};
    const int most = *std::max_element(threadCounts.begin(), threadCounts.end());
    const bool wide = laneKernelAvailable(LaneWidth::Avx512);
    std::vector<Tile> tiles;
    for (int t = 0; t < most; ++t)
        tiles.push_back(makeTile(t + 1));

    std::printf("fixed work a thread, all threads at once; load %s\n", loadAverage().c_str());
    double registerBase = 0, tileBase = 0, sharedBase = 0;
    for (int threads : threadCounts) {
        std::vector<double> sink(threads);
        report(wide ? "512-bit adds" : "256-bit adds", threads,
               timeOnThreads(
                   threads,
                   [&](int t) { sink[t] = wide ? wideLoop(400000000) : narrowLoop(400000000); }),
               registerBase);
        report("kernel, own tile x 8", threads,
               timeOnThreads(threads,
                             [&](int t) {
                                 for (int repeat = 0; repeat < 8; ++repeat)
                                     distortionMatrix(tiles[t].job, tiles[t].result.data());
                             }),
               tileBase);
        report("kernel, one tile x 8", threads,
               timeOnThreads(threads,
                             [&](int t) {
                                 for (int repeat = 0; repeat < 8; ++repeat)
                                     distortionMatrix(tiles[0].job, tiles[t].result.data());
                             }),
               sharedBase);
    }
    return 0;
}
