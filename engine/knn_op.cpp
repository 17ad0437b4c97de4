// [D2, NN, Q] = mexdist_engine('knn', X, k, first, last, threads, budget[, job]):
// the k nearest neighbours of the queries at positions first..last of the
// search's order of the points X (d-by-n, double or single), on threads
// threads. Column j of D2 and NN (k rows, NN 1-based int32) belongs to point Q(j);
// a call of the whole range 1..n puts point u in column u instead (Q(u) = u),
// which spares the caller a copy of the lists. The index is built on the
// threads too, once per call (or per job, below); the searches stop taking queries once the
// call has run `budget` seconds, so that a driver can show progress and see
// Ctrl-C between calls: the queries done are a prefix of the range, at least
// the first chunk a thread took, and Q is 0 in the columns of the others.
// The last chunks of a call are shorter, so that its threads end close
// together.
//
// A job number above 0 (a driver's pieces of one search, which promise the
// same X throughout) keeps the index after the call for the next call of
// that job on the same points (the same address, class and size, and width
// cap), until the job has done its last query; any call of another job or
// of none lets it go (a call of job 0 with no queries does only that).
//
// In many dimensions a call from the first query, or from within the lists
// its job has finished, takes each pair of points once for both of them
// (pair_blocks.h): it keeps every point's running list, 12 k + 12 bytes a
// point, with the job's index; the lists finish in blocks of queries, in
// order, so that such a call is done with a prefix of its range too.
#include "engine_args.h"
#include "engine_ops.h"
#include "knn_search.h"
#include "pair_blocks.h"
#include "thread_team.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

enum Input { kX = 0, kK, kFirst, kLast, kThreads, kBudget, kJob, kInputCount };

const char* const kUsage =
    "USAGE: [D2, NN, Q] = mexdist_engine('knn', X, k, first, last, threads, budget[, job])\n";

const std::size_t kLargestCount = 2147483647; // point numbers are 32-bit signed

struct KnnPiece {
    const void* x;
    bool single;
    std::int64_t d, n, k;
    ColumnRange range;
    int threads;
    VectorWidth screenWidth; // the widest lanes the width cap allows the screen
    double budget;           // seconds
    double job;              // above 0: keep the index for the job's next call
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

// Hands out the query positions [first, end) in ranges, in order: whole
// chunks while much is left, then shorter ones down to `least`, so that the
// threads end a call close together.
class QueryRanges {
  public:
    QueryRanges(std::int64_t first, std::int64_t end, std::int64_t chunk, std::int64_t least,
                int team)
        : next_(first), end_(end), chunk_(chunk), least_(std::min(least, chunk)), team_(team) {}
    // The next range, or false once all are handed out.
    bool take(std::int64_t& first, std::int64_t& last) {
        std::int64_t at = next_.load(std::memory_order_relaxed);
        for (;;) {
            if (at >= end_)
                return false;
            const std::int64_t left = end_ - at;
            const std::int64_t size =
                std::min(left, std::min(chunk_, std::max(least_, left / (2 * team_))));
            if (next_.compare_exchange_weak(at, at + size, std::memory_order_relaxed)) {
                first = at;
                last = at + size;
                return true;
            }
        }
    }

    // The end of what has been handed out; the end of what is done once
    // every taker is.
    std::int64_t handedOut() const { return std::min(next_.load(std::memory_order_relaxed), end_); }

