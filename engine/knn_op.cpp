// [D2, NN, Q] = mexdist_engine('knn', X, k, first, last, threads, budget):
// the k nearest neighbours of the queries at positions first..last of the
// search's order of the points X (d-by-n, double or single), on threads
// threads. Column j of D2 and NN (k rows, NN 1-based int32) belongs to point Q(j);
// a call of the whole range 1..n puts point u in column u instead (Q(u) = u),
// which spares the caller a copy of the lists. The index is built on the
// threads too, once per call; the searches stop taking queries once the
// call has run `budget` seconds, so that a driver can show progress and see
// Ctrl-C between calls: the queries done are a prefix of the range, at least
// one chunk, and Q is 0 in the columns of the others.
#include "engine_args.h"
#include "engine_ops.h"
#include "knn_search.h"
#include "thread_team.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

enum Input { kX = 0, kK, kFirst, kLast, kThreads, kBudget, kInputCount };

const char* const kUsage =
    "USAGE: [D2, NN, Q] = mexdist_engine('knn', X, k, first, last, threads, budget)\n";

const std::size_t kLargestCount = 2147483647; // point numbers are 32-bit signed

struct KnnPiece {
    const void* x;
    bool single;
    std::int64_t d, n, k;
    ColumnRange range;
    int threads;
    VectorWidth screenWidth; // the widest lanes the width cap allows the screen
    double budget;           // seconds
    double* D2;
    std::int32_t* NN;
    double* Q;
};

template <typename T> bool allFinite(const T* x, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(x[i]))
            return false;
    }
    return true;
}

bool startIndex(const KnnPiece& piece, KnnIndex& index) {
    const KnnMethod method = chooseKnnMethod(piece.d, piece.n);
    const std::int64_t parts = 8 * std::int64_t(piece.threads);
    if (piece.single)
        return startKnnIndex(KnnPoints<float>{static_cast<const float*>(piece.x), piece.d, piece.n},
                             method, parts, index);
    return startKnnIndex(KnnPoints<double>{static_cast<const double*>(piece.x), piece.d, piece.n},
                         method, parts, index);
}

// Each round of the index's parts on the threads.
bool buildIndexOnThreads(KnnIndex& index, int threads) {
    for (std::int64_t parts; (parts = knnIndexParts(index)) > 0; nextKnnIndexRound(index)) {
        WorkQueue queue(parts);
        const bool built = runOnThreads(int(std::min<std::int64_t>(threads, parts)), [&](int) {
            for (std::int64_t part; queue.take(part);)
                buildKnnIndexPart(index, part);
            return true;
        });
        if (!built)
            return false;
    }
    return true;
}

// A thread's scratch and the lists of its chunk (0-based neighbours).
struct ThreadScratch {
    KnnScratch search;
    std::vector<double> distances;
    std::vector<std::int32_t> neighbours;
};

// The lists of the queries at positions first..last (from the thread's
// chunk) into their columns of the outputs.
void writeChunk(const KnnPiece& piece, const KnnIndex& index, const ThreadScratch& s,
                std::int64_t first, std::int64_t last) {
    const bool byPoint = piece.range.count == std::uint64_t(piece.n);
    const std::int64_t k = piece.k;
    for (std::int64_t p = first; p < last; ++p) {
        const std::int64_t point = index.order[p];
        const std::int64_t column = byPoint ? point : p - piece.range.first;
        const std::int64_t from = (p - first) * k;
        for (std::int64_t r = 0; r < k; ++r) {
            piece.D2[column * k + r] = s.distances[from + r];
            piece.NN[column * k + r] = s.neighbours[from + r] + 1;
        }
        piece.Q[column] = double(point) + 1;
    }
}

