#include "path_search.h"

#include "connection_counts.h"
#include "indexed_min_heap.h"
#include "neighbour_records.h"
#include "scratch_block.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
// AVX is chosen at run time. Windows builds assemble every vector move as an
// unaligned one, since their 32-byte stack slots may not be aligned.
#if defined(__x86_64__)
#define MEXDIST_AVX_SCAN 1
#include <immintrin.h>
#endif

namespace {

struct GraphSearchInput {
    std::int32_t n;
    std::int32_t k;                // 0: full matrix
    const double* weights;         // full matrix: edge weights, laid out as D2
    const NeighbourRecords& lists; // neighbour lists: weights and 0-based neighbours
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

// Relaxes the edges from u to nodes first .. n - 1 in full-matrix mode, one
// candidate at a time in node order.
template <PathCostRule rule>
void relaxColumnFrom(std::int32_t first, const double* w, std::int32_t u, double du, std::int32_t n,
                     double* row, IndexedMinHeap& heap, std::int32_t* predecessors) {
    for (std::int32_t v = first; v < n; ++v) {
        const double candidate = candidateCost<rule>(du, w[v]);
        if (row[v] > candidate)
            improve(v, candidate, u, row, heap, predecessors);
    }
}

// All of the column, one candidate at a time; the next column goes unused.
template <PathCostRule rule>
void relaxColumnPlain(const double* w, std::int32_t u, double du, std::int32_t n, double* row,
                      IndexedMinHeap& heap, std::int32_t* predecessors, const double*) {
    relaxColumnFrom<rule>(0, w, u, du, n, row, heap, predecessors);
}

// The vector scans form and compare several candidates at once with the same
// IEEE operations (max(du, w) is du > w ? du : w, NaN included; the ordered
// greater-than is false on NaN), then take the few that improve one by one
// in node order, as the plain loop would. Only improve() writes row[v], and
// only for the v just compared, so comparing ahead changes nothing.
#if defined(__SSE2__)
template <PathCostRule rule>
void relaxColumnSse2(const double* w, std::int32_t u, double du, std::int32_t n, double* row,
                     IndexedMinHeap& heap, std::int32_t* predecessors, const double* nextColumn) {
    const __m128d costOfU = _mm_set1_pd(du);
    std::int32_t v = 0;
    for (; v + 2 <= n; v += 2) {
        if (v % 8 == 0)
            _mm_prefetch(reinterpret_cast<const char*>(nextColumn + v), _MM_HINT_T0);
        const __m128d weight = _mm_loadu_pd(w + v);
        const __m128d candidate = rule == PathCostRule::Minimax ? _mm_max_pd(costOfU, weight)
                                                                : _mm_add_pd(costOfU, weight);
        const int better = _mm_movemask_pd(_mm_cmpgt_pd(_mm_loadu_pd(row + v), candidate));
        if (better == 0)
            continue;
        double lanes[2];
        _mm_storeu_pd(lanes, candidate);
        for (int l = 0; l < 2; ++l)
            if (better & (1 << l))
                improve(v + l, lanes[l], u, row, heap, predecessors);
    }
    relaxColumnFrom<rule>(v, w, u, du, n, row, heap, predecessors);
}
#endif

#if MEXDIST_AVX_SCAN
template <PathCostRule rule>
__attribute__((target("avx"))) inline __m256d candidatesAvx(__m256d costOfU, const double* w) {
    const __m256d weight = _mm256_loadu_pd(w);
    return rule == PathCostRule::Minimax ? _mm256_max_pd(costOfU, weight)
                                         : _mm256_add_pd(costOfU, weight);
}

// One bit per lane whose candidate is below the row entry.
__attribute__((target("avx"))) inline int improvingAvx(const double* row, __m256d candidate) {
    return _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(row), candidate, _CMP_GT_OQ));
}

__attribute__((target("avx"))) inline void takeImprovementsAvx(std::int32_t v, int better,
                                                               __m256d candidate, std::int32_t u,
                                                               double* row, IndexedMinHeap& heap,
                                                               std::int32_t* predecessors) {
    double lanes[4];
    _mm256_storeu_pd(lanes, candidate);
    for (int l = 0; l < 4; ++l)
        if (better & (1 << l))
            improve(v + l, lanes[l], u, row, heap, predecessors);
}