  private:
    std::atomic<std::int64_t> next_;
    const std::int64_t end_, chunk_, least_;
    const std::int64_t team_;
};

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

// The searches of the piece's queries on the threads; `done` gets the
// number of queries done (a prefix of the range).
bool searchWith(const KnnPiece& piece, const KnnIndex& index,
                std::chrono::steady_clock::time_point start, std::int64_t& done) {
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
    const std::int64_t end = piece.range.first + std::int64_t(piece.range.count);
    QueryRanges ranges(piece.range.first, end, chunk, knnLeastChunk(index), team);
    std::atomic<bool> timeUp{false};
    const bool searched = runOnThreads(team, [&](int t) {
        ThreadScratch& s = scratch[t];
        for (std::int64_t first, last;
             !timeUp.load(std::memory_order_relaxed) && ranges.take(first, last);) {
            knnSearch(index, s.search, {first, last, s.distances.data(), s.neighbours.data()});
            writeChunk(piece, index, s, first, last);
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            if (elapsed.count() > piece.budget)
                timeUp.store(true, std::memory_order_relaxed);
        }
        return true;
    });
    done = ranges.handedOut() - std::int64_t(piece.range.first);
    return searched;
}

// The steps of the search that takes each pair once, from the lists'
// next step until the positions below `end` are final or the budget is up
// (one step at least), on the threads that come: the tasks of a phase (a
// step's parts, then its merge in ranges of queries) go to whichever thread
// asks, and the thread that completes a phase's last task opens the next.
// No thread waits on another's arrival, so the calling thread alone can do
// all of them where a thread did not start.
class PairSchedule {
  public:
    PairSchedule(const KnnIndex& index, KnnRunningLists& lists, std::vector<PairScratch>& scratch,
                 std::int64_t end, double budget, std::chrono::steady_clock::time_point start)
        : index_(index), lists_(lists), scratch_(scratch), team_(int(scratch.size())), end_(end),
          budget_(budget), start_(start), begun_(scratch.size()),
          merged_(scratch.size(), std::vector<const PairScratch*>(scratch.size())) {
        for (std::atomic<std::int64_t>& step : begun_)
            step.store(-1, std::memory_order_relaxed);
        open(2 * nextPairStep(lists));
    }

    // Thread t's share of the steps.
    void run(int t) {
        for (int idle = 0;;) {
            std::uint64_t word = word_.load(std::memory_order_acquire);
            const std::int64_t phase = std::int64_t(word >> kTaskBits);
            const std::int64_t task = std::int64_t(word & kTaskMask);
            if (phase == kStop)
                return;
            if (task >= tasksOf(phase) ||
                !word_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel)) {
                if (++idle > 64)
                    yieldThread();
                continue;
            }
            idle = 0;
            runTask(t, phase, task);
            if (completed_.fetch_add(1, std::memory_order_acq_rel) + 1 == tasksOf(phase))
                finishPhase(phase);
        }
    }

  private:
    static constexpr int kTaskBits = 24;
    static constexpr std::uint64_t kTaskMask = (std::uint64_t(1) << kTaskBits) - 1;
    static constexpr std::int64_t kStop = (std::int64_t(1) << (64 - kTaskBits)) - 1;
    static constexpr std::int64_t kMergeRange = 8; // queries a merge task takes

    // A step's parts, then its ranges of queries to merge.
    std::int64_t tasksOf(std::int64_t phase) const {
        return phase % 2 == 0 ? pairStepParts(index_, phase / 2, team_)
                              : (kPairBlock + kMergeRange - 1) / kMergeRange;
    }

    void open(std::int64_t phase) {
        completed_.store(0, std::memory_order_relaxed);
        word_.store(std::uint64_t(phase) << kTaskBits, std::memory_order_release);
    }

    void runTask(int t, std::int64_t phase, std::int64_t task) {
        const std::int64_t step = phase / 2;
        if (phase % 2 == 0) {
            if (begun_[t].load(std::memory_order_relaxed) != step) {
                beginPairStep(index_, lists_, step, scratch_[t]);
                begun_[t].store(step, std::memory_order_release);
            }
            pairStepPart(index_, lists_, step, task, team_, scratch_[t]);
            return;
        }
        // The scratch of every thread that took a part of the step.
        int count = 0;
        for (int u = 0; u < team_; ++u) {
            if (begun_[u].load(std::memory_order_acquire) == step)
                merged_[t][count++] = &scratch_[u];
        }
        mergePairStep(index_, lists_, step, merged_[t].data(), count, task * kMergeRange,
                      (task + 1) * kMergeRange);
    }

    void finishPhase(std::int64_t phase) {
        if (phase % 2 == 0) {
            open(phase + 1);
            return;
        }
        endPairStep(index_, lists_, phase / 2);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
        if (lists_.finished >= end_ || elapsed.count() > budget_)
            word_.store(std::uint64_t(kStop) << kTaskBits, std::memory_order_release);
        else
            open(phase + 1);
    }

