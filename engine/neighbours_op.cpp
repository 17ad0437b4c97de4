// [found, seconds, counts] = mexdist_engine('neighbours', featA, featB,
// countA, countB, rows, cols, radius, k, firstA, lastA, threads): for the A
// images firstA..lastA, the k B images nearest under brevane5's distance
// (brevane's on a 32-bit host), ascending, ties to the smaller index, NaN
// last. found is 2k-by-(lastA - firstA + 1): in each column the k images
// (1-based), then their k distances, so that pieces are columns of one
// result. seconds is [checking the images, the whole piece]; counts
// [pairs bounded, exact distances started, exact distances completed].
//
// [done, seconds, counts] = mexdist_engine('neighbours', ..., threads,
// budget, found) and mexdist_engine('imageneighbours', ..., threads,
// planesA, planesB, budget, found) write the columns into the job's found
// (2k-by-countA) in place instead, and the threads stop at the next block of
// queries once the call has run budget seconds: the columns done are
// firstA..firstA+done-1. planesA and planesB empty ([]): the call makes
// the planes it reads, as the call without them does.
//
// The queries run in blocks on threads threads; a thread out of blocks
// helps with the bounds and the queries of the blocks still running. Every
// thread's scratch is obtained before any search starts, so a failure
// leaves nothing written.
#include "engine_args.h"
#include "engine_ops.h"
#include "gradient_planes.h"
#include "job_result.h"
#include "kernel_rows.h"
#include "neighbour_search.h"
#include "query_share.h"
#include "thread_team.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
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
    "rows, cols, radius, k, firstA, lastA, threads), or [done, seconds, counts] = "
    "mexdist_engine(..., threads, budget, found)\n";
const char* const kImageUsage =
    "USAGE: [found, seconds, counts] = mexdist_engine('imageneighbours', imagesA, imagesB, "
    "countA, countB, rows, cols, radius, k, firstA, lastA, threads [, planesA, planesB]), or "
    "[done, seconds, counts] = mexdist_engine(..., threads, planesA, planesB, budget, found)\n";

// One piece: the problem, its range of queries and where their columns go;
// under a budget (seconds from start, +Inf: none) the threads stop taking
// queries once it has passed.
struct NeighbourPiece {
    NeighbourProblem problem;
    std::uint32_t first, count;
    NeighbourOutput out;
    double budget = INFINITY;
    double start = 0;
};

bool pastBudget(const NeighbourPiece& piece) {
    return std::isfinite(piece.budget) && secondsNow() - piece.start > piece.budget;
}

// The flags of the images of a range, in tiles on the threads: of a feature
// stack, or of a plane stack where planes is given.
void classifyOnThreads(const double* feat, const double* planes, std::uint32_t count,
                       std::uint32_t rows, std::uint32_t cols, std::uint32_t first,
                       std::uint32_t last, int threads, std::uint8_t* flags) {
    const std::uint32_t images = last - first;
    const std::uint32_t tiles =
        std::max<std::uint32_t>(1, std::min<std::uint32_t>(images, 8u * threads));
    WorkQueue queue(tiles);
    runOnThreads(std::min<int>(threads, static_cast<int>(tiles)), [&](int) {
        for (std::int64_t tile; queue.take(tile);) {
            const std::uint32_t from =
                first + static_cast<std::uint32_t>(std::uint64_t(images) * tile / tiles);
            const std::uint32_t to =
                first + static_cast<std::uint32_t>(std::uint64_t(images) * (tile + 1) / tiles);
            if (planes != nullptr)
                classifyPlanes(planes, count, rows, cols, from, to, flags);
            else
                classifyImages(feat, count, rows, cols, from, to, flags);
        }
        return true;
    });
}

// Queries of a block: as many as fill the kernel's widest lanes.
constexpr std::uint32_t kBlockQueries = 32;

