// T = mexdist_engine('rhotables', D2, NN, rho [, threads]): the
// neighbour-list tables of the graph under rho (rho_tables.h), for the
// rhopath pieces of one job to read in place; empty in full-matrix mode,
// where a piece builds its own. Their records are filled and their
// checksums formed on threads threads (default 1).
#include "engine_args.h"
#include "engine_ops.h"
#include "path_search.h"
#include "rho_tables.h"

namespace {

enum Input { kD2 = 0, kNN, kRho, kThreads, kInputCount };

const char* const kUsage = "USAGE: T = mexdist_engine('rhotables', D2, NN, rho [, threads])\n";

// False when the breadth-first order's scratch could not be had.
bool prepare(const PathGraph& graph, double rho, char* tables, int threads,
             bool& renumbered) noexcept {
    try {
        renumbered = SharedPathSearch::prepareLists(pathCostRuleFor(rho, mxGetInf()), rho, graph,
                                                    tables, ThreadParts(threads));
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

void rhotablesOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    checkCounts(nlhs, 1, nrhs == kThreads ? kInputCount : nrhs, kInputCount, kUsage);
    const PathGraph graph = graphArgs(prhs[kD2], prhs[kNN]);
    const double rho = rhoArg(prhs[kRho]);
    const int threads = nrhs > kThreads ? threadCount(prhs[kThreads]) : 1;
    if (graph.k == 0) {
        plhs[0] = createMatrix(0, 0);
        return;
    }
    char* tables = nullptr;
    plhs[0] = createRhoTables(graph, rho, &tables);
    bool renumbered = false;
    if (!prepare(graph, rho, tables, threads, renumbered))
        reportOutOfMemory();
    sealRhoTables(plhs[0], graph, rho, renumbered, threads);
}
