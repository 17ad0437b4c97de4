// The exact neighbour search. Per block of queries: a lower bound of every
// pair (the two-plane bound where both images have its structure, else the
// envelope bound); then per query the candidates in ascending bound, each
// with its exact distance, until the next bound exceeds the k-th distance.
// An exact distance is abandoned once the pixels done plus the bound of the
// pixels left exceed the k-th distance (with the safety factor, as that sum
// is reordered); a distance that is not abandoned is summed in the kernel's
// order, so it is the kernel's value.
//
// Ties: a candidate whose bound or partial sum only equals the k-th distance
// is computed, since it may tie with it and have the smaller index. NaN: an
// image with a NaN has NaN distances only (the kernel's NaN rule), so such B
// images come after every other candidate, and a query with a NaN takes the
// first k images; a NaN bound (from infinities) prunes nothing.
#include "neighbour_search.h"
#include "distortion_kernel.h" // kFeaturesPerPixel
#include "neighbour_bounds.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Candidate keys: the bound as a float rounded down, then the B image, so
// that the keys sort by bound and then by index. B images with a NaN take
// the highest bound key, after +Inf.
constexpr std::uint32_t kNaNImageKey = 0xFFFFFFFFu;

std::uint32_t boundKey(double bound) {
    if (!(bound > 0.0)) // 0, and NaN: must be visited
        return 0;
    float f = static_cast<float>(bound);
    if (static_cast<double>(f) > bound)
        f = std::nextafter(f, 0.0f);
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

double boundOfKey(std::uint32_t key) {
    float f;
    std::memcpy(&f, &key, sizeof f);
    return f;
}

// The place of a distance in the order of an ascending sort: the bits of a
// number made monotone, every NaN after them.
std::uint64_t distanceRank(double distance) {
    if (std::isnan(distance))
        return ~std::uint64_t(0);
    std::uint64_t bits;
    std::memcpy(&bits, &distance, sizeof bits);
    return bits >> 63 ? ~bits : bits | (std::uint64_t(1) << 63);
}

// Worse: larger distance, or the same with the larger index (max-heap order).
bool rankedBefore(const RankedNeighbour& x, const RankedNeighbour& y) {
    return x.rank != y.rank ? x.rank < y.rank : x.b < y.b;
}

// The layout of the exact lanes: groups of lanes consecutive pixels of one
// column (x0 .. x0 + lanes - 1, y), the query packed with its columns padded
// to whole groups; the B image is read in place.
struct LaneGeometry {
    std::uint32_t lanes;
    std::size_t rowsPadded, planeA, groupsPerColumn, groups;
};

LaneGeometry laneGeometry(const BoundGeometry& g, std::uint32_t lanes) {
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

// Where a group's lanes find a B position: feature f at at[offsets[f]].
struct Position {
    const double* at;
    const std::ptrdiff_t* offsets;
};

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
};

// Offsets of the edge buffer's features, lanes lanes per feature.
template <std::ptrdiff_t kLanes> struct EdgeOffsets {
    std::ptrdiff_t at[kFeaturesPerPixel];
    constexpr EdgeOffsets() : at() {
        for (int f = 0; f < kFeaturesPerPixel; ++f)
            at[f] = kLanes * f;
    }
};

// Vector helpers are inlined into their callers; no vector crosses a call,
// whatever the target of the caller.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double Vector4 __attribute__((vector_size(32)));

template <typename V> struct Lanes;
template <> struct Lanes<double> {
    static constexpr std::uint32_t kCount = 1;
    static double load(const double* p) { return *p; }
    static void store(double* p, double v) { *p = v; }
    static bool anyNonZero(double d, std::uint32_t) { return d != 0.0; }
    static double valid(double d, std::uint32_t) { return d; }
    static double total(double v) { return v; }
};
template <> struct Lanes<Vector4> {
    static constexpr std::uint32_t kCount = 4;
    __attribute__((always_inline)) static Vector4 load(const double* p) {
        Vector4 v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    __attribute__((always_inline)) static void store(double* p, const Vector4& v) {
        std::memcpy(p, &v, sizeof v);
    }
    // Lanes 0 .. validLanes - 1 hold pixels of the image.
    __attribute__((always_inline)) static bool anyNonZero(const Vector4& d,
                                                          std::uint32_t validLanes) {
        for (std::uint32_t l = 0; l < validLanes; ++l)
            if (d[l] != 0.0)
                return true;
        return false;
    }
    __attribute__((always_inline)) static Vector4 valid(const Vector4& d,
                                                        std::uint32_t validLanes) {
        const Vector4 lane{0.0, 1.0, 2.0, 3.0};
        const Vector4 zero{};
        return lane < zero + static_cast<double>(validLanes) ? d : zero;
    }
    __attribute__((always_inline)) static double total(const Vector4& v) {
        return (v[0] + v[1]) + (v[2] + v[3]);
    }
};

// Squared feature distances of the group's A pixels to kPositions B
// positions at once, each in feature order.
template <typename V, int kPositions>
__attribute__((always_inline)) inline void squaredDistances(const V (&a)[kFeaturesPerPixel],
                                                            const Position (&b)[kPositions],
                                                            V (&t)[kPositions]) {
    // Unrolled, so that the sums stay in registers.
#pragma GCC unroll 8
    for (int i = 0; i < kPositions; ++i)
        t[i] = V{};
#pragma GCC unroll 18
    for (int f = 0; f < kFeaturesPerPixel; ++f) {
#pragma GCC unroll 8
        for (int i = 0; i < kPositions; ++i) {
            const V diff = a[f] - Lanes<V>::load(b[i].at + b[i].offsets[f]);
            t[i] = t[i] + diff * diff;
        }
    }
}

// The B position (x .. x + lanes - 1, y) for a group's lanes: in place (or
// in the two planes) where they all lie in the image, else copied into edge
// slot slot.
template <typename V>
__attribute__((always_inline)) inline Position positionOf(const BoundGeometry& g,
                                                          const ExactPair& pair, std::int64_t x,
                                                          std::int64_t y, int slot) {
    constexpr std::int64_t kW = Lanes<V>::kCount;
    static constexpr EdgeOffsets<kW> kEdge;
    // The column's row 0; x may lie above it.
    const double* column = pair.planesB != nullptr
                               ? pair.planesB + 1 + pair.planesHeight * (y + 1)
                               : pair.imageB + static_cast<std::size_t>(g.rows) * y;
    const std::ptrdiff_t* offsets = pair.planesB != nullptr ? pair.twoPlane : pair.inPlace;
    if (x >= 0 && x + kW <= g.rows)
        return {column + x, offsets};
    double* copy = pair.edge + std::size_t(kFeaturesPerPixel) * kW * slot;
    for (int f = 0; f < kFeaturesPerPixel; ++f)
        for (std::int64_t l = 0; l < kW; ++l)
            copy[kW * f + l] = x + l >= 0 && x + l < g.rows
                                   ? column[x + l + offsets[f]]
                                   : std::numeric_limits<double>::quiet_NaN();
    return {copy, kEdge.at};
}

// The exact distance of a pair, or false once it is provably above the
// threshold. Groups in the given order, each pixel's minimum as the kernel
// takes it (the window's order does not change a minimum), then the sum in
// the kernel's order.
template <typename V>
__attribute__((always_inline)) inline bool
exactDistanceWith(const BoundGeometry& g, const LaneGeometry& l, const ExactPair& pair,
                  double& distance) {
    constexpr std::uint32_t kW = Lanes<V>::kCount;
    const std::int64_t reach = g.reach;
    const bool abandoning = !std::isnan(pair.threshold);
    V done{};
    for (std::size_t i = 0; i < l.groups; ++i) {
        const std::size_t group = pair.order[i];
        const std::uint32_t y = static_cast<std::uint32_t>(group / l.groupsPerColumn);
        const std::uint32_t x0 = static_cast<std::uint32_t>(group % l.groupsPerColumn) * kW;
        const std::uint32_t validLanes = std::min<std::uint32_t>(kW, g.rows - x0);
        V a[kFeaturesPerPixel];
        for (int f = 0; f < kFeaturesPerPixel; ++f)
            a[f] = Lanes<V>::load(pair.packedA + l.planeA * f + l.rowsPadded * y + x0);
        const Position own[1] = {positionOf<V>(g, pair, x0, y, kBatch)};
        V t0[1];
        squaredDistances<V, 1>(a, own, t0);
        V d = t0[0];
        if (Lanes<V>::anyNonZero(d, validLanes)) {
            const std::int64_t yFirst = std::max<std::int64_t>(0, std::int64_t(y) - reach);
            const std::int64_t yLast = std::min<std::int64_t>(g.cols - 1, std::int64_t(y) + reach);
            const std::int64_t dxFirst = std::max<std::int64_t>(-reach, -std::int64_t(x0 + kW - 1));
            const std::int64_t dxLast =
                std::min<std::int64_t>(reach, std::int64_t(g.rows) - 1 - x0);
            Position batch[kBatch];
            int taken = 0;
            for (std::int64_t yw = yFirst; yw <= yLast; ++yw) {
                for (std::int64_t dx = dxFirst; dx <= dxLast; ++dx) {
                    if (yw == y && dx == 0)
                        continue;
                    batch[taken] = positionOf<V>(g, pair, x0 + dx, yw, taken);
                    if (++taken == kBatch) {
                        V t[kBatch];
                        squaredDistances<V, kBatch>(a, batch, t);
                        for (int k = 0; k < kBatch; ++k)
                            d = t[k] < d ? t[k] : d;
                        taken = 0;
                    }
                }
            }
            for (int k = 0; k < taken; ++k) {
                const Position one[1] = {batch[k]};
                V t[1];
                squaredDistances<V, 1>(a, one, t);
                d = t[0] < d ? t[0] : d;
            }
        }
        Lanes<V>::store(pair.pixelDistances + l.rowsPadded * y + x0, d);
        if (abandoning) {
            done = done + Lanes<V>::valid(d, validLanes);
            double estimate = Lanes<V>::total(done);
            if (pair.boundLeft != nullptr)
                estimate = estimate + pair.boundLeft[i + 1];
            estimate = estimate > DBL_MAX ? DBL_MAX : estimate;
            if (estimate * pair.factor > pair.threshold)
                return false;
        }
    }
    double sum = 0.0;
    for (std::uint32_t x = 0; x < g.rows; ++x)
        for (std::uint32_t y = 0; y < g.cols; ++y)
            sum = sum + pair.pixelDistances[x + l.rowsPadded * y];
    distance = sum;
    return true;
}

using ExactFunction = bool (*)(const BoundGeometry&, const LaneGeometry&, const ExactPair&,
                               double&);

bool exactPlain(const BoundGeometry& g, const LaneGeometry& l, const ExactPair& pair,
                double& distance) {
    return exactDistanceWith<double>(g, l, pair, distance);
}
bool exactVector(const BoundGeometry& g, const LaneGeometry& l, const ExactPair& pair,
                 double& distance) {
    return exactDistanceWith<Vector4>(g, l, pair, distance);
}
#if defined(__x86_64__)
__attribute__((target("avx"))) bool exactAvx(const BoundGeometry& g, const LaneGeometry& l,
                                             const ExactPair& pair, double& distance) {
    return exactDistanceWith<Vector4>(g, l, pair, distance);
}
#endif

ExactFunction exactFunction(bool lanes) {
    if (!lanes)
        return exactPlain;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx"))
        return exactAvx;
#endif
    return exactVector;
}

// Everything a search shares across its queries.
struct Search {
    const NeighbourProblem& problem;
    const NeighbourMethod& method;
    const std::uint8_t* flagsA;
    const std::uint8_t* flagsB;
    BoundGeometry g;
    LaneGeometry l;
    ExactFunction exact;
    double factor;
    NeighbourScratch& s;
    NeighbourCounts counts;
};

bool twoPlanePair(const Search& search, std::uint32_t a, std::uint32_t b) {
    return search.method.twoPlaneBound && (search.flagsA[a] & kImageTwoPlane) &&
           (search.flagsB[b] & kImageTwoPlane);
}

const double* imageFeatures(const double* feat, std::uint32_t count, std::size_t plane,
                            std::uint32_t t, int f) {
    return feat + plane * (t + static_cast<std::size_t>(count) * f);
}

// The two own-position planes of an image, planePadded values each, 0 beyond.
void copyOwnPlanes(const BoundGeometry& g, const double* feat, std::uint32_t count, std::uint32_t t,
                   double* out) {
    for (int c = 0; c < 2; ++c) {
        std::memcpy(out + g.planePadded * c, imageFeatures(feat, count, g.plane, t, kOwnPlaneH + c),
                    g.plane * sizeof(double));
        std::fill(out + g.planePadded * c + g.plane, out + g.planePadded * (c + 1), 0.0);
    }
}

// Lh, Uh, Lv, Uv of B image b, planePadded values each, 0 beyond the plane.
void ownPlaneEnvelopes(const BoundGeometry& g, const NeighbourProblem& p, std::uint32_t b,
                       double* out, double* tmp) {
    for (int c = 0; c < 2; ++c) {
        double* lo = out + g.planePadded * (2 * c);
        double* hi = out + g.planePadded * (2 * c + 1);
        planeEnvelope(g, imageFeatures(p.featB, p.countB, g.plane, b, kOwnPlaneH + c), lo, hi, tmp);
        std::fill(lo + g.plane, lo + g.planePadded, 0.0);
        std::fill(hi + g.plane, hi + g.planePadded, 0.0);
    }
}

// Every feature's envelope of B image b: lo of feature f at f * plane, hi
// at (18 + f) * plane.
void featureEnvelopes(const BoundGeometry& g, const NeighbourProblem& p, std::uint32_t b,
                      double* out, double* tmp) {
    for (int f = 0; f < kFeaturesPerPixel; ++f)
        planeEnvelope(g, imageFeatures(p.featB, p.countB, g.plane, b, f), out + g.plane * f,
                      out + g.plane * (kFeaturesPerPixel + f), tmp);
}

double twoPlaneBoundOf(const Search& search, const double* queryPlanes, const double* envelope) {
    const double sum = twoPlaneSum(search.g, queryPlanes, search.s.weights.data(), envelope);
    return (sum > DBL_MAX ? DBL_MAX : sum) * search.factor;
}

// Keys of every candidate of queries first .. last - 1 (the block), row
// q - first of scratch.keys.
void boundBlock(Search& search, std::uint32_t first, std::uint32_t last) {
    const NeighbourProblem& p = search.problem;
    const BoundGeometry& g = search.g;
    NeighbourScratch& s = search.s;
    const std::size_t stride = p.countB;
    for (std::uint32_t a = first; a < last; ++a)
        if (search.method.twoPlaneBound && (search.flagsA[a] & kImageTwoPlane))
            copyOwnPlanes(g, p.featA, p.countA, a,
                          s.planesA.data() + 2 * g.planePadded * (a - first));
    bool anyFull = false; // a query that takes the envelope bound
    for (std::uint32_t a = first; a < last; ++a)
        anyFull =
            anyFull || !(search.flagsA[a] & kImageHasNaN ||
                         (search.method.twoPlaneBound && (search.flagsA[a] & kImageTwoPlane)));
    for (std::uint32_t bFirst = 0; bFirst < p.countB; bFirst += s.imagesPerBlock) {
        const std::uint32_t bLast = std::min<std::uint32_t>(p.countB, bFirst + s.imagesPerBlock);
        for (std::uint32_t b = bFirst; b < bLast; ++b) {
            const bool usable = !(search.flagsB[b] & kImageHasNaN);
            if (usable && search.method.twoPlaneBound && (search.flagsB[b] & kImageTwoPlane))
                ownPlaneEnvelopes(g, p, b, s.envelopes.data() + 4 * g.planePadded * (b - bFirst),
                                  s.work.data());
        }
        for (std::uint32_t b = bFirst; b < bLast; ++b) {
            std::uint64_t* keys = s.keys.data() + b;
            if (search.flagsB[b] & kImageHasNaN) {
                for (std::uint32_t a = first; a < last; ++a)
                    keys[stride * (a - first)] = (std::uint64_t(kNaNImageKey) << 32) | b;
                continue;
            }
            const bool bTwoPlane =
                search.method.twoPlaneBound && (search.flagsB[b] & kImageTwoPlane);
            if (anyFull || !bTwoPlane)
                featureEnvelopes(g, p, b, s.featureEnvelopes.data(), s.work.data());
            for (std::uint32_t a = first; a < last; ++a) {
                if (search.flagsA[a] & kImageHasNaN)
                    continue;
                double bound;
                if (twoPlanePair(search, a, b))
                    bound =
                        twoPlaneBoundOf(search, s.planesA.data() + 2 * g.planePadded * (a - first),
                                        s.envelopes.data() + 4 * g.planePadded * (b - bFirst));
                else
                    bound = envelopeSum(g, imageFeatures(p.featA, p.countA, g.plane, a, 0),
                                        g.plane * p.countA, s.featureEnvelopes.data(),
                                        s.featureEnvelopes.data() + g.plane * kFeaturesPerPixel);
                keys[stride * (a - first)] = (std::uint64_t(boundKey(bound)) << 32) | b;
            }
            search.counts.bounded += last - first;
        }
    }
}

// The query's packed pixels and its groups in descending order of their
// features' energy (ties by position).
void prepareQuery(Search& search, std::uint32_t a) {
    const NeighbourProblem& p = search.problem;
    const BoundGeometry& g = search.g;
    const LaneGeometry& l = search.l;
    NeighbourScratch& s = search.s;
    for (int f = 0; f < kFeaturesPerPixel; ++f)
        for (std::uint32_t y = 0; y < g.cols; ++y)
            std::memcpy(s.packedA.data() + l.planeA * f + l.rowsPadded * y,
                        imageFeatures(p.featA, p.countA, g.plane, a, f) +
                            static_cast<std::size_t>(g.rows) * y,
                        g.rows * sizeof(double));
    double* energy = s.groupBounds.data();
    for (std::size_t group = 0; group < l.groups; ++group) {
        const std::size_t y = group / l.groupsPerColumn, x0 = (group % l.groupsPerColumn) * l.lanes;
        double e = 0.0;
        for (int f = 0; f < kFeaturesPerPixel; ++f)
            for (std::size_t x = x0; x < x0 + l.lanes; ++x) {
                const double v = s.packedA[l.planeA * f + l.rowsPadded * y + x];
                e += v * v;
            }
        energy[group] = std::isnan(e) ? HUGE_VAL : e; // (a query with a NaN, in any order)
        s.visitOrder[group] = static_cast<std::uint32_t>(group);
    }
    std::sort(s.visitOrder.begin(), s.visitOrder.begin() + l.groups,
              [energy](std::uint32_t i, std::uint32_t j) {
                  return energy[i] != energy[j] ? energy[i] > energy[j] : i < j;
              });
    if (search.method.twoPlaneBound && (search.flagsA[a] & kImageTwoPlane))
        copyOwnPlanes(g, p.featA, p.countA, a, s.planesA.data());
}

// For a two-plane pair: the bound of each pixel group (its pixels' nine
// context terms), then boundLeft[i] = the bound of the groups visited from
// the i-th on, summed backwards.
void groupBoundsOf(Search& search, std::uint32_t b) {
    const BoundGeometry& g = search.g;
    const LaneGeometry& l = search.l;
    NeighbourScratch& s = search.s;
    double* term = s.work.data();
    double* alongX = term + g.planePadded;
    double* pixel = alongX + g.plane;
    double* tmp = pixel + g.plane;
    ownPlaneEnvelopes(g, search.problem, b, s.pairEnvelope.data(), tmp);
    twoPlaneTerms(g, s.planesA.data(), s.pairEnvelope.data(), term);
    const std::size_t rows = g.rows;
    for (std::size_t y = 0; y < g.cols; ++y)
        for (std::size_t x = 0; x < rows; ++x) {
            const std::size_t up = x > 0 ? x - 1 : 0, down = x + 1 < rows ? x + 1 : rows - 1;
            alongX[x + rows * y] = term[up + rows * y] + term[x + rows * y] + term[down + rows * y];
        }
    for (std::size_t y = 0; y < g.cols; ++y) {
        const std::size_t left = y > 0 ? y - 1 : 0, right = y + 1 < g.cols ? y + 1 : g.cols - 1;
        for (std::size_t x = 0; x < rows; ++x)
            pixel[x + rows * y] =
                alongX[x + rows * left] + alongX[x + rows * y] + alongX[x + rows * right];
    }
    double* perGroup = s.groupBounds.data();
    double* left = perGroup + l.groups;
    for (std::size_t group = 0; group < l.groups; ++group) {
        const std::size_t y = group / l.groupsPerColumn, x0 = (group % l.groupsPerColumn) * l.lanes;
        double sum = 0.0;
        for (std::size_t x = x0; x < std::min<std::size_t>(x0 + l.lanes, rows); ++x)
            sum += pixel[x + rows * y];
        perGroup[group] = sum;
    }
    left[l.groups] = 0.0;
    for (std::size_t i = l.groups; i-- > 0;)
        left[i] = left[i + 1] + perGroup[s.visitOrder[i]];
}

// B image b's two own-position planes with one pixel of border, replicated
// (the context features' clamp), (rows + 2) by (cols + 2) each.
void copyPlanesWithBorder(const BoundGeometry& g, const NeighbourProblem& p, std::uint32_t b,
                          double* out) {
    const std::size_t rows = g.rows, height = rows + 2, width = std::size_t(g.cols) + 2;
    for (int c = 0; c < 2; ++c) {
        const double* plane = imageFeatures(p.featB, p.countB, g.plane, b, kOwnPlaneH + c);
        double* padded = out + height * width * c;
        for (std::size_t yp = 0; yp < width; ++yp) {
            const std::size_t y = yp == 0 ? 0 : (yp > g.cols ? g.cols - 1 : yp - 1);
            double* column = padded + height * yp;
            std::memcpy(column + 1, plane + rows * y, rows * sizeof(double));
            column[0] = column[1];
            column[rows + 1] = column[rows];
        }
    }
}

// The k best so far.
struct Best {
    std::vector<RankedNeighbour>& heap;
    std::uint32_t k;

    bool full() const { return heap.size() == k; }
    // The distance a candidate must not exceed to enter; NaN while any
    // candidate may enter (not full, or a NaN among the k).
    double threshold() const {
        return full() && !std::isnan(heap.front().distance) ? heap.front().distance : kNaN;
    }
    void offer(double distance, std::uint32_t b) {
        const RankedNeighbour candidate{distance, distanceRank(distance), b};
        if (!full()) {
            heap.push_back(candidate);
            std::push_heap(heap.begin(), heap.end(), rankedBefore);
        } else if (rankedBefore(candidate, heap.front())) {
            std::pop_heap(heap.begin(), heap.end(), rankedBefore);
            heap.back() = candidate;
            std::push_heap(heap.begin(), heap.end(), rankedBefore);
        }
    }
};

// Computes the pair's distance (or abandons it above the threshold) and
// offers it.
void tryCandidate(Search& search, std::uint32_t a, std::uint32_t b, Best& best) {
    NeighbourScratch& s = search.s;
    ++search.counts.started;
    const bool abandoning = search.method.abandon;
    const double threshold = abandoning ? best.threshold() : kNaN;
    const double* boundLeft = nullptr;
    if (!std::isnan(threshold) && search.method.pixelBounds && twoPlanePair(search, a, b)) {
        groupBoundsOf(search, b);
        boundLeft = s.groupBounds.data() + search.l.groups;
    }
    const NeighbourProblem& p = search.problem;
    const double* planesB = nullptr;
    if (search.method.lanes && (search.flagsB[b] & kImageTwoPlane)) {
        copyPlanesWithBorder(search.g, p, b, s.planesB.data());
        planesB = s.planesB.data();
    }
    const ExactPair pair{s.packedA.data(),
                         imageFeatures(p.featB, p.countB, search.g.plane, b, 0),
                         s.inPlaceOffsets.data(),
                         planesB,
                         search.g.rows + std::size_t(2),
                         s.twoPlaneOffsets.data(),
                         s.visitOrder.data(),
                         boundLeft,
                         threshold,
                         search.factor,
                         s.pixelDistances.data(),
                         s.edge.data()};
    double distance;
    if (search.exact(search.g, search.l, pair, distance)) {
        ++search.counts.completed;
        best.offer(distance, b);
    }
}

void searchQuery(Search& search, std::uint32_t a, std::uint64_t* keys, double* idx, double* dist) {
    const NeighbourProblem& p = search.problem;
    NeighbourScratch& s = search.s;
    s.best.clear();
    Best best{s.best, p.k};
    prepareQuery(search, a);
    if (search.flagsA[a] & kImageHasNaN) {
        // Every distance of this query is NaN: the first k images, in order.
        for (std::uint32_t b = 0; b < p.k; ++b)
            tryCandidate(search, a, b, best);
    } else if (!search.method.pruned) {
        for (std::uint32_t b = 0; b < p.countB; ++b)
            tryCandidate(search, a, b, best);
    } else {
        // The candidates in ascending key, a growing chunk at a time.
        const std::size_t n = p.countB;
        std::size_t chunk = std::max<std::size_t>(64, 2 * static_cast<std::size_t>(p.k));
        bool stopped = false;
        for (std::size_t from = 0; from < n && !stopped; from += chunk, chunk *= 2) {
            const std::size_t to = std::min(n, from + chunk);
            std::nth_element(keys + from, keys + to - 1, keys + n);
            std::sort(keys + from, keys + to);
            for (std::size_t i = from; i < to; ++i) {
                const std::uint32_t b = static_cast<std::uint32_t>(keys[i]);
                const std::uint32_t key = static_cast<std::uint32_t>(keys[i] >> 32);
                const double threshold = best.threshold();
                if (key == kNaNImageKey) {
                    // NaN distances: needed only while one may still enter.
                    if (best.full() && (!std::isnan(threshold) || b > best.heap.front().b)) {
                        stopped = true;
                        break;
                    }
                } else if (boundOfKey(key) > threshold) {
                    stopped = true;
                    break;
                }
                tryCandidate(search, a, b, best);
            }
        }
    }
    std::sort_heap(s.best.begin(), s.best.end(), rankedBefore);
    for (std::uint32_t i = 0; i < p.k; ++i) {
        idx[i] = static_cast<double>(s.best[i].b) + 1.0;
        dist[i] = s.best[i].distance;
    }
}

// Whether every feature 2q + c of the image is plane c (feature 8 + c) at
// neighbour q of the 3 x 3 context, bit for bit: a column at a time, its
// inner run in one comparison.
bool twoPlaneStructure(const BoundGeometry& g, const double* feat, std::uint32_t count,
                       std::uint32_t t) {
    const std::size_t rows = g.rows;
    const std::size_t bytes = sizeof(double);
    for (int q = 0; q < 9; ++q) {
        const int dx = q % 3 - 1, dy = q / 3 - 1;
        for (int c = 0; c < 2; ++c) {
            const double* feature = imageFeatures(feat, count, g.plane, t, 2 * q + c);
            const double* own = imageFeatures(feat, count, g.plane, t, kOwnPlaneH + c);
            for (std::int64_t y = 0; y < g.cols; ++y) {
                const std::int64_t ys =
                    std::min<std::int64_t>(std::max<std::int64_t>(y + dy, 0), g.cols - 1);
                const double* f = feature + rows * y;
                const double* o = own + rows * ys;
                bool same;
                if (dx == 0)
                    same = std::memcmp(f, o, rows * bytes) == 0;
                else if (rows == 1)
                    same = std::memcmp(f, o, bytes) == 0;
                else if (dx < 0) // f[0] = o[0], f[x] = o[x - 1]
                    same = std::memcmp(f, o, bytes) == 0 &&
                           std::memcmp(f + 1, o, (rows - 1) * bytes) == 0;
                else // f[x] = o[x + 1], f[rows - 1] = o[rows - 1]
                    same = std::memcmp(f, o + 1, (rows - 1) * bytes) == 0 &&
                           std::memcmp(f + rows - 1, o + rows - 1, bytes) == 0;
                if (!same)
                    return false;
            }
        }
    }
    return true;
}

bool holdsNaN(const double* values, std::size_t n) {
    bool nan = false;
    for (std::size_t i = 0; i < n; ++i)
        nan |= values[i] != values[i];
    return nan;
}

} // namespace

double reorderedSumFactor(std::uint32_t rows, std::uint32_t cols) {
    const double terms = double(kFeaturesPerPixel) * rows * cols + 64.0;
    const double factor = 1.0 - 4.0 * terms * DBL_EPSILON;
    return factor > 0.0 ? factor : 0.0;
}

void classifyImages(const double* feat, std::uint32_t count, std::uint32_t rows, std::uint32_t cols,
                    std::uint32_t first, std::uint32_t last, std::uint8_t* flags) {
    const BoundGeometry g = boundGeometry(rows, cols, 0);
    for (std::uint32_t t = first; t < last; ++t) {
        std::uint8_t flag = 0;
        if (g.plane > 0) {
            for (int f = 0; f < kFeaturesPerPixel && !(flag & kImageHasNaN); ++f)
                if (holdsNaN(imageFeatures(feat, count, g.plane, t, f), g.plane))
                    flag |= kImageHasNaN;
            if (twoPlaneStructure(g, feat, count, t))
                flag |= kImageTwoPlane;
        }
        flags[t] = flag;
    }
}

bool NeighbourScratch::reserve(const NeighbourProblem& p, std::uint32_t mostQueries) noexcept {
    try {
        const BoundGeometry g = boundGeometry(p.rows, p.cols, p.radius);
        const LaneGeometry l = laneGeometry(g, kMostLanes);
        // Plain lanes have a group per pixel.
        const std::size_t groups = std::max(l.groups, laneGeometry(g, 1).groups);
        const std::size_t keyBytes = std::size_t(16) << 20, envelopeBytes = std::size_t(2) << 20;
        const std::size_t perQuery = std::max<std::size_t>(1, p.countB) * sizeof(std::uint64_t);
        queriesPerBlock = static_cast<std::uint32_t>(
            std::min<std::size_t>(std::max<std::uint32_t>(1, mostQueries),
                                  std::max<std::size_t>(1, keyBytes / perQuery)));
        const std::size_t perImage = std::max<std::size_t>(1, 4 * g.planePadded * sizeof(double));
        imagesPerBlock = static_cast<std::uint32_t>(
            std::min<std::size_t>(64, std::max<std::size_t>(1, envelopeBytes / perImage)));
        keys.resize(std::size_t(queriesPerBlock) * p.countB);
        planesA.resize(std::size_t(queriesPerBlock) * 2 * g.planePadded);
        envelopes.resize(std::size_t(imagesPerBlock) * 4 * g.planePadded);
        featureEnvelopes.resize(2 * kFeaturesPerPixel * g.plane);
        packedA.resize(kFeaturesPerPixel * l.planeA);
        edge.resize(kEdgeValues);
        planesB.resize(2 * (std::size_t(p.rows) + 2) * (std::size_t(p.cols) + 2));
        inPlaceOffsets.resize(kFeaturesPerPixel);
        twoPlaneOffsets.resize(kFeaturesPerPixel);
        pixelDistances.resize(l.planeA);
        pairEnvelope.resize(4 * g.planePadded);
        groupBounds.resize(2 * groups + 1);
        work.resize(g.planePadded + 4 * g.plane);
        visitOrder.resize(groups);
        weights.resize(g.planePadded);
        best.reserve(p.k);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

void nearestNeighbours(const NeighbourProblem& problem, const NeighbourMethod& method,
                       const std::uint8_t* flagsA, const std::uint8_t* flagsB, std::uint32_t first,
                       std::uint32_t last, NeighbourScratch& scratch, const NeighbourOutput& out,
                       NeighbourCounts* counts) {
    const BoundGeometry g = boundGeometry(problem.rows, problem.cols, problem.radius);
    const std::uint32_t lanes = method.lanes ? kMostLanes : 1;
    Search search{problem,
                  method,
                  flagsA,
                  flagsB,
                  g,
                  laneGeometry(g, lanes),
                  exactFunction(method.lanes),
                  reorderedSumFactor(problem.rows, problem.cols),
                  scratch,
                  {}};
    if (g.plane == 0) {
        // No pixels: every distance is +0, so the first k images.
        for (std::uint32_t a = first; a < last; ++a)
            for (std::uint32_t i = 0; i < problem.k; ++i) {
                out.idx[out.stride * (a - first) + i] = i + 1.0;
                out.dist[out.stride * (a - first) + i] = 0.0;
            }
        return;
    }
    // Feature f of a B pixel: in place, and in the planes with their border,
    // plane c at the pixel's neighbour q for f = 2q + c.
    const std::ptrdiff_t height = std::ptrdiff_t(problem.rows) + 2;
    const std::ptrdiff_t planeSize = height * (std::ptrdiff_t(problem.cols) + 2);
    for (int f = 0; f < kFeaturesPerPixel; ++f) {
        const int q = f / 2, c = f % 2;
        scratch.inPlaceOffsets[f] = static_cast<std::ptrdiff_t>(g.plane * problem.countB) * f;
        scratch.twoPlaneOffsets[f] = planeSize * c + (q % 3 - 1) + height * (q / 3 - 1);
    }
    // The A lanes past the image hold 0.
    std::fill(scratch.packedA.begin(), scratch.packedA.end(), 0.0);
    twoPlaneWeights(g, scratch.weights.data());
    for (std::uint32_t blockFirst = first; blockFirst < last;
         blockFirst += scratch.queriesPerBlock) {
        const std::uint32_t blockLast =
            std::min<std::uint32_t>(last, blockFirst + scratch.queriesPerBlock);
        if (method.pruned)
            boundBlock(search, blockFirst, blockLast);
        for (std::uint32_t a = blockFirst; a < blockLast; ++a)
            searchQuery(search, a,
                        scratch.keys.data() + std::size_t(problem.countB) * (a - blockFirst),
                        out.idx + out.stride * (a - first), out.dist + out.stride * (a - first));
    }
    if (counts != nullptr) {
        counts->bounded += search.counts.bounded;
        counts->started += search.counts.started;
        counts->completed += search.counts.completed;
    }
}

double envelopeBound(const NeighbourProblem& p, std::uint32_t a, std::uint32_t b) {
    const BoundGeometry g = boundGeometry(p.rows, p.cols, p.radius);
    std::vector<double> envelopes(2 * kFeaturesPerPixel * g.plane), tmp(2 * g.plane);
    featureEnvelopes(g, p, b, envelopes.data(), tmp.data());
    return envelopeSum(g, imageFeatures(p.featA, p.countA, g.plane, a, 0), g.plane * p.countA,
                       envelopes.data(), envelopes.data() + g.plane * kFeaturesPerPixel);
}

double twoPlaneBound(const NeighbourProblem& p, std::uint32_t a, std::uint32_t b) {
    const BoundGeometry g = boundGeometry(p.rows, p.cols, p.radius);
    std::vector<double> query(2 * g.planePadded), envelope(4 * g.planePadded),
        weights(g.planePadded), tmp(2 * g.plane);
    copyOwnPlanes(g, p.featA, p.countA, a, query.data());
    ownPlaneEnvelopes(g, p, b, envelope.data(), tmp.data());
    twoPlaneWeights(g, weights.data());
    const double sum = twoPlaneSum(g, query.data(), weights.data(), envelope.data());
    return (sum > DBL_MAX ? DBL_MAX : sum) * reorderedSumFactor(p.rows, p.cols);
}
