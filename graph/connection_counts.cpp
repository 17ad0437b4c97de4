#include "connection_counts.h"

#include <cstddef>
#include <limits>

namespace {

void assignNearest(const double* E2, const std::int32_t* subsetIndex, std::int32_t n,
                   std::int32_t m, std::int32_t* nearest) {
    std::int32_t columnOfNodeZero = -1;
    for (std::int32_t j = m - 1; j >= 0; --j) {
        if (subsetIndex[j] == 0)
            columnOfNodeZero = j;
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
    }
}

// Walking every node up to its source costs the depth of the tree per node;
// summing subtrees leaves first gives the same counts in one pass per tree.
// For every node v of tree j it adds the number of nodes below v that belong
// to entry j, each of whose walks passes through v.
void countThroughTree(std::int32_t j, std::int32_t source, const std::int32_t* predecessor,
                      std::int32_t n, double* counts, ConnectionScratch& scratch) {
    std::int32_t* pending = scratch.pendingChildren.data();
    std::int32_t* ready = scratch.ready.data();
    double* below = scratch.below.data();
    const std::int32_t* nearest = scratch.nearest.data();

    for (std::int32_t v = 0; v < n; ++v) {
        pending[v] = 0;
        below[v] = 0.0;
    }
    for (std::int32_t v = 0; v < n; ++v) {
        if (predecessor[v] >= 0)
            ++pending[predecessor[v]];
    }
    std::int32_t readyCount = 0;
    for (std::int32_t v = 0; v < n; ++v) {
        if (predecessor[v] >= 0 && pending[v] == 0)
            ready[readyCount++] = v;
    }
    while (readyCount > 0) {
        const std::int32_t v = ready[--readyCount];
        const std::int32_t parent = predecessor[v];
        below[parent] += below[v] + (nearest[v] == j ? 1.0 : 0.0);
        if (--pending[parent] == 0 && parent != source)
            ready[readyCount++] = parent;
    }
    for (std::int32_t v = 0; v < n; ++v)
        counts[v] += below[v];
}

} // namespace

void countConnections(const double* E2, double* counts, const std::int32_t* predecessors,
                      const std::int32_t* subsetIndex, std::int32_t n, std::int32_t m,
                      ConnectionScratch& scratch) {
    std::int32_t* nearest = scratch.nearest.data();
    assignNearest(E2, subsetIndex, n, m, nearest);
    for (std::int32_t i = 0; i < n; ++i)
        counts[i] += 1.0;

    // Only entries that some node other than their source belongs to count.
    std::vector<bool>& used = scratch.usedColumns;
    for (std::int32_t i = 0; i < n; ++i) {
        if (nearest[i] >= 0 && subsetIndex[nearest[i]] != i)
            used[nearest[i]] = true;
    }
    for (std::int32_t j = 0; j < m; ++j) {
        if (used[j])
            countThroughTree(j, subsetIndex[j], predecessors + static_cast<std::ptrdiff_t>(n) * j,
                             n, counts, scratch);
    }
}
