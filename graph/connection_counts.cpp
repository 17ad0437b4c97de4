#include "connection_counts.h"

#include <cstddef>
#include <limits>

namespace {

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
    for (std::int32_t i = 0; i < n; ++i) {
        // The first of equal distances wins; NaN never does.
        double best = std::numeric_limits<double>::infinity();
        nearest[i] = columnOfNodeZero;
        for (std::int32_t j = 0; j < m; ++j) {
            const double v = E2[i + static_cast<std::ptrdiff_t>(n) * j];
            if (best > v) {
                best = v;
                nearest[i] = j;
            }
        }
        if (nearest[i] >= 0 && farthestMember[nearest[i]] < best)
            farthestMember[nearest[i]] = best;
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
    while (relevant < finished && distance[order[relevant]] <= farthest)
        ++relevant;
    for (std::int32_t t = 0; t < relevant; ++t)
        below[order[t]] = 0.0;
    for (std::int32_t t = relevant - 1; t > 0; --t) {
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
