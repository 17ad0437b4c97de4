#include "path_search.h"

#include "connection_counts.h"
#include "indexed_min_heap.h"
#include "neighbour_records.h"
#include "radix_heap.h"
#include "scratch_block.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <optional>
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
    const double* weights;         // full matrix: edge weights laid out as D2, or D2 itself
    const float* lowerWeights;     // full matrix, rounded scans: weights rounded down, else null
    double rho;                    // of the weights and the final distances
    std::int32_t* passed;          // rounded scans: n entries of scratch
    const NeighbourRecords& lists; // neighbour lists: weights and 0-based neighbours
};

// Column u of a full matrix: the exact weights (or, for the rounded scans,
// D2, from which they are formed on demand), the weights rounded down, and
// the column likely read next, which the scans fetch ahead.
struct FullColumn {
    const double* weights;
    const float* lowerWeights;
    const char* next;
    double rho;
    std::int32_t* passed; // rounded scans: room for n entries that pass
};

template <PathCostRule rule> inline double candidateCost(double du, double w) {
    if constexpr (rule == PathCostRule::Minimax)
        return du > w ? du : w;
    else
        return du + w;
}

// v's cost falls to candidate, reached from u.
template <typename Heap>
inline void improve(std::int32_t v, double candidate, std::int32_t u, double* row, Heap& heap,
                    std::int32_t* predecessors) {
    row[v] = candidate;
    predecessors[v] = u;
    heap.pushOrDecrease(v);
}

// Relaxes the edge of weight w from u to v.
template <PathCostRule rule, typename Heap>
inline void relaxEdge(std::int32_t v, double w, std::int32_t u, double du, double* row, Heap& heap,
                      std::int32_t* predecessors) {
    const double candidate = candidateCost<rule>(du, w);
    if (row[v] > candidate)
        improve(v, candidate, u, row, heap, predecessors);
}

// Relaxes the edges from u to nodes first .. n - 1 in full-matrix mode, one
// candidate at a time in node order.
template <PathCostRule rule>
void relaxColumnFrom(std::int32_t first, const double* w, std::int32_t u, double du, std::int32_t n,
                     double* row, IndexedMinHeap& heap, std::int32_t* predecessors) {
    for (std::int32_t v = first; v < n; ++v)
        relaxEdge<rule>(v, w[v], u, du, row, heap, predecessors);
}

// All of the column, one candidate at a time; the next column goes unused.
template <PathCostRule rule>
void relaxColumnPlain(const FullColumn& column, std::int32_t u, double du, std::int32_t n,
                      double* row, IndexedMinHeap& heap, std::int32_t* predecessors) {
    relaxColumnFrom<rule>(0, column.weights, u, du, n, row, heap, predecessors);
}

// The rounded scans: a weight rounded down to single precision (toward -Inf)
// is never above the exact weight a, so the candidate formed from it, in the
// same double operation, is never above the exact candidate (rounding is
// monotone: du + a' <= du + a, max(du, a') <= max(du, a)); NaN stays NaN and
// infinities stay infinite. An entry that fails the strict test on it cannot
// improve; one that passes is tested again on its exact weight, formed from
// D2 as the weight table would hold it.
inline float roundedDown(double w) {
    float f = static_cast<float>(w);
    if (static_cast<double>(f) > w)
        f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}

template <PathCostRule rule>
inline void relaxExactly(std::int32_t v, const FullColumn& column, std::int32_t u, double du,
                         double* row, IndexedMinHeap& heap, std::int32_t* predecessors) {
    relaxEdge<rule>(v, edgeWeight(rule, column.rho, column.weights[v]), u, du, row, heap,
                    predecessors);
}

// The entries that pass are listed first, in node order, and their D2 lines
// fetched, so that the scan goes on while those lines arrive; then they are
// taken in that order. Taking one changes only its own row entry, which no
// later test of the column reads.
inline std::int32_t notePassed(std::int32_t v, const FullColumn& column, std::int32_t count) {
    __builtin_prefetch(column.weights + v);
    column.passed[count] = v;
    return count + 1;
}

