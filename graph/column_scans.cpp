#include "column_scans.h"

#include <cmath>
#include <cstddef>
#include <limits>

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

// Relaxes the edges from the popped node to nodes first .. n - 1, one
// candidate at a time in node order.
template <PathCostRule rule>
void relaxColumnFrom(std::int32_t first, const double* w, std::int32_t n, PoppedNode from,
                     const SearchState& state) {
    for (std::int32_t v = first; v < n; ++v)
        relaxEdge<rule>(v, w[v], from, state);
}

// All of the column, one candidate at a time; the next column goes unused.
template <PathCostRule rule>
void relaxColumnPlain(const FullColumn& column, PoppedNode from, SearchState state) {
    relaxColumnFrom<rule>(0, column.weights, column.n, from, state);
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
inline void relaxExactly(std::int32_t v, const FullColumn& column, PoppedNode from,
                         const SearchState& state) {
    relaxEdge<rule>(v, edgeWeight(rule, column.rho, column.weights[v]), from, state);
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
std::int32_t notePassedFrom(std::int32_t first, const FullColumn& column, double du,
                            const double* row, std::int32_t count) {
    for (std::int32_t v = first; v < column.n; ++v) {
        if (row[v] > candidateCost<rule>(du, static_cast<double>(column.lowerWeights[v])))
            count = notePassed(v, column, count);
    }
    return count;
}

template <PathCostRule rule>
void relaxPassed(const FullColumn& column, std::int32_t count, PoppedNode from,
                 const SearchState& state) {
    for (std::int32_t i = 0; i < count; ++i)
        relaxExactly<rule>(column.passed[i], column, from, state);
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
void relaxColumnSse2(const FullColumn& column, PoppedNode from, SearchState state) {
    const std::int32_t n = column.n;
    const double* w = column.weights;
    const double* nextColumn = reinterpret_cast<const double*>(column.next);
    const double* row = state.row;
    const __m128d costOfU = _mm_set1_pd(from.du);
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
                improve(v + l, lanes[l], from.u, state);
    }
    relaxColumnFrom<rule>(v, w, n, from, state);
}

// Four rounded weights per step, 16 (one cache line) between fetches ahead.
template <PathCostRule rule>
void relaxRoundedSse2(const FullColumn& column, PoppedNode from, SearchState state) {
    const std::int32_t n = column.n;
    const float* lower = column.lowerWeights;
    const double* row = state.row;
    const __m128d costOfU = _mm_set1_pd(from.du);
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
    passed = notePassedFrom<rule>(v, column, from.du, row, passed);
    relaxPassed<rule>(column, passed, from, state);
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
                                                               const SearchState& state) {
    double lanes[4];
    _mm256_storeu_pd(lanes, candidate);
    for (int l = 0; l < 4; ++l)
        if (better & (1 << l))
            improve(v + l, lanes[l], u, state);
}

template <PathCostRule rule>
__attribute__((target("avx"))) void relaxColumnAvx(const FullColumn& column, PoppedNode from,
                                                   SearchState state) {
    const std::int32_t n = column.n;
    const double* w = column.weights;
    const double* nextColumn = reinterpret_cast<const double*>(column.next);
    const double* row = state.row;
    const __m256d costOfU = _mm256_set1_pd(from.du);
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
        takeImprovementsAvx(v, betterLow, low, from.u, state);
        takeImprovementsAvx(v + 4, betterHigh, high, from.u, state);
    }
    for (; v + 4 <= n; v += 4) {
        const __m256d candidate = candidatesAvx<rule>(costOfU, w + v);
        takeImprovementsAvx(v, improvingAvx(row + v, candidate), candidate, from.u, state);
    }
    relaxColumnFrom<rule>(v, w, n, from, state);
}

template <PathCostRule rule>
__attribute__((target("avx"))) inline __m256d roundedCandidatesAvx(__m256d costOfU,
                                                                   const float* lower) {
    return candidatesAvx<rule>(costOfU, _mm256_cvtps_pd(_mm_loadu_ps(lower)));
}

// 16 rounded weights (one cache line) per step, and one line of the next
// column fetched ahead.
template <PathCostRule rule>
__attribute__((target("avx"))) void relaxRoundedAvx(const FullColumn& column, PoppedNode from,
                                                    SearchState state) {
    const std::int32_t n = column.n;
    const float* lower = column.lowerWeights;
    const double* row = state.row;
    const __m256d costOfU = _mm256_set1_pd(from.du);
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
    passed = notePassedFrom<rule>(v, column, from.du, row, passed);
    relaxPassed<rule>(column, passed, from, state);
}
#endif

} // namespace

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

template ColumnRelaxation columnRelaxation<PathCostRule::Additive>(ColumnScan, bool);
template ColumnRelaxation columnRelaxation<PathCostRule::Minimax>(ColumnScan, bool);
template ColumnRelaxation columnRelaxation<PathCostRule::Exponential>(ColumnScan, bool);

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

// The square roots are taken two at a time: sqrtpd rounds exactly as sqrt
// does, and gives NaN wherever sqrt does.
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
