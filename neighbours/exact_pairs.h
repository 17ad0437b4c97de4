// Exact distances of single pairs for the neighbour search: the kernel's
// per-pixel minima and its sum, in vector lanes over groups of pixels of one
// column, visited in a chosen order and abandoned once the sum so far (and
// the bound of the groups left) provably exceeds a threshold. A distance that
// is not abandoned is summed in the kernel's order, so it is the kernel's
// value.
#ifndef MEXDIST_NEIGHBOURS_EXACT_PAIRS_H
#define MEXDIST_NEIGHBOURS_EXACT_PAIRS_H

#include "distortion_kernel.h" // kFeaturesPerPixel
#include "neighbour_bounds.h"
#include "neighbour_search.h"

#include <cfloat>
#include <cstddef>
#include <cstdint>

// The layout of the exact lanes: groups of lanes consecutive pixels of one
// column (x0 .. x0 + lanes - 1, y), the query packed with its columns padded
// to whole groups; the B image is read in place.
struct LaneGeometry {
    std::uint32_t lanes;
    std::size_t rowsPadded, planeA, groupsPerColumn, groups;
};

inline LaneGeometry laneGeometry(const BoundGeometry& g, std::uint32_t lanes) {
    LaneGeometry l{};
    l.lanes = lanes;
    l.rowsPadded = (static_cast<std::size_t>(g.rows) + lanes - 1) / lanes * lanes;
    l.planeA = l.rowsPadded * g.cols;
    l.groupsPerColumn = l.rowsPadded / lanes;
    l.groups = l.groupsPerColumn * g.cols;
    return l;
}

constexpr std::uint32_t kMostLanes = 4;
constexpr int kBatch = 4; // window positions computed side by side

// Doubles of the edge buffer: a position whose lanes reach past the top or
// bottom of the image is copied there, kMostLanes lanes per feature, NaN
// where a lane is outside (a NaN never replaces a minimum); one such
// position per batch entry and one for the own position.
constexpr std::size_t kEdgeValues = std::size_t(kFeaturesPerPixel) * kMostLanes * (kBatch + 1);

// Before its exact lanes, a pair of two-plane images may be abandoned on a
// cheaper lower bound, its plane minima: for each plane pixel s of the query,
// m(s) = the smallest two-plane distance (Ah(s) - Bh(s'))^2 + (Av(s) -
// Bv(s'))^2 over the in-image positions s' of s's window, and the bound the
// sum of w(s) m(s), w(s) the number of times s enters the 18 features (the
// two-plane weights). Why it is a lower bound: feature 2q + c of pixel p is
// plane c at s = clamp(p + q), and at a window position p' the kernel's term
// of that pair of features is the rounded ((A(s) - B(s'))^2) with s' =
// clamp(p' + q), which lies in s's window, as clamping moves no coordinate
// farther apart; so m(s) is at most the rounded sum of the pair's two terms,
// whatever p' gives the pixel's minimum, and summed over q and p (w(s) counts
// exactly those) the bound is at most the distance but for the rounding of a
// reordered sum of the problem's terms, which the safety factor covers. A
// NaN position never lowers m(s): a pixel all of whose positions are NaN has
// a NaN distance, which a numeric threshold leaves out anyway.
//
// One exact distance: the packed query; the B image either in place
// (imageB: feature 0, features inPlace offsets apart) or, where it has the
// two-plane structure, as its two own-position planes with one pixel of
// replicated border (planesB, columns planesHeight apart; feature f at
// twoPlane[f] from its pixel); the order of the pixel groups, the bounds of
// the groups left after each (null: none), and the distance above which it
// is abandoned (NaN: never).
struct ExactPair {
    const double* packedA;
    const double* imageB;
    const std::ptrdiff_t* inPlace;
    const double* planesB;
    std::size_t planesHeight;
    const std::ptrdiff_t* twoPlane;
    const std::uint32_t* order;
    const double* boundLeft;
    double threshold, factor;
    double* pixelDistances;
    double* edge;
    std::uint64_t* groupsDone; // added to: the groups computed before the end or the abandoning
};

