// dist = mexdist_engine('imagedistortion', imagesA, imagesB, countA, countB,
// rows, cols, radius, firstB, lastB, threads): the columns firstB..lastB of
// brevane5's matrix (brevane's on a 32-bit host) on distortionFeatures of
// the images, without the feature stacks: each tile of the piece expands its
// images' features into its thread's scratch and runs the kernel there, so
// every entry has the bits of one whole call on the features.
// [done, seconds] = mexdist_engine('imagedistortion', ..., threads, budget,
// dist) writes the columns into the job's dist (countA-by-countB) in place
// instead, and the threads stop at the next run of B images once the call
// has run budget seconds: the columns done are firstB..firstB+done-1.
#include "distortion_kernel.h"
#include "engine_args.h"
#include "engine_ops.h"
#include "gradient_planes.h"
#include "job_result.h"
#include "thread_team.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

enum Input {
    kImages = 0, // imagesA .. radius
    kFirstB = 7,
    kLastB,
    kThreads,
    kBudget,
    kResult,
    kInputCount
};

const char* const kUsage = "USAGE: [dist, seconds] = mexdist_engine('imagedistortion', imagesA, "
                           "imagesB, countA, countB, rows, cols, radius, firstB, lastB, threads), "
                           "or [done, seconds] = mexdist_engine(..., threads, budget, dist)\n";

// Images of a tile's side: a multiple of every lane group where the images
// are small, fewer where their features would pass kTileBytes.
constexpr std::uint32_t kTileImages = 64;
constexpr std::size_t kTileBytes = std::size_t(8) << 20;

std::uint32_t tileImages(std::uint32_t rows, std::uint32_t cols) {
    const std::size_t perImage = std::size_t(rows) * cols * kFeaturesPerPixel * sizeof(double);
    const std::size_t fit =
        std::max<std::size_t>(1, kTileBytes / std::max<std::size_t>(perImage, 1));
    if (fit >= kTileImages)
        return kTileImages;
    return static_cast<std::uint32_t>(fit >= 16 ? fit / 16 * 16 : fit);
}

// One thread's scratch: the planes and the features of a tile's images.
struct TileScratch {
    std::vector<double> planes, featA, featB;
};

// The features of images first .. first + n - 1 of a set into features.
void expand(const ImageSet& set, std::uint32_t first, std::uint32_t n, std::vector<double>& planes,
            std::vector<double>& features) {
    const std::size_t plane = std::size_t(set.rows) * set.cols;
    planes.resize(2 * plane * n);
    features.resize(kFeaturesPerPixel * plane * n);
    gradientPlanes(set, first, n, planes.data(), n);
    featuresFromPlanes(planes.data(), n, set.rows, set.cols, 0, n, features.data());
}

// The tile's kernel call, by the widest lanes there are and a band of a
// quarter of the module's: the tile's B features lie in the thread's own
// scratch, a run of at most kTileImages images.
void computeTile(VectorWidth widest, const DistortionJob& job, double* result,
                 std::size_t resultRows) {
    const DistortionBlock block{0, job.countA, 0, job.countB, resultRows};
    LaneWidth width;
    if (widestLanesUpTo(widest, width))
        distortionBlockLanes({width, LaneLayout::Chosen, std::size_t(1) << 18}, job, block, result);
    else
        distortionBlockPlain(job, block, result);
}

struct ImagePiece {
    ImageJob in;
    std::uint32_t firstB, countB;
    VectorWidth widest;
    double* result;
    double budget; // seconds, from start
    double start;
};

// Tiles of A images by runs of the piece's B images as the threads come free;
// a run is expanded in parts of at most a tile's images. The B images done,
// whole runs of them from the first, go to done.
bool computeOnThreads(const ImagePiece& piece, int threads, std::uint32_t& done) {
    const ImageJob& in = piece.in;
    const std::uint32_t countA = in.A.count;
    const std::uint32_t perTile = tileImages(in.A.rows, in.A.cols);
    const std::uint32_t tilesA = (countA + perTile - 1) / perTile;
    done = piece.countB;
    if (tilesA == 0 || piece.countB == 0)
        return true;
    DistortionTiles queue(tilesA, piece.countB, threads, std::isfinite(piece.budget));
    const bool computed = queue.runOnTeam<TileScratch>(
        threads, piece.start, piece.budget, [&](TileScratch& s, const DistortionTiles::Tile& tile) {
            const std::uint32_t firstA = tile.tileA * perTile;
            const std::uint32_t nA = std::min(perTile, countA - firstA);
            expand(in.A, firstA, nA, s.planes, s.featA);
            for (std::uint32_t b = tile.firstB; b < tile.endB; b += perTile) {
                const std::uint32_t nB = std::min(perTile, tile.endB - b);
                expand(in.B, piece.firstB + b, nB, s.planes, s.featB);
                const DistortionJob job{s.featA.data(), s.featB.data(), nA,       nB,
                                        in.A.rows,      in.A.cols,      in.radius};
                computeTile(piece.widest, job, piece.result + firstA + std::size_t(countA) * b,
                            countA);
            }
        });
    done = queue.columnsDone();
    return computed;
}

} // namespace

void imageDistortionOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    // Into a new matrix, or with a budget into the job's dist.
    const bool inPlace = nrhs == kInputCount;
    checkCounts(nlhs, 2, nrhs == kBudget ? kInputCount : nrhs, kInputCount, kUsage);
    const ImageJob in = imageInputs(prhs + kImages, "imagedistortion");
    const ColumnRange range = columnRange(prhs[kFirstB], prhs[kLastB], in.B.count);
    const int threads = threadCount(prhs[kThreads]);
    const VectorWidth widest = vectorWidthCap();
    const double budget = inPlace ? budgetArg(prhs[kBudget], "imagedistortion") : INFINITY;
    double* const jobDist =
        inPlace ? jobResultArg(prhs[kResult], in.A.count, in.B.count, "imagedistortion") : nullptr;

    PieceTimes times;
    const double start = secondsNow();
    double* result = inPlace ? jobDist + std::size_t(in.A.count) * range.first : nullptr;
    if (!inPlace) {
        plhs[0] = createMatrix(in.A.count, range.count);
        result = mxGetPr(plhs[0]);
    }
    const ImagePiece piece{in, range.first, range.count, widest, result, budget, start};
    std::uint32_t done = 0;
    if (!computeOnThreads(piece, threads, done))
        reportOutOfMemory();
    if (inPlace)
        putColumnsDone(plhs, done);
    times.total = secondsNow() - start;
    putTimes(nlhs, plhs, times);
}
