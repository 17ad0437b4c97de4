#include "connection_counts.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace {

constexpr std::int32_t kNearestBlock = 512;
constexpr std::int32_t kSumAhead = 16;

// The nearest entry of every node, and for every entry the largest distance
// of a node that belongs to it (-Inf for an entry that no node belongs to).
void assignNearest(const double* E2, const std::int32_t* subsetIndex, std::int32_t n,
                   std::int32_t m, std::int32_t* nearest, double* farthestMember) {
    std::int32_t columnOfNodeZero = -1;
    for (std::int32_t j = m - 1; j >= 0; --j) {
        if (subsetIndex[j] == 0)
            columnOfNodeZero = j;
        farthestMember[j] = -std::numeric_limits<double>::infinity();
    }
    // A block of nodes at a time, every column in turn, so that each column
    // is read as one stream rather than all m at once; each node still
    // meets its entries in column order.
    double best[kNearestBlock];
    for (std::int32_t first = 0; first < n; first += kNearestBlock) {
        const std::int32_t count = std::min(kNearestBlock, n - first);
        for (std::int32_t i = 0; i < count; ++i) {
            best[i] = std::numeric_limits<double>::infinity();
            nearest[first + i] = columnOfNodeZero;
        }
        for (std::int32_t j = 0; j < m; ++j) {
            const double* column = E2 + first + static_cast<std::ptrdiff_t>(n) * j;
            for (std::int32_t i = 0; i < count; ++i) {
                // The first of equal distances wins; NaN never does.
                if (best[i] > column[i]) {
                    best[i] = column[i];
                    nearest[first + i] = j;
                }
            }
        }
        for (std::int32_t i = 0; i < count; ++i) {
            const std::int32_t entry = nearest[first + i];
            if (entry >= 0 && farthestMember[entry] < best[i])
                farthestMember[entry] = best[i];
        }
    }
}

// Walking every node up to its source costs the depth of the tree per node;
// summing subtrees leaves first gives the same counts in one pass per tree.
// For every node v of tree j it adds the number of nodes below v that belong
// to entry j, each of whose walks passes through v.
//
// Children finish after their parents, so the finish order read backwards
// sums every subtree before its root is needed. Only the nodes up to the
// farthest member of entry j matter: a node that finished later has only
// later nodes below it, none of which belongs to entry j. An entry that only
// its source (or no node) belongs to adds nothing: the source finishes first
// and is below no node.
void countThroughTree(std::int32_t j, const double* distance, const std::int32_t* predecessor,
                      const std::int32_t* order, std::int32_t finished, double* counts,
                      ConnectionScratch& scratch) {
    double* below = scratch.below.data();
    const std::int32_t* nearest = scratch.nearest.data();
    const double farthest = scratch.farthestMember[j];

    std::int32_t relevant = 0;
    for (; relevant < finished && distance[order[relevant]] <= farthest; ++relevant)
        below[order[relevant]] = 0.0;
    // The nodes lie anywhere: the entries of the node a few places on are
    // fetched while this one is summed.
    for (std::int32_t t = relevant - 1; t > 0; --t) {
        if (t >= kSumAhead) {
            const std::int32_t ahead = order[t - kSumAhead];
            __builtin_prefetch(predecessor + ahead);
            __builtin_prefetch(nearest + ahead);
        }
        const std::int32_t v = order[t];
        below[predecessor[v]] += below[v] + (nearest[v] == j ? 1.0 : 0.0);
    }
    for (std::int32_t t = 0; t < relevant; ++t)
        counts[order[t]] += below[order[t]];
}

} // namespace

void countConnections(const double* E2, double* counts, const SearchRecord& record,
                      const Subset& subset, std::int32_t n, ConnectionScratch& scratch) {
    std::int32_t* nearest = scratch.nearest.data();
    assignNearest(E2, subset.index, n, subset.m, nearest, scratch.farthestMember.data());
    for (std::int32_t i = 0; i < n; ++i)
        counts[i] += 1.0;
    for (std::int32_t j = 0; j < subset.m; ++j) {
        const std::ptrdiff_t column = static_cast<std::ptrdiff_t>(n) * j;
        countThroughTree(j, E2 + column, record.predecessors + column, record.finishOrder + column,
                         record.finishCounts[j], counts, scratch);
    }
}
