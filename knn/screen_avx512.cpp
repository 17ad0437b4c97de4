// The screen of blockedSearch in AVX-512: a row of six queries against two
// panels at a time, one register of sixteen sums a query and panel, twelve
// in all; each sum in coordinate order with fused multiply-adds. The
// screened distances in double, as the plain form forms them.
#include "blocked_products.h"

#if defined(__x86_64__)
#include <immintrin.h>

bool haveAvx512() {
    return __builtin_cpu_supports("avx512f");
}

namespace {

// The bits of query j against the sixteen points of a panel: not above the
// bound, NaN included.
__attribute__((target("avx512f"))) inline std::uint16_t keptBits(const ScreenRow& row, int j,
                                                                 const double* norms,
                                                                 const double* pointBounds,
                                                                 __m512 products) {
    const __m512d queryNorm = _mm512_set1_pd(row.queryNorms[j]);
    const __m512d bound = _mm512_set1_pd(row.bounds[j]);
    // The zero-masked forms of the halves and conversions: the plain ones
    // (and the cast to the lower half) trip a false warning of GCC 12 on
    // their undefined pass-through operand.
    const __mmask8 all = 0xFF;
    const __m512d halves = _mm512_castps_pd(products);
    const __m512d low =
        _mm512_maskz_cvtps_pd(all, _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(all, halves, 0)));
    const __m512d high =
        _mm512_maskz_cvtps_pd(all, _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(all, halves, 1)));
    const __m512d screenedLow =
        _mm512_sub_pd(_mm512_add_pd(queryNorm, _mm512_loadu_pd(norms)), _mm512_add_pd(low, low));
    const __m512d screenedHigh = _mm512_sub_pd(_mm512_add_pd(queryNorm, _mm512_loadu_pd(norms + 8)),
                                               _mm512_add_pd(high, high));
    const unsigned lowBits =
        _mm512_cmp_pd_mask(screenedLow, bound, _CMP_NGT_UQ) |
        _mm512_cmp_pd_mask(screenedLow, _mm512_loadu_pd(pointBounds), _CMP_NGT_UQ);
    const unsigned highBits =
        _mm512_cmp_pd_mask(screenedHigh, bound, _CMP_NGT_UQ) |
        _mm512_cmp_pd_mask(screenedHigh, _mm512_loadu_pd(pointBounds + 8), _CMP_NGT_UQ);
    return std::uint16_t(lowBits | highBits << 8);
}

template <int Panels>
__attribute__((target("avx512f"))) inline void
screenPanels(const ScreenRow& row, const float* panels, const double* norms,
             const double* pointBounds, KeptBits* kept) {
    __m512 sums[Panels][kQueryRow];
#pragma GCC unroll 2
    for (int c = 0; c < Panels; ++c) {
#pragma GCC unroll 6
        for (int j = 0; j < kQueryRow; ++j)
            sums[c][j] = _mm512_setzero_ps();
    }
    const std::int64_t d = row.d, stride = d * kPanelWidth;
    const float* q = row.queries;
    for (std::int64_t i = 0; i < d; ++i, q += kQueryRow) {
        __m512 points[Panels];
#pragma GCC unroll 2
        for (int c = 0; c < Panels; ++c)
            points[c] = _mm512_loadu_ps(panels + c * stride + i * kPanelWidth);
#pragma GCC unroll 6
        for (int j = 0; j < kQueryRow; ++j) {
            const __m512 query = _mm512_set1_ps(q[j]);
#pragma GCC unroll 2
            for (int c = 0; c < Panels; ++c)
                sums[c][j] = _mm512_fmadd_ps(query, points[c], sums[c][j]);
        }
    }
#pragma GCC unroll 2
    for (int c = 0; c < Panels; ++c) {
#pragma GCC unroll 6
        for (int j = 0; j < kQueryRow; ++j)
            kept[c][j] = keptBits(row, j, norms + c * kPanelWidth, pointBounds + c * kPanelWidth,
                                  sums[c][j]);
    }
}

} // namespace

__attribute__((target("avx512f"))) void screenPanelsAvx512(const ScreenRow& row,
                                                           const float* panels, const double* norms,
                                                           const double* pointBounds, int count,
                                                           KeptBits* kept) {
    int c = 0;
    for (; c + 2 <= count; c += 2)
        screenPanels<2>(row, panels + c * row.d * kPanelWidth, norms + c * kPanelWidth,
                        pointBounds + c * kPanelWidth, kept + c);
    if (c < count)
        screenPanels<1>(row, panels + c * row.d * kPanelWidth, norms + c * kPanelWidth,
                        pointBounds + c * kPanelWidth, kept + c);
}

#else
bool haveAvx512() {
    return false;
}
void screenPanelsAvx512(const ScreenRow& row, const float* panels, const double* norms,
                        const double* pointBounds, int count, KeptBits* kept) {
    screenPanelsPlain(row, panels, norms, pointBounds, count, kept);
}
#endif
