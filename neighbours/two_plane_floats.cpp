// The two-plane bound in single precision: the conversions that keep it
// below the double bound's terms, and its sums in vector lanes.
#include "two_plane_floats.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstring>

// Vector helpers are inlined into their callers; no vector crosses a call,
// whatever the target of the caller.
#pragma GCC diagnostic ignored "-Wpsabi"
namespace {

typedef double Doubles8 __attribute__((vector_size(64)));
typedef float Floats8 __attribute__((vector_size(32)));
typedef float Floats16 __attribute__((vector_size(64)));

template <typename V, typename T> __attribute__((always_inline)) inline V load(const T* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T, typename V>
__attribute__((always_inline)) inline void store(T* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// n doubles (whole vectors of 8) into floats below them (down) or above,
// then 0 up to padded; false where a value is not finite, beyond kFloatSafe
// or a nonzero below kFloatTiny (NaN compares false). A value is moved away by more than half
// a float's unit in the last place (relative 2^-22, absolute 2^-148; half a
// unit is at most 2^-24 relative, or 2^-150 among the subnormals), then
// rounded to the nearest float; the two double operations are exact to
// 2^-52 relative, far inside that margin.
__attribute__((always_inline)) inline bool toFloats(const double* from, std::size_t n,
                                                    std::size_t padded, bool down, float* to) {
    const double sign = down ? -1.0 : 1.0;
    // The largest magnitude, the smallest nonzero one, and a sum of x - x
    // that only a NaN or an infinity makes other than 0.
    const Doubles8 none{}, large = none + 2 * kFloatSafe;
    Doubles8 most = none, least = large, poison = none;
    for (std::size_t i = 0; i < n; i += 8) {
        const Doubles8 x = load<Doubles8>(from + i);
        const Doubles8 magnitude = x < 0.0 ? -x : x;
        poison = poison + (x - x);
        most = magnitude > most ? magnitude : most;
        const Doubles8 nonzero = magnitude > none ? magnitude : large;
        least = nonzero < least ? nonzero : least;
        store(to + i,
              __builtin_convertvector(x + sign * (magnitude * 0x1p-22 + 0x1p-148), Floats8));
    }
    std::fill(to + n, to + padded, 0.0f);
    bool inside = true;
    for (int i = 0; i < 8; ++i)
        inside = inside && poison[i] == 0.0 && most[i] <= kFloatSafe && least[i] >= kFloatTiny;
    return inside;
}

template <typename V> __attribute__((always_inline)) inline V larger(const V& a, const V& b) {
    return a > b ? a : b;
}

// The gap between [aLo, aHi] and [lo, hi], 0 where they meet: each of the
// three candidates is at most the distance from a to [lo, hi].
template <typename V>
__attribute__((always_inline)) inline V gap(const V& aLo, const V& aHi, const V& lo, const V& hi) {
    return larger(larger(lo - aHi, aLo - hi), V{});
}

// Pairwise sum of a vector's lanes, then the weight 9 (exact in a double).
template <typename V> __attribute__((always_inline)) inline double weightedTotal(const V& v) {
    constexpr std::size_t kW = sizeof(V) / sizeof(float);
    float t[kW];
    std::memcpy(t, &v, sizeof t);
    for (std::size_t w = kW / 2; w >= 1; w /= 2)
        for (std::size_t i = 0; i < w; ++i)
            t[i] = t[2 * i] + t[2 * i + 1];
    return 9.0 * double(t[0]);
}

// The sums of kQueries queries against one envelope, each in its own two
// accumulators (so each query's bits whatever kQueries), the envelope loaded
// once for all.
template <typename V, int kQueries>
__attribute__((always_inline)) inline void
sumsWith(const BoundGeometry& g, const float* const* queries, const float* envelope, double* sums) {
    constexpr std::size_t kW = sizeof(V) / sizeof(float);
    const std::size_t n = floatPadded(g);
    V sum0[kQueries], sum1[kQueries];
    for (int q = 0; q < kQueries; ++q)
        sum0[q] = sum1[q] = V{};
    const auto terms = [&](const float* query, std::size_t p, const V& lh, const V& uh, const V& lv,
                           const V& uv) __attribute__((always_inline)) {
        const V h = gap(load<V>(query + p), load<V>(query + n + p), lh, uh);
        const V v = gap(load<V>(query + 2 * n + p), load<V>(query + 3 * n + p), lv, uv);
        return h * h + v * v;
    };
    std::size_t p = 0;
    for (; p + 2 * kW <= n; p += 2 * kW) {
        const V lh0 = load<V>(envelope + p), uh0 = load<V>(envelope + n + p);
        const V lv0 = load<V>(envelope + 2 * n + p), uv0 = load<V>(envelope + 3 * n + p);
        const V lh1 = load<V>(envelope + p + kW), uh1 = load<V>(envelope + n + p + kW);
        const V lv1 = load<V>(envelope + 2 * n + p + kW), uv1 = load<V>(envelope + 3 * n + p + kW);
#pragma GCC unroll 4
        for (int q = 0; q < kQueries; ++q) {
            sum0[q] = sum0[q] + terms(queries[q], p, lh0, uh0, lv0, uv0);
            sum1[q] = sum1[q] + terms(queries[q], p + kW, lh1, uh1, lv1, uv1);
        }
    }
    for (; p < n; p += kW) {
        const V lh0 = load<V>(envelope + p), uh0 = load<V>(envelope + n + p);
        const V lv0 = load<V>(envelope + 2 * n + p), uv0 = load<V>(envelope + 3 * n + p);
        for (int q = 0; q < kQueries; ++q)
            sum0[q] = sum0[q] + terms(queries[q], p, lh0, uh0, lv0, uv0);
    }
    for (int q = 0; q < kQueries; ++q)
        sums[q] = weightedTotal(sum0[q] + sum1[q]);
}

// The conversions and sums at one width.
struct FloatLanes {
    bool (*convert)(const double*, std::size_t, std::size_t, bool, float*);
    void (*sums)(const BoundGeometry&, const float* const*, const float*, double*);
    void (*sum)(const BoundGeometry&, const float* const*, const float*, double*);
};

bool convertPlain(const double* from, std::size_t n, std::size_t padded, bool down, float* to) {
    return toFloats(from, n, padded, down, to);
}
void sumsPlain(const BoundGeometry& g, const float* const* queries, const float* envelope,
               double* sums) {
    sumsWith<Floats8, kTwoPlaneQueries>(g, queries, envelope, sums);
}
void sumPlain(const BoundGeometry& g, const float* const* query, const float* envelope,
              double* sum) {
    sumsWith<Floats8, 1>(g, query, envelope, sum);
}

#if defined(__x86_64__)
__attribute__((target("avx"))) bool convertAvx(const double* from, std::size_t n,
                                               std::size_t padded, bool down, float* to) {
    return toFloats(from, n, padded, down, to);
}
__attribute__((target("avx"))) void sumsAvx(const BoundGeometry& g, const float* const* queries,
                                            const float* envelope, double* sums) {
    sumsWith<Floats8, kTwoPlaneQueries>(g, queries, envelope, sums);
}
__attribute__((target("avx"))) void sumAvx(const BoundGeometry& g, const float* const* query,
                                           const float* envelope, double* sum) {
    sumsWith<Floats8, 1>(g, query, envelope, sum);
}
__attribute__((target("avx512f"))) bool convertAvx512(const double* from, std::size_t n,
                                                      std::size_t padded, bool down, float* to) {
    return toFloats(from, n, padded, down, to);
}
__attribute__((target("avx512f"))) void sumsAvx512(const BoundGeometry& g,
                                                   const float* const* queries,
                                                   const float* envelope, double* sums) {
    sumsWith<Floats16, kTwoPlaneQueries>(g, queries, envelope, sums);
}
__attribute__((target("avx512f"))) void sumAvx512(const BoundGeometry& g, const float* const* query,
                                                  const float* envelope, double* sum) {
    sumsWith<Floats16, 1>(g, query, envelope, sum);
}
#endif

// The widest lanes up to widest.
FloatLanes floatLanes(VectorWidth widest) {
#if defined(__x86_64__)
    switch (boundLanes(widest)) {
    case VectorWidth::Avx512:
        return {convertAvx512, sumsAvx512, sumAvx512};
    case VectorWidth::Avx:
        return {convertAvx, sumsAvx, sumAvx};
    default:
        break;
    }
#else
    (void)widest; // one width only
#endif
    return {convertPlain, sumsPlain, sumPlain};
}

} // namespace

bool floatQueryPlanes(const BoundGeometry& g, const double* query, VectorWidth widest, float* out) {
    const FloatLanes lanes = floatLanes(widest);
    const std::size_t n = g.planePadded, padded = floatPadded(g);
    bool inside = true;
    for (int c = 0; c < 2; ++c) {
        inside = lanes.convert(query + n * c, n, padded, true, out + padded * (2 * c)) && inside;
        inside =
            lanes.convert(query + n * c, n, padded, false, out + padded * (2 * c + 1)) && inside;
    }
    return inside;
}

bool floatEnvelope(const BoundGeometry& g, const double* envelope, VectorWidth widest, float* out) {
    const FloatLanes lanes = floatLanes(widest);
    const std::size_t n = g.planePadded, padded = floatPadded(g);
    bool inside = true;
    for (int i = 0; i < 4; ++i) // Lh, Uh, Lv, Uv: lows down, highs up
        inside = lanes.convert(envelope + n * i, n, padded, i % 2 == 0, out + padded * i) && inside;
    return inside;
}

void twoPlaneFloatSums(const BoundGeometry& g, const float* const* queries, const float* envelope,
                       VectorWidth widest, double* sums) {
    floatLanes(widest).sums(g, queries, envelope, sums);
}

double twoPlaneFloatSum(const BoundGeometry& g, const float* query, const float* envelope,
                        VectorWidth widest) {
    double sum;
    floatLanes(widest).sum(g, &query, envelope, &sum);
    return sum;
}

double floatSumBound(const BoundGeometry& g, double sum) {
    // Two terms a pixel of the padded map, each off by at most 2^-150
    // absolute where it underflows (times the weight 9), and by the factor
    // below otherwise.
    const double terms = 2.0 * double(floatPadded(g));
    const double lowered = sum - 9.0 * terms * 0x1p-150;
    const double factor = 1.0 - 4.0 * (terms + 64.0) * double(FLT_EPSILON);
    return lowered > 0.0 && factor > 0.0 ? lowered * factor : 0.0;
}
