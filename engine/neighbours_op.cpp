// [found, seconds, counts] = mexdist_engine('neighbours', featA, featB,
// countA, countB, rows, cols, radius, k, firstA, lastA, threads): for the A
// images firstA..lastA, the k B images nearest under brevane5's distance
// (brevane's on a 32-bit host), ascending, ties to the smaller index, NaN
// last. found is 2k-by-(lastA - firstA + 1): in each column the k images
// (1-based), then their k distances, so that pieces are columns of one
// result. seconds is [checking the images, the whole piece]; counts
// [pairs bounded, exact distances started, exact distances completed].
//
// The queries run in blocks on threads threads; every thread's scratch is
// obtained before the threads start, so a failure leaves nothing written.
#include "engine_args.h"
#include "engine_ops.h"
#include "neighbour_search.h"
#include "thread_team.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

namespace {

enum Input {
    kFeatures = 0, // featA .. radius, as brevane5 takes them
    kK = 7,
    kFirstA,
    kLastA,
    kThreads,
    kInputCount
};
enum Output { kFound = 0, kSeconds, kCounts, kOutputCount };

const char* const kUsage =
    "USAGE: [found, seconds, counts] = mexdist_engine('neighbours', featA, featB, countA, countB, "
    "rows, cols, radius, k, firstA, lastA, threads)\n";

// One piece: the problem, its range of queries and where their columns go.
struct NeighbourPiece {
    NeighbourProblem problem;
    std::uint32_t first, count;
    NeighbourOutput out;
};

// The flags of the images of a range, in tiles on the threads.
void classifyOnThreads(const double* feat, std::uint32_t count, std::uint32_t rows,
                       std::uint32_t cols, std::uint32_t first, std::uint32_t last, int threads,
                       std::uint8_t* flags) {
    const std::uint32_t images = last - first;
    const std::uint32_t tiles =
        std::max<std::uint32_t>(1, std::min<std::uint32_t>(images, 8u * threads));
    WorkQueue queue(tiles);
    runOnThreads(std::min<int>(threads, static_cast<int>(tiles)), [&](int) {
        for (std::int64_t tile; queue.take(tile);)
            classifyImages(
                feat, count, rows, cols,
                first + static_cast<std::uint32_t>(std::uint64_t(images) * tile / tiles),
                first + static_cast<std::uint32_t>(std::uint64_t(images) * (tile + 1) / tiles),
                flags);
        return true;
    });
}

// The piece on threads threads; false when the memory could not be had, with
// nothing computed.
bool searchOnThreads(const NeighbourPiece& piece, int threads, VectorWidth widest,
                     NeighbourCounts& total, PieceTimes& times) {
    const NeighbourProblem& p = piece.problem;
    std::vector<std::uint8_t> flagsA, flagsB;
    std::vector<NeighbourScratch> scratch;
    std::vector<NeighbourCounts> counts;
    try {
        flagsA.resize(p.countA);
        flagsB.resize(p.countB);
        // Blocks of up to 32 queries share the B images' envelopes (and
        // their reading from memory); as many blocks as make whole rounds
        // of the threads.
        const std::uint32_t rounds = (piece.count + 32u * threads - 1) / (32u * threads);
        const std::uint32_t mostQueries =
            std::max<std::uint32_t>(1, (piece.count + rounds * threads - 1) / (rounds * threads));
        scratch.resize(1);
        if (!scratch[0].reserve(p, mostQueries))
            return false;
        // No more threads than blocks.
        const std::uint32_t blocks =
            (piece.count + scratch[0].queriesPerBlock - 1) / scratch[0].queriesPerBlock;
        threads =
            std::min<int>(threads, static_cast<int>(std::min<std::uint32_t>(blocks, kMostThreads)));
        scratch.resize(static_cast<std::size_t>(threads));
        counts.resize(static_cast<std::size_t>(threads));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (NeighbourScratch& s : scratch)
        if (!s.reserve(p, scratch[0].queriesPerBlock))
            return false;
    const double start = secondsNow();
    classifyOnThreads(p.featA, p.countA, p.rows, p.cols, piece.first, piece.first + piece.count,
                      threads, flagsA.data());
    classifyOnThreads(p.featB, p.countB, p.rows, p.cols, 0, p.countB, threads, flagsB.data());
    times.preparation = secondsNow() - start;

    // Blocks of queries as the threads come free.
    const std::uint32_t block = scratch[0].queriesPerBlock;
    const std::uint32_t blocks = (piece.count + block - 1) / block;
    WorkQueue queue(blocks);
    NeighbourMethod method;
    method.widest = widest;
    runOnThreads(threads, [&](int t) {
        for (std::int64_t b; queue.take(b);) {
            const std::uint32_t first = piece.first + static_cast<std::uint32_t>(b) * block;
            const std::uint32_t last = std::min(piece.first + piece.count, first + block);
            const std::size_t column = piece.out.stride * (first - piece.first);
            const NeighbourOutput out{piece.out.idx + column, piece.out.dist + column,
                                      piece.out.stride};
            nearestNeighbours(p, method, flagsA.data(), flagsB.data(), first, last,
                              scratch[static_cast<std::size_t>(t)], out,
                              &counts[static_cast<std::size_t>(t)]);
        }
        return true;
    });
    for (const NeighbourCounts& c : counts) {
        total.bounded += c.bounded;
        total.started += c.started;
        total.completed += c.completed;
    }
    return true;
}

} // namespace

void neighboursOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    checkCounts(nlhs, kOutputCount, nrhs, kInputCount, kUsage);
    const DistortionJob in = distortionInputs(prhs + kFeatures, "neighbours");
    const double k = firstValue(prhs[kK], "k");
    if (!(k >= 1 && k <= in.countB && k == std::floor(k)))
        mexErrMsgIdAndTxt(MEXDIST_ENGINE_ARGUMENT_ID,
                          "neighbours: 'k' must be an integer from 1 to countB = %lu.",
                          static_cast<unsigned long>(in.countB));
    const ColumnRange range = columnRange(prhs[kFirstA], prhs[kLastA], in.countA);
    const int threads = threadCount(prhs[kThreads]);
    const VectorWidth widest = vectorWidthCap();

    const std::uint32_t kCount = static_cast<std::uint32_t>(k);
    PieceTimes times;
    const double start = secondsNow();
    plhs[kFound] = createMatrix(2 * std::size_t(kCount), range.count);
    // An empty range's result holds no data: no distances to point into.
    double* found = mxGetPr(plhs[kFound]);
    double* distances = range.count > 0 ? found + kCount : nullptr;
    const NeighbourPiece piece{
        {in.featA, in.featB, in.countA, in.countB, in.rows, in.cols, in.radius, kCount},
        range.first,
        range.count,
        {found, distances, 2 * std::size_t(kCount)}};
    NeighbourCounts counts;
    if (range.count > 0 && !searchOnThreads(piece, threads, widest, counts, times))
        reportOutOfMemory();
    times.total = secondsNow() - start;
    putTimes(nlhs, plhs, times);
    if (nlhs > kCounts) {
        plhs[kCounts] = createMatrix(1, 3);
        double* out = mxGetPr(plhs[kCounts]);
        out[0] = static_cast<double>(counts.bounded);
        out[1] = static_cast<double>(counts.started);
        out[2] = static_cast<double>(counts.completed);
    }
}