// Where the bounds cannot pay from the sizes: the kernel's rows of rounds
// of up to kBlockQueries queries a thread, in tiles of a run of queries by a
// range of B images as the threads come free, then each row's selection.
// So the kernel's lanes are as full with few queries as with many. A
// round's rows take countB doubles a query, at most twice its part of found
// (4k >= countB); false when the memory could not be had.
bool kernelRowsOnThreads(const NeighbourPiece& piece, int threads, VectorWidth widest,
                         NeighbourCounts& total, std::uint32_t& done) {
    const NeighbourProblem& p = piece.problem;
    const std::uint32_t round =
        std::min<std::uint32_t>(piece.count, kBlockQueries * static_cast<std::uint32_t>(threads));
    const std::uint32_t runs = (round + kBlockQueries - 1) / kBlockQueries;
    const std::uint32_t perRun = (round + runs - 1) / runs;
    // Ranges of at least a chunk of the kernel's B images, enough for four
    // tiles a thread.
    const std::uint32_t rangesB = std::max<std::uint32_t>(
        1, std::min<std::uint32_t>((p.countB + kKernelChunkImages - 1) / kKernelChunkImages,
                                   (4u * threads + runs - 1) / runs));
    threads = std::min<int>(threads, static_cast<int>(runs * rangesB));
    // Counted in 64 bits: on a 32-bit host the rows may not fit at all.
    if (std::uint64_t(round) * p.countB > std::numeric_limits<std::size_t>::max() / sizeof(double))
        return false;
    std::vector<double> rows;
    std::vector<NeighbourScratch> scratch;
    try {
        rows.resize(std::size_t(round) * p.countB);
        scratch.resize(static_cast<std::size_t>(threads));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (NeighbourScratch& s : scratch)
        if (!reserveKernelRows(s, p, perRun))
            return false;
    const std::size_t n = p.countB;
    done = 0;
    // Under a budget the rounds stop once it has passed: whole rounds done.
    for (std::uint32_t roundFirst = 0; roundFirst < piece.count && !(done > 0 && pastBudget(piece));
         roundFirst += round) {
        const std::uint32_t queries = std::min(round, piece.count - roundFirst);
        const std::uint32_t tiles = (queries + perRun - 1) / perRun * rangesB;
        WorkQueue queue(tiles);
        const bool computed = runOnThreads(threads, [&](int t) {
            for (std::int64_t tile; queue.take(tile);) {
                const std::uint32_t first = static_cast<std::uint32_t>(tile / rangesB) * perRun;
                const std::uint32_t range = static_cast<std::uint32_t>(tile % rangesB);
                const std::uint32_t bFirst =
                    static_cast<std::uint32_t>(std::uint64_t(p.countB) * range / rangesB);
                const std::uint32_t bLast =
                    static_cast<std::uint32_t>(std::uint64_t(p.countB) * (range + 1) / rangesB);
                kernelRowsInto(p, widest, scratch[static_cast<std::size_t>(t)],
                               piece.first + roundFirst + first, std::min(perRun, queries - first),
                               bFirst, bLast - bFirst, rows.data() + n * first + bFirst, n);
            }
            return true;
        });
        WorkQueue selections(queries);
        const bool selected =
            computed && runOnThreads(threads, [&](int t) {
                for (std::int64_t i; selections.take(i);) {
                    const std::size_t column =
                        piece.out.stride * (roundFirst + static_cast<std::size_t>(i));
                    selectRow(rows.data() + n * static_cast<std::size_t>(i), p.countB, p.k,
                              scratch[static_cast<std::size_t>(t)].order.data(),
                              piece.out.idx + column, piece.out.dist + column);
                }
                return true;
            });
        if (!selected)
            return false;
        done = roundFirst + queries;
    }
    const std::uint64_t pairs = std::uint64_t(done) * p.countB;
    total.started += pairs;
    total.completed += pairs;
    return true;
}

// The piece on threads threads, its first done queries (all of them without
// a budget); false when the memory could not be had, with nothing computed.
bool searchOnThreads(const NeighbourPiece& piece, int threads, VectorWidth widest,
                     NeighbourCounts& total, PieceTimes& times, std::uint32_t& done) {
    const NeighbourProblem& p = piece.problem;
    if (boundsCannotPay(p))
        return kernelRowsOnThreads(piece, threads, widest, total, done);
    std::vector<std::uint8_t> flagsA, flagsB;
    std::vector<NeighbourScratch> scratch;
    std::vector<NeighbourCounts> counts;
    try {
        flagsA.resize(p.countA);
        flagsB.resize(p.countB);
        // Blocks of up to kBlockQueries queries, of about one size, share
        // the B images' envelopes (and their reading from memory); threads
        // beyond the blocks help with their bounds and queries.
        const std::uint32_t fewest = (piece.count + kBlockQueries - 1) / kBlockQueries;
        scratch.resize(1);
        if (!scratch[0].reserve(p, (piece.count + fewest - 1) / fewest))
            return false;
        threads =
            std::min<int>(threads, static_cast<int>(std::min<std::uint32_t>(
                                       piece.count, static_cast<std::uint32_t>(kMostThreads))));
        scratch.resize(static_cast<std::size_t>(threads));
        counts.resize(static_cast<std::size_t>(threads));
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Each thread's scratch obtained (and first touched) on the thread, all
    // of it before any search starts.
    const std::uint32_t block = scratch[0].queriesPerBlock;
    if (!runOnThreads(threads, [&](int t) {
            return t == 0 || scratch[static_cast<std::size_t>(t)].reserve(p, block);
        }))
        return false;
    // One probe a piece: the first thread's first block tells whether the
    // bounds pay before all of its bounds; the other threads find out from
    // their own blocks (a probe costs a pass over set B, on every thread at
    // once otherwise).
    for (std::size_t t = 1; t < scratch.size(); ++t)
        scratch[t].probeFirst = false;
    std::vector<QueryShare> shares;
    try {
        shares = std::vector<QueryShare>(static_cast<std::size_t>(threads));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (QueryShare& share : shares) {
        share.restWith(restBriefly);
        share.holdOpen();
    }
    const double start = secondsNow();
    classifyOnThreads(p.featA, p.planesA, p.countA, p.rows, p.cols, piece.first,
                      piece.first + piece.count, threads, flagsA.data());
    classifyOnThreads(p.featB, p.planesB, p.countB, p.rows, p.cols, 0, p.countB, threads,
                      flagsB.data());
    times.preparation = secondsNow() - start;

    // Blocks of queries as the threads come free, in order; under a budget
    // none is taken once it has passed (but the first), so that the blocks
    // done are the first ones. A thread out of blocks helps search the
    // queries of the blocks still running, until no thread may offer more.
    const std::uint32_t blocks = (piece.count + block - 1) / block;
    TileQueue queue(blocks, 1);
    std::atomic<bool> timeUp{false};
    NeighbourMethod method;
    method.widest = widest;
    runOnThreads(threads, [&](int t) {
        for (std::uint64_t b; queue.take(b, timeUp.load(std::memory_order_relaxed));) {
            const std::uint32_t first = piece.first + static_cast<std::uint32_t>(b) * block;
            const std::uint32_t last = std::min(piece.first + piece.count, first + block);
            const std::size_t column = piece.out.stride * (first - piece.first);
            const NeighbourOutput out{piece.out.idx + column, piece.out.dist + column,
                                      piece.out.stride};
            nearestNeighbours(p, method, flagsA.data(), flagsB.data(), first, last,
                              scratch[static_cast<std::size_t>(t)], out,
                              &counts[static_cast<std::size_t>(t)],
                              &shares[static_cast<std::size_t>(t)]);
            if (pastBudget(piece))
                timeUp.store(true, std::memory_order_relaxed);
        }
        shares[static_cast<std::size_t>(t)].close();
        for (bool others = true; others;) {
            others = false;
            bool helped = false;
            for (int i = 1; i < threads; ++i) {
                QueryShare& share = shares[static_cast<std::size_t>((t + i) % threads)];
                helped = helpNeighbours(p, method, flagsA.data(), flagsB.data(), share,
                                        scratch[static_cast<std::size_t>(t)],
                                        &counts[static_cast<std::size_t>(t)]) ||
                         helped;
                others = others || share.open();
            }
            if (others && !helped)
                restBriefly();
        }
        return true;
    });
    done = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(piece.count, queue.runsTaken() * std::uint64_t(block)));
    for (const NeighbourCounts& c : counts) {
        total.bounded += c.bounded;
        total.started += c.started;
        total.completed += c.completed;
    }
    return true;
}

// k: an integer from 1 to countB.
std::uint32_t kInput(const mxArray* k, std::uint32_t countB, const char* op) {
    const double value = firstValue(k, "k");
    if (!(value >= 1 && value <= countB && value == std::floor(value)))
        mexErrMsgIdAndTxt(MEXDIST_ENGINE_ARGUMENT_ID,
                          "%s: 'k' must be an integer from 1 to countB = %lu.", op,
                          static_cast<unsigned long>(countB));
    return static_cast<std::uint32_t>(value);
}

// The image form's piece: the search on the planes given, or on planes made
// here (those of the piece's queries and of every B image) on the threads.
bool searchImages(const NeighbourPiece& given, const ImageJob& in, bool planesGiven, int threads,
                  VectorWidth widest, NeighbourCounts& counts, PieceTimes& times,
                  std::uint32_t& done) {
    NeighbourPiece piece = given;
    // Left unset: the threads write every value (a set of 60,000 images'
    // planes takes 0.75 GB, which one thread would take 0.4 s to clear).
    std::unique_ptr<double[]> planesA, planesB;
    if (!planesGiven) {
        // Counted in 64 bits: on a 32-bit host the planes may not fit at all.
        const std::uint64_t plane = std::uint64_t(in.A.rows) * in.A.cols;
        const std::uint64_t most = std::numeric_limits<std::size_t>::max() / sizeof(double);
        if (2 * plane * piece.count > most || 2 * plane * in.B.count > most)
            return false;
        planesA.reset(new (std::nothrow) double[static_cast<std::size_t>(2 * plane * piece.count)]);
        planesB.reset(new (std::nothrow) double[static_cast<std::size_t>(2 * plane * in.B.count)]);
        if (planesA == nullptr || planesB == nullptr)
            return false;
        const double start = secondsNow();
        if (!gradientPlanesOnThreads(in.A, piece.first, piece.count, planesA.get(), threads) ||
            !gradientPlanesOnThreads(in.B, 0, in.B.count, planesB.get(), threads))
            return false;
        piece.problem.planesA = planesA.get();
        piece.problem.planesB = planesB.get();
        piece.problem.countA = piece.count;
        piece.first = 0;
        times.preparation = secondsNow() - start;
    }
    const double before = times.preparation;
    const bool found = searchOnThreads(piece, threads, widest, counts, times, done);
    times.preparation += before;
    return found;
}

// Where a call writes: the job's found (nullptr: a new matrix) and its
// budget.
struct Destination {
    double* jobFound = nullptr;
    double budget = INFINITY;
};

// The in-place inputs at budgetAt, budget and found, read for op.
Destination inPlaceInputs(const mxArray* const prhs[], int budgetAt, std::uint32_t k,
                          std::uint32_t countA, const char* op) {
    Destination to;
    to.budget = budgetArg(prhs[budgetAt], op);
    to.jobFound = jobResultArg(prhs[budgetAt + 1], 2 * std::size_t(k), countA, op);
    return to;
}

// The operations' common part: creates found (or writes into the job's),
// runs search(piece, counts, times, done) unless the range is empty, and
// hands out the times and counts (and in place the columns done).
template <typename Search>
void answerPiece(int nlhs, mxArray* plhs[], const NeighbourProblem& problem,
                 const ColumnRange& range, const Destination& to, const Search& search) {
    PieceTimes times;
    const double start = secondsNow();
    const std::size_t rows = 2 * std::size_t(problem.k);
    double* found = nullptr;
    if (to.jobFound != nullptr) {
        found = to.jobFound + rows * range.first;
    } else {
        plhs[kFound] = createMatrix(rows, range.count);
        found = mxGetPr(plhs[kFound]);
    }
    // An empty range's result holds no data: no distances to point into.
    double* distances = range.count > 0 ? found + problem.k : nullptr;
    NeighbourPiece piece{problem, range.first, range.count, {found, distances, rows}};
    piece.budget = to.budget;
    piece.start = start;
    NeighbourCounts counts;
    std::uint32_t done = 0;
    if (range.count > 0 && !search(piece, counts, times, done))
        reportOutOfMemory();
    if (to.jobFound != nullptr)
        putColumnsDone(plhs, done);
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

} // namespace

void neighboursOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    // Into a new matrix, or with a budget into the job's found.
    const bool inPlace = nrhs == kInputCount + 2;
    checkCounts(nlhs, kOutputCount, inPlace ? kInputCount : nrhs, kInputCount, kUsage);
    const DistortionJob in = distortionInputs(prhs + kFeatures, "neighbours");
    const std::uint32_t k = kInput(prhs[kK], in.countB, "neighbours");
    const ColumnRange range = columnRange(prhs[kFirstA], prhs[kLastA], in.countA);
    const int threads = threadCount(prhs[kThreads]);
    const VectorWidth widest = vectorWidthCap();
    const Destination to =
        inPlace ? inPlaceInputs(prhs, kInputCount, k, in.countA, "neighbours") : Destination{};
    const NeighbourProblem problem{in.featA, in.featB, in.countA, in.countB,
                                   in.rows,  in.cols,  in.radius, k};
    answerPiece(nlhs, plhs, problem, range, to,
                [threads, widest](const NeighbourPiece& piece, NeighbourCounts& counts,
                                  PieceTimes& times, std::uint32_t& done) {
                    return searchOnThreads(piece, threads, widest, counts, times, done);
                });
}

void imageNeighboursOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    // In place the planes come first, then the budget and the job's found.
    const bool inPlace = nrhs == kInputCount + 4;
    const bool planesPassed = inPlace || nrhs == kInputCount + 2;
    checkCounts(nlhs, kOutputCount, planesPassed ? kInputCount : nrhs, kInputCount, kImageUsage);
    // Two empty planes: made in the call, as without them.
    const auto empty = [](const mxArray* a) { return mxGetM(a) == 0 || mxGetN(a) == 0; };
    const bool planesGiven =
        planesPassed && !(empty(prhs[kInputCount]) && empty(prhs[kInputCount + 1]));
    const ImageJob in = imageInputs(prhs + kFeatures, "imageneighbours");
    const std::uint32_t k = kInput(prhs[kK], in.B.count, "imageneighbours");
    const ColumnRange range = columnRange(prhs[kFirstA], prhs[kLastA], in.A.count);
    const int threads = threadCount(prhs[kThreads]);
    const VectorWidth widest = vectorWidthCap();
    NeighbourProblem problem{nullptr,   nullptr,   in.A.count, in.B.count, in.A.rows,
                             in.A.cols, in.radius, k,          nullptr,    nullptr};
    if (planesGiven) {
        problem.planesA = planesInput(prhs[kInputCount], in.A, "planesA", "imageneighbours");
        problem.planesB = planesInput(prhs[kInputCount + 1], in.B, "planesB", "imageneighbours");
    }
    const Destination to =
        inPlace ? inPlaceInputs(prhs, kInputCount + 2, k, in.A.count, "imageneighbours")
                : Destination{};
    answerPiece(
        nlhs, plhs, problem, range, to,
        [&in, planesGiven, threads, widest](const NeighbourPiece& piece, NeighbourCounts& counts,
                                            PieceTimes& times, std::uint32_t& done) {
            return searchImages(piece, in, planesGiven, threads, widest, counts, times, done);
        });
}
