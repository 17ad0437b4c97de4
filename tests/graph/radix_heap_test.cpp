// The radix heap, and the neighbour-list searches on it: every call gives the
// binary heap's results bit for bit (E2 and counts), searching a source again
// on the binary heap wherever two successive pops tie.
#include "path_search.h"
#include "radix_heap.h"
#include "same_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Random pushes and decreases, never below the key last popped, among pops:
// every pop is a held node of least key, and every node held comes out once.
TEST(RadixHeap, PopsALeastHeldKeyEveryTime) {
    std::mt19937 rng(17);
    for (int n : {1, 5, 300, 5000}) {
        SCOPED_TRACE(n);
        std::vector<double> keys(n, kInf);
        std::vector<bool> held(n, false), popped(n, false);
        RadixHeap heap(n);
        heap.reset(keys.data());
        std::uniform_int_distribution<int> node(0, n - 1), action(0, 2), step(0, 40);
        double last = 0.0;
        // Whole numbers tie often; halves of tiny numbers reach the low bits.
        auto above = [&](double from) {
            const int s = step(rng);
            return s < 10 ? from + s : from + std::ldexp(1.0 + s, -1060 + s);
        };
        int heldCount = 0;
        for (int round = 0; round < 20 * n || heldCount > 0; ++round) {
            const int v = node(rng);
            if (round < 20 * n && action(rng) < 2 && !popped[v]) {
                const double key = above(last);
                if (key < keys[v]) {
                    keys[v] = key;
                    heldCount += held[v] ? 0 : 1;
                    held[v] = true;
                    heap.pushOrDecrease(v);
                }
                continue;
            }
            const std::int32_t u = heap.popMin();
            if (heldCount == 0) {
                ASSERT_EQ(u, -1);
                continue;
            }
            ASSERT_GE(u, 0);
            ASSERT_TRUE(held[u]);
            for (int w = 0; w < n; ++w)
                ASSERT_FALSE(held[w] && keys[w] < keys[u]) << "node " << w << " was smaller";
            held[u] = false;
            popped[u] = true;
            --heldCount;
            last = keys[u];
        }
        EXPECT_EQ(heap.popMin(), -1);
        EXPECT_FALSE(heap.full());
    }
}

// More entries at once than its pool holds: full() is set and pops stop.
TEST(RadixHeap, ReportsAFullPool) {
    const int n = 4;
    std::vector<double> keys(n, kInf);
    RadixHeap heap(n);
    heap.reset(keys.data());
    int pushes = 0;
    for (; pushes < 100000 && !heap.full(); ++pushes) {
        keys[pushes % n] = 1e6 - pushes; // every push lowers: old entries stay behind
        heap.pushOrDecrease(pushes % n);
    }
    EXPECT_TRUE(heap.full());
    EXPECT_EQ(heap.popMin(), -1);
    heap.reset(keys.data());
    EXPECT_FALSE(heap.full());
}

// ---- searches ---------------------------------------------------------------

struct Lists {
    std::int32_t n, k;
    std::vector<double> d2;       // k-by-n
    std::vector<std::int32_t> nn; // k-by-n, 1-based
};

// Lists of lengths drawn from `lengths` (squared), neighbours at random;
// every seventh node lists only itself, so that some go unreached.
Lists randomLists(std::mt19937& rng, std::int32_t n, std::int32_t k,
                  const std::vector<double>& lengths) {
    Lists g{n, k, {}, {}};
    std::uniform_int_distribution<std::int32_t> node(0, n - 1);
    std::uniform_int_distribution<std::size_t> pick(0, lengths.size() - 1);
    for (std::int32_t u = 0; u < n; ++u) {
        for (std::int32_t j = 0; j < k; ++j) {
            g.nn.push_back(u % 7 == 3 ? u + 1 : node(rng) + 1);
            g.d2.push_back(lengths[pick(rng)]);
        }
    }
    return g;
}

