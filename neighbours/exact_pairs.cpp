// The exact lanes of the neighbour search: plain (one pixel a group) and four
// doubles wide, the latter compiled for AVX where the processor has it; and
// the one dispatch point, which also picks the AVX-512 lanes of
// exact_pairs_avx512.cpp.
#include "exact_pairs.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Where a group's lanes find a B position: feature f at at[offsets[f]].
struct Position {
    // Borrowed pointers: at may point into the image, the two planes or a slot of the pair's edge
    // buffer, and a position in a slot holds only until that slot is filled again.
    const double* at;
    const std::ptrdiff_t* offsets;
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
        // Lanes past the image's last row must not be looked at: positionOf fills them with NaN,
        // which would count as not zero and force a window search for pixels that do not exist.
        for (std::uint32_t l = 0; l < validLanes; ++l)
            if (d[l] != 0.0)
                return true;
        return false;
    }
    __attribute__((always_inline)) static Vector4 valid(const Vector4& d,
                                                        std::uint32_t validLanes) {
        const Vector4 lane{0.0, 1.0, 2.0, 3.0};
        const Vector4 zero{};
        // With validLanes 3 the comparison is 0, 1, 2, 3 < 3: the first three lanes keep their
        // value and the fourth becomes 0. Otherwise a NaN there would spread to the running sum
        // and stay in it.
        return lane < zero + static_cast<double>(validLanes) ? d : zero;
    }
    __attribute__((always_inline)) static double total(const Vector4& v) {
        // The pairwise order suits the running sums it serves, which only decide whether to
        // abandon; the distance itself is added up by summedPixels.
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
    // Positions are interleaved, but each t[i] still gathers its features from the first to the
    // last, so the order of its additions does not depend on kPositions.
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
    // The two planes carry a border of one pixel, so column y of the image is column y + 1 there
    // and its rows start at 1: with planesHeight 12, pixel (0, 0) lies at 1 + 12 = 13.
    constexpr std::int64_t kW = Lanes<V>::kCount;
    static constexpr EdgeOffsets<kW> kEdge;
    // The column's row 0; x may lie above it.
    const double* column = pair.planesB != nullptr
                               ? pair.planesB + 1 + pair.planesHeight * (y + 1)
                               : pair.imageB + static_cast<std::size_t>(g.rows) * y;
    const std::ptrdiff_t* offsets = pair.planesB != nullptr ? pair.twoPlane : pair.inPlace;
    if (x >= 0 && x + kW <= g.rows)
        return {column + x, offsets};
    // A slot holds kFeaturesPerPixel * kW doubles. Slots 0 to kBatch - 1 serve a batch and slot
    // kBatch the pixel's own position, so edge needs kBatch + 1 of them.
    double* copy = pair.edge + std::size_t(kFeaturesPerPixel) * kW * slot;
    // With 10 rows and four lanes at x = 8, lanes 0 and 1 read rows 8 and 9 and lanes 2 and 3 get
    // NaN. No distance to a NaN is less than a minimum, so positions outside the image drop out
    // lane by lane.
    for (int f = 0; f < kFeaturesPerPixel; ++f)
        for (std::int64_t l = 0; l < kW; ++l)
            copy[kW * f + l] = x + l >= 0 && x + l < g.rows
                                   ? column[x + l + offsets[f]]
                                   : std::numeric_limits<double>::quiet_NaN();
    return {copy, kEdge.at};
}

// Plane c of the B position (x .. x + lanes - 1, y), NaN in the lanes
// outside the image.
template <typename V>
__attribute__((always_inline)) inline V ownPlaneOf(const BoundGeometry& g, const MinimaPair& pair,
                                                   std::int64_t x, std::int64_t y, int c) {
    constexpr std::int64_t kW = Lanes<V>::kCount;
    const double* plane = pair.ownB + pair.ownStrideB * c + pair.columnStrideB * y;
    if (x >= 0 && x + kW <= g.rows)
        return Lanes<V>::load(plane + x);
    double lanes[kW];
    for (std::int64_t l = 0; l < kW; ++l)
        lanes[l] =
            x + l >= 0 && x + l < g.rows ? plane[x + l] : std::numeric_limits<double>::quiet_NaN();
    return Lanes<V>::load(lanes);
}

