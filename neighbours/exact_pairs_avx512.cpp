// The exact lanes of the neighbour search in AVX-512: the groups of four
// pixels of the other lanes, two window positions a 512-bit register (one
// in each half), eight positions side by side. Lanes outside the image are
// loaded masked as NaN (which never replaces a minimum), so no position is
// copied. A batch of positions whose sums over the first half of the
// features already reach the pixels' minima in every lane skips the rest:
// the terms left are not negative, so those positions cannot lower a
// minimum, and a minimum does not depend on the order or the set of the
// positions that cannot lower it.
#include "exact_pairs.h"

#if defined(__x86_64__)

// GCC 12 warns of the undefined upper half that its own headers leave in
// the casts and broadcasts of 256-bit values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

#define MEXDIST_AVX512 __attribute__((target("avx512f,avx512vl")))
#define MEXDIST_INLINE_AVX512 __attribute__((target("avx512f,avx512vl"), always_inline)) inline

constexpr std::int64_t kW = 4; // pixels of a group
constexpr int kPairs = 4;      // registers of two positions side by side
constexpr int kFirstHalf = 9;  // features summed before the skipping test

// Four lanes of one B position: feature f at at[offsets[f]], lanes in
// valid (bit l: row x + l lies in the image).
struct Half {
    const double* at;
    __mmask8 valid;
};

MEXDIST_INLINE_AVX512 __mmask8 rowsInImage(std::int64_t x, std::int64_t rows) {
    unsigned m = 0xF;
    if (x < 0)
        m = x <= -kW ? 0u : (m << -x) & 0xF;
    if (x + kW > rows)
        m &= x >= rows ? 0u : (1u << (rows - x)) - 1;
    return static_cast<__mmask8>(m);
}

MEXDIST_INLINE_AVX512 __m256d loadHalf(const Half& h, std::ptrdiff_t offset, __m256d nan) {
    return _mm256_mask_loadu_pd(nan, h.valid, h.at + offset);
}

// kMasked false: every lane of both lies in the image, plain loads.
template <bool kMasked>
MEXDIST_INLINE_AVX512 __m512d loadPair(const Half& lo, const Half& hi, std::ptrdiff_t offset,
                                       __m256d nan) {
    if (!kMasked)
        return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(lo.at + offset)),
                                  _mm256_loadu_pd(hi.at + offset), 1);
    return _mm512_insertf64x4(_mm512_castpd256_pd512(loadHalf(lo, offset, nan)),
                              loadHalf(hi, offset, nan), 1);
}

// The squared feature distances of kPairs pairs of positions, in feature
// order, into t; minimum lowered by those that lower it.
template <bool kMasked>
MEXDIST_INLINE_AVX512 void
lowerByBatch(const __m512d (&a)[kFeaturesPerPixel], const Half (&batch)[2 * kPairs],
             const std::ptrdiff_t* offsets, __m256d nan, __m512d& minimum) {
    __m512d t[kPairs];
#pragma GCC unroll 4
    for (int i = 0; i < kPairs; ++i)
        t[i] = _mm512_setzero_pd();
#pragma GCC unroll 9
    for (int f = 0; f < kFirstHalf; ++f) {
#pragma GCC unroll 4
        for (int i = 0; i < kPairs; ++i) {
            const __m512d diff = _mm512_sub_pd(
                a[f], loadPair<kMasked>(batch[2 * i], batch[2 * i + 1], offsets[f], nan));
            t[i] = _mm512_add_pd(t[i], _mm512_mul_pd(diff, diff));
        }
    }
    __mmask8 lower = 0;
#pragma GCC unroll 4
    for (int i = 0; i < kPairs; ++i)
        lower |= _mm512_cmp_pd_mask(t[i], minimum, _CMP_LT_OQ);
    if (lower == 0)
        return;
#pragma GCC unroll 9
    for (int f = kFirstHalf; f < kFeaturesPerPixel; ++f) {
#pragma GCC unroll 4
        for (int i = 0; i < kPairs; ++i) {
            const __m512d diff = _mm512_sub_pd(
                a[f], loadPair<kMasked>(batch[2 * i], batch[2 * i + 1], offsets[f], nan));
            t[i] = _mm512_add_pd(t[i], _mm512_mul_pd(diff, diff));
        }
    }
    // min(t, m) is t where t < m, else m: a NaN t leaves m.
#pragma GCC unroll 4
    for (int i = 0; i < kPairs; ++i)
        minimum = _mm512_min_pd(t[i], minimum);
}

