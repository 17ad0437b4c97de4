// dist = mexdist_engine('distortion', featA, featB, countA, countB, rows, cols,
// radius, firstB, lastB, threads): the columns firstB..lastB of brevane5's
// distortion matrix (brevane's on a 32-bit host), computed on threads threads
// over the feature stacks in place. Every entry is computed in the kernel's
// order, so the columns hold the bits of one whole call.
// [done, seconds] = mexdist_engine('distortion', ..., threads, budget, dist)
// writes the columns into the job's dist (countA-by-countB) in place
// instead, and the threads stop at the next run of B images once the call
// has run budget seconds: the columns done are firstB..firstB+done-1.
#include "distortion_kernel.h"
#include "engine_args.h"
#include "engine_ops.h"
#include "job_result.h"
#include "thread_team.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace {

enum Input {
    kFeatA = 0,
    kFeatB,
    kCountA,
    kCountB,
    kRows,
    kCols,
    kRadius,
    kFirstB,
    kLastB,
    kThreads,
    kBudget,
    kResult,
    kInputCount
};

const char* const kUsage = "USAGE: [dist, seconds] = mexdist_engine('distortion', featA, featB, "
                           "countA, countB, rows, cols, radius, firstB, lastB, threads), or [done, "
                           "seconds] = mexdist_engine(..., threads, budget, dist)\n";

// A piece as the threads share it: the job's stacks, the block of it the
// piece is and where its columns go.
struct DistortionPiece {
    DistortionJob job;
    DistortionBlock block;
    VectorWidth widest;
    double* result;
    double budget; // seconds, from start
    double start;
};

// Images of set A in a tile: a multiple of every lane group (16, 32 or 64
// images), so that a tile's groups are full ones.
constexpr std::uint32_t kTileImagesA = 64;

// A tile by the kernel the module runs, with its band of packed A images:
// with the next B image's rows fetched ahead, the module's band is also the
// fastest on many threads, and each thread's one-thread cost is the module's.
void computeBlock(VectorWidth widest, const DistortionJob& job, const DistortionBlock& block,
                  double* result) {
    distortionBlockUpTo(widest, job, block, result);
}

// The piece in tiles of kTileImagesA images of set A by a run of its B
// images, handed out to the threads as they come free; each tile is one
// kernel call on the stacks in place, writing its own part of the result.
// The B images done, whole runs of them from the first, go to done.
bool computeOnThreads(const DistortionPiece& piece, int threads, std::uint32_t& done) {
    const DistortionBlock& whole = piece.block;
    const std::uint32_t tilesA = (whole.countA + kTileImagesA - 1) / kTileImagesA;
    done = whole.countB;
    if (threads == 1 && !std::isfinite(piece.budget)) {
        computeBlock(piece.widest, piece.job, whole, piece.result);
        return true;
    }
    if (tilesA == 0 || whole.countB == 0)
        return true;
    DistortionTiles queue(tilesA, whole.countB, threads, std::isfinite(piece.budget));
    struct NoScratch {};
    const bool computed = queue.runOnTeam<NoScratch>(
        threads, piece.start, piece.budget, [&](NoScratch&, const DistortionTiles::Tile& tile) {
            const std::uint32_t firstA = tile.tileA * kTileImagesA;
            DistortionBlock block = whole;
            block.firstA = whole.firstA + firstA;
            block.countA = std::min(kTileImagesA, whole.countA - firstA);
            block.firstB = whole.firstB + tile.firstB;
            block.countB = tile.endB - tile.firstB;
            computeBlock(piece.widest, piece.job, block,
                         piece.result + firstA + whole.resultRows * tile.firstB);
        });
    done = queue.columnsDone();
    return computed;
}

} // namespace

void distortionOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    // Into a new matrix, or with a budget into the job's dist.
    const bool inPlace = nrhs == kInputCount;
    checkCounts(nlhs, 2, nrhs == kBudget ? kInputCount : nrhs, kInputCount, kUsage);
    const DistortionJob in = distortionInputs(prhs, "distortion");
    const ColumnRange range = columnRange(prhs[kFirstB], prhs[kLastB], in.countB);
    const int threads = threadCount(prhs[kThreads]);
    const VectorWidth widest = vectorWidthCap();
    const double budget = inPlace ? budgetArg(prhs[kBudget], "distortion") : INFINITY;
    double* const jobDist =
        inPlace ? jobResultArg(prhs[kResult], in.countA, in.countB, "distortion") : nullptr;

    PieceTimes times;
    const double start = secondsNow();
    double* result = inPlace ? jobDist + std::size_t(in.countA) * range.first : nullptr;
    if (!inPlace) {
        plhs[0] = createMatrix(in.countA, range.count);
        result = mxGetPr(plhs[0]);
    }
    const DistortionPiece piece{
        in, {0, in.countA, range.first, range.count, in.countA}, widest, result, budget, start};
    std::uint32_t done = 0;
    if (!computeOnThreads(piece, threads, done))
        reportOutOfMemory();
    if (inPlace)
        putColumnsDone(plhs, done);
    // Each tile packs its own images: no preparation apart from the work.
    times.total = secondsNow() - start;
    putTimes(nlhs, plhs, times);
}
