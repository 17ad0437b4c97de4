#include "connection_counts.h"

#include <cstddef>
#include <limits>

void countConnections(const double* E2, double* counts, const std::int32_t* predecessors,
                      const std::int32_t* subsetIndex, std::int32_t n, std::int32_t m) {
    // A node that no subset entry reaches walks the tree of node 0, if node 0
    // is a subset node; its own entry there is -1, so it only counts itself.
    std::int32_t columnOfNodeZero = -1;
    for (std::int32_t j = m - 1; j >= 0; --j) {
        if (subsetIndex[j] == 0)
            columnOfNodeZero = j;
    }

    for (std::int32_t i = 0; i < n; ++i) {
        // Nearest subset entry; the first of equal distances wins, NaN never does.
        double best = std::numeric_limits<double>::infinity();
        std::int32_t nearest = columnOfNodeZero;
        for (std::int32_t j = 0; j < m; ++j) {
            const double v = E2[i + static_cast<std::ptrdiff_t>(n) * j];
            if (best > v) {
                best = v;
                nearest = j;
            }
        }
        counts[i] += 1.0;
        if (nearest < 0)
            continue;
        const std::int32_t d = subsetIndex[nearest];
        if (i == d)
            continue;
        const std::int32_t* predecessor = predecessors + static_cast<std::ptrdiff_t>(n) * nearest;
        std::int32_t b = i;
        while (b >= 0 && b < n) {
            b = predecessor[b];
            if (b >= 0 && b < n)
                counts[b] += 1.0;
            if (b == d)
                break;
        }
    }
}
