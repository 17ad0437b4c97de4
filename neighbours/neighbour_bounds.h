// Lower bounds of the distortion distance, for the neighbour search.
//
// Envelopes: for pixel p of a B image and feature f, L_f(p) and U_f(p) are
// the smallest and largest value of feature f over the in-image positions of
// p's search window (p itself at least, so a negative radius counts as 0).
// Every window value of the pair lies in [L, U], and for any b in [L, U]
// |a - clamp(a, L, U)| <= |a - b|; rounding is monotone, so each rounded
// term (a - clamp)^2 is at most the distance's term at every window
// position, and a sum of the same shape in the same order is at most the
// distance's sum. A bound summed in another order is reordered and needs the
// safety factor of reorderedSumFactor.
#ifndef MEXDIST_NEIGHBOURS_NEIGHBOUR_BOUNDS_H
#define MEXDIST_NEIGHBOURS_NEIGHBOUR_BOUNDS_H

#include "neighbour_search.h"

#include <cstddef>
#include <cstdint>

// The sizes of one problem that the bounds and the exact lanes share. Pixel
// maps of the two-plane bound hold planePadded values (the plane rounded up
// to whole vectors of 8, the rest neutral).
struct BoundGeometry {
    std::uint32_t rows, cols;
    std::size_t plane, planePadded;
    std::uint32_t reach; // envelope radius: radius clamped to 0 .. max(rows, cols) - 1
};

BoundGeometry boundGeometry(std::uint32_t rows, std::uint32_t cols, std::int32_t radius);

// The lanes the bound kernels run: the widest of Plain, Avx and Avx512 that
// the processor has and widest allows (Plain off x86-64).
VectorWidth boundLanes(VectorWidth widest);

// Smallest and largest value over each pixel's window of one plane of an
// image (x + rows * y), into lo and hi; tmp holds 2 * plane values. The
// same values at every width (minima and maxima are exact).
void planeEnvelope(const BoundGeometry& g, const double* values, double* lo, double* hi,
                   double* tmp, VectorWidth widest);

// How many of a pixel's features are the own-position planes of each pixel
// (the 3 x 3 context, borders replicated), into weights (planePadded values,
// 0 beyond the plane).
void twoPlaneWeights(const BoundGeometry& g, double* weights);

// Where feature q of the 3 x 3 context of pixel (x, y) takes its planes'
// values: the neighbour (x + dx, y + dy) clamped to the image.
inline std::size_t contextPixel(const BoundGeometry& g, std::uint32_t x, std::uint32_t y, int q) {
    const std::int64_t xs = std::int64_t(x) + (q % 3) - 1, ys = std::int64_t(y) + (q / 3) - 1;
    const std::int64_t xc = xs < 0 ? 0 : (xs >= g.rows ? g.rows - 1 : xs);
    const std::int64_t yc = ys < 0 ? 0 : (ys >= g.cols ? g.cols - 1 : ys);
    return static_cast<std::size_t>(xc) + static_cast<std::size_t>(g.rows) * yc;
}

// The two planes of the two-plane bound: features 8 and 9 (the own position).
constexpr int kOwnPlaneH = 8, kOwnPlaneV = 9;

// Sum over the pixels of weight * ((Ah - clamp)^2 + (Av - clamp)^2), in
// vector lanes (a reordered sum). query: Ah then Av, envelope: Lh, Uh, Lv, Uv,
// each planePadded values. Dispatched to the widest lanes available up to
// widest.
double twoPlaneSum(const BoundGeometry& g, const double* query, const double* weights,
                   const double* envelope, VectorWidth widest);

// The same sums of kTwoPlaneQueries queries against one envelope into sums,
// each bit for bit twoPlaneSum's.
constexpr int kTwoPlaneQueries = 4;
void twoPlaneSums(const BoundGeometry& g, const double* const* queries, const double* weights,
                  const double* envelope, VectorWidth widest, double* sums);

// The same sum's terms without weights, per pixel: term[p] = (Ah - clamp)^2 +
// (Av - clamp)^2.
void twoPlaneTerms(const BoundGeometry& g, const double* query, const double* envelope,
                   double* term);

// The envelope bound in the distance's own order: pixels x outer, y inner,
// features in order, each pixel's sum from +0. featA at image a's plane of
// feature 0 (features plane * countA apart), envelopes lo/hi of feature f at
// f * plane.
double envelopeSum(const BoundGeometry& g, const double* imageA, std::size_t featureStrideA,
                   const double* lo, const double* hi);

// Feature f of image t of a feature stack of count images, plane pixels each.
inline const double* imageFeatures(const double* feat, std::uint32_t count, std::size_t plane,
                                   std::uint32_t t, int f) {
    return feat + plane * (t + static_cast<std::size_t>(count) * f);
}

// Own-position plane c (feature 8 + c) of image t of a set given by its
// feature stack, or by its plane stack where planes is not null.
inline const double* ownPlane(const double* feat, const double* planes, std::uint32_t count,
                              std::size_t plane, std::uint32_t t, int c) {
    return planes != nullptr ? imageFeatures(planes, count, plane, t, c)
                             : imageFeatures(feat, count, plane, t, kOwnPlaneH + c);
}

// The two own-position planes of an image, planePadded values each, 0 beyond.
void copyOwnPlanes(const BoundGeometry& g, const double* feat, const double* planes,
                   std::uint32_t count, std::uint32_t t, double* out);

// Lh, Uh, Lv, Uv of B image b, planePadded values each, 0 beyond the plane;
// tmp holds 2 * plane values.
void ownPlaneEnvelopes(const BoundGeometry& g, const NeighbourProblem& p, std::uint32_t b,
                       double* out, double* tmp, VectorWidth widest);

// Every feature's envelope of B image b: lo of feature f at f * plane, hi
// at (18 + f) * plane.
void featureEnvelopes(const BoundGeometry& g, const NeighbourProblem& p, std::uint32_t b,
                      double* out, double* tmp, VectorWidth widest);

#endif