    const KnnIndex& index_;
    KnnRunningLists& lists_;
    std::vector<PairScratch>& scratch_;
    const int team_;
    const std::int64_t end_;
    const double budget_;
    const std::chrono::steady_clock::time_point start_;
    std::vector<std::atomic<std::int64_t>> begun_;        // the step each thread's scratch is of
    std::vector<std::vector<const PairScratch*>> merged_; // each thread's list of them
    std::atomic<std::uint64_t> word_{0};                  // the phase, and its tasks handed out
    std::atomic<std::int64_t> completed_{0};              // tasks of the phase done
};

// The search of the piece's queries through the job's running lists;
// `done` gets the number of queries done (a prefix of the range).
// The threads' scratch is the job's too: a later call finds its pages in
// place.
bool pairSearchWith(const KnnPiece& piece, const KnnIndex& index, KnnRunningLists& lists,
                    std::vector<PairScratch>& scratch, std::chrono::steady_clock::time_point start,
                    std::int64_t& done) {
    const std::int64_t first = std::int64_t(piece.range.first);
    const std::int64_t end = first + std::int64_t(piece.range.count);
    if (lists.finished < end) {
        if (scratch.size() != std::size_t(piece.threads) || scratch[0].k != piece.k) {
            scratch.assign(std::size_t(piece.threads), PairScratch());
            for (PairScratch& s : scratch) {
                if (!preparePairScratch(index, piece.k, s)) {
                    scratch.clear();
                    return false;
                }
            }
        }
        PairSchedule schedule(index, lists, scratch, end, piece.budget, start);
        if (!runOnThreads(piece.threads, [&](int t) {
                schedule.run(t);
                return true;
            }))
            return false;
    }
    const std::int64_t last = std::min(end, lists.finished);
    std::vector<std::int32_t> neighbours(std::size_t(piece.k));
    for (std::int64_t p = first; p < last; ++p) {
        const std::int64_t column = p - first;
        copyFinishedLists(lists, {p, p + 1, piece.D2 + column * piece.k, neighbours.data()});
        for (std::int64_t r = 0; r < piece.k; ++r)
            piece.NN[column * piece.k + r] = neighbours[r] + 1;
        piece.Q[column] = double(p) + 1;
    }
    done = last - first;
    return true;
}

// The index of the last call that named a job, with what it was built
// from, and the lists of its search by pairs.
struct KeptIndex {
    double job = 0;
    const void* x = nullptr;
    bool single = false;
    std::int64_t d = 0, n = 0;
    VectorWidth screenWidth = VectorWidth::Avx512;
    KnnIndex index;
    KnnRunningLists lists;
    std::vector<PairScratch> pairScratch;

    bool builtFor(const KnnPiece& piece) const {
        return piece.job > 0 && job == piece.job && x == piece.x && single == piece.single &&
               d == piece.d && n == piece.n && screenWidth == piece.screenWidth;
    }
};

KeptIndex& keptIndex() {
    static KeptIndex kept;
    return kept;
}

// The piece's index: the kept one where it was built for the piece's job and
// points, else built anew (on the threads) and kept where the piece names a
// job. Null when memory ran out.
const KnnIndex* indexFor(const KnnPiece& piece) {
    KeptIndex& kept = keptIndex();
    if (kept.builtFor(piece))
        return &kept.index;
    kept = KeptIndex();
    if (!startIndex(piece, kept.index))
        return nullptr;
    kept.index.screenWidth = piece.screenWidth;
    if (!buildIndexOnThreads(kept.index, piece.threads)) {
        kept = KeptIndex();
        return nullptr;
    }
    kept.job = piece.job;
    kept.x = piece.x;
    kept.single = piece.single;
    kept.d = piece.d;
    kept.n = piece.n;
    kept.screenWidth = piece.screenWidth;
    return &kept.index;
}

void letIndexGoUnlessFor(const KnnPiece& piece) {
    if (!keptIndex().builtFor(piece))
        keptIndex() = KeptIndex();
}