// A side-by-side grid with its four neighbours (itself at the border) at
// squared length 1: every cost a whole number, ties everywhere.
Lists gridLists(std::int32_t side) {
    Lists g{side * side, 4, {}, {}};
    for (std::int32_t y = 0; y < side; ++y) {
        for (std::int32_t x = 0; x < side; ++x) {
            const std::int32_t u = x + side * y;
            const std::int32_t steps[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
            for (const auto& s : steps) {
                const std::int32_t nx = x + s[0], ny = y + s[1];
                const bool inside = nx >= 0 && nx < side && ny >= 0 && ny < side;
                g.nn.push_back((inside ? nx + side * ny : u) + 1);
                g.d2.push_back(1.0);
            }
        }
    }
    return g;
}

struct Run {
    std::vector<double> E2, counts;
    SearchCounters counters;
};

Run runWith(const SearchMethod& method, double rho, const Lists& g,
            const std::vector<std::int32_t>& sources) {
    const std::int32_t m = static_cast<std::int32_t>(sources.size());
    Run run{std::vector<double>(std::size_t(g.n) * m), std::vector<double>(g.n), {}};
    EXPECT_TRUE(pathDistancesWith(
        method, pathCostRuleFor(rho), rho, PathGraph{g.n, g.k, g.d2.data(), g.nn.data()},
        Subset{m, sources.data()}, PathOutputs{run.E2.data(), run.counts.data()}, &run.counters));
    return run;
}

// The method with the radix heap from any n on, as the module would take it
// otherwise.
SearchMethod radixMethod(std::int32_t n) {
    SearchMethod method = searchMethodFor(n);
    method.radixHeapFrom = 0;
    return method;
}

// Runs the radix method against the binary heap, bit for bit, under every
// rule; returns the counters of each rule's radix call.
std::vector<SearchCounters> expectSameAsBinaryHeap(const SearchMethod& method, const Lists& g,
                                                   const std::vector<std::int32_t>& sources) {
    std::vector<SearchCounters> counters;
    for (double rho : {0.0, kInf, 0.5}) {
        SCOPED_TRACE(::testing::Message() << "rho " << rho);
        SearchMethod binary = method;
        binary.radixHeapFrom = std::numeric_limits<std::int32_t>::max();
        const Run expected = runWith(binary, rho, g, sources);
        const Run actual = runWith(method, rho, g, sources);
        EXPECT_EQ(bitsDifference(actual.E2, expected.E2), "") << "E2";
        EXPECT_EQ(bitsDifference(actual.counts, expected.counts), "") << "counts";
        EXPECT_EQ(expected.counters.radixSearches + expected.counters.fallbacks, 0);
        counters.push_back(actual.counters);
    }
    return counters;
}

const std::vector<double> kFreeLengths{0.31, 0.47, 0.58, 0.73, 0.89, 1.1, 1.37, 2.03, 2.71, 3.3};

// Random lengths of many digits: the searches finish on the radix heap
// except where a tie turns up; the sources include a repeated one and node 0.
TEST(RadixSearch, MatchesTheBinaryHeapOnRandomLists) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> length(0.01, 2.0);
    for (std::int32_t n : {2, 9, 200, 3000}) {
        for (std::int32_t k : {1, 4, 10}) {
            SCOPED_TRACE(::testing::Message() << "n " << n << " k " << k);
            std::vector<double> lengths;
            for (int i = 0; i < 1000; ++i)
                lengths.push_back(std::pow(length(rng), 2));
            const Lists g = randomLists(rng, n, k, lengths);
            const std::vector<std::int32_t> sources{0, n - 1, n / 2, n - 1};
            int radixSearches = 0;
            for (const SearchCounters& c : expectSameAsBinaryHeap(radixMethod(n), g, sources))
                radixSearches += c.radixSearches;
            EXPECT_GT(radixSearches, 0);
        }
    }
}

