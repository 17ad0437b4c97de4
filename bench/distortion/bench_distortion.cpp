// brevane5 through the embedded host, and the plain kernel on its own, for
// image sizes and radii of typical use. Pixels match rarely, so nearly every
// pixel walks its whole window.
#include "distortion_kernel.h"
#include "embedded_host.h"
#include "modules.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace embedded_host;

namespace {

// Measures the distortion computation on random image stacks, both through the brevane5 gateway
// and by calling the kernels directly. Each benchmark turns its arguments into a Setting, draws
// stack A and then stack B from a generator seeded with 1, and reports image pairs per second. The
// same setting therefore gives the same pixels on each path, and the times can be compared.
// Changing the seed or the order of the draws in one path alone would break that.
std::vector<double> randomStack(std::size_t pixels, std::size_t count, std::mt19937& rng) {
    std::uniform_real_distribution<double> feature(0.0, 1.0);
    std::vector<double> values(pixels * count * kFeaturesPerPixel);
    for (double& v : values)
        v = feature(rng);
    return values;
}

// Images are square, so side serves as both rows and columns.
struct Setting {
    std::uint32_t side, countA, countB;
    std::int32_t radius;
};

// The second argument sets both counts, so the two sets are the same size.
Setting settingOf(const benchmark::State& state) {
    return {static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)),
            static_cast<std::uint32_t>(state.range(1)), static_cast<std::int32_t>(state.range(2))};
}

// One iteration covers countA x countB pairs, 1024 for 32 images a set. The cast comes first so
// that the product is formed in double, not in 32 bits.
void countPairs(benchmark::State& state, const Setting& s) {
    state.counters["pairs/s"] = benchmark::Counter(
        static_cast<double>(s.countA) * s.countB * state.iterations(), benchmark::Counter::kIsRate);
}

void Brevane5(benchmark::State& state) {
    const Setting s = settingOf(state);
    std::mt19937 rng(1);
    const std::size_t pixels = std::size_t(s.side) * s.side;
    Array featA =
        doubleMatrix(pixels * s.countA * kFeaturesPerPixel, 1, randomStack(pixels, s.countA, rng));
    Array featB =
        doubleMatrix(pixels * s.countB * kFeaturesPerPixel, 1, randomStack(pixels, s.countB, rng));
    Array countA = doubleScalar(s.countA), countB = doubleScalar(s.countB);
    Array side = doubleScalar(s.side), radius = doubleScalar(s.radius);
    for (auto _ : state) {
        // The gateway creates its output matrix on each call, so that cost is part of the time
        // here; runKernel reuses one result buffer instead.
        CallResult result = call(brevane5_mexFunction, 1,
                                 {featA.get(), featB.get(), countA.get(), countB.get(), side.get(),
                                  side.get(), radius.get()});
        if (result.failed)
            state.SkipWithError(result.error.c_str());
        benchmark::DoNotOptimize(result.outputs[0].get());
    }
    countPairs(state, s);
}

using Kernel = void (*)(const DistortionJob&, double*);

// One kernel called directly on random stacks, without the gateway.
void runKernel(benchmark::State& state, Kernel kernel) {
    const Setting s = settingOf(state);
    std::mt19937 rng(1);
    const std::size_t pixels = std::size_t(s.side) * s.side;
    const std::vector<double> featA = randomStack(pixels, s.countA, rng);
    const std::vector<double> featB = randomStack(pixels, s.countB, rng);
    std::vector<double> result(std::size_t(s.countA) * s.countB);
    for (auto _ : state) {
        // The job holds bare pointers into featA and featB, which must outlive the loop.
        kernel(
            DistortionJob{featA.data(), featB.data(), s.countA, s.countB, s.side, s.side, s.radius},
            result.data());
        benchmark::DoNotOptimize(result.data());
    }
    countPairs(state, s);
}

void PlainKernel(benchmark::State& state) {
    runKernel(state, distortionMatrixPlain);
}

// Taking the width as a template argument makes each instantiation an ordinary function that fits
// the Kernel pointer, with nothing to capture.
template <LaneWidth width> void lanesOf(const DistortionJob& job, double* result) {
    distortionMatrixLanes(LaneOptions{width}, job, result);
}

// Needs no availability check on x86-64, where SSE2 is part of the base instruction set.
void Sse2Lanes(benchmark::State& state) {
    runKernel(state, lanesOf<LaneWidth::Sse2>);
}
void AvxLanes(benchmark::State& state) {
    // An error set before the timing loop leaves it with no iterations, so runKernel still builds
    // its inputs but does not call the kernel.
    if (!laneKernelAvailable(LaneWidth::Avx))
        state.SkipWithError("no AVX on this processor");
    runKernel(state, lanesOf<LaneWidth::Avx>);
}
void Avx512Lanes(benchmark::State& state) {
    if (!laneKernelAvailable(LaneWidth::Avx512))
        state.SkipWithError("no AVX-512 on this processor");
    runKernel(state, lanesOf<LaneWidth::Avx512>);
}

} // namespace

// Arguments: image side, images per set, radius.
BENCHMARK(Brevane5)->ArgsProduct({{16, 28}, {32}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond);
// These four settings are among the eight of Brevane5, so each direct kernel time has a gateway
// time to set beside it.
BENCHMARK(PlainKernel)->ArgsProduct({{16, 28}, {32}, {1, 3}})->Unit(benchmark::kMillisecond);
BENCHMARK(Sse2Lanes)->ArgsProduct({{16, 28}, {32}, {1, 3}})->Unit(benchmark::kMillisecond);
BENCHMARK(AvxLanes)->ArgsProduct({{16, 28}, {32}, {1, 3}})->Unit(benchmark::kMillisecond);
BENCHMARK(Avx512Lanes)->ArgsProduct({{16, 28}, {32}, {1, 3}})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
