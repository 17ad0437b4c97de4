// Candidate keys of a block of queries: the bounds of every pair, the B
// images' envelopes computed once for the whole block.
#include "candidate_order.h"
#include "two_plane_floats.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

VectorWidth boundWidth(const NeighbourSearch& search) {
    return search.method.lanes ? search.method.widest : VectorWidth::Plain;
}

// The key of candidate b from its two-plane sum.
std::uint64_t twoPlaneKey(const NeighbourSearch& search, double sum, std::uint32_t b) {
    // An infinite sum would stay infinite under the factor, so an overflow is brought down to
    // DBL_MAX first. A NaN passes the comparison unchanged and gets key 0 from boundKey, so that
    // its pair sorts early rather than late.
    const double bound = (sum > DBL_MAX ? DBL_MAX : sum) * search.factor;
    // A bound of 1.0 has the high bits 0x3FF00000, to which boundKey adds 52 << 20, giving
    // 0x43300000; with b = 7 the key is 0x4330000000000007.
    return (std::uint64_t(boundKey(bound)) << 32) | b;
}

} // namespace

// Preparation comes first, since boundImages reads the query planes and float flags it leaves in
// the scratch.
void boundBlock(NeighbourSearch& search, std::uint32_t first, std::uint32_t last) {
    prepareBounds(search, first, last);
    boundImages(search, first, last, 0, search.problem.countB, search.s.keys.data());
}

// Fills slot a - first of the scratch for each two-plane query. boundImages finds the planes by
// the same offset, so it must be given the same first and last.
void prepareBounds(NeighbourSearch& search, std::uint32_t first, std::uint32_t last) {
    const NeighbourProblem& p = search.problem;
    const BoundGeometry& g = search.g;
    NeighbourScratch& s = search.s;
    std::uint32_t twoPlaneQueries = 0;
    for (std::uint32_t a = first; a < last; ++a)
        twoPlaneQueries += search.method.twoPlaneBound && (search.flagsA[a] & kImageTwoPlane);
    // Blocks of a few queries keep the double sums: the float ones pay for
    // converting each B image's envelope only over several queries.
    const bool floats = search.method.floatBound && twoPlaneQueries > 0 &&
                        twoPlaneQueries >= search.method.floatBoundFrom;
    for (std::uint32_t a = first; a < last; ++a) {
        // Cleared for every query, as the scratch serves block after block: a true left by an
        // earlier one would send this query to float planes that are not its own.
        s.floatA[a - first] = false;
        if (search.method.twoPlaneBound && (search.flagsA[a] & kImageTwoPlane)) {
            double* planes = s.planesA.data() + 2 * g.planePadded * (a - first);
            copyOwnPlanes(g, p.featA, p.planesA, p.countA, a, planes);
            // The double planes are written in either case; where the conversion returns false the
            // query falls back to them.
            s.floatA[a - first] = floats && floatQueryPlanes(g, planes, boundWidth(search),
                                                             s.floatPlanesA.data() +
                                                                 4 * floatPadded(g) * (a - first));
        }
    }
}

