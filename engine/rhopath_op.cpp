// [E2, seconds] = mexdist_engine('rhopath', D2, NN, subset, rho, first, last,
// threads [, T]): columns first..last of tamsellConn's E2 for the same
// inputs, the searches from those sources shared out among threads threads.
// [done, seconds] = mexdist_engine(..., threads, T, budget, E2) writes the
// columns into the job's E2 (n-by-m) in place instead, and the threads stop
// taking sources once the call has run budget seconds: the columns done are
// first..first+done-1, at least one.
// The graph's tables are read from T (made by 'rhotables' for this graph and
// rho) or built once for the piece, and read by every thread; each search is
// independent of the others, so every column holds the bits of one whole
// call.
#include "engine_args.h"
#include "engine_ops.h"
#include "job_result.h"
#include "path_search.h"
#include "rho_tables.h"
#include "subset_nodes.h"
#include "thread_team.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace {

enum Input {
    kD2 = 0,
    kNN,
    kSubset,
    kRho,
    kFirst,
    kLast,
    kThreads,
    kTables,
    kBudget,
    kResult,
    kInputCount
};

const char* const kUsage = "USAGE: [E2, seconds] = mexdist_engine('rhopath', D2, NN, subset, rho, "
                           "first, last, threads [, T]), or [done, seconds] = mexdist_engine(..., "
                           "threads, T, budget, E2)\n";

// The graph and the sources of a piece: subset's columns range.first on,
// into E2 from its column range.first, until budget seconds have passed.
struct RhoPathPiece {
    PathGraph graph;
    PathCostRule rule;
    double rho;
    RhoTables tables;
    VectorWidth widest;
    const double* subset;
    ColumnRange range;
    double* E2;
    double budget;
};

// Makes the searches over the piece's tables, or over tables of its own.
SharedPathSearch* searchFor(const RhoPathPiece& piece, int threads) {
    if (piece.tables.tables != nullptr)
        return new SharedPathSearch(piece.rule, piece.rho, piece.graph, piece.tables.tables,
                                    piece.tables.renumbered);
    return new SharedPathSearch(piece.rule, piece.rho, piece.graph, piece.widest,
                                ThreadParts(threads));
}

// Obtains the graph's tables, then every thread's scratch, before any search
// writes; false when memory ran out, in this thread or any other. The sources
// are handed out in order, so those done are a prefix of the range: their
// number goes to done.
bool computeOnThreads(const RhoPathPiece& piece, int threads, double start, PieceTimes& times,
                      std::size_t& done) noexcept {
    try {
        const std::unique_ptr<const SharedPathSearch> search(searchFor(piece, threads));
        times.preparation = secondsNow() - start;
        const int team = static_cast<int>(std::min<std::uint32_t>(threads, piece.range.count));
        std::vector<std::unique_ptr<SharedPathSearch::Searcher>> searchers;
        for (int t = 0; t < team; ++t)
            searchers.emplace_back(new SharedPathSearch::Searcher(*search));
        WorkQueue queue(piece.range.count);
        std::atomic<bool> timeUp{false};
        const bool computed = runOnThreads(team, [&](int t) {
            for (std::int64_t j; !timeUp.load(std::memory_order_relaxed) && queue.take(j);) {
                const std::int64_t node =
                    subsetNode(piece.subset[piece.range.first + j], piece.graph.n);
                search->search(*searchers[static_cast<std::size_t>(t)],
                               static_cast<std::int32_t>(node),
                               piece.E2 + static_cast<std::size_t>(piece.graph.n) * j);
                if (secondsNow() - start > piece.budget)
                    timeUp.store(true, std::memory_order_relaxed);
            }
            return true;
        });
        done = static_cast<std::size_t>(queue.handedOut());
        return computed;
    } catch (...) {
        return false;
    }
}

} // namespace

void rhopathOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    // Without T, with T, or with T, a budget and the job's E2.
    const bool inPlace = nrhs == kInputCount;
    checkCounts(nlhs, 2, nrhs == kTables || nrhs == kBudget ? kInputCount : nrhs, kInputCount,
                kUsage);
    const PathGraph graph = graphArgs(prhs[kD2], prhs[kNN]);
    const mxArray* subset = prhs[kSubset];
    if (!isDoubleMatrix(subset) || mxGetPr(subset) == nullptr || mxGetM(subset) != 1)
        reportArgument("'subset' must be a double row vector with values.");
    const std::size_t m = mxGetN(subset);
    const double rho = rhoArg(prhs[kRho]);
    if (!subsetInRange(mxGetPr(subset), m, graph.n))
        reportArgument("element of 'subset' out of range.");
    const ColumnRange range = columnRange(prhs[kFirst], prhs[kLast], m);
    const int threads = threadCount(prhs[kThreads]);
    // Tables of another graph or rho, or altered ones, are refused.
    const RhoTables tables = nrhs > kTables ? rhoTablesOf(prhs[kTables], graph, rho, threads)
                                            : RhoTables{nullptr, false};
    const VectorWidth widest = vectorWidthCap();
    const double budget = inPlace ? budgetArg(prhs[kBudget], "rhopath") : INFINITY;
    const std::size_t n = static_cast<std::size_t>(graph.n);
    double* const jobE2 = inPlace ? jobResultArg(prhs[kResult], n, m, "rhopath") : nullptr;

    PieceTimes times;
    const double start = secondsNow();
    double* E2 = inPlace ? jobE2 + n * range.first : nullptr;
    if (!inPlace) {
        plhs[0] = createMatrix(n, range.count);
        E2 = mxGetPr(plhs[0]);
    }
    const RhoPathPiece piece{
        graph, pathCostRuleFor(rho, mxGetInf()), rho, tables, widest, mxGetPr(subset), range, E2,
        budget};
    std::size_t done = 0;
    if (range.count > 0 && !computeOnThreads(piece, threads, start, times, done))
        reportOutOfMemory();
    if (inPlace)
        putColumnsDone(plhs, done);
    times.total = secondsNow() - start;
    putTimes(nlhs, plhs, times);
}
