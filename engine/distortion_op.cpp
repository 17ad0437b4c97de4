// dist = mexdist_engine('distortion', featA, featB, countA, countB, rows, cols,
// radius, firstB, lastB, threads): the columns firstB..lastB of brevane5's
// distortion matrix (brevane's on a 32-bit host), computed on threads threads
// over the feature stacks in place. Every entry is computed in the kernel's
// order, so the columns hold the bits of one whole call.
#include "distortion_kernel.h"
#include "engine_args.h"
#include "engine_ops.h"
#include "thread_team.h"

#include <algorithm>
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
    kInputCount
};

const char* const kUsage = "USAGE: dist = mexdist_engine('distortion', featA, featB, countA, "
                           "countB, rows, cols, radius, firstB, lastB, threads)\n";

// A piece as the threads share it: the images, the window and where the
// columns go.
struct DistortionPiece {
    const double* featA;
    const double* featB;
    DistortionBlock block;
    std::uint32_t rows, cols;
    std::int32_t radius;
    double* result;
};

// The piece's columns in tiles of consecutive B images, handed out to the
// threads as they come free; each tile is one kernel call.
bool computeOnThreads(const DistortionPiece& piece, int threads) {
    const std::uint32_t columns = piece.block.countB;
    const std::uint32_t tiles = std::min<std::uint32_t>(columns, 4u * threads);
    if (tiles <= 1) {
        distortionBlock(piece.featA, piece.featB, piece.block, piece.rows, piece.cols, piece.radius,
                        piece.result);
        return true;
    }
    WorkQueue queue(tiles);
    return runOnThreads(std::min<int>(threads, tiles), [&](int) {
        for (std::int64_t tile; queue.take(tile);) {
            const std::uint32_t first = static_cast<std::uint32_t>(columns * tile / tiles);
            const std::uint32_t last = static_cast<std::uint32_t>(columns * (tile + 1) / tiles);
            DistortionBlock block = piece.block;
            block.firstB += first;
            block.countB = last - first;
            distortionBlock(piece.featA, piece.featB, block, piece.rows, piece.cols, piece.radius,
                            piece.result + piece.block.resultRows * first);
        }
        return true;
    });
}

} // namespace

void distortionOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    checkCounts(nlhs, 1, nrhs, kInputCount, kUsage);
    const DistortionInputs in = distortionInputs(prhs, "distortion");
    const ColumnRange range = columnRange(prhs[kFirstB], prhs[kLastB], in.countB);
    const int threads = threadCount(prhs[kThreads]);

    plhs[0] = createMatrix(in.countA, range.count);
    const DistortionPiece piece{
        in.featA,
        in.featB,
        {in.countA, 0, in.countA, in.countB, range.first, range.count, in.countA},
        in.rows,
        in.cols,
        in.radius,
        mxGetPr(plhs[0])};
    if (!computeOnThreads(piece, threads))
        reportOutOfMemory();
}