template <PathCostRule rule>
__attribute__((target("avx"))) void
relaxColumnAvx(const double* w, std::int32_t u, double du, std::int32_t n, double* row,
               IndexedMinHeap& heap, std::int32_t* predecessors, const double* nextColumn) {
    const __m256d costOfU = _mm256_set1_pd(du);
    std::int32_t v = 0;
    // Eight entries (one cache line of weights) per step, and one line of the
    // next column fetched ahead.
    for (; v + 8 <= n; v += 8) {
        _mm_prefetch(reinterpret_cast<const char*>(nextColumn + v), _MM_HINT_T0);
        const __m256d low = candidatesAvx<rule>(costOfU, w + v);
        const __m256d high = candidatesAvx<rule>(costOfU, w + v + 4);
        const int betterLow = improvingAvx(row + v, low);
        const int betterHigh = improvingAvx(row + v + 4, high);
        if ((betterLow | betterHigh) == 0)
            continue;
        takeImprovementsAvx(v, betterLow, low, u, row, heap, predecessors);
        takeImprovementsAvx(v + 4, betterHigh, high, u, row, heap, predecessors);
    }
    for (; v + 4 <= n; v += 4) {
        const __m256d candidate = candidatesAvx<rule>(costOfU, w + v);
        takeImprovementsAvx(v, improvingAvx(row + v, candidate), candidate, u, row, heap,
                            predecessors);
    }
    relaxColumnFrom<rule>(v, w, u, du, n, row, heap, predecessors);
}
#endif

// Relaxes the k listed edges out of u in neighbour-list mode, in list order.
template <PathCostRule rule>
void relaxList(const double* w, const std::int32_t* neighbour, std::ptrdiff_t k, std::int32_t u,
               double du, double* row, IndexedMinHeap& heap, std::int32_t* predecessors) {
    for (std::ptrdiff_t j = 0; j < k; ++j) {
        const std::int32_t v = neighbour[j];
        const double candidate = candidateCost<rule>(du, w[j]);
        if (row[v] > candidate)
            improve(v, candidate, u, row, heap, predecessors);
    }
}

// The nodes of a list lie anywhere in the row: their entries are fetched
// while an earlier node is relaxed, rather than waited for one by one.
void prefetchListEntries(const std::int32_t* neighbour, std::ptrdiff_t k, const double* row,
                         const IndexedMinHeap& heap, const std::int32_t* predecessors) {
    for (std::ptrdiff_t j = 0; j < k; ++j) {
        __builtin_prefetch(row + neighbour[j]);
        __builtin_prefetch(predecessors + neighbour[j]);
        heap.prefetchPosition(neighbour[j]);
    }
}

// table[i] = edgeWeight(D2[i]). The square roots are taken two at a time:
// sqrtpd rounds exactly as sqrt does, and gives NaN wherever sqrt does.
void buildEdgeWeights(PathCostRule rule, double rho, const double* D2, std::size_t count,
                      double* table) {
    std::size_t i = 0;
#if defined(__SSE2__)
    if (rule == PathCostRule::Additive) {
        for (; i + 2 <= count; i += 2)
            _mm_storeu_pd(table + i, _mm_sqrt_pd(_mm_loadu_pd(D2 + i)));
    }
#endif
    for (; i < count; ++i)
        table[i] = edgeWeight(rule, rho, D2[i]);
}

// What the searches leave for the connection pass: per source (n-by-m, laid
// out like E2) the predecessor of every node and the order nodes finished in.
struct SearchRecord {
    std::int32_t* predecessors;
    std::int32_t* finishOrder;
    std::int32_t* finishCounts; // m: the nodes each search finished
};

using ColumnRelaxation = void (*)(const double* w, std::int32_t u, double du, std::int32_t n,
                                  double* row, IndexedMinHeap& heap, std::int32_t* predecessors,
                                  const double* nextColumn);

template <PathCostRule rule> ColumnRelaxation columnRelaxation(ColumnScan scan) {
#if MEXDIST_AVX_SCAN
    if (scan == ColumnScan::Avx)
        return relaxColumnAvx<rule>;
#endif
#if defined(__SSE2__)
    if (scan == ColumnScan::Sse2)
        return relaxColumnSse2<rule>;
#endif
    (void)scan;
    return relaxColumnPlain<rule>;
}

// Dijkstra's search from s under one rule, with the cost row as the heap's
// keys. No finished set is kept: no candidate is below the cost of the node
// just popped, so the strict test never reopens a popped node. Lists the
// nodes in the order they are finished (popped) and returns how many.
template <PathCostRule rule>
std::int32_t searchFromSource(const GraphSearchInput& graph, ColumnRelaxation relaxColumn,
                              std::int32_t s, double* row, IndexedMinHeap& heap,
                              std::int32_t* predecessors, std::int32_t* finishOrder) {
    const std::int32_t n = graph.n;
    const std::ptrdiff_t k = graph.k;
    std::fill(row, row + n, std::numeric_limits<double>::infinity());
    heap.reset(row);
    row[s] = 0.0;
    heap.pushOrDecrease(s);
    std::int32_t finished = 0;
    while (heap.size() > 0) {
        const std::int32_t u = heap.popMin();
        finishOrder[finished++] = u;
        const double du = row[u];
        if (k == 0) {
            // The column of the node now on top is likely read next: the
            // scan fetches it ahead.
            const std::int32_t next = heap.size() > 0 ? heap.top() : u;
            relaxColumn(graph.weights + static_cast<std::ptrdiff_t>(n) * u, u, du, n, row, heap,
                        predecessors, graph.weights + static_cast<std::ptrdiff_t>(n) * next);
        } else {
            // Pops are likely to follow the heap's order: the node now on top
            // comes next, and one of its children after it. Fetch ahead for
            // both, so that their lists and entries are at hand when popped.
            if (heap.size() > 0) {
                prefetchListEntries(graph.lists.neighbours(heap.top()), k, row, heap, predecessors);
                for (std::int32_t p = 1; p <= 2 && p < heap.size(); ++p)
                    graph.lists.prefetch(heap.nodeAt(p));
            }
            relaxList<rule>(graph.lists.weights(u), graph.lists.neighbours(u), k, u, du, row, heap,
                            predecessors);
        }
    }
    return finished;
}

