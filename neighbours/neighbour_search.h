// Exact k nearest neighbours under the distortion distance: for each image a
// of set A, the k images b of set B of smallest distortionDistance(a, b), in
// ascending order, ties to the smaller b, NaN after every number (the first
// k entries of a stable ascending sort of row a of the distance matrix).
//
// The search prunes with lower bounds of the distance, but what it prunes is
// provably not among the k, and every distance it returns is computed in
// full in the kernel's order, so the answer is bit for bit that of the
// matrix and a sort. It uses no host operation and keeps no state; ranges of
// queries may run on threads side by side, each with its own scratch.
#ifndef MEXDIST_NEIGHBOURS_NEIGHBOUR_SEARCH_H
#define MEXDIST_NEIGHBOURS_NEIGHBOUR_SEARCH_H

#include "vector_width.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The inputs of one search: the two feature stacks and their sizes, as for
// distortionMatrix, and k (1 <= k <= countB). Sets may be given instead by
// their images' two gradient planes (planesA and planesB, featA and featB
// null): plane stacks of two features, plane c of image t at
// planes + rows * cols * (t + count * c), the own-position features 8 and 9
// of the feature stack whose every feature 2q + c is plane c at the pixel's
// neighbour q of the 3 x 3 context, borders replicated (what
// distortionFeatures makes). The search then reads only the planes.
struct NeighbourProblem {
    const double* featA;
    const double* featB;
    std::uint32_t countA, countB, rows, cols;
    std::int32_t radius;
    std::uint32_t k;
    const double* planesA = nullptr;
    const double* planesB = nullptr;
};

// What the search may use. Every setting gives the same answer; with pruned
// off every distance is computed in full and sorted (the plain reference).
struct NeighbourMethod {
    bool pruned = true;               // bounds; candidates in ascending bound; the stop
    bool twoPlaneBound = true;        // the cheap bound, where both images have its structure
    bool floatBound = true;           // that bound in floats, where both images' values allow,
    std::uint32_t floatBoundFrom = 8; // in blocks of at least this many two-plane queries
    bool abandon = true;              // stop an exact distance once it is provably too large
    bool pixelBounds = false;         // count the unvisited pixels' bound when abandoning
    bool planeMinima = true;          // two-plane pairs abandoned on their plane minima first
    bool lanes = true;        // exact distances in vector lanes where the processor has them
    bool learnedOrder = true; // pixel groups in the order the query's pairs show pays
    VectorWidth widest = VectorWidth::Avx512; // no lanes wider than this (the width switch)
    // The kernel's lanes over whole rows and a selection, in place of the
    // bounds: where they cannot pay (Measured: predicted from the sizes, or
    // found so by a query of the block), or always, or never.
    enum class Fallback { Measured, Always, Never } fallback = Fallback::Measured;
};

// What one range cost: pairs whose bound was computed, whose exact distance
// was started, and of those how many ran to the end; of those, the pairs of
// the kernel's rows (the fallback; a query that falls back counts the pairs
// of its row only, not the exact work it had begun); of the started, those
// abandoned on their plane minima before any exact lane, and the pixel
// groups that the exact lanes and the plane minima computed.
struct NeighbourCounts {
    std::uint64_t bounded = 0, started = 0, completed = 0, kernelRows = 0, minimaAbandoned = 0;
    std::uint64_t exactGroups = 0, minimaGroups = 0;
};

// Per image, what the search may rely on: any NaN (then every distance of
// the image is NaN) and the structure of the two-plane bound (the 18
// features are the 3 x 3 context of the two own-position features, borders
// replicated, bit for bit).
enum ImageFlags : std::uint8_t { kImageHasNaN = 1, kImageTwoPlane = 2 };

// Flags of images first .. last - 1 of a feature stack, into flags[t].
void classifyImages(const double* feat, std::uint32_t count, std::uint32_t rows, std::uint32_t cols,
                    std::uint32_t first, std::uint32_t last, std::uint8_t* flags);
// The same of a plane stack: every image has the two-plane structure.
void classifyPlanes(const double* planes, std::uint32_t count, std::uint32_t rows,
                    std::uint32_t cols, std::uint32_t first, std::uint32_t last,
                    std::uint8_t* flags);

// One of the k best so far: the distance, its place in the order (NaN last)
// and the 0-based B image.
struct RankedNeighbour {
    double distance;
    std::uint64_t rank;
    std::uint32_t b;
};