// The displacements of a small window but the own position, nearest rings
// first, so that the minima fall early and more batches are skipped; none
// (row order) for larger windows.
struct Rings {
    static constexpr int kMostReach = 3;
    int count = 0;
    std::int8_t dx[(2 * kMostReach + 1) * (2 * kMostReach + 1)], dy[sizeof dx];
    explicit Rings(std::int64_t reach) {
        if (reach > kMostReach)
            return;
        for (std::int64_t ring = 1; ring <= reach; ++ring)
            for (std::int64_t y = -ring; y <= ring; ++y)
                for (std::int64_t x = -ring; x <= ring; ++x)
                    if (std::max(x < 0 ? -x : x, y < 0 ? -y : y) == ring) {
                        dx[count] = static_cast<std::int8_t>(x);
                        dy[count++] = static_cast<std::int8_t>(y);
                    }
    }
};

} // namespace

MEXDIST_AVX512 bool exactDistanceAvx512(const BoundGeometry& g, const LaneGeometry& l,
                                        const ExactPair& pair, double& distance) {
    const std::int64_t reach = g.reach, rows = g.rows;
    const bool abandoning = !std::isnan(pair.threshold);
    const std::ptrdiff_t* offsets = pair.planesB != nullptr ? pair.twoPlane : pair.inPlace;
    const __m256d nan = _mm256_set1_pd(std::numeric_limits<double>::quiet_NaN());
    const __m256d zero = _mm256_setzero_pd();
    const auto columnOf = [&](std::int64_t y) __attribute__((always_inline)) {
        return pair.planesB != nullptr ? pair.planesB + 1 + pair.planesHeight * (y + 1)
                                       : pair.imageB + static_cast<std::size_t>(rows) * y;
    };
    // A position with no lane in the image, to fill the last pair.
    const Half none{pair.planesB != nullptr ? pair.planesB : pair.imageB, 0};
    const Rings rings(reach);
    __m256d done = zero;
    for (std::size_t i = 0; i < l.groups; ++i) {
        const std::size_t group = pair.order[i];
        const std::int64_t y = static_cast<std::int64_t>(group / l.groupsPerColumn);
        const std::int64_t x0 = static_cast<std::int64_t>(group % l.groupsPerColumn) * kW;
        const __mmask8 validLanes = rowsInImage(x0, rows);
        __m256d a4[kFeaturesPerPixel];
        for (int f = 0; f < kFeaturesPerPixel; ++f)
            a4[f] = _mm256_loadu_pd(pair.packedA + l.planeA * f + l.rowsPadded * y + x0);
        const Half own{columnOf(y) + x0, validLanes};
        __m256d d = zero;
        for (int f = 0; f < kFeaturesPerPixel; ++f) {
            const __m256d diff = _mm256_sub_pd(a4[f], loadHalf(own, offsets[f], nan));
            d = _mm256_add_pd(d, _mm256_mul_pd(diff, diff));
        }
        // A lane outside the image is NaN, which is not equal to 0.
        if (_mm256_mask_cmp_pd_mask(validLanes, d, zero, _CMP_NEQ_UQ) != 0) {
            __m512d a[kFeaturesPerPixel];
            for (int f = 0; f < kFeaturesPerPixel; ++f)
                a[f] = _mm512_broadcast_f64x4(a4[f]);
            __m512d minimum = _mm512_broadcast_f64x4(d);
            const std::int64_t yFirst = std::max<std::int64_t>(0, y - reach);
            const std::int64_t yLast = std::min<std::int64_t>(g.cols - 1, y + reach);
            const std::int64_t dxFirst = std::max<std::int64_t>(-reach, -(x0 + kW - 1));
            const std::int64_t dxLast = std::min<std::int64_t>(reach, rows - 1 - x0);
            // Every displacement's rows lie in the image: whole batches load plainly.
            const bool interior = x0 >= reach && x0 + kW + reach <= rows;
            Half batch[2 * kPairs];
            int taken = 0;
            const auto take = [&](std::int64_t dx, std::int64_t yw)
                __attribute__((target("avx512f,avx512vl"), always_inline)) {
                batch[taken] = Half{columnOf(yw) + x0 + dx, rowsInImage(x0 + dx, rows)};
                if (++taken == 2 * kPairs) {
                    if (interior)
                        lowerByBatch<false>(a, batch, offsets, nan, minimum);
                    else
                        lowerByBatch<true>(a, batch, offsets, nan, minimum);
                    taken = 0;
                }
            };
            if (rings.count > 0) {
                for (int r = 0; r < rings.count; ++r) {
                    const std::int64_t dx = rings.dx[r], yw = y + rings.dy[r];
                    if (dx >= dxFirst && dx <= dxLast && yw >= yFirst && yw <= yLast)
                        take(dx, yw);
                }
            } else {
                for (std::int64_t yw = yFirst; yw <= yLast; ++yw)
                    for (std::int64_t dx = dxFirst; dx <= dxLast; ++dx)
                        if (yw != y || dx != 0)
                            take(dx, yw);
            }
            if (taken > 0) {
                for (int k = taken; k < 2 * kPairs; ++k)
                    batch[k] = none;
                lowerByBatch<true>(a, batch, offsets, nan, minimum);
            }
            // Both halves hold minima of the same lanes over their positions.
            d = _mm256_min_pd(_mm512_extractf64x4_pd(minimum, 1), _mm512_castpd512_pd256(minimum));
        }
        _mm256_storeu_pd(pair.pixelDistances + l.rowsPadded * y + x0, d);
        if (abandoning) {
            done = _mm256_add_pd(done, _mm256_maskz_mov_pd(validLanes, d));
            alignas(32) double v[4];
            _mm256_store_pd(v, done);
            if (abandonedAfter(pair, i + 1, (v[0] + v[1]) + (v[2] + v[3]))) {
                *pair.groupsDone += i + 1;
                return false;
            }
        }
    }
    distance = summedPixels(g, l, pair);
    return true;
}

