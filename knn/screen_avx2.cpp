// The screen of blockedSearch in AVX2 with FMA: a row of six queries
// against the two halves of a panel, the twelve sums of products in
// registers; the screened distances in double, as the plain form forms
// them.
#include "blocked_products.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// screenPanelsAvx2 may be called only where this returns true: its functions are compiled for both
// extensions whatever the rest of the program targets, and a processor lacking either would stop
// on an illegal instruction.
bool haveAvx2Fma() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

namespace {

// The bits of query j against four points of the panel: not above the
// bound, NaN included.
__attribute__((target("avx2,fma"))) inline int keptFour(__m256d queryNorm, __m256d bound,
                                                        const double* norms,
                                                        const double* pointBounds,
                                                        __m128 products) {
    // Widened before they are doubled, so that only the sums of products carry float rounding.
    // With norms that are sums of squares, norm + norm - 2 * product is the squared distance:
    // query (1, 2) and point (3, 4) give 5 + 25 - 2 * 11 = 8.
    const __m256d product = _mm256_cvtps_pd(products);
    const __m256d screened = _mm256_sub_pd(_mm256_add_pd(queryNorm, _mm256_loadu_pd(norms)),
                                           _mm256_add_pd(product, product));
    // Not-greater rather than less-or-equal, because the unordered case must count as kept. Either
    // side's bound is enough: a screened 5 against a query bound of 4 and a point bound of 6 fails
    // the first comparison, passes the second and sets its bit.
    const __m256d kept =
        _mm256_or_pd(_mm256_cmp_pd(screened, bound, _CMP_NGT_UQ),
                     _mm256_cmp_pd(screened, _mm256_loadu_pd(pointBounds), _CMP_NGT_UQ));
    return _mm256_movemask_pd(kept);
}

// Bit i of the result is point i of the panel, so each group of four is shifted to its place:
// point 9 is lane 1 of the lower half of high, bit 1 of its four, and lands at 1 + 8 = 9.
__attribute__((target("avx2,fma"))) inline std::uint16_t keptBits(const ScreenRow& row, int j,
                                                                  const double* norms,
                                                                  const double* pointBounds,
                                                                  __m256 low, __m256 high) {
    const __m256d queryNorm = _mm256_broadcast_sd(row.queryNorms + j);
    const __m256d bound = _mm256_broadcast_sd(row.bounds + j);
    const int bits =
        keptFour(queryNorm, bound, norms, pointBounds, _mm256_castps256_ps128(low)) |
        keptFour(queryNorm, bound, norms + 4, pointBounds + 4, _mm256_extractf128_ps(low, 1)) << 4 |
        keptFour(queryNorm, bound, norms + 8, pointBounds + 8, _mm256_castps256_ps128(high)) << 8 |
        keptFour(queryNorm, bound, norms + 12, pointBounds + 12, _mm256_extractf128_ps(high, 1))
            << 12;
    return std::uint16_t(bits);
}

__attribute__((target("avx2,fma"))) void screenPanel(const ScreenRow& row, const float* panel,
                                                     const double* norms, const double* pointBounds,
                                                     KeptBits& kept) {
    // Twelve sums, the two halves of the panel and one broadcast coordinate take fifteen of the
    // sixteen vector registers of x86-64; a seventh query would push sums out to memory.
    __m256 low0 = _mm256_setzero_ps(), high0 = low0, low1 = low0, high1 = low0;
    __m256 low2 = low0, high2 = low0, low3 = low0, high3 = low0;
    __m256 low4 = low0, high4 = low0, low5 = low0, high5 = low0;
    const float* q = row.queries;
    const std::int64_t d = row.d;
    for (std::int64_t i = 0; i < d; ++i, q += kQueryRow, panel += kPanelWidth) {
        const __m256 low = _mm256_loadu_ps(panel);
        const __m256 high = _mm256_loadu_ps(panel + 8);
        __m256 c = _mm256_broadcast_ss(q);
        low0 = _mm256_fmadd_ps(c, low, low0);
        high0 = _mm256_fmadd_ps(c, high, high0);
        c = _mm256_broadcast_ss(q + 1);
        low1 = _mm256_fmadd_ps(c, low, low1);
        high1 = _mm256_fmadd_ps(c, high, high1);
        c = _mm256_broadcast_ss(q + 2);
        low2 = _mm256_fmadd_ps(c, low, low2);
        high2 = _mm256_fmadd_ps(c, high, high2);
        c = _mm256_broadcast_ss(q + 3);
        low3 = _mm256_fmadd_ps(c, low, low3);
        high3 = _mm256_fmadd_ps(c, high, high3);
        c = _mm256_broadcast_ss(q + 4);
        low4 = _mm256_fmadd_ps(c, low, low4);
        high4 = _mm256_fmadd_ps(c, high, high4);
        c = _mm256_broadcast_ss(q + 5);
        low5 = _mm256_fmadd_ps(c, low, low5);
        high5 = _mm256_fmadd_ps(c, high, high5);
    }
    kept[0] = keptBits(row, 0, norms, pointBounds, low0, high0);
    kept[1] = keptBits(row, 1, norms, pointBounds, low1, high1);
    kept[2] = keptBits(row, 2, norms, pointBounds, low2, high2);
    kept[3] = keptBits(row, 3, norms, pointBounds, low3, high3);
    kept[4] = keptBits(row, 4, norms, pointBounds, low4, high4);
    kept[5] = keptBits(row, 5, norms, pointBounds, low5, high5);
}

} // namespace

// Panels lie one after another, d * kPanelWidth floats each, while norms and bounds advance by
// kPanelWidth per panel; kept needs count entries, and a count of 0 writes nothing.
void screenPanelsAvx2(const ScreenRow& row, const float* panels, const double* norms,
                      const double* pointBounds, int count, KeptBits* kept) {
    for (int c = 0; c < count; ++c)
        screenPanel(row, panels + c * row.d * kPanelWidth, norms + c * kPanelWidth,
                    pointBounds + c * kPanelWidth, kept[c]);
}

#else
bool haveAvx2Fma() {
    return false;
}
// Keeps the function defined for other processors, with the plain form's results.
void screenPanelsAvx2(const ScreenRow& row, const float* panels, const double* norms,
                      const double* pointBounds, int count, KeptBits* kept) {
    screenPanelsPlain(row, panels, norms, pointBounds, count, kept);
}
#endif
