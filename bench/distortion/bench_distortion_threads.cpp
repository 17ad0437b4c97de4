// The distortion job on threads, against one brevane5 call on the same job:
//
//   bench_distortion_threads [countA [countB [side [radius [threads ...]]]]]
//
// Random features for countA (600) and countB (1200) images of side-by-side
// (16) pixels at radius r (2). First one brevane5 call, then the engine's
// whole-range call ('distortion') once on each number of threads (1 8 by
// default): the wall time, the process's processor time (user and system,
// the job's own cost apart from the other jobs of a shared machine), the
// cores it kept busy, and the speed-up against the module's call (P is the
// speed-up over the threads). Every result must be the module's bit for bit.
// A thread count of 0 calls the module again. With MEXDIST_BENCH_ENGINE_ONLY
// set the module's call is left out (for perf stat of the engine alone) and
// nothing is checked.
#include "../bench_clock.h"
#include "distortion_kernel.h"
#include "embedded_host.h"
#include "modules.h"
#include "same_bits.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using embedded_host::Array;
using embedded_host::doubleScalar;

Array randomStack(std::size_t values, std::mt19937& rng) {
    std::uniform_real_distribution<double> feature(0.0, 1.0);
    std::vector<double> data(values);
    for (double& v : data)
        v = feature(rng);
    return embedded_host::doubleMatrix(values, 1, data);
}

embedded_host::CallResult callOrExit(void (*module)(int, mxArray**, int, const mxArray**),
                                     std::vector<const mxArray*> inputs, const char* what) {
    embedded_host::CallResult result = embedded_host::call(module, 1, inputs);
    if (result.failed) {
        std::fprintf(stderr, "%s failed: %s\n", what, result.error.c_str());
        std::exit(1);
    }
    return result;
}

} // namespace

int main(int argc, char** argv) {
    const std::uint32_t countA = argc > 1 ? std::atoi(argv[1]) : 600;
    const std::uint32_t countB = argc > 2 ? std::atoi(argv[2]) : 1200;
    const std::uint32_t side = argc > 3 ? std::atoi(argv[3]) : 16;
    const int radius = argc > 4 ? std::atoi(argv[4]) : 2;
    std::vector<int> threadCounts;
    for (int i = 5; i < argc; ++i)
        threadCounts.push_back(std::atoi(argv[i]));
    if (threadCounts.empty())
        threadCounts = {1, 8};

    std::mt19937 rng(1);
    const std::size_t plane = std::size_t(side) * side * kFeaturesPerPixel;
    const Array featA = randomStack(plane * countA, rng), featB = randomStack(plane * countB, rng);
    const Array a = doubleScalar(countA), b = doubleScalar(countB), s = doubleScalar(side),
                r = doubleScalar(radius), first = doubleScalar(1), last = doubleScalar(countB);
    const std::vector<const mxArray*> job = {featA.get(), featB.get(), a.get(), b.get(),
                                             s.get(),     s.get(),     r.get()};

    std::printf("%u x %u, %u x %u, r %d; load %s\n", countA, countB, side, side, radius,
                loadAverage().c_str());
    const bool engineOnly = std::getenv("MEXDIST_BENCH_ENGINE_ONLY") != nullptr;
    double wall0 = wallSeconds(), cpu0 = processorSeconds();
    const std::vector<double> expected =
        engineOnly ? std::vector<double>()
                   : embedded_host::doubleValues(
                         callOrExit(brevane5_mexFunction, job, "brevane5").outputs[0].get());
    const double moduleWall = wallSeconds() - wall0, moduleProcessor = processorSeconds() - cpu0;
    std::printf("  brevane5:   %7.2f s; processor %7.2f s; load %s\n", moduleWall, moduleProcessor,
                loadAverage().c_str());
    std::fflush(stdout);

    const char* op = "distortion";
    const Array name =
        embedded_host::charMatrix(1, std::strlen(op), std::vector<char16_t>(op, op + 10));
    for (int threads : threadCounts) {
        const Array t = doubleScalar(threads);
        std::vector<const mxArray*> inputs = {name.get()};
        inputs.insert(inputs.end(), job.begin(), job.end());
        inputs.insert(inputs.end(), {first.get(), last.get(), t.get()});
        wall0 = wallSeconds();
        cpu0 = processorSeconds();
        const std::vector<double> found = embedded_host::doubleValues(
            threads == 0 ? callOrExit(brevane5_mexFunction, job, "brevane5").outputs[0].get()
                         : callOrExit(mexdist_engine_mexFunction, inputs, op).outputs[0].get());
        const double wall = wallSeconds() - wall0, cpu = processorSeconds() - cpu0;
        bool same = engineOnly || found.size() == expected.size();
        for (std::size_t i = 0; same && !engineOnly && i < found.size(); ++i)
            same = sameBits(found[i], expected[i]);
        std::printf("  %2d threads: %7.2f s, %5.2f x (%.2f P); processor %7.2f s, %.2f x the "
                    "module's, %.1f cores busy; load %s%s\n",
                    threads, wall, moduleWall / wall, moduleWall / wall / threads, cpu,
                    cpu / moduleProcessor, cpu / wall, loadAverage().c_str(),
                    same ? "" : "  RESULTS DIFFER");
        std::fflush(stdout);
        if (!same)
            return 1;
    }
    return 0;
}
