// The two-plane bound in single precision, twice the pixels a vector: for
// images whose plane values are finite, at most kFloatSafe in magnitude and
// 0 or at least kFloatTiny.
//
// Why it stays below the distance: each B envelope's low is rounded down to
// a float and its high up, and each query value a is held as the floats
// aLo <= a <= aHi around it, so the gap max(lo - aHi, aLo - hi, 0) is at most
// |a - clamp(a, L, U)|, the double bound's own term before rounding. Each
// float operation rounds up by at most a factor 1 + 2^-24 (a subtraction
// whose result is subnormal is exact; a square that underflows is off by at
// most 2^-150 absolute), through fewer than plane / 16 + 8 roundings a term;
// values up to 2^30 keep every square and sum far from overflow. The sum
// less those absolute errors, times 1 - 4 (terms + 64) 2^-23, is at most the
// double bound's terms summed exactly, which the reordered-sum factor then
// takes below the distance as for the double bound. Every pixel's planes
// enter 9 of its features (3 along each axis, borders replicated), so the
// sum's weight is one factor of 9, exact on a float's 24 bits.
#ifndef MEXDIST_NEIGHBOURS_TWO_PLANE_FLOATS_H
#define MEXDIST_NEIGHBOURS_TWO_PLANE_FLOATS_H

#include "neighbour_bounds.h"

#include <cstddef>

// Largest magnitude the float bound takes (2^30), and the smallest nonzero
// one (2^-100): tinier values would lose in floats what the bound knows.
constexpr double kFloatSafe = 0x1p30, kFloatTiny = 0x1p-100;

// Floats a plane map of the float bound holds: the plane rounded up to whole
// vectors of 16, the rest 0.
inline std::size_t floatPadded(const BoundGeometry& g) {
    return (g.plane + 15) / 16 * 16;
}

// A query's planes (Ah then Av, planePadded values each) as the floats
// aLoH, aHiH, aLoV, aHiV around them, floatPadded values each; false where a
// value is outside the float bound's range (out then unusable).
bool floatQueryPlanes(const BoundGeometry& g, const double* query, VectorWidth widest, float* out);

// A two-plane envelope (Lh, Uh, Lv, Uv, planePadded values each) as floats,
// the lows rounded down and the highs up, floatPadded values each; false as
// for floatQueryPlanes.
bool floatEnvelope(const BoundGeometry& g, const double* envelope, VectorWidth widest, float* out);

// The float sums of kTwoPlaneQueries queries against one envelope, and of
// one query; each query's sum the same bits in both.
void twoPlaneFloatSums(const BoundGeometry& g, const float* const* queries, const float* envelope,
                       VectorWidth widest, double* sums);
double twoPlaneFloatSum(const BoundGeometry& g, const float* query, const float* envelope,
                        VectorWidth widest);

// The bound a float sum gives, before the reordered-sum factor: at most the
// exact sum of the double bound's weighted terms.
double floatSumBound(const BoundGeometry& g, double sum);

#endif