// Whether the blocked search of the piece goes on through the job's lists
// by pairs: from the first query, or from within the lists' finished ones
// (started here for a search from the first query).
bool usesPairs(const KnnPiece& piece, const KnnIndex& index, KnnRunningLists& lists) {
    if (index.method != KnnMethod::BlockedProducts)
        return false;
    if (lists.k == piece.k && std::int64_t(piece.range.first) <= lists.finished)
        return true;
    lists = KnnRunningLists();
    return piece.range.first == 0 && startRunningLists(index, piece.k, lists);
}

// Builds or takes the index, then every thread's scratch, before any search
// writes; false when memory ran out, in this thread or any other. The index
// is let go unless a job goes on.
bool searchOnThreads(const KnnPiece& piece) noexcept {
    KeptIndex& kept = keptIndex();
    bool searched = false;
    std::int64_t done = 0;
    try {
        const auto start = std::chrono::steady_clock::now();
        const KnnIndex* found = indexFor(piece);
        if (found != nullptr && usesPairs(piece, *found, kept.lists)) {
            searched = pairSearchWith(piece, *found, kept.lists, kept.pairScratch, start, done);
        } else if (found != nullptr) {
            searched = searchWith(piece, *found, start, done);
        }
    } catch (...) {
        searched = false;
    }
    const bool jobGoesOn =
        piece.job > 0 && searched && std::int64_t(piece.range.first) + done < piece.n;
    if (!jobGoesOn)
        kept = KeptIndex();
    return searched;
}

// Whether the call names the job whose index is kept, on the same points
// (address, class and size) under the same width cap; reads the job only
// where it is a double value, so that its own checks keep their place.
bool continuesKeptJob(const mxArray* prhs[], int nrhs, const void* x, bool single, std::size_t d,
                      std::size_t n) {
    if (nrhs <= kJob || heldValues(prhs[kJob]) == 0)
        return false;
    const KeptIndex& kept = keptIndex();
    const double job = *mxGetPr(prhs[kJob]);
    return job > 0 && kept.job == job && kept.x == x && kept.single == single &&
           kept.d == std::int64_t(d) && kept.n == std::int64_t(n) &&
           kept.screenWidth == vectorWidthCap();
}

} // namespace

void knnOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (!(nrhs == kJob || nrhs == kInputCount) || nlhs != 3)
        reportUsage(kUsage);
    const mxArray* X = prhs[kX];
    const bool single = mxGetClassID(X) == mxSINGLE_CLASS;
    // A complex matrix counts by its real part, as elsewhere in the engine.
    if (!(isDoubleMatrix(X) || (single && !mxIsSparse(X))) || mxGetData(X) == nullptr)
        reportArgument("knn: 'X' must be a double or single matrix with values.");
    const std::size_t d = mxGetM(X), n = mxGetN(X);
    if (n < 2 || n > kLargestCount || d > kLargestCount)
        reportArgument("knn: 'X' must have from 2 to 2^31 - 1 columns.");
    // A later call of a job whose index is kept reads the points its first
    // call checked (the job promises the same X): a whole read of X a call
    // spared.
    const bool checked = continuesKeptJob(prhs, nrhs, mxGetData(X), single, d, n);
    const bool finite =
        checked || (single ? allFinite(static_cast<const float*>(mxGetData(X)), d * n)
                           : allFinite(mxGetPr(X), d * n));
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
    const double job = nrhs > kJob ? firstValue(prhs[kJob], "job") : 0;
    if (!(job >= 0 && job <= DBL_MAX))
        reportArgument("knn: 'job' must be a non-negative number.");
    const VectorWidth screenWidth = vectorWidthCap();

    const std::size_t rows = static_cast<std::size_t>(k);
    plhs[0] = createMatrix(rows, range.count);
    plhs[1] = createInt32Matrix(rows, range.count);
    plhs[2] = createMatrix(1, range.count);
    const KnnPiece piece{
        mxGetData(X),    single, std::int64_t(d),  std::int64_t(n),
        std::int64_t(k), range,  threads,          screenWidth,
        budget,          job,    mxGetPr(plhs[0]), static_cast<std::int32_t*>(mxGetData(plhs[1])),
        mxGetPr(plhs[2])};
    if (range.count == 0)
        letIndexGoUnlessFor(piece);
    else if (!searchOnThreads(piece))
        reportOutOfMemory();
}