// One pair's plane minima: the packed query (its own planes are features 8
// and 9); the B image's own planes (pixel (0, 0) of plane 0 at ownB, plane 1
// ownStrideB after it, columns columnStrideB apart); the order of the pixel
// groups;
// the weights, laid out as the packed query (0 past the image); the
// threshold and safety factor; where m(s) goes (laid out as the packed
// query) and w(s) m(s) of the groups visited (for the group order).
struct MinimaPair {
    const double* packedA;
    const double* ownB;
    std::ptrdiff_t ownStrideB;
    std::size_t columnStrideB;
    const std::uint32_t* order;
    const double* weights;
    double threshold, factor;
    double* minima;
    double* weighted;
    std::uint64_t* groupsDone; // added to: the groups computed before the end or the abandoning
};

// Whether the plane minima's weighted sum so far, done, with the safety
// factor, passes the threshold.
inline bool abandonedOnMinima(const MinimaPair& pair, double done) {
    return (done > DBL_MAX ? DBL_MAX : done) * pair.factor > pair.threshold;
}

// Computes the pair's plane minima in its order of groups, true once their
// sum provably passes the threshold (abandoned), false with every m(s) done.
using MinimaFunction = bool (*)(const BoundGeometry&, const LaneGeometry&, const MinimaPair&);

// The exact distance of a pair into distance, or false once it is provably
// above the pair's threshold.
using ExactFunction = bool (*)(const BoundGeometry&, const LaneGeometry&, const ExactPair&,
                               double&);

// The plain loops, or the widest lanes the processor has up to widest; and
// the width of those lanes (Sse2: the 128-bit or portable lanes).
ExactFunction exactFunction(VectorWidth widest);
MinimaFunction minimaFunction(VectorWidth widest);
VectorWidth exactWidth(VectorWidth widest);

// Whether a pair is abandoned after its first groupsVisited groups, done the
// sum of their pixels so far: with the bound of the groups left, the sum
// would pass the threshold.
inline bool abandonedAfter(const ExactPair& pair, std::uint32_t groupsVisited, double done) {
    double estimate = done;
    if (pair.boundLeft != nullptr)
        estimate = estimate + pair.boundLeft[groupsVisited];
    estimate = estimate > DBL_MAX ? DBL_MAX : estimate;
    return estimate * pair.factor > pair.threshold;
}

// The distance of a pair whose every group is done: its pixels' minima
// summed in the kernel's order.
inline double summedPixels(const BoundGeometry& g, const LaneGeometry& l, const ExactPair& pair) {
    *pair.groupsDone += l.groups;
    double sum = 0.0;
    for (std::uint32_t x = 0; x < g.rows; ++x)
        for (std::uint32_t y = 0; y < g.cols; ++y)
            sum = sum + pair.pixelDistances[x + l.rowsPadded * y];
    return sum;
}

// Once a pair's plane minima are all computed: each pixel p's bound, the sum
// of m(s) over its 3 x 3 context s = clamp(p + q) (at most p's minimum, as
// above), summed per group, and over the groups left after each in the given
// order into boundLeft (2 groups + 1 values; the exact lanes' bound of the
// groups left); tmp holds a packed plane.
void minimaBoundsLeft(const BoundGeometry& g, const LaneGeometry& l, const double* minima,
                      const std::uint32_t* order, double* tmp, double* boundLeft);

// The plane minima's bound of pair (a, b) of two-plane images, for tests,
// from the lanes of the widest width up to widest: the weighted sum of the
// minima, and the sum of the pixels' bounds from them, each with the safety
// factor applied.
struct PlaneMinimaBounds {
    double weighted, perPixel;
};
PlaneMinimaBounds planeMinimaBounds(const NeighbourProblem& p, std::uint32_t a, std::uint32_t b,
                                    VectorWidth widest);

#if defined(__x86_64__)
// The AVX-512 lanes (exact_pairs_avx512.cpp), for processors with AVX-512 F
// and VL.
bool exactDistanceAvx512(const BoundGeometry& g, const LaneGeometry& l, const ExactPair& pair,
                         double& distance);
bool abandonedOnMinimaAvx512(const BoundGeometry& g, const LaneGeometry& l, const MinimaPair& pair);
#endif

// B image b's two own-position planes with one pixel of border, replicated
// (the context features' clamp), (rows + 2) by (cols + 2) each.
void copyPlanesWithBorder(const BoundGeometry& g, const NeighbourProblem& p, std::uint32_t b,
                          double* out);

// Asks for B image b's two own-position planes ahead of its pair: the pairs
// started are of scattered images, whose planes are rarely in any cache,
// and the pair before takes long enough for them to arrive.
void prefetchPlanes(const BoundGeometry& g, const NeighbourProblem& p, std::uint32_t b);

#endif