// Notes the lanes set in better, lowest first.
inline std::int32_t notePassedLanes(std::int32_t v, unsigned better, const FullColumn& column,
                                    std::int32_t count) {
    for (; better != 0; better &= better - 1)
        count = notePassed(v + __builtin_ctz(better), column, count);
    return count;
}

template <PathCostRule rule>
std::int32_t notePassedFrom(std::int32_t first, const FullColumn& column, double du, std::int32_t n,
                            const double* row, std::int32_t count) {
    for (std::int32_t v = first; v < n; ++v) {
        if (row[v] > candidateCost<rule>(du, static_cast<double>(column.lowerWeights[v])))
            count = notePassed(v, column, count);
    }
    return count;
}

template <PathCostRule rule>
void relaxPassed(const FullColumn& column, std::int32_t count, std::int32_t u, double du,
                 double* row, IndexedMinHeap& heap, std::int32_t* predecessors) {
    for (std::int32_t i = 0; i < count; ++i)
        relaxExactly<rule>(column.passed[i], column, u, du, row, heap, predecessors);
}

// The vector scans form and compare several candidates at once with the same
// IEEE operations (max(du, w) is du > w ? du : w, NaN included; the ordered
// greater-than is false on NaN), then take the few that improve one by one
// in node order, as the plain loop would. Only improve() writes row[v], and
// only for the v just compared, so comparing ahead changes nothing.
#if defined(__SSE2__)
template <PathCostRule rule> inline __m128d candidatesSse2(__m128d costOfU, __m128d weight) {
    return rule == PathCostRule::Minimax ? _mm_max_pd(costOfU, weight)
                                         : _mm_add_pd(costOfU, weight);
}

