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
#include "best_neighbours.h"
#include "candidate_order.h"
#include "distortion_kernel.h" // kFeaturesPerPixel
#include "exact_pairs.h"
#include "group_order.h"
#include "kernel_rows.h"
#include "neighbour_bounds.h"
#include "query_share.h"
#include "search_state.h"
#include "two_plane_floats.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The query's packed pixels and its groups in descending order of their
// features' energy (ties by position).
void prepareQuery(NeighbourSearch& search, std::uint32_t a) {
    const NeighbourProblem& p = search.problem;
    const BoundGeometry& g = search.g;
    const LaneGeometry& l = search.l;
    NeighbourScratch& s = search.s;
    for (int f = 0; f < kFeaturesPerPixel; ++f) {
        double* packed = s.packedA.data() + l.planeA * f;
        if (p.planesA != nullptr) {
            // Feature 2q + c: plane c at the context's neighbour q.
            const double* plane = ownPlane(nullptr, p.planesA, p.countA, g.plane, a, f % 2);
            for (std::uint32_t y = 0; y < g.cols; ++y)
                for (std::uint32_t x = 0; x < g.rows; ++x)
                    packed[l.rowsPadded * y + x] = plane[contextPixel(g, x, y, f / 2)];
        } else {
            for (std::uint32_t y = 0; y < g.cols; ++y)
                std::memcpy(packed + l.rowsPadded * y,
                            imageFeatures(p.featA, p.countA, g.plane, a, f) +
                                static_cast<std::size_t>(g.rows) * y,
                            g.rows * sizeof(double));
        }
    }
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
        copyOwnPlanes(g, p.featA, p.planesA, p.countA, a, s.planesA.data());
    startGroupOrder(search);
}