// The pair's plane minima (exact_pairs.h), true once they pass its
// threshold.
template <typename V>
__attribute__((always_inline)) inline bool
abandonedOnMinimaWith(const BoundGeometry& g, const LaneGeometry& l, const MinimaPair& pair) {
    // kW has to be the lane count l was made for: x0 steps by kW, while groupsPerColumn and the
    // packed planes come from l. minima and weighted are complete only when false is returned; on
    // true just the groups visited so far are written.
    constexpr std::uint32_t kW = Lanes<V>::kCount;
    const std::int64_t reach = g.reach;
    const double* planeH = pair.packedA + l.planeA * kOwnPlaneH;
    const double* planeV = pair.packedA + l.planeA * kOwnPlaneV;
    const V none = V{} + HUGE_VAL;
    V done{};
    for (std::size_t i = 0; i < l.groups; ++i) {
        // Groups are numbered down each column: with 3 groups a column and four lanes, group 7 is
        // column 2, rows 4 to 7.
        const std::size_t group = pair.order[i];
        const std::int64_t y = static_cast<std::int64_t>(group / l.groupsPerColumn);
        const std::int64_t x0 = static_cast<std::int64_t>(group % l.groupsPerColumn) * kW;
        const std::size_t at = l.rowsPadded * y + x0;
        const V ah = Lanes<V>::load(planeH + at), av = Lanes<V>::load(planeV + at);
        V minimum = none;
        const std::int64_t yFirst = std::max<std::int64_t>(0, y - reach);
        const std::int64_t yLast = std::min<std::int64_t>(g.cols - 1, y + reach);
        // dx runs as far as any lane still meets the image. With x0 = 0, four lanes and a reach of
        // 5 it starts at -3, where only the last lane reads a row, row 0; at the other end the
        // first lane may be the only one left.
        const std::int64_t dxFirst = std::max<std::int64_t>(-reach, -(x0 + kW - 1));
        const std::int64_t dxLast = std::min<std::int64_t>(reach, std::int64_t(g.rows) - 1 - x0);
        for (std::int64_t yw = yFirst; yw <= yLast; ++yw)
            for (std::int64_t dx = dxFirst; dx <= dxLast; ++dx) {
                const V dh = ah - ownPlaneOf<V>(g, pair, x0 + dx, yw, 0);
                const V dv = av - ownPlaneOf<V>(g, pair, x0 + dx, yw, 1);
                const V t = dh * dh + dv * dv;
                minimum = t < minimum ? t : minimum; // a NaN t leaves the minimum
            }
        // A padded lane may hold no number, such as a weight of 0 times the initial +Inf; it is
        // cleared here before it can reach the sum.
        const V weighted =
            Lanes<V>::valid(Lanes<V>::load(pair.weights + at) * minimum,
                            std::min<std::uint32_t>(kW, g.rows - static_cast<std::uint32_t>(x0)));
        Lanes<V>::store(pair.weighted + at, weighted);
        Lanes<V>::store(pair.minima + at, minimum);
        done = done + weighted;
        if (abandonedOnMinima(pair, Lanes<V>::total(done))) {
            *pair.groupsDone += i + 1;
            return true;
        }
    }
    *pair.groupsDone += l.groups;
    return false;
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
    // A NaN threshold, the value Best::threshold gives while any candidate may still enter, turns
    // the running sum off, and the distance is then finished whatever it comes to.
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
        // Squares are never below 0, so where every valid pixel matches its own position exactly
        // the window cannot improve on it and is left out. A NaN in d goes through the window but
        // stays, since no comparison with it holds.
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
                    // Each position of a batch copies to its own slot, as all of them are read
                    // together only once the batch is full.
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
            // The last positions, fewer than kBatch, go one by one; the entries of batch from
            // taken on are old or unset and must not be read.
            for (int k = 0; k < taken; ++k) {
                const Position one[1] = {batch[k]};
                V t[1];
                squaredDistances<V, 1>(a, one, t);
                d = t[0] < d ? t[0] : d;
            }
        }
        // summedPixels adds up these stored values once all groups are done. The running sum would
        // not do as the distance: its rounding follows the visiting order and the lane count.
        Lanes<V>::store(pair.pixelDistances + l.rowsPadded * y + x0, d);
        if (abandoning) {
            done = done + Lanes<V>::valid(d, validLanes);
            if (abandonedAfter(pair, i + 1, Lanes<V>::total(done))) {
                *pair.groupsDone += i + 1;
                // distance is left unset here, so a caller may read it only after true.
                return false;
            }
        }
    }
    distance = summedPixels(g, l, pair);
    return true;
}

