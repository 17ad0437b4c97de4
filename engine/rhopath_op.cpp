// [E2, seconds] = mexdist_engine('rhopath', D2, NN, subset, rho, first, last,
// threads [, T]): columns first..last of tamsellConn's E2 for the same
// inputs, the searches from those sources shared out among threads threads.
// The graph's tables are read from T (made by 'rhotables' for this graph and
// rho) or built once for the piece, and read by every thread; each search is
// independent of the others, so every column holds the bits of one whole
// call.
#include "engine_args.h"
#include "engine_ops.h"
#include "path_search.h"
#include "rho_tables.h"
#include "subset_nodes.h"
#include "thread_team.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace {

enum Input { kD2 = 0, kNN, kSubset, kRho, kFirst, kLast, kThreads, kTables, kInputCount };

const char* const kUsage = "USAGE: [E2, seconds] = mexdist_engine('rhopath', D2, NN, subset, rho, "
                           "first, last, threads [, T])\n";

// The graph and the sources of a piece: subset's columns range.first on.
struct RhoPathPiece {
    PathGraph graph;
    PathCostRule rule;
    double rho;
    RhoTables tables;
    VectorWidth widest;
    const double* subset;
    ColumnRange range;
    double* E2;
};

// Makes the searches over the piece's tables, or over tables of its own.
SharedPathSearch* searchFor(const RhoPathPiece& piece) {
    if (piece.tables.tables != nullptr)
        return new SharedPathSearch(piece.rule, piece.rho, piece.graph, piece.tables.tables,
                                    piece.tables.renumbered);
    return new SharedPathSearch(piece.rule, piece.rho, piece.graph, piece.widest);
}

// Obtains the graph's tables, then every thread's scratch, before any search
// writes; false when memory ran out, in this thread or any other.
bool computeOnThreads(const RhoPathPiece& piece, int threads, PieceTimes& times) noexcept {
    try {
        const double start = secondsNow();
        const std::unique_ptr<const SharedPathSearch> search(searchFor(piece));
        times.preparation = secondsNow() - start;
        const int team = static_cast<int>(std::min<std::uint32_t>(threads, piece.range.count));
        std::vector<std::unique_ptr<SharedPathSearch::Searcher>> searchers;
        for (int t = 0; t < team; ++t)
            searchers.emplace_back(new SharedPathSearch::Searcher(*search));
        WorkQueue queue(piece.range.count);
        return runOnThreads(team, [&](int t) {
            for (std::int64_t j; queue.take(j);) {
                const std::int64_t node =
                    subsetNode(piece.subset[piece.range.first + j], piece.graph.n);
                search->search(*searchers[static_cast<std::size_t>(t)],
                               static_cast<std::int32_t>(node),
                               piece.E2 + static_cast<std::size_t>(piece.graph.n) * j);
            }
            return true;
        });
    } catch (...) {
        return false;
    }
}

} // namespace

void rhopathOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    // T is optional.
    checkCounts(nlhs, 2, nrhs == kInputCount - 1 ? kInputCount : nrhs, kInputCount, kUsage);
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
    const RhoTables tables =
        nrhs > kTables ? rhoTablesOf(prhs[kTables], graph, rho) : RhoTables{nullptr, false};
    const VectorWidth widest = vectorWidthCap();

    PieceTimes times;
    const double start = secondsNow();
    plhs[0] = createMatrix(static_cast<std::size_t>(graph.n), range.count);
    const RhoPathPiece piece{graph,  pathCostRuleFor(rho, mxGetInf()),
                             rho,    tables,
                             widest, mxGetPr(subset),
                             range,  mxGetPr(plhs[0])};
    if (range.count > 0 && !computeOnThreads(piece, threads, times))
        reportOutOfMemory();
    times.total = secondsNow() - start;
    putTimes(nlhs, plhs, times);
}