template <PathCostRule rule>
void relaxColumnSse2(const FullColumn& column, std::int32_t u, double du, std::int32_t n,
                     double* row, IndexedMinHeap& heap, std::int32_t* predecessors) {
    const double* w = column.weights;
    const double* nextColumn = reinterpret_cast<const double*>(column.next);
    const __m128d costOfU = _mm_set1_pd(du);
    std::int32_t v = 0;
    for (; v + 2 <= n; v += 2) {
        if (v % 8 == 0)
            _mm_prefetch(reinterpret_cast<const char*>(nextColumn + v), _MM_HINT_T0);
        const __m128d candidate = candidatesSse2<rule>(costOfU, _mm_loadu_pd(w + v));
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

// Four rounded weights per step, 16 (one cache line) between fetches ahead.
template <PathCostRule rule>
void relaxRoundedSse2(const FullColumn& column, std::int32_t u, double du, std::int32_t n,
                      double* row, IndexedMinHeap& heap, std::int32_t* predecessors) {
    const float* lower = column.lowerWeights;
    const __m128d costOfU = _mm_set1_pd(du);
    std::int32_t v = 0, passed = 0;
    for (; v + 4 <= n; v += 4) {
        if (v % 16 == 0)
            _mm_prefetch(column.next + sizeof(float) * v, _MM_HINT_T0);
        const __m128 weights = _mm_loadu_ps(lower + v);
        const __m128d low = candidatesSse2<rule>(costOfU, _mm_cvtps_pd(weights));
        const __m128d high =
            candidatesSse2<rule>(costOfU, _mm_cvtps_pd(_mm_movehl_ps(weights, weights)));
        const unsigned better = _mm_movemask_pd(_mm_cmpgt_pd(_mm_loadu_pd(row + v), low)) |
                                _mm_movemask_pd(_mm_cmpgt_pd(_mm_loadu_pd(row + v + 2), high)) << 2;
        if (better != 0)
            passed = notePassedLanes(v, better, column, passed);
    }
    passed = notePassedFrom<rule>(v, column, du, n, row, passed);
    relaxPassed<rule>(column, passed, u, du, row, heap, predecessors);
}

// Two weights rounded down to single precision: cvtpd2ps rounds to nearest;
// where that went above the weight, one step toward -Inf, which takes one
// off the bits of a positive float and adds one to those of a negative one
// (-0 included).
inline __m128i roundedDownPair(__m128d weight) {
    const __m128 nearest = _mm_cvtpd_ps(weight);
    const __m128d above = _mm_cmpgt_pd(_mm_cvtps_pd(nearest), weight);
    const __m128i abovePerFloat =
        _mm_shuffle_epi32(_mm_castpd_si128(above), _MM_SHUFFLE(3, 3, 2, 0));
    const __m128i bits = _mm_castps_si128(nearest);
    const __m128i step = _mm_or_si128(
        _mm_andnot_si128(_mm_srai_epi32(bits, 31), _mm_set1_epi32(-1)), _mm_set1_epi32(1));
    return _mm_add_epi32(bits, _mm_and_si128(step, abovePerFloat));
}
#endif

#if MEXDIST_AVX_SCAN
template <PathCostRule rule>
__attribute__((target("avx"))) inline __m256d candidatesAvx(__m256d costOfU, __m256d weight) {
    return rule == PathCostRule::Minimax ? _mm256_max_pd(costOfU, weight)
                                         : _mm256_add_pd(costOfU, weight);
}

template <PathCostRule rule>
__attribute__((target("avx"))) inline __m256d candidatesAvx(__m256d costOfU, const double* w) {
    return candidatesAvx<rule>(costOfU, _mm256_loadu_pd(w));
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
relaxColumnAvx(const FullColumn& column, std::int32_t u, double du, std::int32_t n, double* row,
               IndexedMinHeap& heap, std::int32_t* predecessors) {
    const double* w = column.weights;
    const double* nextColumn = reinterpret_cast<const double*>(column.next);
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

template <PathCostRule rule>
__attribute__((target("avx"))) inline __m256d roundedCandidatesAvx(__m256d costOfU,
                                                                   const float* lower) {
    return candidatesAvx<rule>(costOfU, _mm256_cvtps_pd(_mm_loadu_ps(lower)));
}

// 16 rounded weights (one cache line) per step, and one line of the next
// column fetched ahead.
template <PathCostRule rule>
__attribute__((target("avx"))) void
relaxRoundedAvx(const FullColumn& column, std::int32_t u, double du, std::int32_t n, double* row,
                IndexedMinHeap& heap, std::int32_t* predecessors) {
    const float* lower = column.lowerWeights;
    const __m256d costOfU = _mm256_set1_pd(du);
    std::int32_t v = 0, passed = 0;
    for (; v + 16 <= n; v += 16) {
        _mm_prefetch(column.next + sizeof(float) * v, _MM_HINT_T0);
        unsigned better = 0;
        for (int q = 0; q < 16; q += 4)
            better |= static_cast<unsigned>(improvingAvx(
                          row + v + q, roundedCandidatesAvx<rule>(costOfU, lower + v + q)))
                      << q;
        if (better != 0)
            passed = notePassedLanes(v, better, column, passed);
    }
    passed = notePassedFrom<rule>(v, column, du, n, row, passed);
    relaxPassed<rule>(column, passed, u, du, row, heap, predecessors);
}
#endif

// Relaxes the k listed edges out of u in neighbour-list mode, in list order.
template <PathCostRule rule, typename Heap>
void relaxList(const double* w, const std::int32_t* neighbour, std::ptrdiff_t k, std::int32_t u,
               double du, double* row, Heap& heap, std::int32_t* predecessors) {
    for (std::ptrdiff_t j = 0; j < k; ++j)
        relaxEdge<rule>(neighbour[j], w[j], u, du, row, heap, predecessors);
}

// The nodes of a list lie anywhere in the row: their entries are fetched
// while an earlier node is relaxed, rather than waited for one by one.
template <typename Heap>
void prefetchListEntries(const std::int32_t* neighbour, std::ptrdiff_t k, const double* row,
                         const Heap& heap, const std::int32_t* predecessors) {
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

// table[i] = edgeWeight(D2[i]) rounded down to single precision.
void buildRoundedWeights(PathCostRule rule, double rho, const double* D2, std::size_t count,
                         float* table) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 2 <= count; i += 2) {
        __m128d weight = _mm_loadu_pd(D2 + i);
        if (rule == PathCostRule::Additive)
            weight = _mm_sqrt_pd(weight);
        else if (rule == PathCostRule::Exponential)
            weight = _mm_set_pd(edgeWeight(rule, rho, D2[i + 1]), edgeWeight(rule, rho, D2[i]));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(table + i), roundedDownPair(weight));
    }
#endif
    for (; i < count; ++i)
        table[i] = roundedDown(edgeWeight(rule, rho, D2[i]));
}

// What the searches leave for the connection pass: per source (n-by-m, laid
// out like E2) the predecessor of every node and the order nodes finished in.
struct SearchRecord {
    std::int32_t* predecessors;
    std::int32_t* finishOrder;
    std::int32_t* finishCounts; // m: the nodes each search finished
};

using ColumnRelaxation = void (*)(const FullColumn& column, std::int32_t u, double du,
                                  std::int32_t n, double* row, IndexedMinHeap& heap,
                                  std::int32_t* predecessors);

template <PathCostRule rule>
ColumnRelaxation columnRelaxation(ColumnScan scan, bool roundedWeights) {
#if MEXDIST_AVX_SCAN
    if (scan == ColumnScan::Avx)
        return roundedWeights ? relaxRoundedAvx<rule> : relaxColumnAvx<rule>;
#endif
#if defined(__SSE2__)
    if (scan == ColumnScan::Sse2)
        return roundedWeights ? relaxRoundedSse2<rule> : relaxColumnSse2<rule>;
#endif
    (void)scan;
    (void)roundedWeights;
    return relaxColumnPlain<rule>;
}

// Column u of a full matrix as the scans read it.
FullColumn fullColumn(const GraphSearchInput& graph, std::int32_t u, std::int32_t next) {
    const std::ptrdiff_t n = graph.n;
    const char* nextColumn = graph.lowerWeights != nullptr
                                 ? reinterpret_cast<const char*>(graph.lowerWeights + n * next)
                                 : reinterpret_cast<const char*>(graph.weights + n * next);
    return {graph.weights + n * u,
            graph.lowerWeights != nullptr ? graph.lowerWeights + n * u : nullptr, nextColumn,
            graph.rho, graph.passed};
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
            relaxColumn(fullColumn(graph, u, next), u, du, n, row, heap, predecessors);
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

// ---- neighbour lists on the radix heap -------------------------------------
//
// With non-negative weights the keys popped never decrease, and two nodes
// that share the least key at some moment are both popped with it, one
// right after the other or with only equal keys between them. So while no
// two successive pops carry the same key, the least key is unique at every
// pop: any correct queue pops the same nodes in the same order as the binary
// heap, and the relaxations, in list order, record the same costs and
// predecessors. At the first equal pair the search gives up, returning -1,
// and the source is searched again with the binary heap, whose tie rules
// decide. (Held keys are finite: an +Inf candidate never improves.)
//
// kRadixLookahead: how many of the nodes likely popped next it fetches
// ahead for.
constexpr int kRadixLookahead = 4;

template <PathCostRule rule>
std::int32_t searchListsWithoutTies(const GraphSearchInput& graph, std::int32_t s, double* row,
                                    RadixHeap& heap, std::int32_t* predecessors,
                                    std::int32_t* finishOrder, std::int32_t popLimit) {
    const std::ptrdiff_t k = graph.k;
    std::fill(row, row + graph.n, std::numeric_limits<double>::infinity());
    heap.reset(row);
    row[s] = 0.0;
    heap.pushOrDecrease(s);
    std::int32_t finished = 0;
    double previous = -1.0; // below every key
    for (std::int32_t u; (u = heap.popMin()) >= 0;) {
        const double du = row[u];
        if (du == previous || finished == popLimit)
            return -1;
        previous = du;
        finishOrder[finished++] = u;
        // As on the binary heap, fetch ahead for the nodes likely popped
        // next: the first one's row entries, the others' lists.
        std::int32_t next[kRadixLookahead];
        const int ahead = heap.likelyNext(next, kRadixLookahead);
        if (ahead > 0)
            prefetchListEntries(graph.lists.neighbours(next[0]), k, row, heap, predecessors);
        for (int i = 1; i < ahead; ++i)
            graph.lists.prefetch(next[i]);
        relaxList<rule>(graph.lists.weights(u), graph.lists.neighbours(u), k, u, du, row, heap,
                        predecessors);
    }
    // A heap without room for an entry has lost it.
    return heap.full() ? -1 : finished;
}

// The queue of each source's search and what the call counts of them.
struct ListQueues {
    RadixHeap* radix;         // null: every search on the binary heap
    std::int32_t popLimit;    // the radix searches give up after this many pops
    SearchCounters* counters; // null: nothing counted
};

// All searches of one call under one rule; the rule is fixed here so that
// the relaxation loop makes no choice per edge.
template <PathCostRule rule>
void searchAllSources(const GraphSearchInput& graph, ColumnScan scan, bool roundedWeights,
                      double* E2, const SearchRecord& record, std::int32_t m,
                      const std::int32_t* subsetIndex, IndexedMinHeap& heap,
                      const ListQueues& queues) {
    const std::ptrdiff_t n = graph.n;
    const ColumnRelaxation relaxColumn = columnRelaxation<rule>(scan, roundedWeights);
    for (std::int32_t i = 0; i < m; ++i) {
        double* row = E2 + n * i;
        std::int32_t* predecessors = record.predecessors + n * i;
        std::int32_t finished = -1;
        if (queues.radix != nullptr) {
            finished = searchListsWithoutTies<rule>(graph, subsetIndex[i], row, *queues.radix,
                                                    predecessors, record.finishOrder + n * i,
                                                    queues.popLimit);
            // Searched again, nothing of the first attempt is left: the row
            // is set afresh, the finish order written from its start, and
            // the predecessors of the same nodes, those reached, rewritten.
            if (finished < 0) {
                if (queues.counters != nullptr)
                    ++queues.counters->fallbacks;
            } else if (queues.counters != nullptr) {
                ++queues.counters->radixSearches;
            }
        }
        if (finished < 0)
            finished = searchFromSource<rule>(graph, relaxColumn, subsetIndex[i], row, heap,
                                              predecessors, record.finishOrder + n * i);
        record.finishCounts[i] = finished;
        if constexpr (rule != PathCostRule::Minimax) {
            for (std::ptrdiff_t v = 0; v < n; ++v)
                row[v] = finalDistance(rule, graph.rho, row[v]);
        }
    }
}

// The searches' heap operations see keys, positions and the order of the
// relaxations (list order), never node numbers: on renumbered nodes they
// pop the same nodes in the same order and record the same trees. The
// connection pass reads node numbers only to find the entries of node 0,
// which the order keeps at 0.
//
// A breadth-first order of the lists from node 0, every node not yet reached
// starting the next search, in node order: a list's nodes get nearby numbers.
// newNumber[v] is v's place; the queue (n entries) ends up its inverse.
void breadthFirstOrder(std::int32_t n, std::int32_t k, const std::int32_t* NN,
                       std::int32_t* newNumber, std::int32_t* queue) {
    std::fill(newNumber, newNumber + n, -1);
    std::int32_t placed = 0;
    for (std::int32_t root = 0; root < n; ++root) {
        if (newNumber[root] >= 0)
            continue;
        newNumber[root] = placed;
        queue[placed++] = root;
        for (std::int32_t head = placed - 1; head < placed; ++head) {
            const std::int32_t* list = NN + static_cast<std::ptrdiff_t>(k) * queue[head];
            for (std::int32_t j = 0; j < k; ++j) {
                const std::int32_t v = list[j] - 1;
                if (newNumber[v] < 0) {
                    newNumber[v] = placed;
                    queue[placed++] = v;
                }
            }
        }
    }
}

// How scattered the lists lie in an order (node v at place order[v], or v
// itself without one): the bits of the distance between the two places of
// every listed edge, summed over the lists of a sample of nodes spread evenly
// (about 2^16 of them). A list whose entries sit close together costs few
// cache lines. The breadth-first order is taken only where it is less
// scattered by a quarter than the order given.
std::int64_t scatterOf(std::int32_t n, std::int32_t k, const std::int32_t* NN,
                       const std::int32_t* order) {
    const std::int32_t step = std::max(1, n >> 16);
    std::int64_t bits = 0;
    for (std::int32_t u = 0; u < n; u += step) {
        const std::int32_t* list = NN + static_cast<std::ptrdiff_t>(k) * u;
        const std::int64_t from = order != nullptr ? order[u] : u;
        for (std::int32_t j = 0; j < k; ++j) {
            const std::int64_t to = order != nullptr ? order[list[j] - 1] : list[j] - 1;
            const std::uint64_t distance =
                static_cast<std::uint64_t>(from > to ? from - to : to - from);
            bits += 64 - __builtin_clzll(distance | 1);
        }
    }
    return bits;
}

// Puts a column of n values, held in the new numbers, back into node order.
template <typename T>
void restoreNodeOrder(T* column, std::int32_t n, const std::int32_t* newNumber, T* scratch) {
    std::copy(column, column + n, scratch);
    for (std::int32_t v = 0; v < n; ++v)
        column[v] = scratch[newNumber[v]];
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

// From these sizes on the rounded table and the renumbering pay for
// themselves (bench/README.md).
constexpr std::int32_t kRoundedWeightsFrom = 1024;
constexpr std::int32_t kRenumberFrom = 1 << 17;

SearchMethod searchMethodFor(std::int32_t n) {
    SearchMethod method;
    method.scan = columnScanAvailable(ColumnScan::Avx)    ? ColumnScan::Avx
                  : columnScanAvailable(ColumnScan::Sse2) ? ColumnScan::Sse2
                                                          : ColumnScan::Plain;
    method.roundedWeights = n >= kRoundedWeightsFrom;
    method.renumberFrom = kRenumberFrom;
    // The radix heap stays off: on this machine's lists it measured no faster
    // than the binary heap (bench/README.md).
    return method;
}

bool pathDistances(PathCostRule rule, double rho, double* E2, double* counts, std::int32_t n,
                   std::int32_t m, std::int32_t k, const double* D2, const std::int32_t* NN,
                   const std::int32_t* subsetIndex) {
    return pathDistancesWith(searchMethodFor(n), rule, rho, E2, counts, n, m, k, D2, NN,
                             subsetIndex);
}

bool pathDistancesWith(const SearchMethod& method, PathCostRule rule, double rho, double* E2,
                       double* counts, std::int32_t n, std::int32_t m, std::int32_t k,
                       const double* D2, const std::int32_t* NN, const std::int32_t* subsetIndex,
                       SearchCounters* counters) {
    try {
        const std::size_t cells = static_cast<std::size_t>(n) * n;
        const bool rounded = k == 0 && method.roundedWeights && method.scan != ColumnScan::Plain;
        bool renumbered = k > 0 && m > 0 && n >= method.renumberFrom;
        // Every entry is written before it is read: no zero fill of a block as
        // large as D2. Neighbour lists keep their weights in their records.
        const std::size_t weightCount =
            rule == PathCostRule::Minimax || k > 0 || rounded ? 0 : cells;
        ScratchBlock<double> weightTable(weightCount);
        ScratchBlock<float> roundedTable(rounded ? cells : 0);
        std::vector<std::int32_t> passedEntries(rounded ? static_cast<std::size_t>(n) : 0);
        NeighbourRecords lists(n, k);
        const std::size_t renumberCount = renumbered ? static_cast<std::size_t>(n) : 0;
        std::vector<std::int32_t> newNumber(renumberCount);
        std::vector<std::int32_t> searchSources(subsetIndex, subsetIndex + m);
        const std::size_t predecessorCount = static_cast<std::size_t>(n) * m;
        ScratchBlock<std::int32_t> predecessors(predecessorCount);
        std::fill(predecessors.data(), predecessors.data() + predecessorCount, -1);
        ScratchBlock<std::int32_t> finishOrder(predecessorCount);
        std::vector<std::int32_t> finishCounts(static_cast<std::size_t>(m));
        const SearchRecord record{predecessors.data(), finishOrder.data(), finishCounts.data()};
        IndexedMinHeap heap(n);
        const bool onRadixHeap = k > 0 && n >= method.radixHeapFrom;
        std::optional<RadixHeap> radixHeap;
        if (onRadixHeap)
            radixHeap.emplace(n);
        ConnectionScratch countingScratch(n, m);

        if (renumbered) {
            // The first column of the finish order serves as the queue.
            breadthFirstOrder(n, k, NN, newNumber.data(), finishOrder.data());
            // Lists given in an order as local (points along curves, say)
            // keep it: the breadth-first one would scatter them more.
            renumbered =
                !method.renumberOnlyLessScattered ||
                scatterOf(n, k, NN, newNumber.data()) * 4 < scatterOf(n, k, NN, nullptr) * 3;
        }
        bool orderedWeights;
        if (renumbered) {
            orderedWeights = lists.fill(rule, rho, D2, NN, newNumber.data());
            for (std::int32_t& s : searchSources)
                s = newNumber[s];
        } else {
            orderedWeights = lists.fill(rule, rho, D2, NN);
        }
        buildEdgeWeights(rule, rho, D2, weightCount, weightTable.data());
        buildRoundedWeights(rule, rho, D2, rounded ? cells : 0, roundedTable.data());
        std::fill(counts, counts + n, 0.0);

        const double* weights = rule == PathCostRule::Minimax || rounded ? D2 : weightTable.data();
        const GraphSearchInput graph{
            n,    k, weights, rounded ? roundedTable.data() : nullptr, rho, passedEntries.data(),
            lists};
        const ListQueues queues{onRadixHeap && orderedWeights ? &*radixHeap : nullptr,
                                method.radixPopLimit, counters};
        switch (rule) {
        case PathCostRule::Additive:
            searchAllSources<PathCostRule::Additive>(graph, method.scan, rounded, E2, record, m,
                                                     searchSources.data(), heap, queues);
            break;
        case PathCostRule::Minimax:
            searchAllSources<PathCostRule::Minimax>(graph, method.scan, rounded, E2, record, m,
                                                    searchSources.data(), heap, queues);
            break;
        case PathCostRule::Exponential:
            searchAllSources<PathCostRule::Exponential>(graph, method.scan, rounded, E2, record, m,
                                                        searchSources.data(), heap, queues);
            break;
        }
        countConnections(E2, counts, predecessors.data(), finishOrder.data(), finishCounts.data(),
                         searchSources.data(), n, m, countingScratch);
        if (renumbered) {
            // The counting pass is done: its n doubles of scratch serve here.
            double* scratch = countingScratch.below.data();
            for (std::int32_t i = 0; i < m; ++i)
                restoreNodeOrder(E2 + static_cast<std::ptrdiff_t>(n) * i, n, newNumber.data(),
                                 scratch);
            restoreNodeOrder(counts, n, newNumber.data(), scratch);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
