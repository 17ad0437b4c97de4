// The entries of subset as nodes of an n-node graph, for every module that
// takes tamsellConn's subset: truncated toward zero and made 0-based.
#ifndef MEXDIST_GRAPH_SUBSET_NODES_H
#define MEXDIST_GRAPH_SUBSET_NODES_H

#include "int32_truncation.h"

#include <cstddef>
#include <cstdint>

// subset(j) as a 0-based node; negative where it is not a node (NaN and
// values beyond the 32-bit range included).
inline std::int64_t subsetNode(double value, std::int64_t n) {
    const std::int64_t t = static_cast<std::int64_t>(truncateToInt32(value)) - 1;
    return t < n ? t : -1;
}

// Whether every one of the m entries of subset is a node.
inline bool subsetInRange(const double* subset, std::size_t m, std::int64_t n) {
    for (std::size_t j = 0; j < m; ++j) {
        if (subsetNode(subset[j], n) < 0)
            return false;
    }
    return true;
}

#endif