bool exactPlain(const BoundGeometry& g, const LaneGeometry& l, const ExactPair& pair,
                double& distance) {
    return exactDistanceWith<double>(g, l, pair, distance);
}
bool exactVector(const BoundGeometry& g, const LaneGeometry& l, const ExactPair& pair,
                 double& distance) {
    return exactDistanceWith<Vector4>(g, l, pair, distance);
}
bool minimaPlain(const BoundGeometry& g, const LaneGeometry& l, const MinimaPair& pair) {
    return abandonedOnMinimaWith<double>(g, l, pair);
}
bool minimaVector(const BoundGeometry& g, const LaneGeometry& l, const MinimaPair& pair) {
    return abandonedOnMinimaWith<Vector4>(g, l, pair);
}
#if defined(__x86_64__)
// The template is always_inline so that its body is compiled inside this function and takes its
// AVX target; as a function of its own it would keep the program's target.
__attribute__((target("avx"))) bool minimaAvx(const BoundGeometry& g, const LaneGeometry& l,
                                              const MinimaPair& pair) {
    return abandonedOnMinimaWith<Vector4>(g, l, pair);
}
__attribute__((target("avx"))) bool exactAvx(const BoundGeometry& g, const LaneGeometry& l,
                                             const ExactPair& pair, double& distance) {
    return exactDistanceWith<Vector4>(g, l, pair, distance);
}
#endif

} // namespace

// boundLeft[i] becomes the sum over the groups from order[i] on, each pixel giving the minima of
// its 3 by 3 surroundings. minima has to be filled for every pixel of the image, tmp has the same
// layout, and boundLeft needs 2 * groups + 1 entries, the tail being work memory.
void minimaBoundsLeft(const BoundGeometry& g, const LaneGeometry& l, const double* minima,
                      const std::uint32_t* order, double* tmp, double* boundLeft) {
    // Separable: along x within each column, then along y, each group's
    // pixels summed.
    const std::size_t rows = g.rows, height = l.rowsPadded;
    double* alongX = tmp;
    for (std::size_t y = 0; y < g.cols; ++y) {
        const double* m = minima + height * y;
        double* sum = alongX + height * y;
        for (std::size_t x = 0; x < rows; ++x) {
            // Past the edge the border pixel is taken again: row 0 adds m[0] twice and m[1] once,
            // and a single row adds its value three times.
            const std::size_t up = x > 0 ? x - 1 : 0, down = x + 1 < rows ? x + 1 : rows - 1;
            sum[x] = m[up] + m[x] + m[down];
        }
    }
    double* perGroup = boundLeft + l.groups + 1;
    for (std::size_t group = 0; group < l.groups; ++group) {
        const std::size_t y = group / l.groupsPerColumn, x0 = (group % l.groupsPerColumn) * l.lanes;
        const std::size_t left = y > 0 ? y - 1 : 0, right = y + 1 < g.cols ? y + 1 : g.cols - 1;
        double sum = 0.0;
        for (std::size_t x = x0; x < std::min<std::size_t>(x0 + l.lanes, rows); ++x)
            sum += alongX[x + height * left] + alongX[x + height * y] + alongX[x + height * right];
        perGroup[group] = sum;
    }
    // Added up from the end. With group sums 5, 1, 3 and order 2, 0, 1 the results are 9, 6, 1, 0:
    // before any group all 9 are left, after group 2 the 6 of groups 0 and 1.
    boundLeft[l.groups] = 0.0;
    for (std::size_t i = l.groups; i-- > 0;)
        boundLeft[i] = boundLeft[i + 1] + perGroup[order[i]];
}