// For a two-plane pair: the bound of each pixel group (its pixels' nine
// context terms), then boundLeft[i] = the bound of the groups visited from
// the i-th on, summed backwards.
void groupBoundsOf(NeighbourSearch& search, std::uint32_t b) {
    const BoundGeometry& g = search.g;
    const LaneGeometry& l = search.l;
    NeighbourScratch& s = search.s;
    double* term = s.work.data();
    double* alongX = term + g.planePadded;
    double* pixel = alongX + g.plane;
    double* tmp = pixel + g.plane;
    ownPlaneEnvelopes(g, search.problem, b, s.pairEnvelope.data(), tmp,
                      search.method.lanes ? search.method.widest : VectorWidth::Plain);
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

// A candidate's plane minima are run where its bound is at least this share
// of the threshold: below it, the candidate is likely too near for them to
// abandon it, and they would only add to its exact work (measured on
// Fashion-MNIST, 0.2 to 0.5 within a few per cent of each other).
constexpr double kMinimaFromBoundShare = 0.35;

// Whether pair (a, b), of the given bound, is first tried on its plane minima.
bool triesMinima(const NeighbourSearch& search, std::uint32_t a, std::uint32_t b, double bound,
                 double threshold) {
    return search.method.planeMinima && search.minima != nullptr && !std::isnan(threshold) &&
           (search.flagsA[a] & kImageTwoPlane) && (search.flagsB[b] & kImageTwoPlane) &&
           bound >= kMinimaFromBoundShare * threshold;
}

// Computes the pair's distance (or abandons it above the threshold) and
// offers it: where it has them, on its plane minima first, which read B's
// planes in place; then in the exact lanes, its pixels left bounded by the
// minima, which read a two-plane B image's planes copied with their border
// (the pairs abandoned on their minima, most of them, copy nothing). The
// search asks for the planes of the next candidate while this one runs:
// without it, the first reads of each scattered image wait on memory.
void tryCandidate(NeighbourSearch& search, std::uint32_t a, std::uint32_t b, Best& best,
                  double bound = 0.0) {
    NeighbourScratch& s = search.s;
    const BoundGeometry& g = search.g;
    const NeighbourProblem& p = search.problem;
    ++search.counts.started;
    const bool abandoning = search.method.abandon;
    const double threshold = abandoning ? best.threshold() : kNaN;
    const double* boundLeft = nullptr;
    if (triesMinima(search, a, b, bound, threshold)) {
        // B's own planes in place (given as planes, or features 8 and 9).
        const double* ownB = ownPlane(p.featB, p.planesB, p.countB, g.plane, b, 0);
        const MinimaPair minima{s.packedA.data(),
                                ownB,
                                ownPlane(p.featB, p.planesB, p.countB, g.plane, b, 1) - ownB,
                                g.rows,
                                s.visitOrder.data(),
                                s.minimaWeights.data(),
                                threshold,
                                search.factor,
                                s.minima.data(),
                                s.pixelDistances.data(),
                                &search.minimaGroupsDone};
        const std::uint64_t before = search.minimaGroupsDone;
        const bool abandoned = search.minima(g, search.l, minima);
        search.counts.minimaGroups += search.minimaGroupsDone - before;
        if (abandoned) {
            ++search.counts.minimaAbandoned;
            if (search.method.learnedOrder)
                learnGroupOrder(search, search.minimaGroupsDone - before);
            return;
        }
        minimaBoundsLeft(g, search.l, s.minima.data(), s.visitOrder.data(), s.pixelDistances.data(),
                         s.minimaLeft.data());
        boundLeft = s.minimaLeft.data();
    } else if (!std::isnan(threshold) && search.method.pixelBounds && twoPlanePair(search, a, b)) {
        groupBoundsOf(search, b);
        boundLeft = s.groupBounds.data() + search.l.groups;
    }
    const double* planesB = nullptr;
    // A set given by its planes is read from them, on every path.
    if ((search.method.lanes || p.planesB != nullptr) && (search.flagsB[b] & kImageTwoPlane)) {
        copyPlanesWithBorder(g, p, b, s.planesB.data());
        planesB = s.planesB.data();
    }
    const ExactPair pair{s.packedA.data(),
                         p.featB != nullptr ? imageFeatures(p.featB, p.countB, g.plane, b, 0)
                                            : nullptr,
                         s.inPlaceOffsets.data(),
                         planesB,
                         g.rows + std::size_t(2),
                         s.twoPlaneOffsets.data(),
                         s.visitOrder.data(),
                         boundLeft,
                         threshold,
                         search.factor,
                         s.pixelDistances.data(),
                         s.edge.data(),
                         &search.groupsDone};
    double distance;
    const std::uint64_t groupsBefore = search.groupsDone;
    const bool complete = search.exact(g, search.l, pair, distance);
    search.counts.exactGroups += search.groupsDone - groupsBefore;
    if (search.method.learnedOrder)
        learnGroupOrder(search, search.groupsDone - groupsBefore);
    if (complete) {
        ++search.counts.completed;
        best.offer(distance, b);
    }
}

// What a pair's exact distance in the search's lanes costs against the same
// pair in the kernel's rows at the width both run in (the processor's, up to
// the width switch), measured on random images where nothing is abandoned
// (`bench_neighbour_cases pairCost`, Zen 4): in lanes of four pixels of a
// column, or of one pixel (columns of fewer than four pixels, where the
// kernel's lanes stay full; the plain loops, where the kernel is plain too).
double exactPairCost(VectorWidth width, bool onePixel) {
    switch (width) {
    case VectorWidth::Plain: // both plain: 0.5 to 1.35
        return 1.0;
    case VectorWidth::Sse2:
        return onePixel ? 4.3 : 2.3;
    case VectorWidth::Avx:
        return onePixel ? 9.8 : 3.2;
    case VectorWidth::Avx512:
        break;
    }
    return onePixel ? 9.5 : 2.9;
}

// A query looks at whether its bounds pay once its exact work reaches this
// share of what its whole row costs in the kernel's lanes, and again each
// time that work has doubled; so a query that falls back has spent at most
// about this share of a row on the search first.
constexpr double kFirstLookShare = 0.5;

// A group of the plane minima against one of the exact lanes: 2 features a
// position instead of 18.
constexpr double kMinimaGroupShare = 0.15;

// What the query's exact work so far costs, in pairs of the kernel's lanes.
double exactWork(const NeighbourSearch& search) {
    return (double(search.groupsDone) + kMinimaGroupShare * double(search.minimaGroupsDone)) /
           double(search.l.groups) * search.pairCost;
}

// Whether the rest of a query would cost more in the search than its whole
// row in the kernel's lanes: the candidates left whose bound does not
// exceed the k-th distance, each at the exact work the query's started pairs
// took on average.
bool boundsDoNotPay(const NeighbourSearch& search, const std::uint64_t* keys, std::size_t from,
                    std::size_t n, double threshold, std::uint64_t started) {
    if (std::isnan(threshold))
        return false;
    std::size_t left = 0;
    for (std::size_t i = from; i < n; ++i) {
        const std::uint32_t key = static_cast<std::uint32_t>(keys[i] >> 32);
        left += key != kNaNImageKey && !(boundOfKey(key) > threshold);
    }
    return double(left) * exactWork(search) / double(started) > double(n);
}

// The query's k neighbours into idx and dist; false when it finds that its
// bounds do not pay, with nothing written.
bool searchQuery(NeighbourSearch& search, std::uint32_t a, std::uint64_t* keys, double* idx,
                 double* dist) {
    const NeighbourProblem& p = search.problem;
    NeighbourScratch& s = search.s;
    s.best.clear();
    Best best{s.best, p.k};
    prepareQuery(search, a);
    search.groupsDone = search.minimaGroupsDone = 0;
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
        const bool measured = search.method.fallback == NeighbourMethod::Fallback::Measured;
        double nextLook = kFirstLookShare * double(n);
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
                } else if (boundOfKey(key) > threshold ||
                           (boundOfKey(key) == threshold && b > best.heap.front().b)) {
                    // Every later key has a larger bound, or the same one
                    // and a larger index, which loses a tie.
                    stopped = true;
                    break;
                }
                if (i + 1 < to)
                    prefetchPlanes(search.g, p, static_cast<std::uint32_t>(keys[i + 1]));
                tryCandidate(search, a, b, best, boundOfKey(key));
                if (measured && exactWork(search) >= nextLook) {
                    if (boundsDoNotPay(search, keys, i + 1, n, best.threshold(), i + 1))
                        return false;
                    nextLook *= 2;
                }
            }
        }
    }
    std::sort_heap(s.best.begin(), s.best.end(), rankedBefore);
    for (std::uint32_t i = 0; i < p.k; ++i) {
        idx[i] = static_cast<double>(s.best[i].b) + 1.0;
        dist[i] = s.best[i].distance;
    }
    return true;
}

} // namespace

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
        floatPlanesA.resize(std::size_t(queriesPerBlock) * 4 * floatPadded(g));
        floatEnvelopes.resize(std::size_t(imagesPerBlock) * 4 * floatPadded(g));
        floatA.resize(queriesPerBlock);
        floatB.resize(imagesPerBlock);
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
        groupSums.resize(groups);
        groupMeans.resize(groups);
        groupVisits.resize(groups);
        weights.resize(g.planePadded);
        minimaWeights.resize(l.planeA);
        minima.resize(l.planeA);
        minimaLeft.resize(2 * groups + 1);
        best.reserve(p.k);
        return reserveKernelRows(*this, p, queriesPerBlock);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

