// Envelopes and the two lower bounds of the distortion distance, and the
// envelopes of one image of a problem.
#include "neighbour_bounds.h"
#include "distortion_kernel.h"
#include "two_plane_floats.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <vector>

// Padding lets the vector loops run without a scalar tail: a 5 x 5 plane of 25 values is padded to
// 32. The reach is cut to the longer side less one, since a wider window sees nothing more: 28 x
// 20 with radius 100 gives 27. It may still exceed the shorter side, which the passes below check
// for.
BoundGeometry boundGeometry(std::uint32_t rows, std::uint32_t cols, std::int32_t radius) {
    BoundGeometry g{};
    g.rows = rows;
    g.cols = cols;
    g.plane = static_cast<std::size_t>(rows) * cols;
    g.planePadded = (g.plane + 7) / 8 * 8; // whole vectors of 8
    const std::uint32_t most = std::max(rows, cols) > 0 ? std::max(rows, cols) - 1 : 0;
    g.reach = radius <= 0 ? 0 : std::min(static_cast<std::uint32_t>(radius), most);
    return g;
}

// Vector helpers are inlined into their callers; no vector crosses a call,
// whatever the target of the caller.
#pragma GCC diagnostic ignored "-Wpsabi"
namespace {

typedef double Vector4 __attribute__((vector_size(32)));
typedef double Vector8 __attribute__((vector_size(64)));

template <typename V> __attribute__((always_inline)) inline V loadVector(const double* p) {
    V v;
    // A copy asks no alignment of p, which offsets such as i - step and i + step could not
    // promise.
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V>
__attribute__((always_inline)) inline void storeVector(double* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// Smaller and larger of two, as the scalar ternaries below: the vector
// forms take the same operand when they compare equal or unordered.
template <typename T> __attribute__((always_inline)) inline T smaller(const T& a, const T& b) {
    // A NaN on either side makes the comparison false and returns b, so the order of the arguments
    // matters: widen passes the running bound second, and a NaN among the new values leaves it as
    // it was.
    return a < b ? a : b;
}
template <typename T> __attribute__((always_inline)) inline T larger(const T& a, const T& b) {
    return a > b ? a : b;
}

// lo = min(lo, vLo) and hi = max(hi, vHi) over n values.
template <typename V>
__attribute__((always_inline)) inline void widen(double* lo, double* hi, const double* vLo,
                                                 const double* vHi, std::size_t n) {
    constexpr std::size_t kW = sizeof(V) / sizeof(double);
    std::size_t i = 0;
    for (; i + kW <= n; i += kW) {
        storeVector(lo + i, smaller(loadVector<V>(vLo + i), loadVector<V>(lo + i)));
        storeVector(hi + i, larger(loadVector<V>(vHi + i), loadVector<V>(hi + i)));
    }
    for (; i < n; ++i) {
        lo[i] = smaller(vLo[i], lo[i]);
        hi[i] = larger(vHi[i], hi[i]);
    }
}

// lo[i] and hi[i] over the values at i - step, i and i + step (of vLo and of
// vHi) for i in from .. to - 1: the first step of a window, in one pass
// without a copy.
template <typename V>
__attribute__((always_inline)) inline void spanOfThree(const double* vLo, const double* vHi,
                                                       std::size_t step, std::size_t from,
                                                       std::size_t to, double* lo, double* hi) {
    // The caller leaves step values on both sides of from .. to - 1, as nothing is clamped here.
    constexpr std::size_t kW = sizeof(V) / sizeof(double);
    std::size_t i = from;
    for (; i + kW <= to; i += kW) {
        const V l = smaller(smaller(loadVector<V>(vLo + i - step), loadVector<V>(vLo + i)),
                            loadVector<V>(vLo + i + step));
        const V h = larger(larger(loadVector<V>(vHi + i - step), loadVector<V>(vHi + i)),
                           loadVector<V>(vHi + i + step));
        storeVector(lo + i, l);
        storeVector(hi + i, h);
    }
    for (; i < to; ++i) {
        lo[i] = smaller(smaller(vLo[i - step], vLo[i]), vLo[i + step]);
        hi[i] = larger(larger(vHi[i - step], vHi[i]), vHi[i + step]);
    }
}

// lo[i] and hi[i] over the values at i and i + step, for i in from .. to - 1.
template <typename V>
__attribute__((always_inline)) inline void spanOfTwo(const double* vLo, const double* vHi,
                                                     std::ptrdiff_t step, std::size_t from,
                                                     std::size_t to, double* lo, double* hi) {
    // step is signed: the last column looks back with a negative one.
    constexpr std::size_t kW = sizeof(V) / sizeof(double);
    std::size_t i = from;
    for (; i + kW <= to; i += kW) {
        storeVector(lo + i, smaller(loadVector<V>(vLo + i), loadVector<V>(vLo + i + step)));
        storeVector(hi + i, larger(loadVector<V>(vHi + i), loadVector<V>(vHi + i + step)));
    }
    for (; i < to; ++i) {
        lo[i] = smaller(vLo[i], vLo[i + step]);
        hi[i] = larger(vHi[i], vHi[i + step]);
    }
}

// Windows along x of the reach rows at each end of every column, within
// their own column: the whole-plane pass gave them values of the next or
// the last column.
void columnEnds(const BoundGeometry& g, const double* values, double* loX, double* hiX) {
    const std::size_t rows = g.rows, reach = g.reach;
    for (std::size_t y = 0; y < g.cols; ++y) {
        const double* column = values + rows * y;
        // The 2 * reach places are reach at the top and reach at the bottom: with rows = 10 and
        // reach = 2, x is 0, 1, 8, 9, and x = 8 takes rows 6 to 9. The caller makes sure that 2 *
        // reach < rows, so the two ends do not overlap.
        for (std::size_t end = 0; end < 2 * reach; ++end) {
            const std::size_t x = end < reach ? end : rows - 2 * reach + end;
            const std::size_t from = x >= reach ? x - reach : 0;
            const std::size_t to = std::min(rows - 1, x + reach);
            double l = column[from], h = column[from];
            for (std::size_t i = from + 1; i <= to; ++i) {
                l = smaller(column[i], l);
                h = larger(column[i], h);
            }
            loX[rows * y + x] = l;
            hiX[rows * y + x] = h;
        }
    }
}

// Columns no longer than twice the reach, each on its own.
void shortColumns(const BoundGeometry& g, const double* values, double* loX, double* hiX) {
    const std::size_t rows = g.rows, reach = g.reach;
    for (std::size_t y = 0; y < g.cols; ++y) {
        const double* column = values + rows * y;
        double* l = loX + rows * y;
        double* h = hiX + rows * y;
        std::memcpy(l, column, rows * sizeof(double));
        std::memcpy(h, column, rows * sizeof(double));
        // reach may be longer than the column, so d also stops at rows - 1: with 3 rows and reach
        // 5, d is 1 and 2. The first widen takes in the value at x + d for each x that has one,
        // the second the value at x - d.
        for (std::size_t d = 1; d <= reach && d < rows; ++d) {
            widen<Vector4>(l, h, column + d, column + d, rows - d);
            widen<Vector4>(l + d, h + d, column, column, rows - d);
        }
    }
}

// Separable, as the window is a square clipped to the image: along x first
// (within each column), then along y (whole columns at a time). The first
// step of each direction takes three values at once, read from the source;
// further steps widen what it made. Minima and maxima are exact, so their
// order does not change the envelopes.
template <typename V>
__attribute__((always_inline)) inline void planeEnvelopeWith(const BoundGeometry& g,
                                                             const double* values, double* lo,
                                                             double* hi, double* tmp) {
    const std::size_t rows = g.rows, cols = g.cols, plane = g.plane, reach = g.reach;
    // The window is the pixel itself, so both envelopes are the plane and tmp stays unused.
    if (reach == 0) {
        std::memcpy(lo, values, plane * sizeof(double));
        std::memcpy(hi, values, plane * sizeof(double));
        return;
    }
    double* loX = tmp;
    double* hiX = tmp + plane;
    // In rows reach .. rows - reach - 1 a window stays inside its column, so only the ends need a
    // second look. With 2 * reach >= rows no such row is left.
    if (2 * reach < rows) {
        // Over the whole plane at once, as if its columns were one (so at
        // least three values); then the column ends again within their own.
        loX[0] = hiX[0] = values[0];
        // spanOfThree skips the first and last value, which lack a neighbour, yet the widening
        // steps update them, so they must hold something first.
        loX[plane - 1] = hiX[plane - 1] = values[plane - 1];
        spanOfThree<V>(values, values, 1, 1, plane - 1, loX, hiX);
        for (std::size_t d = 2; d <= reach; ++d) {
            widen<V>(loX, hiX, values + d, values + d, plane - d);
            widen<V>(loX + d, hiX + d, values, values, plane - d);
        }
        // Has to follow the widening, which would mix values of other columns back in; it starts
        // afresh from values.
        columnEnds(g, values, loX, hiX);
    } else {
        shortColumns(g, values, loX, hiX);
    }
    // A single column has no neighbour along y, and the two-value steps below would read a second.
    if (cols == 1) {
        std::memcpy(lo, loX, plane * sizeof(double));
        std::memcpy(hi, hiX, plane * sizeof(double));
        return;
    }
    spanOfTwo<V>(loX, hiX, std::ptrdiff_t(rows), 0, rows, lo, hi);
    spanOfThree<V>(loX, hiX, rows, rows, plane - rows, lo, hi);
    spanOfTwo<V>(loX, hiX, -std::ptrdiff_t(rows), plane - rows, plane, lo, hi);
    // Reads the x pass in tmp and not lo and hi, so each step adds exactly the columns d away.
    // With 5 columns and d = 2, columns 0 to 2 take in 2 to 4, then columns 2 to 4 take in 0 to 2.
    for (std::size_t d = 2; d <= reach && d < cols; ++d) {
        const std::size_t n = rows * (cols - d);
        widen<V>(lo, hi, loX + rows * d, hiX + rows * d, n);
        widen<V>(lo + rows * d, hi + rows * d, loX, hiX, n);
    }
}

void planeEnvelopePlain(const BoundGeometry& g, const double* values, double* lo, double* hi,
                        double* tmp) {
    planeEnvelopeWith<Vector4>(g, values, lo, hi, tmp);
}

#if defined(__x86_64__)
// Built for AVX whatever the rest of the program targets, so it may run only where boundLanes has
// found the instructions; the inlined helpers take on this target.
__attribute__((target("avx"))) void planeEnvelopeAvx(const BoundGeometry& g, const double* values,
                                                     double* lo, double* hi, double* tmp) {
    planeEnvelopeWith<Vector4>(g, values, lo, hi, tmp);
}
__attribute__((target("avx512f"))) void planeEnvelopeAvx512(const BoundGeometry& g,
                                                            const double* values, double* lo,
                                                            double* hi, double* tmp) {
    planeEnvelopeWith<Vector8>(g, values, lo, hi, tmp);
}
#endif

} // namespace

VectorWidth boundLanes(VectorWidth widest) {
#if defined(__x86_64__)
    // Asked of the processor once and kept. The answer is the widest the processor has that does
    // not exceed widest, which relies on the enum rising from Plain to Avx to Avx512: on a
    // processor with AVX alone, Avx512 asked gives Avx.
    static const bool avx = __builtin_cpu_supports("avx");
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    if (avx512 && widest >= VectorWidth::Avx512)
        return VectorWidth::Avx512;
    if (avx && widest >= VectorWidth::Avx)
        return VectorWidth::Avx;
#else
    (void)widest; // one width only
#endif
    return VectorWidth::Plain;
}

void planeEnvelope(const BoundGeometry& g, const double* values, double* lo, double* hi,
                   double* tmp, VectorWidth widest) {
    // An empty plane has no first value for the passes to read.
    if (g.plane == 0)
        return;
#if defined(__x86_64__)
    switch (boundLanes(widest)) {
    case VectorWidth::Avx512:
        return planeEnvelopeAvx512(g, values, lo, hi, tmp);
    case VectorWidth::Avx:
        return planeEnvelopeAvx(g, values, lo, hi, tmp);
    default:
        break;
    }
#else
    (void)widest; // one width only
#endif
    planeEnvelopePlain(g, values, lo, hi, tmp);
}

// A weight counts how many contexts read the pixel, so that one term per plane pixel stands for
// all its copies among the features. Every pixel adds nine ones, so a 5 x 5 image's weights total
// 225. The padding keeps 0 and adds nothing to a weighted sum.
void twoPlaneWeights(const BoundGeometry& g, double* weights) {
    std::fill(weights, weights + g.planePadded, 0.0);
    for (std::uint32_t y = 0; y < g.cols; ++y)
        for (std::uint32_t x = 0; x < g.rows; ++x)
            for (int q = 0; q < 9; ++q)
                weights[contextPixel(g, x, y, q)] += 1.0;
}

namespace {

// (a - clamp(a, lo, hi))^2; lo <= hi, as they come from the data. By
// reference: a 32-byte vector passed by value draws GCC's note on the ABI
// of such arguments in builds without AVX.
template <typename V>
__attribute__((always_inline)) inline V clampedSquare(const V& a, const V& lo, const V& hi) {
    // The distance from a to the interval, squared: for 2 .. 5, a = 7 gives 4, a = 1 gives 1 and a
    // = 3 gives 0. No value inside the interval is nearer to a, hence a lower bound. A NaN a fails
    // both tests and comes out as NaN.
    V c = a < lo ? lo : a;
    c = c > hi ? hi : c;
    const V diff = a - c;
    return diff * diff;
}

template <typename V>
__attribute__((always_inline)) inline V planeTerms(const BoundGeometry& g, const double* query,
                                                   const double* envelope, std::size_t p) {
    // The query holds its two planes n apart, the envelope four blocks of n: low and high of the
    // first plane, then of the second. ownPlaneEnvelopes writes this layout.
    const std::size_t n = g.planePadded;
    const V th = clampedSquare(loadVector<V>(query + p), loadVector<V>(envelope + p),
                               loadVector<V>(envelope + n + p));
    const V tv = clampedSquare(loadVector<V>(query + n + p), loadVector<V>(envelope + 2 * n + p),
                               loadVector<V>(envelope + 3 * n + p));
    return th + tv;
}

// Sum of 4 or 8 lanes, pairwise.
__attribute__((always_inline)) inline double total(const Vector4& v) {
    return (v[0] + v[1]) + (v[2] + v[3]);
}
__attribute__((always_inline)) inline double total(const Vector8& v) {
    return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

template <typename V>
__attribute__((always_inline)) inline double
twoPlaneSumWith(const BoundGeometry& g, const double* query, const double* weights,
                const double* envelope) {
    // Two accumulators keep the adder busy; the order is free (reordered
    // sum). planePadded holds whole vectors of 8, so of either width.
    constexpr std::size_t kW = sizeof(V) / sizeof(double);
    V sum0{}, sum1{};
    std::size_t p = 0;
    // Two vectors a turn leave at most one over: 40 padded values in 8 lanes take p = 0 and 16,
    // then the single vector at 32. In 4 lanes nothing is left, as planePadded is a multiple of 8.
    for (; p + 2 * kW <= g.planePadded; p += 2 * kW) {
        sum0 = sum0 + loadVector<V>(weights + p) * planeTerms<V>(g, query, envelope, p);
        sum1 = sum1 + loadVector<V>(weights + p + kW) * planeTerms<V>(g, query, envelope, p + kW);
    }
    if (p < g.planePadded)
        sum0 = sum0 + loadVector<V>(weights + p) * planeTerms<V>(g, query, envelope, p);
    return total(sum0 + sum1);
}

double twoPlaneSumPlain(const BoundGeometry& g, const double* query, const double* weights,
                        const double* envelope) {
    return twoPlaneSumWith<Vector4>(g, query, weights, envelope);
}

// The same sums for kQueries queries against one envelope, each in its own
// accumulators and order (so each the single sum's bits), the envelope and
// the weights loaded once for all.
template <typename V, int kQueries>
__attribute__((always_inline)) inline void
twoPlaneSumsWith(const BoundGeometry& g, const double* const* queries, const double* weights,
                 const double* envelope, double* sums) {
    constexpr std::size_t kW = sizeof(V) / sizeof(double);
    const std::size_t n = g.planePadded;
    V sum0[kQueries], sum1[kQueries];
    for (int q = 0; q < kQueries; ++q)
        sum0[q] = sum1[q] = V{};
    const auto terms = [&](const double* query, std::size_t p, const V& lh, const V& uh,
                           const V& lv, const V& uv) __attribute__((always_inline)) {
        return clampedSquare(loadVector<V>(query + p), lh, uh) +
               clampedSquare(loadVector<V>(query + n + p), lv, uv);
    };
    std::size_t p = 0;
    for (; p + 2 * kW <= n; p += 2 * kW) {
        // Two vectors of each of the four envelope blocks stay loaded while all the queries pass
        // over them; only the query's own values are read per query.
        const V lh0 = loadVector<V>(envelope + p), uh0 = loadVector<V>(envelope + n + p);
        const V lv0 = loadVector<V>(envelope + 2 * n + p),
                uv0 = loadVector<V>(envelope + 3 * n + p);
        const V lh1 = loadVector<V>(envelope + p + kW), uh1 = loadVector<V>(envelope + n + p + kW);
        const V lv1 = loadVector<V>(envelope + 2 * n + p + kW),
                uv1 = loadVector<V>(envelope + 3 * n + p + kW);
        const V w0 = loadVector<V>(weights + p), w1 = loadVector<V>(weights + p + kW);
#pragma GCC unroll 4
        for (int q = 0; q < kQueries; ++q) {
            sum0[q] = sum0[q] + w0 * terms(queries[q], p, lh0, uh0, lv0, uv0);
            sum1[q] = sum1[q] + w1 * terms(queries[q], p + kW, lh1, uh1, lv1, uv1);
        }
    }
    // The left-over vector goes to sum0, as in twoPlaneSumWith; putting it elsewhere would change
    // the rounding and so the bits.
    if (p < n) {
        const V lh0 = loadVector<V>(envelope + p), uh0 = loadVector<V>(envelope + n + p);
        const V lv0 = loadVector<V>(envelope + 2 * n + p),
                uv0 = loadVector<V>(envelope + 3 * n + p);
        const V w0 = loadVector<V>(weights + p);
        for (int q = 0; q < kQueries; ++q)
            sum0[q] = sum0[q] + w0 * terms(queries[q], p, lh0, uh0, lv0, uv0);
    }
    for (int q = 0; q < kQueries; ++q)
        sums[q] = total(sum0[q] + sum1[q]);
}

// Takes exactly kTwoPlaneQueries pointers and writes as many sums; a smaller set has to go through
// the single sum or be filled up.
void twoPlaneSumsPlain(const BoundGeometry& g, const double* const* queries, const double* weights,
                       const double* envelope, double* sums) {
    twoPlaneSumsWith<Vector4, kTwoPlaneQueries>(g, queries, weights, envelope, sums);
}

#if defined(__x86_64__)
__attribute__((target("avx"))) double twoPlaneSumAvx(const BoundGeometry& g, const double* query,
                                                     const double* weights,
                                                     const double* envelope) {
    return twoPlaneSumWith<Vector4>(g, query, weights, envelope);
}
__attribute__((target("avx"))) void twoPlaneSumsAvx(const BoundGeometry& g,
                                                    const double* const* queries,
                                                    const double* weights, const double* envelope,
                                                    double* sums) {
    twoPlaneSumsWith<Vector4, kTwoPlaneQueries>(g, queries, weights, envelope, sums);
}
__attribute__((target("avx512f"))) void twoPlaneSumsAvx512(const BoundGeometry& g,
                                                           const double* const* queries,
                                                           const double* weights,
                                                           const double* envelope, double* sums) {
    twoPlaneSumsWith<Vector8, kTwoPlaneQueries>(g, queries, weights, envelope, sums);
}
__attribute__((target("avx512f"))) double twoPlaneSumAvx512(const BoundGeometry& g,
                                                            const double* query,
                                                            const double* weights,
                                                            const double* envelope) {
    return twoPlaneSumWith<Vector8>(g, query, weights, envelope);
}
#endif

} // namespace

// Rounding depends on the width chosen, as 4 and 8 lanes add in different orders; twoPlaneBound
// therefore multiplies the sum by reorderedSumFactor before it returns it as a bound.
double twoPlaneSum(const BoundGeometry& g, const double* query, const double* weights,
                   const double* envelope, VectorWidth widest) {
#if defined(__x86_64__)
    switch (boundLanes(widest)) {
    case VectorWidth::Avx512:
        return twoPlaneSumAvx512(g, query, weights, envelope);
    case VectorWidth::Avx:
        return twoPlaneSumAvx(g, query, weights, envelope);
    default:
        break;
    }
#else
    (void)widest; // one width only
#endif
    return twoPlaneSumPlain(g, query, weights, envelope);
}

// Goes by the same boundLanes as twoPlaneSum, so a query gets the same width, and with it the same
// bits, from either.
void twoPlaneSums(const BoundGeometry& g, const double* const* queries, const double* weights,
                  const double* envelope, VectorWidth widest, double* sums) {
#if defined(__x86_64__)
    switch (boundLanes(widest)) {
    case VectorWidth::Avx512:
        return twoPlaneSumsAvx512(g, queries, weights, envelope, sums);
    case VectorWidth::Avx:
        return twoPlaneSumsAvx(g, queries, weights, envelope, sums);
    default:
        break;
    }
#else
    (void)widest; // one width only
#endif
    twoPlaneSumsPlain(g, queries, weights, envelope, sums);
}

// The terms are not weighted: the sum of weights[p] * term[p] is the two-plane sum up to rounding.
// term needs planePadded values, and steps of 4 end exactly there, as planePadded is a multiple of
// 8.
void twoPlaneTerms(const BoundGeometry& g, const double* query, const double* envelope,
                   double* term) {
    for (std::size_t p = 0; p < g.planePadded; p += 4) {
        const Vector4 t = planeTerms<Vector4>(g, query, envelope, p);
        std::memcpy(term + p, &t, sizeof t);
    }
}

// A's features lie featureStrideA apart, as a stack holds all its images feature by feature, while
// lo and hi of one image are a plane apart.
double envelopeSum(const BoundGeometry& g, const double* imageA, std::size_t featureStrideA,
                   const double* lo, const double* hi) {
    double sum = 0.0;
    // x outside y and a sum per pixel first: envelopeBound applies no factor for a changed order,
    // so another order could change the result's last bits.
    for (std::uint32_t x = 0; x < g.rows; ++x) {
        for (std::uint32_t y = 0; y < g.cols; ++y) {
            const std::size_t q = x + static_cast<std::size_t>(g.rows) * y;
            double t = 0.0;
            for (int f = 0; f < kFeaturesPerPixel; ++f) {
                const double a = imageA[q + featureStrideA * f];
                const double l = lo[q + g.plane * f], h = hi[q + g.plane * f];
                double c = a < l ? l : a;
                c = c > h ? h : c;
                const double diff = a - c;
                t = t + diff * diff;
            }
            sum = sum + t;
        }
    }
    return sum;
}

void copyOwnPlanes(const BoundGeometry& g, const double* feat, const double* planes,
                   std::uint32_t count, std::uint32_t t, double* out) {
    for (int c = 0; c < 2; ++c) {
        std::memcpy(out + g.planePadded * c, ownPlane(feat, planes, count, g.plane, t, c),
                    g.plane * sizeof(double));
        // Zeros beyond the plane, 7 of them after the 25 values of a 5 x 5 image, so the padded
        // lanes read defined values.
        std::fill(out + g.planePadded * c + g.plane, out + g.planePadded * (c + 1), 0.0);
    }
}

// Lh, Uh, Lv, Uv of B image b, planePadded values each, 0 beyond the plane.
void ownPlaneEnvelopes(const BoundGeometry& g, const NeighbourProblem& p, std::uint32_t b,
                       double* out, double* tmp, VectorWidth widest) {
    for (int c = 0; c < 2; ++c) {
        double* lo = out + g.planePadded * (2 * c);
        double* hi = out + g.planePadded * (2 * c + 1);
        planeEnvelope(g, ownPlane(p.featB, p.planesB, p.countB, g.plane, b, c), lo, hi, tmp,
                      widest);
        // With the query's padding also 0, the clamped difference there is 0, so even the
        // unweighted terms of twoPlaneTerms are 0 in the padding.
        std::fill(lo + g.plane, lo + g.planePadded, 0.0);
        std::fill(hi + g.plane, hi + g.planePadded, 0.0);
    }
}

// Every feature's envelope of B image b: lo of feature f at f * plane, hi
// at (18 + f) * plane.
void featureEnvelopes(const BoundGeometry& g, const NeighbourProblem& p, std::uint32_t b,
                      double* out, double* tmp, VectorWidth widest) {
    // Reads B's feature stack, so it does not serve a set given by its planes alone. The envelopes
    // are 36 planes in all, and tmp needs two planes, which each feature reuses.
    for (int f = 0; f < kFeaturesPerPixel; ++f)
        planeEnvelope(g, imageFeatures(p.featB, p.countB, g.plane, b, f), out + g.plane * f,
                      out + g.plane * (kFeaturesPerPixel + f), tmp, widest);
}

double reorderedSumFactor(std::uint32_t rows, std::uint32_t cols) {
    // The count is made in double, so a large image does not wrap. For 28 x 28, terms is 18 * 784
    // + 64 = 14176 and the factor falls short of 1 by about 1.26e-11.
    const double terms = double(kFeaturesPerPixel) * rows * cols + 64.0;
    const double factor = 1.0 - 4.0 * terms * DBL_EPSILON;
    // For a huge image the margin would pass 1; 0 is still a lower bound, as the sums are of
    // squares.
    return factor > 0.0 ? factor : 0.0;
}

double envelopeBound(const NeighbourProblem& p, std::uint32_t a, std::uint32_t b) {
    const BoundGeometry g = boundGeometry(p.rows, p.cols, p.radius);
    std::vector<double> envelopes(2 * kFeaturesPerPixel * g.plane), tmp(2 * g.plane);
    featureEnvelopes(g, p, b, envelopes.data(), tmp.data(), VectorWidth::Avx512);
    return envelopeSum(g, imageFeatures(p.featA, p.countA, g.plane, a, 0), g.plane * p.countA,
                       envelopes.data(), envelopes.data() + g.plane * kFeaturesPerPixel);
}

double twoPlaneBound(const NeighbourProblem& p, std::uint32_t a, std::uint32_t b,
                     VectorWidth widest, bool floats) {
    const BoundGeometry g = boundGeometry(p.rows, p.cols, p.radius);
    std::vector<double> query(2 * g.planePadded), envelope(4 * g.planePadded),
        weights(g.planePadded), tmp(2 * g.plane);
    copyOwnPlanes(g, p.featA, p.planesA, p.countA, a, query.data());
    ownPlaneEnvelopes(g, p, b, envelope.data(), tmp.data(), widest);
    twoPlaneWeights(g, weights.data());
    std::vector<float> floatQuery(4 * floatPadded(g)), floatEnvelopes(4 * floatPadded(g));
    // Floats are used only if asked for and if both conversions report success; the && stops at
    // the first failure, and the double sum then takes over.
    const double sum = floats && floatQueryPlanes(g, query.data(), widest, floatQuery.data()) &&
                               floatEnvelope(g, envelope.data(), widest, floatEnvelopes.data())
                           ? floatSumBound(g, twoPlaneFloatSum(g, floatQuery.data(),
                                                               floatEnvelopes.data(), widest))
                           : twoPlaneSum(g, query.data(), weights.data(), envelope.data(), widest);
    // An infinite sum becomes DBL_MAX, as infinity times a factor of 0 would be NaN; a NaN sum
    // fails the comparison and stays NaN. The factor takes off what a different order of adding
    // could have put on top.
    return (sum > DBL_MAX ? DBL_MAX : sum) * reorderedSumFactor(p.rows, p.cols);
}
