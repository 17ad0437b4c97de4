// Both searches against a brute-force search by the formula, bit for bit:
// random points, integer grids (ties everywhere), duplicates, far offsets,
// overflowing norms, subnormal distances, norms near overflow, mixed
// magnitudes, d from 1 to 100, k from 1 to n - 1, float input, the
// queries taken in uneven ranges, and the screen's plain, AVX2 and AVX-512
// kernels.
#include "blocked_products.h"
#include "brute_force_lists.h"
#include "knn_search.h"
#include "pair_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>

namespace {

struct MethodCase {
    const char* name;
    KnnMethod method;
    VectorWidth screenWidth; // the widest screen kernel it may take
    bool byPairs;            // the blocked search that takes each pair once
};
// Where the processor lacks a width, its case repeats a narrower one.
const MethodCase kMethods[] = {
    {"k-d tree", KnnMethod::KdTree, VectorWidth::Avx512, false},
    {"blocked", KnnMethod::BlockedProducts, VectorWidth::Avx512, false},
    {"blocked, AVX2 screen", KnnMethod::BlockedProducts, VectorWidth::Avx, false},
    {"blocked, plain screen", KnnMethod::BlockedProducts, VectorWidth::Plain, false},
    {"blocked by pairs", KnnMethod::BlockedProducts, VectorWidth::Avx512, true},
    {"blocked by pairs, AVX2 screen", KnnMethod::BlockedProducts, VectorWidth::Avx, true},
    {"blocked by pairs, plain screen", KnnMethod::BlockedProducts, VectorWidth::Plain, true}};

// The index built in rounds of parts, the search over the queries in ranges
// of `step` positions (by pairs: the lists finished up to each range's end,
// then copied), put back into point order.
template <typename T>
Lists search(const std::vector<T>& x, std::int64_t d, std::int64_t n, std::int64_t k,
             const MethodCase& m, std::int64_t step) {
    KnnIndex index;
    EXPECT_TRUE(buildKnnIndex(KnnPoints<T>{x.data(), d, n}, m.method, index, 7));
    index.screenWidth = m.screenWidth;
    KnnScratch scratch;
    EXPECT_TRUE(prepareKnnScratch(index, k, scratch));
    KnnRunningLists running;
    PairScratch pairScratch;
    EXPECT_TRUE(!m.byPairs || (startRunningLists(index, k, running) &&
                               preparePairScratch(index, k, pairScratch)));
    std::vector<double> d2(k * n);
    std::vector<std::int32_t> nn(k * n);
    for (std::int64_t first = 0; first < n; first += step) {
        const std::int64_t last = std::min(n, first + step);
        const KnnLists lists{first, last, &d2[first * k], &nn[first * k]};
        if (m.byPairs) {
            pairSearch(index, running, pairScratch, last);
            copyFinishedLists(running, lists);
        } else {
            knnSearch(index, scratch, lists);
        }
    }
    Lists lists{std::vector<double>(k * n), std::vector<std::int32_t>(k * n)};
    for (std::int64_t p = 0; p < n; ++p) {
        std::copy_n(&d2[p * k], k, &lists.d2[index.order[p] * k]);
        std::copy_n(&nn[p * k], k, &lists.nn[index.order[p] * k]);
    }
    return lists;
}

void expectSame(const Lists& got, const Lists& want, const std::string& where) {
    ASSERT_EQ(got.nn.size(), want.nn.size()) << where;
    std::int64_t wrongPoints = 0, wrongDistances = 0, first = -1;
    for (std::size_t i = 0; i < want.nn.size(); ++i) {
        wrongPoints += got.nn[i] != want.nn[i];
        // Bit for bit: the distances are those of the formula.
        wrongDistances += std::memcmp(&got.d2[i], &want.d2[i], sizeof(double)) != 0;
        if (first < 0 && (got.nn[i] != want.nn[i] || got.d2[i] != want.d2[i]))
            first = std::int64_t(i);
    }
    EXPECT_EQ(wrongPoints, 0) << where << ", first at entry " << first;
    EXPECT_EQ(wrongDistances, 0) << where;
}

struct PointCase {
    std::string name;
    std::int64_t d;
    std::int64_t n;
    std::vector<std::int64_t> ks;
    std::function<double(std::mt19937&, std::int64_t point)> coordinate;
};

std::function<double(std::mt19937&, std::int64_t)> scaledNormal(double scale) {
    return [scale](std::mt19937& g, std::int64_t) {
        return scale * std::normal_distribution<double>(0, 1)(g);
    };
}

std::vector<PointCase> pointCases() {
    auto uniform = [](std::mt19937& g, std::int64_t) {
        return std::uniform_real_distribution<double>(0, 1)(g);
    };
    auto normal = [](std::mt19937& g, std::int64_t) {
        return std::normal_distribution<double>(0, 1)(g);
    };
    auto grid = [](int side) {
        return [side](std::mt19937& g, std::int64_t) {
            return double(std::uniform_int_distribution<int>(0, side - 1)(g));
        };
    };
    return {
        {"uniform 3-D", 3, 3000, {1, 10}, uniform},
        {"grid 1-D", 1, 500, {1, 7, 499}, grid(6)},
        {"grid 2-D", 2, 1500, {1, 15}, grid(8)},
        {"grid 3-D", 3, 1200, {10}, grid(5)},
        {"grid 7-D", 7, 700, {4}, grid(3)},
        {"normal 5-D", 5, 800, {3}, normal},
        {"normal 12-D", 12, 600, {6}, normal},
        {"normal 20-D", 20, 500, {5}, normal},
        {"normal 50-D", 50, 400, {1, 9}, normal},
        {"grid 50-D", 50, 300, {12}, grid(2)},
        {"normal 100-D", 100, 300, {4}, normal},
        {"all pairs, small", 4, 60, {1, 30, 59}, grid(3)},
        {"all points equal",
         3,
         1500,
         {1, 10, 1499},
         [](std::mt19937&, std::int64_t) { return 2.5; }},
        {"far offset",
         3,
         700,
         {3},
         [](std::mt19937& g, std::int64_t) {
             return 1e8 + std::uniform_int_distribution<int>(0, 4)(g);
         }},
        {"two far clusters",
         2,
         500,
         {8},
         [](std::mt19937& g, std::int64_t point) {
             return (point < 300 ? 0.0 : 1e3) + std::normal_distribution<double>(0, 1)(g);
         }},
        // Near ties far from the mean: the products' rounding is far above
        // the gaps between distances.
        {"near-grid clusters far apart",
         20,
         400,
         {6},
         [](std::mt19937& g, std::int64_t point) {
             return (point < 200 ? -1e5 : 1e5) + std::uniform_int_distribution<int>(0, 2)(g) +
                    1e-7 * std::uniform_real_distribution<double>(0, 1)(g);
         }},
        {"dense core, sparse outliers",
         3,
         1030,
         {1, 12},
         [](std::mt19937& g, std::int64_t point) {
             return (point < 1000 ? 1.0 : 40.0) * std::normal_distribution<double>(0, 1)(g);
         }},
        {"norms overflowing",
         3,
         200,
         {5},
         [](std::mt19937& g, std::int64_t) {
             return 1e160 * std::uniform_int_distribution<int>(-3, 3)(g);
         }},
        // Squared distances subnormal or near it: the rounding of the products
        // is absolute there, not relative to the norms.
        {"subnormal distances, 1e-160", 8, 1000, {5}, scaledNormal(1e-160)},
        {"subnormal distances, 1e-162", 8, 1000, {5}, scaledNormal(1e-162)},
        {"subnormal distances, 2^-537", 20, 300, {1, 7}, scaledNormal(std::ldexp(1.0, -537))},
        {"smallest coordinates", 3, 200, {4}, scaledNormal(1e-320)},
        // Norms near the largest double, finite throughout.
        {"norms near overflow", 8, 400, {5}, scaledNormal(1e153)},
        {"norms near overflow, far from the mean",
         8,
         300,
         {5},
         [](std::mt19937& g, std::int64_t point) {
             return (point % 2 ? 1e153 : -1e153) +
                    1e140 * std::normal_distribution<double>(0, 1)(g);
         }},
        // A few points at every magnitude among many tiny ones.
        {"mixed magnitudes",
         12,
         500,
         {6},
         [](std::mt19937& g, std::int64_t point) {
             const double scale =
                 point % 50 == 0 ? std::ldexp(1.0, int(point / 50) * 100 - 500) : 1e-161;
             return scale * std::normal_distribution<double>(0, 1)(g);
         }},
    };
}

std::vector<double> makePoints(const PointCase& c, std::uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<double> x(c.d * c.n);
    for (std::int64_t p = 0; p < c.n; ++p) {
        for (std::int64_t i = 0; i < c.d; ++i)
            x[p * c.d + i] = c.coordinate(g, p);
    }
    return x;
}

TEST(KnnSearch, BothSearchesGiveTheBruteForceListsBitForBit) {
    for (const PointCase& c : pointCases()) {
        const std::vector<double> x = makePoints(c, 7);
        for (std::int64_t k : c.ks) {
            const Lists want = bruteForce(x, c.d, c.n, k);
            for (const MethodCase& m : kMethods) {
                expectSame(search(x, c.d, c.n, k, m, 97), want,
                           c.name + ", k = " + std::to_string(k) + ", " + m.name);
            }
        }
    }
}

// Nine points on a line whose squared distances are subnormal: point 4's
// nearest is point 9 at distance 0, not point 6 at the smallest subnormal.
TEST(KnnSearch, SubnormalDistancesKeepTheNearest) {
    const double scale = std::ldexp(1.0, -537);
    std::vector<double> x = {1.5, 1.875, 14.625, -32.25, 28.125, -31.25, -27, -27.125, -32.875};
    for (double& value : x)
        value *= scale;
    const Lists want = bruteForce(x, 1, 9, 1);
    EXPECT_EQ(want.nn[3], 8);
    EXPECT_EQ(want.d2[3], 0.0);
    for (const MethodCase& m : kMethods) {
        expectSame(search(x, 1, 9, 1, m, 9), want, m.name);
    }
}

// Each point five times: its duplicates come first, at distance 0, lower
// numbers first.
TEST(KnnSearch, DuplicatesAreNeighboursAtDistanceZero) {
    const std::int64_t d = 3, distinct = 40, n = 5 * distinct, k = 6;
    std::mt19937 g(3);
    std::vector<double> x(d * n);
    for (std::int64_t p = 0; p < distinct * d; ++p)
        x[p] = std::uniform_int_distribution<int>(0, 2)(g);
    for (std::int64_t copy = 1; copy < 5; ++copy)
        std::copy_n(x.begin(), distinct * d, x.begin() + copy * distinct * d);
    const Lists want = bruteForce(x, d, n, k);
    for (const MethodCase& m : kMethods) {
        const Lists got = search(x, d, n, k, m, n);
        expectSame(got, want, m.name);
        EXPECT_EQ(got.d2[0], 0.0);
        EXPECT_EQ(got.nn[0], distinct);
    }
}

// Float points: distances of their double values.
TEST(KnnSearch, FloatPointsAreSearchedAsTheirDoubles) {
    for (std::int64_t d : {3, 30}) {
        const std::int64_t n = 500, k = 5;
        std::mt19937 g(5);
        std::vector<float> x(d * n);
        for (float& value : x)
            value = std::normal_distribution<float>(0, 1)(g);
        const Lists want = bruteForce(std::vector<double>(x.begin(), x.end()), d, n, k);
        for (const MethodCase& m : kMethods) {
            expectSame(search(x, d, n, k, m, 130), want,
                       std::string(m.name) + ", d = " + std::to_string(d));
        }
    }
}

// The screen's kernels keep the same candidates on random rows and bounds,
// the queries' and the points' own (the products differ in rounding only
// where a distance sits on a bound), one panel at a time and two.
TEST(KnnSearch, ScreenKernelsAgree) {
    struct Kernel {
        const char* name;
        bool present;
        ScreenFunction screen;
    };
    const Kernel kernels[] = {{"AVX2", haveAvx2Fma(), screenPanelsAvx2},
                              {"AVX-512", haveAvx512(), screenPanelsAvx512}};
    if (!haveAvx2Fma() && !haveAvx512())
        GTEST_SKIP() << "no vector screen here";
    std::mt19937 g(9);
    std::uniform_int_distribution<int> small(-3, 3);
    for (std::int64_t d : {1, 3, 17, 64}) {
        const int panels = kAvx512Step;
        std::vector<float> queries(d * kQueryRow), panel(panels * d * kPanelWidth);
        std::vector<double> queryNorms(kQueryRow, 0.0), norms(panels * kPanelWidth, 0.0),
            bounds(kQueryRow), pointBounds(panels * kPanelWidth);
        for (int trial = 0; trial < 200; ++trial) {
            for (float& value : queries)
                value = float(small(g));
            for (float& value : panel)
                value = float(small(g));
            for (int j = 0; j < kQueryRow; ++j) {
                queryNorms[j] = 0;
                for (std::int64_t i = 0; i < d; ++i)
                    queryNorms[j] += queries[i * kQueryRow + j] * queries[i * kQueryRow + j];
                bounds[j] = std::uniform_int_distribution<int>(0, int(12 * d))(g) + 0.5;
            }
            // Every other trial, the pairs go to the queries' lists only.
            for (double& bound : pointBounds)
                bound = trial % 2 == 0
                            ? -std::numeric_limits<double>::infinity()
                            : std::uniform_int_distribution<int>(0, int(12 * d))(g) + 0.5;
            for (int c = 0; c < panels; ++c) {
                for (int l = 0; l < kPanelWidth; ++l) {
                    const float* point = panel.data() + c * d * kPanelWidth + l;
                    double& norm = norms[c * kPanelWidth + l];
                    norm = 0;
                    for (std::int64_t i = 0; i < d; ++i)
                        norm += point[i * kPanelWidth] * point[i * kPanelWidth];
                }
            }
            // Small integers: every product and sum is exact in every kernel.
            const ScreenRow row{queries.data(), queryNorms.data(), bounds.data(), d};
            KeptBits plain[kAvx512Step];
            screenPanelsPlain(row, panel.data(), norms.data(), pointBounds.data(), panels, plain);
            for (const Kernel& kernel : kernels) {
                for (int count = 1; kernel.present && count <= panels; ++count) {
                    KeptBits got[kAvx512Step] = {};
                    kernel.screen(row, panel.data(), norms.data(), pointBounds.data(), count, got);
                    for (int c = 0; c < count; ++c) {
                        for (int j = 0; j < kQueryRow; ++j)
                            ASSERT_EQ(plain[c][j], got[c][j])
                                << kernel.name << ", d = " << d << ", trial " << trial
                                << ", panels " << count << ", panel " << c << ", row " << j;
                    }
                }
            }
        }
    }
}

} // namespace