namespace {

// A search of the problem on one thread's scratch: the method as used, the
// geometry and lanes, and the scratch's parts that every query shares.
NeighbourSearch startSearch(const NeighbourProblem& problem, const NeighbourMethod& method,
                            const std::uint8_t* flagsA, const std::uint8_t* flagsB,
                            NeighbourMethod& used, NeighbourScratch& scratch) {
    const BoundGeometry g = boundGeometry(problem.rows, problem.cols, problem.radius);
    // Sets given by their planes have no features for the envelope bound;
    // the kernel's rows expand theirs.
    used = method;
    used.twoPlaneBound = used.twoPlaneBound || problem.planesA != nullptr;
    // Columns of fewer than four pixels fill a vector of four badly and
    // reach past the image at every displacement: one pixel a group there.
    const VectorWidth widest =
        method.lanes && problem.rows >= kMostLanes ? method.widest : VectorWidth::Plain;
    NeighbourSearch search{
        problem,
        used,
        flagsA,
        flagsB,
        g,
        laneGeometry(g, widest == VectorWidth::Plain ? 1 : kMostLanes),
        exactFunction(widest),
        // The 128-bit lanes (SSE2, and the portable ones) take the minima
        // slower than the exact lanes alone: there the search goes without.
        exactWidth(widest) == VectorWidth::Sse2 ? nullptr : minimaFunction(widest),
        reorderedSumFactor(problem.rows, problem.cols),
        scratch,
        {},
        0,
        0,
        exactPairCost(exactWidth(method.lanes ? method.widest : VectorWidth::Plain),
                      widest == VectorWidth::Plain)};
    if (g.plane == 0)
        return search;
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
    std::fill(scratch.minimaWeights.begin(), scratch.minimaWeights.end(), 0.0);
    for (std::uint32_t y = 0; y < g.cols; ++y)
        for (std::uint32_t x = 0; x < g.rows; ++x)
            scratch.minimaWeights[search.l.rowsPadded * y + x] =
                scratch.weights[x + std::size_t(g.rows) * y];
    return search;
}

// searchQuery, where a query that falls back counts only the pairs of its
// row from the kernel: the exact work it had begun is dropped, so no pair
// counts twice as started.
bool searchCounted(NeighbourSearch& search, std::uint32_t a, std::uint64_t* keys, double* idx,
                   double* dist) {
    const NeighbourCounts before = search.counts;
    if (searchQuery(search, a, keys, idx, dist))
        return true;
    search.counts.started = before.started;
    search.counts.completed = before.completed;
    search.counts.minimaAbandoned = before.minimaAbandoned;
    return false;
}

// Parts of the B images that the bounds of a shared block are offered in:
// about 8 images a part and at most 1024 parts (some 60 images at 60,000),
// each a small fraction of the block's bounds.
std::uint32_t boundParts(std::uint32_t countB) {
    return std::max<std::uint32_t>(1, std::min<std::uint32_t>(1024, (countB + 7) / 8));
}

void addCounts(const NeighbourCounts& from, NeighbourCounts* to) {
    if (to == nullptr)
        return;
    to->bounded += from.bounded;
    to->started += from.started;
    to->completed += from.completed;
    to->kernelRows += from.kernelRows;
    to->minimaAbandoned += from.minimaAbandoned;
    to->exactGroups += from.exactGroups;
    to->minimaGroups += from.minimaGroups;
}

} // namespace