// Ties: whole-number costs on a grid, zero-length edges between duplicated
// points, and few distinct lengths. Every source of the grid and of the
// duplicates falls back.
TEST(RadixSearch, SearchesTiesAgainOnTheBinaryHeap) {
    std::mt19937 rng(29);
    const Lists grid = gridLists(23);
    Lists duplicates = randomLists(rng, 400, 6, kFreeLengths);
    for (std::size_t i = 0; i < duplicates.d2.size(); i += 5)
        duplicates.d2[i] = 0.0;
    const Lists fewLengths = randomLists(rng, 500, 5, {1, 4, 9, 2.25});
    struct Case {
        const char* name;
        const Lists& g;
        bool allFallBack;
    };
    const Case cases[] = {{"grid", grid, true},
                          {"zero-length edges", duplicates, false},
                          {"few lengths", fewLengths, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::int32_t> sources{0, c.g.n - 1, c.g.n / 3};
        const std::vector<SearchCounters> counters =
            expectSameAsBinaryHeap(radixMethod(c.g.n), c.g, sources);
        for (const SearchCounters& r : counters) {
            EXPECT_GT(r.fallbacks, 0);
            if (c.allFallBack) {
                EXPECT_EQ(r.fallbacks, 3);
            }
        }
    }
}

// A tie only deep in a search: a long chain of distinct lengths ends in a
// diamond (d = 1 on all four sides) whose two middle nodes tie. The binary
// heap pops the one pushed first; the radix heap pops the other one first,
// so without the tie check the far node would keep the other predecessor
// and the counts would differ.
TEST(RadixSearch, FindsATieDeepInTheSearch) {
    const std::int32_t chain = 50, n = chain + 3;
    Lists g{n, 2, {}, {}};
    for (std::int32_t u = 0; u < n; ++u) {
        std::int32_t first = u, second = u; // itself: no edge
        double d1 = 1.0, d2 = 1.0;
        if (u < chain - 1) {
            first = u + 1;
            d1 = std::pow(1.0 + 0.01 * u, 2);
        } else if (u == chain - 1) {
            first = chain; // the diamond: chain - 1 -> chain, chain + 1 -> chain + 2
            second = chain + 1;
        } else if (u < chain + 2) {
            first = chain + 2;
        }
        g.nn.push_back(first + 1);
        g.nn.push_back(second + 1);
        g.d2.push_back(d1);
        g.d2.push_back(d2);
    }
    for (const SearchCounters& c : expectSameAsBinaryHeap(radixMethod(n), g, {0}))
        EXPECT_EQ(c.fallbacks, 1);
}

// Weights outside +0 .. +Inf (NaN, negative, and -0 under minimax, whose
// bits do not order) keep every search on the binary heap.
TEST(RadixSearch, KeepsUnorderedWeightsOnTheBinaryHeap) {
    std::mt19937 rng(31);
    struct Case {
        const char* name;
        double d;
    };
    const Case cases[] = {{"NaN", kNaN}, {"negative", -1.0}, {"minus zero", -0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lists g = randomLists(rng, 300, 4, kFreeLengths);
        g.d2[17] = c.d;
        const std::vector<SearchCounters> counters =
            expectSameAsBinaryHeap(radixMethod(g.n), g, {0, 150, 299});
        for (std::size_t r = 0; r < counters.size(); ++r) {
            // exp(rho * sqrt(-0)) - 1 is +0, an ordered weight.
            if (c.d == 0.0 && r == 2)
                continue;
            EXPECT_EQ(counters[r].radixSearches + counters[r].fallbacks, 0) << "rule " << r;
        }
    }
}

// A radix search that gives up after any number of pops (the test hook)
// leaves nothing behind: the search again on the binary heap gives the same
// bits, on the nodes as given and renumbered.
TEST(RadixSearch, GivingUpAtAnyPopLeavesNothingBehind) {
    std::mt19937 rng(37);
    const Lists g = randomLists(rng, 600, 6, kFreeLengths);
    for (bool renumbered : {false, true}) {
        for (std::int32_t limit : {0, 1, 2, 57, 400}) {
            SCOPED_TRACE(::testing::Message() << "renumbered " << renumbered << " limit " << limit);
            SearchMethod method = radixMethod(g.n);
            method.radixPopLimit = limit;
            if (renumbered)
                method.renumberFrom = 0;
            for (const SearchCounters& c : expectSameAsBinaryHeap(method, g, {5, 300, 5}))
                EXPECT_EQ(c.fallbacks + c.radixSearches, 3);
        }
    }
}

} // namespace
