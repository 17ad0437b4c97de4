#include "path_search.h"

#include "connection_counts.h"
#include "indexed_min_heap.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

struct GraphSearchInput {
    std::int32_t n;
    std::int32_t k;                 // 0: full matrix
    const double* weights;          // edge weights, laid out as D2
    const std::int32_t* neighbours; // NN, 1-based; unused when k = 0
};

template <PathCostRule rule> inline double candidateCost(double du, double w) {
    if constexpr (rule == PathCostRule::Minimax)
        return du > w ? du : w;
    else
        return du + w;
}

// v's cost falls to candidate, reached from u.
inline void improve(std::int32_t v, double candidate, std::int32_t u, double* row,
                    IndexedMinHeap& heap, std::int32_t* predecessors) {
    row[v] = candidate;
    predecessors[v] = u;
    heap.pushOrDecrease(v);
}

// Relaxes every edge out of u in full-matrix mode, in node order. Candidates
// are formed and compared two at a time with the same IEEE operations as one
// at a time (maxpd(du, w) is du > w ? du : w, NaN included); the few that
// improve are then taken one by one in node order, as the plain loop would.
template <PathCostRule rule>
void relaxColumn(const double* w, std::int32_t u, double du, std::int32_t n, double* row,
                 IndexedMinHeap& heap, std::int32_t* predecessors) {
    std::int32_t v = 0;
#if defined(__SSE2__)
    const __m128d costOfU = _mm_set1_pd(du);
    for (; v + 2 <= n; v += 2) {
        const __m128d weight = _mm_loadu_pd(w + v);
        const __m128d candidate = rule == PathCostRule::Minimax ? _mm_max_pd(costOfU, weight)
                                                                : _mm_add_pd(costOfU, weight);
        const int better = _mm_movemask_pd(_mm_cmpgt_pd(_mm_loadu_pd(row + v), candidate));
        if (better == 0)
            continue;
        double lanes[2];
        _mm_storeu_pd(lanes, candidate);
        if (better & 1)
            improve(v, lanes[0], u, row, heap, predecessors);
        if (better & 2)
            improve(v + 1, lanes[1], u, row, heap, predecessors);
    }
#endif
    for (; v < n; ++v) {
        const double candidate = candidateCost<rule>(du, w[v]);
        if (row[v] > candidate)
            improve(v, candidate, u, row, heap, predecessors);
    }
}

// Relaxes the k listed edges out of u in neighbour-list mode, in list order.
template <PathCostRule rule>
void relaxList(const double* w, const std::int32_t* neighbour, std::ptrdiff_t k, std::int32_t u,
               double du, double* row, IndexedMinHeap& heap, std::int32_t* predecessors) {
    for (std::ptrdiff_t j = 0; j < k; ++j) {
        const std::int32_t v = neighbour[j] - 1;
        const double candidate = candidateCost<rule>(du, w[j]);
        if (row[v] > candidate)
            improve(v, candidate, u, row, heap, predecessors);
    }
}

// Dijkstra's search from s under one rule, with the cost row as the heap's
// keys. No finished set is kept: no candidate is below the cost of the node
// just popped, so the strict test never reopens a popped node.
template <PathCostRule rule>
void searchFromSource(const GraphSearchInput& graph, std::int32_t s, double* row,
                      IndexedMinHeap& heap, std::int32_t* predecessors) {
    const std::int32_t n = graph.n;
    const std::ptrdiff_t k = graph.k;
    std::fill(row, row + n, std::numeric_limits<double>::infinity());
    heap.reset(row);
    row[s] = 0.0;
    heap.pushOrDecrease(s);
    while (heap.size() > 0) {
        const std::int32_t u = heap.popMin();
        const double du = row[u];
        if (k == 0) {
            relaxColumn<rule>(graph.weights + static_cast<std::ptrdiff_t>(n) * u, u, du, n, row,
                              heap, predecessors);
        } else {
            relaxList<rule>(graph.weights + k * u, graph.neighbours + k * u, k, u, du, row, heap,
                            predecessors);
        }
    }
}

// All searches of one call under one rule; the rule is fixed here so that
// the relaxation loop makes no choice per edge.
template <PathCostRule rule>
void searchAllSources(const GraphSearchInput& graph, double rho, double* E2,
                      std::int32_t* predecessors, std::int32_t m, const std::int32_t* subsetIndex,
                      IndexedMinHeap& heap) {
    const std::ptrdiff_t n = graph.n;
    for (std::int32_t i = 0; i < m; ++i) {
        double* row = E2 + n * i;
        searchFromSource<rule>(graph, subsetIndex[i], row, heap, predecessors + n * i);
        if constexpr (rule != PathCostRule::Minimax) {
            for (std::ptrdiff_t v = 0; v < n; ++v)
                row[v] = finalDistance(rule, rho, row[v]);
        }
    }
}

} // namespace

bool pathDistances(PathCostRule rule, double rho, double* E2, double* counts, std::int32_t n,
                   std::int32_t m, std::int32_t k, const double* D2, const std::int32_t* NN,
                   const std::int32_t* subsetIndex) {
    const std::size_t edgeCount = static_cast<std::size_t>(k == 0 ? n : k) * n;
    try {
        // Every entry is written before it is read: no zero fill of a block as
        // large as D2.
        const std::size_t weightCount = rule == PathCostRule::Minimax ? 0 : edgeCount;
        std::unique_ptr<double[]> weightTable(new double[weightCount]);
        std::vector<std::int32_t> predecessors(static_cast<std::size_t>(n) * m, -1);
        IndexedMinHeap heap(n);
        ConnectionScratch countingScratch(n, m);

        for (std::size_t i = 0; i < weightCount; ++i)
            weightTable[i] = edgeWeight(rule, rho, D2[i]);
        std::fill(counts, counts + n, 0.0);

        const GraphSearchInput graph{n, k, rule == PathCostRule::Minimax ? D2 : weightTable.get(),
                                     NN};
        switch (rule) {
        case PathCostRule::Additive:
            searchAllSources<PathCostRule::Additive>(graph, rho, E2, predecessors.data(), m,
                                                     subsetIndex, heap);
            break;
        case PathCostRule::Minimax:
            searchAllSources<PathCostRule::Minimax>(graph, rho, E2, predecessors.data(), m,
                                                    subsetIndex, heap);
            break;
        case PathCostRule::Exponential:
            searchAllSources<PathCostRule::Exponential>(graph, rho, E2, predecessors.data(), m,
                                                        subsetIndex, heap);
            break;
        }
        countConnections(E2, counts, predecessors.data(), subsetIndex, n, m, countingScratch);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