// One thread's working memory, sized for a problem; reserve fails (false)
// when the memory cannot be had.
struct NeighbourScratch {
    std::uint32_t queriesPerBlock = 0, imagesPerBlock = 0;
    std::vector<std::uint64_t> keys; // bound and index of every candidate, per query
    std::vector<double> planesA;     // own-position features of a block of queries
    std::vector<double> envelopes;   // two-plane envelopes of a block of B images
    std::vector<float> floatPlanesA, floatEnvelopes; // the same in the float bound's floats
    std::vector<std::uint8_t> floatA, floatB;        // whether each takes the float bound
    std::vector<double> featureEnvelopes;            // all features' envelopes of one B image
    std::vector<double> packedA;                     // the query of an exact distance, in groups
    std::vector<double> edge;                        // B positions that reach past the image
    std::vector<double> planesB;                     // a two-plane B image's planes, with border
    std::vector<std::ptrdiff_t> inPlaceOffsets, twoPlaneOffsets; // of a B pixel's features
    std::vector<double> pixelDistances;                          // its per-pixel minima
    std::vector<double> pairEnvelope;      // the candidate's two-plane envelopes
    std::vector<double> groupBounds;       // bound of each pixel group, then their suffix sums
    std::vector<double> work;              // pixel maps of the bounds
    std::vector<std::uint32_t> visitOrder; // pixel groups, in the order the exact lanes visit them
    std::vector<double> groupSums, groupMeans; // per pixel group, over the query's pairs so far
    std::vector<std::uint32_t> groupVisits;
    std::uint64_t pairsOfQuery = 0, nextReorder = 0;
    std::vector<double> weights;            // how often each pixel's planes enter the features
    std::vector<double> minimaWeights;      // the same, laid out as the packed query
    std::vector<double> minima, minimaLeft; // a pair's plane minima, and their bounds
    std::vector<RankedNeighbour> best;      // the k best so far, worst first (a heap)
    std::vector<double> kernelChunk;        // the kernel's rows of a block, some B images at a time
    std::vector<std::uint32_t> order;       // a row's B images, selected
    std::vector<double> expandedA, expandedB; // the kernel rows' features, from planes
    // Whether the bounds of the last blocks paid: the first block, and one
    // after a block whose bounds did not pay, probe with one query before
    // the bounds of all; after blocks that fell back in a row, the next few
    // go to the kernel unprobed (1, 3, 7, at most 15).
    bool probeFirst = true;
    std::uint32_t blocksFellBack = 0, blocksToSkip = 0;

    // Blocks of at most mostQueries queries share the B images' envelopes.
    bool reserve(const NeighbourProblem& problem, std::uint32_t mostQueries = 32) noexcept;
};

// Where the answer of a range of queries goes: for its i-th query (0 for
// the range's first), the B images (1-based, as doubles) at
// idx[stride * i .. + k - 1] and their distances at dist[stride * i ..].
struct NeighbourOutput {
    double* idx;
    double* dist;
    std::size_t stride;
};

class QueryShare;

// The k neighbours of queries first .. last - 1 into out. flagsA and flagsB
// come from classifyImages. counts, when given, is added to. With shared,
// each block's queries, once bounded, are offered there to threads that
// help (helpNeighbours), and the scratch's keys are touched again only once
// no helper is busy with them.
void nearestNeighbours(const NeighbourProblem& problem, const NeighbourMethod& method,
                       const std::uint8_t* flagsA, const std::uint8_t* flagsB, std::uint32_t first,
                       std::uint32_t last, NeighbourScratch& scratch, const NeighbourOutput& out,
                       NeighbourCounts* counts, QueryShare* shared = nullptr);

// Searches the queries another thread's block offers in shared, with this
// thread's scratch (reserved for the problem), as long as any is left;
// false when it took none. The answers are those the owner would give.
bool helpNeighbours(const NeighbourProblem& problem, const NeighbourMethod& method,
                    const std::uint8_t* flagsA, const std::uint8_t* flagsB, QueryShare& shared,
                    NeighbourScratch& scratch, NeighbourCounts* counts);

// The bounds themselves, for tests: the envelope bound of pair (a, b), summed
// in the distance's order (of feature stacks), and the two-plane bound (with its safety factor
// applied) where both images have its structure, in floats where asked and
// both images' values allow. Both are at most distortionDistance(a, b)
// unless that is NaN; a NaN bound says nothing.
double envelopeBound(const NeighbourProblem& problem, std::uint32_t a, std::uint32_t b);
double twoPlaneBound(const NeighbourProblem& problem, std::uint32_t a, std::uint32_t b,
                     VectorWidth widest = VectorWidth::Avx512, bool floats = false);

// The factor that keeps a sum of the problem's terms, taken in another order
// than the distance's, below the distance: 1 - 4 (18 pixels + 64) eps.
double reorderedSumFactor(std::uint32_t rows, std::uint32_t cols);

#endif