void nearestNeighbours(const NeighbourProblem& problem, const NeighbourMethod& method,
                       const std::uint8_t* flagsA, const std::uint8_t* flagsB, std::uint32_t first,
                       std::uint32_t last, NeighbourScratch& scratch, const NeighbourOutput& out,
                       NeighbourCounts* counts, QueryShare* shared) {
    NeighbourMethod used;
    NeighbourSearch search = startSearch(problem, method, flagsA, flagsB, used, scratch);
    if (search.g.plane == 0) {
        // No pixels: every distance is +0, so the first k images.
        for (std::uint32_t a = first; a < last; ++a)
            for (std::uint32_t i = 0; i < problem.k; ++i) {
                out.idx[out.stride * (a - first) + i] = i + 1.0;
                out.dist[out.stride * (a - first) + i] = 0.0;
            }
        return;
    }
    // Alone, the block's queries are taken in order by this thread only.
    QueryShare alone;
    QueryShare& share = shared != nullptr ? *shared : alone;
    for (std::uint32_t blockFirst = first; blockFirst < last;
         blockFirst += scratch.queriesPerBlock) {
        const std::uint32_t blockLast =
            std::min<std::uint32_t>(last, blockFirst + scratch.queriesPerBlock);
        std::uint64_t* keys = scratch.keys.data();
        // Helpers may still search the last block's queries from the keys.
        share.waitForHelpers();
        std::uint32_t a = blockFirst;
        const bool measured = used.fallback == NeighbourMethod::Fallback::Measured && used.pruned;
        const bool kernelOnly = used.fallback == NeighbourMethod::Fallback::Always ||
                                (measured && boundsCannotPay(problem));
        if (!kernelOnly && measured && scratch.blocksToSkip > 0) {
            --scratch.blocksToSkip;
            kernelRows(search, blockFirst, blockLast, keys,
                       out.idx + out.stride * (blockFirst - first),
                       out.dist + out.stride * (blockFirst - first), out.stride);
            continue;
        }
        // The first block, and one after a block whose bounds did not pay:
        // the first query alone tells whether this block's do, before the
        // bounds of all of it. A query whose bounds do not pay takes its
        // row from the kernel; two in a row, and the rest of the block does.
        bool fellBack = scratch.probeFirst;
        std::uint32_t boundFirst = blockFirst;
        const auto keysOf = [&](std::uint32_t q) {
            return keys + std::size_t(problem.countB) * (q - boundFirst);
        };
        const auto searchOne = [&](std::uint32_t q) {
            return searchCounted(search, q, keysOf(q), out.idx + out.stride * (q - first),
                                 out.dist + out.stride * (q - first));
        };
        // The kernel's rows of the runs of queries from..to - 1 given one
        // after another, adjacent runs in one call.
        std::uint32_t runFirst = 0, runLast = 0;
        const auto kernel = [&](std::uint32_t from, std::uint32_t to) {
            if (from == runLast && runLast > runFirst) {
                runLast = to;
                return;
            }
            if (runLast > runFirst)
                kernelRows(search, runFirst, runLast, keysOf(runFirst),
                           out.idx + out.stride * (runFirst - first),
                           out.dist + out.stride * (runFirst - first), out.stride);
            runFirst = from;
            runLast = to;
        };
        // The keys of queries from .. to - 1, with helpers where shared.
        const auto bound = [&](std::uint32_t from, std::uint32_t to) {
            if (shared == nullptr) {
                boundBlock(search, from, to);
                return;
            }
            prepareBounds(search, from, to);
            const SharedBounds bounds{keys, from, to, problem.countB, boundParts(problem.countB)};
            share.offerBounds(bounds);
            for (std::uint32_t part; share.takePart(part);) {
                boundImages(search, from, to, bounds.imagesFirst(part),
                            bounds.imagesFirst(part + 1), keys);
                share.partDone();
            }
            share.waitForParts();
        };
        bool going = !kernelOnly;
        if (going && measured && fellBack && blockLast - blockFirst > 1) {
            bound(blockFirst, blockFirst + 1);
            going = searchOne(a);
            if (going)
                boundFirst = ++a;
            fellBack = !going;
        }
        if (going) {
            if (used.pruned)
                bound(boundFirst, blockLast);
            // The queries in order, some perhaps by helpers: a query that
            // falls back waits for the next one of this thread, so that two
            // in a row take their rows in one call of the kernel.
            share.offer({keys, boundFirst, first, out}, blockLast);
            constexpr std::uint32_t kNone = ~0u;
            std::uint32_t waiting = kNone;
            for (std::uint32_t q; share.take(q);) {
                if (searchOne(q)) {
                    if (waiting != kNone)
                        kernel(waiting, waiting + 1);
                    waiting = kNone;
                    fellBack = false;
                } else if (!fellBack) {
                    waiting = q;
                    fellBack = true;
                } else {
                    // The rest of the block, where the bounds do not pay.
                    const std::uint32_t rest = share.takeRest();
                    if (waiting != kNone)
                        kernel(waiting, waiting + 1);
                    waiting = kNone;
                    kernel(q, q + 1);
                    if (rest < blockLast)
                        kernel(rest, blockLast);
                    break;
                }
            }
            if (waiting != kNone)
                kernel(waiting, waiting + 1);
        } else if (a < blockLast) {
            kernel(a, blockLast);
        }
        kernel(0, 0); // the last run
        if (!kernelOnly && measured) {
            scratch.probeFirst = fellBack;
            scratch.blocksFellBack = fellBack ? scratch.blocksFellBack + 1 : 0;
            if (fellBack)
                scratch.blocksToSkip =
                    (1u << std::min<std::uint32_t>(scratch.blocksFellBack - 1, 4)) - 1;
        }
    }
    addCounts(search.counts, counts);
}