// All searches of one call under one rule; the rule is fixed here so that
// the relaxation loop makes no choice per edge.
template <PathCostRule rule>
void searchAllSources(const GraphSearchInput& graph, ColumnScan scan, double rho, double* E2,
                      const SearchRecord& record, std::int32_t m, const std::int32_t* subsetIndex,
                      IndexedMinHeap& heap) {
    const std::ptrdiff_t n = graph.n;
    const ColumnRelaxation relaxColumn = columnRelaxation<rule>(scan);
    for (std::int32_t i = 0; i < m; ++i) {
        double* row = E2 + n * i;
        record.finishCounts[i] =
            searchFromSource<rule>(graph, relaxColumn, subsetIndex[i], row, heap,
                                   record.predecessors + n * i, record.finishOrder + n * i);
        if constexpr (rule != PathCostRule::Minimax) {
            for (std::ptrdiff_t v = 0; v < n; ++v)
                row[v] = finalDistance(rule, rho, row[v]);
        }
    }
}

} // namespace

bool columnScanAvailable(ColumnScan scan) {
    switch (scan) {
    case ColumnScan::Plain:
        return true;
    case ColumnScan::Sse2:
#if defined(__SSE2__)
        return true;
#else
        return false;
#endif
    case ColumnScan::Avx:
#if MEXDIST_AVX_SCAN
        return __builtin_cpu_supports("avx");
#else
        return false;
#endif
    }
    return false;
}

bool pathDistances(PathCostRule rule, double rho, double* E2, double* counts, std::int32_t n,
                   std::int32_t m, std::int32_t k, const double* D2, const std::int32_t* NN,
                   const std::int32_t* subsetIndex) {
    const ColumnScan widest = columnScanAvailable(ColumnScan::Avx)    ? ColumnScan::Avx
                              : columnScanAvailable(ColumnScan::Sse2) ? ColumnScan::Sse2
                                                                      : ColumnScan::Plain;
    return pathDistancesWith(widest, rule, rho, E2, counts, n, m, k, D2, NN, subsetIndex);
}

bool pathDistancesWith(ColumnScan scan, PathCostRule rule, double rho, double* E2, double* counts,
                       std::int32_t n, std::int32_t m, std::int32_t k, const double* D2,
                       const std::int32_t* NN, const std::int32_t* subsetIndex) {
    try {
        // Every entry is written before it is read: no zero fill of a block as
        // large as D2. Neighbour lists keep their weights in their records.
        const std::size_t weightCount =
            rule == PathCostRule::Minimax || k > 0 ? 0 : static_cast<std::size_t>(n) * n;
        ScratchBlock<double> weightTable(weightCount);
        const NeighbourRecords lists(rule, rho, n, k, D2, NN);
        const std::size_t predecessorCount = static_cast<std::size_t>(n) * m;
        ScratchBlock<std::int32_t> predecessors(predecessorCount);
        std::fill(predecessors.data(), predecessors.data() + predecessorCount, -1);
        ScratchBlock<std::int32_t> finishOrder(predecessorCount);
        std::vector<std::int32_t> finishCounts(static_cast<std::size_t>(m));
        const SearchRecord record{predecessors.data(), finishOrder.data(), finishCounts.data()};
        IndexedMinHeap heap(n);
        ConnectionScratch countingScratch(n, m);

        buildEdgeWeights(rule, rho, D2, weightCount, weightTable.data());
        std::fill(counts, counts + n, 0.0);

        const GraphSearchInput graph{n, k, rule == PathCostRule::Minimax ? D2 : weightTable.data(),
                                     lists};
        switch (rule) {
        case PathCostRule::Additive:
            searchAllSources<PathCostRule::Additive>(graph, scan, rho, E2, record, m, subsetIndex,
                                                     heap);
            break;
        case PathCostRule::Minimax:
            searchAllSources<PathCostRule::Minimax>(graph, scan, rho, E2, record, m, subsetIndex,
                                                    heap);
            break;
        case PathCostRule::Exponential:
            searchAllSources<PathCostRule::Exponential>(graph, scan, rho, E2, record, m,
                                                        subsetIndex, heap);
            break;
        }
        countConnections(E2, counts, predecessors.data(), finishOrder.data(), finishCounts.data(),
                         subsetIndex, n, m, countingScratch);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