// Builds the index, then every thread's scratch, before any search writes;
// false when memory ran out, in this thread or any other.
bool searchOnThreads(const KnnPiece& piece) noexcept {
    try {
        const auto start = std::chrono::steady_clock::now();
        KnnIndex index;
        if (!startIndex(piece, index))
            return false;
        index.screenWidth = piece.screenWidth;
        if (!buildIndexOnThreads(index, piece.threads))
            return false;
        const std::int64_t chunk = knnChunkSize(index);
        const std::int64_t chunks = (std::int64_t(piece.range.count) + chunk - 1) / chunk;
        const int team = int(std::min<std::int64_t>(piece.threads, chunks));
        std::vector<ThreadScratch> scratch(team);
        for (ThreadScratch& s : scratch) {
            if (!prepareKnnScratch(index, piece.k, s.search))
                return false;
            s.distances.resize(chunk * piece.k);
            s.neighbours.resize(chunk * piece.k);
        }
        WorkQueue queue(chunks);
        std::atomic<bool> timeUp{false};
        return runOnThreads(team, [&](int t) {
            ThreadScratch& s = scratch[t];
            for (std::int64_t c; !timeUp.load(std::memory_order_relaxed) && queue.take(c);) {
                const std::int64_t first = piece.range.first + c * chunk;
                const std::int64_t last =
                    std::min<std::int64_t>(first + chunk, piece.range.first + piece.range.count);
                knnSearch(index, s.search, {first, last, s.distances.data(), s.neighbours.data()});
                writeChunk(piece, index, s, first, last);
                const std::chrono::duration<double> elapsed =
                    std::chrono::steady_clock::now() - start;
                if (elapsed.count() > piece.budget)
                    timeUp.store(true, std::memory_order_relaxed);
            }
            return true;
        });
    } catch (...) {
        return false;
    }
}

} // namespace

void knnOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    checkCounts(nlhs, 3, nrhs, kInputCount, kUsage);
    if (nlhs < 3)
        reportUsage(kUsage);
    const mxArray* X = prhs[kX];
    const bool single = mxGetClassID(X) == mxSINGLE_CLASS;
    // A complex matrix counts by its real part, as elsewhere in the engine.
    if (!(isDoubleMatrix(X) || (single && !mxIsSparse(X))) || mxGetData(X) == nullptr)
        reportArgument("knn: 'X' must be a double or single matrix with values.");
    const std::size_t d = mxGetM(X), n = mxGetN(X);
    if (n < 2 || n > kLargestCount || d > kLargestCount)
        reportArgument("knn: 'X' must have from 2 to 2^31 - 1 columns.");
    const bool finite = single ? allFinite(static_cast<const float*>(mxGetData(X)), d * n)
                               : allFinite(mxGetPr(X), d * n);
    if (!finite)
        reportArgument("knn: 'X' must hold finite values.");
    const double k = firstValue(prhs[kK], "k");
    if (!(k >= 1 && k <= double(n - 1) && k == std::floor(k)))
        reportArgument("knn: 'k' must be an integer from 1 to n - 1.");
    const ColumnRange range = columnRange(prhs[kFirst], prhs[kLast], n);
    const int threads = threadCount(prhs[kThreads]);
    const double budget = firstValue(prhs[kBudget], "budget");
    if (!(budget >= 0))
        reportArgument("knn: 'budget' must be non-negative.");
    const VectorWidth screenWidth = vectorWidthCap();

    const std::size_t rows = static_cast<std::size_t>(k);
    plhs[0] = createMatrix(rows, range.count);
    plhs[1] = createInt32Matrix(rows, range.count);
    plhs[2] = createMatrix(1, range.count);
    const KnnPiece piece{mxGetData(X),
                         single,
                         std::int64_t(d),
                         std::int64_t(n),
                         std::int64_t(k),
                         range,
                         threads,
                         screenWidth,
                         budget,
                         mxGetPr(plhs[0]),
                         static_cast<std::int32_t*>(mxGetData(plhs[1])),
                         mxGetPr(plhs[2])};
    if (range.count > 0 && !searchOnThreads(piece))
        reportOutOfMemory();
}