VectorWidth exactWidth(VectorWidth widest) {
    if (widest == VectorWidth::Plain)
        return VectorWidth::Plain;
#if defined(__x86_64__)
    if (widest >= VectorWidth::Avx512 && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512vl"))
        return VectorWidth::Avx512;
    if (widest >= VectorWidth::Avx && __builtin_cpu_supports("avx"))
        return VectorWidth::Avx;
#endif
    return VectorWidth::Sse2;
}

// Sse2 lands in the default, the four-lane form for the program's own target. minimaFunction
// chooses by the same exactWidth, so one value of widest gives both functions the same width.
ExactFunction exactFunction(VectorWidth widest) {
    switch (exactWidth(widest)) {
    case VectorWidth::Plain:
        return exactPlain;
#if defined(__x86_64__)
    case VectorWidth::Avx512:
        return exactDistanceAvx512;
    case VectorWidth::Avx:
        return exactAvx;
#endif
    default:
        break;
    }
    return exactVector;
}

MinimaFunction minimaFunction(VectorWidth widest) {
    switch (exactWidth(widest)) {
    case VectorWidth::Plain:
        return minimaPlain;
#if defined(__x86_64__)
    case VectorWidth::Avx512:
        return abandonedOnMinimaAvx512;
    case VectorWidth::Avx:
        return minimaAvx;
#endif
    default:
        break;
    }
    return minimaVector;
}

// out needs 2 * (rows + 2) * (cols + 2) doubles, one plane after the other.
void copyPlanesWithBorder(const BoundGeometry& g, const NeighbourProblem& p, std::uint32_t b,
                          double* out) {
    const std::size_t rows = g.rows, height = rows + 2, width = std::size_t(g.cols) + 2;
    for (int c = 0; c < 2; ++c) {
        const double* plane = ownPlane(p.featB, p.planesB, p.countB, g.plane, b, c);
        double* padded = out + height * width * c;
        for (std::size_t yp = 0; yp < width; ++yp) {
            // With 3 columns, yp of 0 to 4 takes image columns 0, 0, 1, 2, 2.
            const std::size_t y = yp == 0 ? 0 : (yp > g.cols ? g.cols - 1 : yp - 1);
            double* column = padded + height * yp;
            std::memcpy(column + 1, plane + rows * y, rows * sizeof(double));
            // Only after the copy, as the border rows repeat the ends of the column. In the border
            // columns, copies themselves, this also gives the corners.
            column[0] = column[1];
            column[rows + 1] = column[rows];
        }
    }
}

void prefetchPlanes(const BoundGeometry& g, const NeighbourProblem& p, std::uint32_t b) {
    constexpr std::size_t kLine = 64 / sizeof(double);
    // For an empty plane the last prefetch below would reach for the element before its start.
    if (g.plane == 0)
        return;
    for (int c = 0; c < 2; ++c) {
        const double* plane = ownPlane(p.featB, p.planesB, p.countB, g.plane, b, c);
        for (std::size_t i = 0; i < g.plane; i += kLine)
            __builtin_prefetch(plane + i, 0, 2);
        // A plane need not start on a line boundary: 16 doubles from the middle of a line touch
        // three lines, and steps of eight from the first reach only two.
        __builtin_prefetch(plane + g.plane - 1, 0, 2);
    }
}

PlaneMinimaBounds planeMinimaBounds(const NeighbourProblem& p, std::uint32_t a, std::uint32_t b,
                                    VectorWidth widest) {
    const BoundGeometry g = boundGeometry(p.rows, p.cols, p.radius);
    const VectorWidth width = p.rows >= kMostLanes ? widest : VectorWidth::Plain;
    const LaneGeometry l = laneGeometry(g, width == VectorWidth::Plain ? 1 : kMostLanes);
    // The query's own planes packed (the other features play no part), the
    // groups in storage order.
    std::vector<double> packed(kFeaturesPerPixel * l.planeA), weights(g.planePadded),
        packedWeights(l.planeA), weighted(l.planeA), minima(l.planeA), boundLeft(2 * l.groups + 1);
    twoPlaneWeights(g, weights.data());
    for (int c = 0; c < 2; ++c) {
        const double* plane = ownPlane(p.featA, p.planesA, p.countA, g.plane, a, c);
        for (std::size_t y = 0; y < p.cols; ++y)
            for (std::size_t x = 0; x < p.rows; ++x) {
                // abandonedOnMinimaWith reads these planes as kOwnPlaneH and kOwnPlaneV, which
                // therefore have to be consecutive.
                packed[l.planeA * (kOwnPlaneH + c) + l.rowsPadded * y + x] = plane[x + p.rows * y];
                packedWeights[l.rowsPadded * y + x] = weights[x + p.rows * y];
            }
    }
    std::vector<std::uint32_t> order(l.groups);
    for (std::uint32_t i = 0; i < l.groups; ++i)
        order[i] = i;
    const double* ownB = ownPlane(p.featB, p.planesB, p.countB, g.plane, b, 0);
    const double factor = reorderedSumFactor(p.rows, p.cols);
    std::uint64_t groups = 0;
    // A threshold of +Inf: every group's minima.
    const MinimaPair pair{
        packed.data(),   ownB,         ownPlane(p.featB, p.planesB, p.countB, g.plane, b, 1) - ownB,
        p.rows,          order.data(), packedWeights.data(),
        HUGE_VAL,        factor,       minima.data(),
        weighted.data(), &groups};
    minimaFunction(width)(g, l, pair);
    // weighted serves as work memory here, its products no longer needed; the sum below forms them
    // again from weights and minima.
    minimaBoundsLeft(g, l, minima.data(), order.data(), weighted.data(), boundLeft.data());
    double sum = 0.0;
    for (std::size_t y = 0; y < p.cols; ++y)
        for (std::size_t x = 0; x < p.rows; ++x)
            sum += packedWeights[l.rowsPadded * y + x] * minima[l.rowsPadded * y + x];
    // Both sums are brought down to DBL_MAX before the factor, which could not lower an infinite
    // one.
    return {(sum > DBL_MAX ? DBL_MAX : sum) * factor,
            (boundLeft[0] > DBL_MAX ? DBL_MAX : boundLeft[0]) * factor};
}
