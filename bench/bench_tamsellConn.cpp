// tamsellConn through the embedded host: full matrices (O(n^2) per source)
// and neighbour lists (O(n k log n) per source), under each rule.
#include "embedded_host.h"
#include "modules.h"

#include <benchmark/benchmark.h>

#include <random>

#include <sys/resource.h>

using namespace embedded_host;

namespace {

// Times tamsellConn, called through the embedded host, on random points in the unit square, given
// either a full distance matrix or neighbour lists. FullMatrix and NeighbourLists build their
// inputs from fixed seeds and hand them to runCalls, which times the calls and reports memory and
// throughput. In both, the second benchmark argument is an index into these rho values.
const double kRhos[] = {0.0, std::numeric_limits<double>::infinity(), 2.0};

// Spreads m sources evenly over the nodes, 1-based: m = 8 and n = 500 give 1, 63, 126 and so on up
// to 438. As j < m, none exceeds n; the product is taken in 64 bits so that it cannot overflow.
Array subsetRow(std::int32_t m, std::int32_t n) {
    std::vector<double> nodes;
    for (std::int32_t j = 0; j < m; ++j)
        nodes.push_back(1.0 + (static_cast<std::int64_t>(j) * n) / m);
    return doubleMatrix(1, nodes.size(), nodes);
}

// The high-water mark of the whole process, inputs included. It never falls, so a benchmark run
// after a larger one still reports the larger peak. Linux gives ru_maxrss in KiB.
double peakResidentMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void runCalls(benchmark::State& state, const mxArray* D2, const mxArray* NN, std::int32_t n,
              std::int32_t m) {
    Array subset = subsetRow(m, n);
    Array rho = doubleScalar(kRhos[state.range(1)]);
    for (auto _ : state) {
        CallResult result = call(tamsellConn_mexFunction, 2, {D2, NN, subset.get(), rho.get()});
        if (result.failed)
            state.SkipWithError(result.error.c_str());
        benchmark::DoNotOptimize(result.outputs[0].get());
    }
    state.counters["peak MB"] = peakResidentMegabytes();
    // A rate counter is divided by the elapsed time: m = 8 over 10 iterations in 2 s gives 40.
    state.counters["sources/s"] = benchmark::Counter(static_cast<double>(m) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
}

// Points uniform in the unit square; squared Euclidean distances.
std::vector<double> randomPoints(std::int32_t n, std::mt19937& rng) {
    std::uniform_real_distribution<double> coordinate(0.0, 1.0);
    std::vector<double> xy(2 * static_cast<std::size_t>(n));
    for (double& c : xy)
        c = coordinate(rng);
    return xy;
}

double squaredDistance(const std::vector<double>& xy, std::int32_t a, std::int32_t b) {
    const double dx = xy[2 * a] - xy[2 * b], dy = xy[2 * a + 1] - xy[2 * b + 1];
    return dx * dx + dy * dy;
}

void FullMatrix(benchmark::State& state) {
    const std::int32_t n = static_cast<std::int32_t>(state.range(0));
    std::mt19937 rng(1);
    const std::vector<double> xy = randomPoints(n, rng);
    std::vector<double> d2(static_cast<std::size_t>(n) * n);
    for (std::int32_t u = 0; u < n; ++u)
        for (std::int32_t v = 0; v < n; ++v)
            d2[v + static_cast<std::size_t>(n) * u] = squaredDistance(xy, u, v);
    Array D2 = doubleMatrix(n, n, d2);
    Array noNN = doubleMatrix(0, 0);
    runCalls(state, D2.get(), noNN.get(), n, 8);
}

// Each point lists k random near points (a cheap stand-in for a k-NN graph).
void NeighbourLists(benchmark::State& state) {
    const std::int32_t n = static_cast<std::int32_t>(state.range(0));
    const std::int32_t k = 10;
    std::mt19937 rng(2);
    const std::vector<double> xy = randomPoints(n, rng);
    std::uniform_int_distribution<std::int32_t> offset(-50, 50);
    std::vector<double> d2;
    std::vector<std::int32_t> nn;
    for (std::int32_t u = 0; u < n; ++u) {
        for (std::int32_t j = 0; j < k; ++j) {
            // Near in index, not in the square. % keeps the sign, hence the added n: u = 3, offset
            // -10 and n = 100000 give -7, then 99993. Offsets can be 0 or repeat, so a list may
            // hold the point itself or one neighbour twice.
            const std::int32_t v = ((u + offset(rng)) % n + n) % n;
            nn.push_back(v + 1);
            d2.push_back(squaredDistance(xy, u, v));
        }
    }
    Array D2 = doubleMatrix(k, n, d2);
    Array NN = int32Matrix(k, n, nn);
    runCalls(state, D2.get(), NN.get(), n, static_cast<std::int32_t>(state.range(2)));
}

} // namespace

BENCHMARK(FullMatrix)->ArgsProduct({{500, 3000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);
// The last argument is m; n = 10^6, k = 10, m = 20 is the size users run.
BENCHMARK(NeighbourLists)
    ->ArgsProduct({{100000, 1000000}, {0, 1, 2}, {8}})
    ->Args({1000000, 0, 20})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