// The key of pair (a, b) goes to blockKeys[countB * (a - first) + b]: with countB 100 and first 8,
// query 10 and image 5 use entry 205. Calls on separate image ranges thus write separate keys, but
// each also writes envelopes, flags, work memory and counts of its search, which calls running at
// once must not share.
void boundImages(NeighbourSearch& search, std::uint32_t first, std::uint32_t last,
                 std::uint32_t imagesFirst, std::uint32_t imagesLast, std::uint64_t* blockKeys) {
    const NeighbourProblem& p = search.problem;
    const BoundGeometry& g = search.g;
    NeighbourScratch& s = search.s;
    const std::size_t stride = p.countB;
    bool anyFull = false; // a query that takes the envelope bound
    for (std::uint32_t a = first; a < last; ++a)
        anyFull =
            anyFull || !(search.flagsA[a] & kImageHasNaN ||
                         (search.method.twoPlaneBound && (search.flagsA[a] & kImageTwoPlane)));
    bool anyFloat = false; // a query that takes the float bound
    for (std::uint32_t a = first; a < last; ++a)
        anyFloat = anyFloat || s.floatA[a - first];
    // The envelopes of one group of images are all built before their keys are formed, and the
    // slots are then reused for the next group. imagesPerBlock must not be 0, or bFirst would
    // never advance.
    for (std::uint32_t bFirst = imagesFirst; bFirst < imagesLast; bFirst += s.imagesPerBlock) {
        const std::uint32_t bLast = std::min<std::uint32_t>(imagesLast, bFirst + s.imagesPerBlock);
        for (std::uint32_t b = bFirst; b < bLast; ++b) {
            const bool usable = !(search.flagsB[b] & kImageHasNaN);
            s.floatB[b - bFirst] = false;
            if (usable && search.method.twoPlaneBound && (search.flagsB[b] & kImageTwoPlane)) {
                double* envelope = s.envelopes.data() + 4 * g.planePadded * (b - bFirst);
                ownPlaneEnvelopes(g, p, b, envelope, s.work.data(), boundWidth(search));
                // The float envelope is derived from the double one, and only when some query of
                // the block can use it.
                s.floatB[b - bFirst] =
                    anyFloat &&
                    floatEnvelope(g, envelope, boundWidth(search),
                                  s.floatEnvelopes.data() + 4 * floatPadded(g) * (b - bFirst));
            }
        }
        for (std::uint32_t b = bFirst; b < bLast; ++b) {
            std::uint64_t* keys = blockKeys + b;
            if (search.flagsB[b] & kImageHasNaN) {
                // The index stays in the low half, so that images with NaN follow the others in
                // ascending order of b.
                for (std::uint32_t a = first; a < last; ++a)
                    keys[stride * (a - first)] = (std::uint64_t(kNaNImageKey) << 32) | b;
                continue;
            }
            const bool bTwoPlane =
                search.method.twoPlaneBound && (search.flagsB[b] & kImageTwoPlane);
            // The envelopes of all features are left out when nothing reads them: the image is
            // two-plane and so is every query without NaN.
            if (anyFull || !bTwoPlane)
                featureEnvelopes(g, p, b, s.featureEnvelopes.data(), s.work.data(),
                                 boundWidth(search));
            // Two-plane queries a few at a time against the envelope, which
            // they then load once: in floats where both images allow.
            const double* envelope = s.envelopes.data() + 4 * g.planePadded * (b - bFirst);
            const float* floatEnvelope =
                s.floatEnvelopes.data() + 4 * floatPadded(g) * (b - bFirst);
            const bool floatImage = s.floatB[b - bFirst];
            const auto floatQuery = [&](std::uint32_t a) {
                return s.floatPlanesA.data() + 4 * floatPadded(g) * (a - first);
            };
            std::uint32_t waiting[kTwoPlaneQueries], waitingFloat[kTwoPlaneQueries];
            int taken = 0, takenFloat = 0;
            for (std::uint32_t a = first; a < last; ++a) {
                // No bound is formed for a query with a NaN: of its row, only the keys of images
                // with NaN are written here.
                if (search.flagsA[a] & kImageHasNaN)
                    continue;
                if (floatImage && s.floatA[a - first]) { // (both two-plane images)
                    waitingFloat[takenFloat++] = a;
                    if (takenFloat == kTwoPlaneQueries) {
                        const float* queries[kTwoPlaneQueries];
                        double sums[kTwoPlaneQueries];
                        for (int i = 0; i < kTwoPlaneQueries; ++i)
                            queries[i] = floatQuery(waitingFloat[i]);
                        twoPlaneFloatSums(g, queries, floatEnvelope, boundWidth(search), sums);
                        for (int i = 0; i < kTwoPlaneQueries; ++i)
                            keys[stride * (waitingFloat[i] - first)] =
                                twoPlaneKey(search, floatSumBound(g, sums[i]), b);
                        takenFloat = 0;
                    }
                    continue;
                }
                if (twoPlanePair(search, a, b)) {
                    waiting[taken++] = a;
                    if (taken == kTwoPlaneQueries) {
                        const double* queries[kTwoPlaneQueries];
                        double sums[kTwoPlaneQueries];
                        for (int i = 0; i < kTwoPlaneQueries; ++i)
                            queries[i] =
                                s.planesA.data() + 2 * g.planePadded * (waiting[i] - first);
                        twoPlaneSums(g, queries, s.weights.data(), envelope, boundWidth(search),
                                     sums);
                        for (int i = 0; i < kTwoPlaneQueries; ++i)
                            keys[stride * (waiting[i] - first)] = twoPlaneKey(search, sums[i], b);
                        taken = 0;
                    }
                    continue;
                }
                // The pair takes all features, against the envelopes filled above. This sum goes
                // into the key as it is, without the clamp and factor of twoPlaneKey.
                const double bound =
                    envelopeSum(g, imageFeatures(p.featA, p.countA, g.plane, a, 0),
                                g.plane * p.countA, s.featureEnvelopes.data(),
                                s.featureEnvelopes.data() + g.plane * kFeaturesPerPixel);
                keys[stride * (a - first)] = (std::uint64_t(boundKey(bound)) << 32) | b;
            }
            // What is left when the queries do not fill the last group: if kTwoPlaneQueries were
            // 4, ten queries would leave two here, and without these loops their keys would keep
            // old contents.
            for (int i = 0; i < takenFloat; ++i)
                keys[stride * (waitingFloat[i] - first)] = twoPlaneKey(
                    search,
                    floatSumBound(g, twoPlaneFloatSum(g, floatQuery(waitingFloat[i]), floatEnvelope,
                                                      boundWidth(search))),
                    b);
            for (int i = 0; i < taken; ++i)
                keys[stride * (waiting[i] - first)] = twoPlaneKey(
                    search,
                    twoPlaneSum(g, s.planesA.data() + 2 * g.planePadded * (waiting[i] - first),
                                s.weights.data(), envelope, boundWidth(search)),
                    b);
            search.counts.bounded += last - first;
        }
    }
}