bool helpNeighbours(const NeighbourProblem& problem, const NeighbourMethod& method,
                    const std::uint8_t* flagsA, const std::uint8_t* flagsB, QueryShare& share,
                    NeighbourScratch& scratch, NeighbourCounts* counts) {
    if (!share.offers())
        return false;
    NeighbourMethod used;
    NeighbourSearch search = startSearch(problem, method, flagsA, flagsB, used, scratch);
    bool took = false;
    // Parts of the block's bounds, its queries made ready here once a block.
    std::uint32_t part;
    SharedBounds bounds;
    std::uint64_t block = 0, prepared = 0;
    while (share.helpPart(part, bounds, block)) {
        if (block != prepared)
            prepareBounds(search, bounds.first, bounds.last);
        prepared = block;
        boundImages(search, bounds.first, bounds.last, bounds.imagesFirst(part),
                    bounds.imagesFirst(part + 1), bounds.keys);
        share.partDone();
        took = true;
    }
    // Its queries: their keys are their own, so each is searched here, or
    // takes its row from the kernel.
    std::uint32_t q;
    SharedBlock queries;
    while (share.help(q, queries)) {
        std::uint64_t* keys = queries.keys + std::size_t(problem.countB) * (q - queries.first);
        const std::size_t column = queries.out.stride * (q - queries.outFirst);
        double* idx = queries.out.idx + column;
        double* dist = queries.out.dist + column;
        if (!searchCounted(search, q, keys, idx, dist))
            kernelRows(search, q, q + 1, keys, idx, dist, queries.out.stride);
        share.finish();
        took = true;
    }
    addCounts(search.counts, counts);
    return took;
}
