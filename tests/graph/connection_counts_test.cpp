// The connection pass against a plain walk of every node up to its nearest
// subset node, on random predecessor trees with ties, unreached nodes,
// repeated sources and node 0 in and out of the subset.
#include "connection_counts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>

namespace {

const double kInf = std::numeric_limits<double>::infinity();

std::vector<double> countsByWalking(const std::vector<double>& E2,
                                    const std::vector<std::int32_t>& predecessors,
                                    const std::vector<std::int32_t>& subsetIndex, std::int32_t n) {
    const std::int32_t m = static_cast<std::int32_t>(subsetIndex.size());
    std::vector<double> counts(n, 0.0);
    for (std::int32_t i = 0; i < n; ++i) {
        double best = kInf;
        std::int32_t d = 0;
        std::int32_t column = -1;
        for (std::int32_t j = 0; j < m; ++j) {
            if (best > E2[i + n * j]) {
                best = E2[i + n * j];
                d = subsetIndex[j];
                column = j;
            }
        }
        if (column < 0) { // the table of node 0, shared by its repeats
            for (std::int32_t j = 0; j < m && column < 0; ++j)
                column = subsetIndex[j] == 0 ? j : -1;
        }
        counts[i] += 1;
        if (i == d || column < 0)
            continue;
        for (std::int32_t b = i; b >= 0 && b < n;) {
            b = predecessors[b + n * column];
            if (b >= 0 && b < n)
                counts[b] += 1;
            if (b == d)
                break;
        }
    }
    return counts;
}

struct Instance {
    std::int32_t n;
    std::vector<std::int32_t> subsetIndex;
    std::vector<double> E2;
    std::vector<std::int32_t> predecessors;
    std::vector<std::int32_t> finishOrder; // n-by-m, as a search leaves it
    std::vector<std::int32_t> finishCounts;
};

// The order a search finishes the reached nodes of column j in: by distance,
// and among equal distances as listed in reached (parents before children).
void orderByDistance(Instance& instance, std::int32_t j, std::vector<std::int32_t> reached) {
    const std::int32_t n = instance.n;
    std::stable_sort(reached.begin(), reached.end(), [&](std::int32_t a, std::int32_t b) {
        return instance.E2[a + std::size_t(n) * j] < instance.E2[b + std::size_t(n) * j];
    });
    std::copy(reached.begin(), reached.end(), instance.finishOrder.begin() + std::size_t(n) * j);
    instance.finishCounts[j] = static_cast<std::int32_t>(reached.size());
}

// Each column: a random tree over a random share of the nodes, rooted at its
// source, with small integer distances so that ties are common.
Instance randomInstance(std::mt19937& rng, std::int32_t n, std::int32_t m) {
    Instance instance{n,
                      {},
                      std::vector<double>(std::size_t(n) * m, kInf),
                      std::vector<std::int32_t>(std::size_t(n) * m, -1),
                      std::vector<std::int32_t>(std::size_t(n) * m, -1),
                      std::vector<std::int32_t>(m, 0)};
    std::uniform_int_distribution<std::int32_t> node(0, n - 1);
    std::uniform_int_distribution<int> distance(1, 4);
    std::bernoulli_distribution reached(0.8);
    for (std::int32_t j = 0; j < m; ++j) {
        const bool repeat = j > 0 && reached(rng) && distance(rng) == 1;
        const std::int32_t s = repeat ? instance.subsetIndex[j - 1] : node(rng);
        instance.subsetIndex.push_back(s);
        if (repeat) {
            std::copy_n(instance.E2.begin() + n * (j - 1), n, instance.E2.begin() + n * j);
            std::copy_n(instance.predecessors.begin() + n * (j - 1), n,
                        instance.predecessors.begin() + n * j);
            std::copy_n(instance.finishOrder.begin() + n * (j - 1), n,
                        instance.finishOrder.begin() + n * j);
            instance.finishCounts[j] = instance.finishCounts[j - 1];
            continue;
        }
        std::vector<std::int32_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        std::swap(*std::find(order.begin(), order.end(), s), order[0]);
        std::vector<std::int32_t> inTree{s};
        instance.E2[s + n * j] = 0;
        for (std::int32_t p = 1; p < n; ++p) {
            if (!reached(rng))
                continue;
            const std::int32_t v = order[p];
            const std::int32_t parent = inTree[rng() % inTree.size()];
            instance.predecessors[v + n * j] = parent;
            instance.E2[v + n * j] = instance.E2[parent + n * j] + distance(rng);
            inTree.push_back(v);
        }
        orderByDistance(instance, j, inTree);
    }
    return instance;
}

// Distances past a node's own overflowing to +Inf, in every column, as the
// last steps of an exponential rule can: the finish order stays by distance.
void overflowFrom(Instance& instance, std::int32_t node) {
    const std::int32_t n = instance.n;
    for (std::size_t j = 0; j < instance.subsetIndex.size(); ++j) {
        double* column = instance.E2.data() + n * j;
        const double limit = column[node];
        for (std::int32_t v = 0; v < n; ++v)
            if (column[v] >= limit)
                column[v] = kInf;
    }
}

} // namespace

// Small graphs, and at the end a few whose nodes fill the blocks in which
// the nearest entries are found, and pass them by one.
TEST(ConnectionCounts, SubtreeSumsEqualWalkingEveryNode) {
    std::mt19937 rng(11);
    int withNodeZero = 0;
    const std::int32_t large[] = {511, 512, 513, 1537};
    for (int trial = 0; trial < 304; ++trial) {
        const std::int32_t n = trial < 300 ? 1 + trial % 40 : large[trial - 300];
        const std::int32_t m = 1 + trial % 5;
        Instance instance = randomInstance(rng, n, m);
        if (trial % 3 == 0) // a node reached, but whose final distances all overflowed
            overflowFrom(instance, trial % n);
        withNodeZero += std::count(instance.subsetIndex.begin(), instance.subsetIndex.end(), 0);

        std::vector<double> counts(n, 0.0);
        ConnectionScratch scratch(n, m);
        const SearchRecord record{instance.predecessors.data(), instance.finishOrder.data(),
                                  instance.finishCounts.data()};
        countConnections(instance.E2.data(), counts.data(), record,
                         Subset{m, instance.subsetIndex.data()}, n, scratch);
        ASSERT_EQ(counts,
                  countsByWalking(instance.E2, instance.predecessors, instance.subsetIndex, n))
            << "trial " << trial;
    }
    EXPECT_GT(withNodeZero, 10);
}

TEST(ConnectionCounts, AddsToWhatCountsHeld) {
    // Chain 0 <- 1 <- 2 from source 0: counts 3, 2, 1 on top of what was there.
    const std::vector<double> E2{0, 1, 2};
    std::vector<std::int32_t> predecessors{-1, 0, 1}, finishOrder{0, 1, 2}, finishCounts{3};
    const std::vector<std::int32_t> subsetIndex{0};
    std::vector<double> counts{10, 20, 30};
    ConnectionScratch scratch(3, 1);
    countConnections(E2.data(), counts.data(),
                     SearchRecord{predecessors.data(), finishOrder.data(), finishCounts.data()},
                     Subset{1, subsetIndex.data()}, 3, scratch);
    EXPECT_EQ(counts, (std::vector<double>{13, 22, 31}));
}