// The pair's plane minima (exact_pairs.h), true once they pass its
// threshold: four pixels of a group a 256-bit register, two accumulators of
// minima side by side; a group whose every pixel matches its own position
// exactly visits no other (no position is smaller, the kernel's own rule).
MEXDIST_AVX512 bool abandonedOnMinimaAvx512(const BoundGeometry& g, const LaneGeometry& l,
                                            const MinimaPair& pair) {
    const std::int64_t rows = g.rows, reach = g.reach;
    const double* planeH = pair.packedA + l.planeA * kOwnPlaneH;
    const double* planeV = pair.packedA + l.planeA * kOwnPlaneV;
    const std::ptrdiff_t offsetV = pair.ownStrideB;
    const __m256d nan = _mm256_set1_pd(std::numeric_limits<double>::quiet_NaN());
    const __m256d none = _mm256_set1_pd(HUGE_VAL);
    __m256d done = _mm256_setzero_pd();
    constexpr int kMostDx = 2 * Rings::kMostReach + 1;
    for (std::size_t i = 0; i < l.groups; ++i) {
        const std::size_t group = pair.order[i];
        const std::int64_t y = static_cast<std::int64_t>(group / l.groupsPerColumn);
        const std::int64_t x0 = static_cast<std::int64_t>(group % l.groupsPerColumn) * kW;
        const std::size_t at = l.rowsPadded * y + x0;
        const __m256d ah = _mm256_loadu_pd(planeH + at), av = _mm256_loadu_pd(planeV + at);
        const __mmask8 own = rowsInImage(x0, rows);
        const auto columnOf = [&](std::int64_t yw) __attribute__((always_inline)) {
            return pair.ownB + pair.columnStrideB * yw + x0;
        };
        const auto distances = [&](const double* at, __mmask8 valid)
            __attribute__((target("avx512f,avx512vl"), always_inline)) {
            const __m256d dh = _mm256_sub_pd(ah, _mm256_mask_loadu_pd(nan, valid, at));
            const __m256d dv = _mm256_sub_pd(av, _mm256_mask_loadu_pd(nan, valid, at + offsetV));
            return _mm256_add_pd(_mm256_mul_pd(dh, dh), _mm256_mul_pd(dv, dv));
        };
        __m256d minimum0 = _mm256_min_pd(distances(columnOf(y), own), none), minimum1 = none;
        const bool matched =
            _mm256_mask_cmp_pd_mask(own, minimum0, _mm256_setzero_pd(), _CMP_NEQ_UQ) == 0;
        const std::int64_t yFirst = std::max<std::int64_t>(0, y - reach);
        const std::int64_t yLast = std::min<std::int64_t>(g.cols - 1, y + reach);
        const std::int64_t dxFirst = std::max<std::int64_t>(-reach, -(x0 + kW - 1));
        const std::int64_t dxLast = std::min<std::int64_t>(reach, rows - 1 - x0);
        const bool interior = x0 >= reach && x0 + kW + reach <= rows;
        // The rows of each displacement in the image, the same in every column.
        __mmask8 inImage[kMostDx];
        const bool fewDx = dxLast - dxFirst < kMostDx;
        if (fewDx && !interior)
            for (std::int64_t dx = dxFirst; dx <= dxLast; ++dx)
                inImage[dx - dxFirst] = rowsInImage(x0 + dx, rows);
        if (!matched && interior) {
            // Every displacement's rows lie in the image: plain loads.
            const auto lower = [&](const double* at, __m256d& minimum)
                __attribute__((target("avx512f,avx512vl"), always_inline)) {
                const __m256d dh = _mm256_sub_pd(ah, _mm256_loadu_pd(at));
                const __m256d dv = _mm256_sub_pd(av, _mm256_loadu_pd(at + offsetV));
                const __m256d t = _mm256_add_pd(_mm256_mul_pd(dh, dh), _mm256_mul_pd(dv, dv));
                // min(t, m) is t where t < m, else m: a NaN t leaves m.
                minimum = _mm256_min_pd(t, minimum);
            };
            for (std::int64_t yw = yFirst; yw <= yLast; ++yw) {
                const double* column = columnOf(yw);
                std::int64_t dx = -reach;
                for (; dx + 1 <= reach; dx += 2) {
                    lower(column + dx, minimum0);
                    lower(column + dx + 1, minimum1);
                }
                if (dx <= reach)
                    lower(column + dx, minimum0);
            }
        }
        for (std::int64_t yw = matched || interior ? yLast + 1 : yFirst; yw <= yLast; ++yw) {
            const double* column = columnOf(yw);
            const auto lower = [&](std::int64_t dx, __m256d & minimum)
                __attribute__((target("avx512f,avx512vl"), always_inline)) {
                const __mmask8 valid = fewDx ? inImage[dx - dxFirst] : rowsInImage(x0 + dx, rows);
                // min(t, m) is t where t < m, else m: a NaN t leaves m.
                minimum = _mm256_min_pd(distances(column + dx, valid), minimum);
            };
            std::int64_t dx = dxFirst;
            for (; dx + 1 <= dxLast; dx += 2) {
                lower(dx, minimum0);
                lower(dx + 1, minimum1);
            }
            if (dx <= dxLast)
                lower(dx, minimum0);
        }
        const __m256d minimum = _mm256_min_pd(minimum0, minimum1);
        const __m256d weighted =
            _mm256_maskz_mul_pd(own, _mm256_loadu_pd(pair.weights + at), minimum);
        _mm256_storeu_pd(pair.weighted + at, weighted);
        _mm256_storeu_pd(pair.minima + at, minimum);
        done = _mm256_add_pd(done, weighted);
        alignas(32) double v[4];
        _mm256_store_pd(v, done);
        if (abandonedOnMinima(pair, (v[0] + v[1]) + (v[2] + v[3]))) {
            *pair.groupsDone += i + 1;
            return true;
        }
    }
    *pair.groupsDone += l.groups;
    return false;
}

#endif
