// T = mexdist_engine('rhotables', D2, NN, rho [, threads]): the
// neighbour-list tables of the graph under rho (rho_tables.h), for the
// rhopath pieces of one job to read in place; empty in full-matrix mode,
// where a piece builds its own. Their records are filled and their
// checksums formed on threads threads (default 1).
// count = mexdist_engine('rhotables', D2, NN, rho, threads, []) gives the
// doubles the tables take (0 in full-matrix mode), and
// mexdist_engine('rhotables', D2, NN, rho, threads, T) writes them into T,
// a double matrix of that many values the caller made and holds alone: the
// host copies no result, the tables keep the alignment they were made at,
// and (on Linux) they are faulted in as huge pages as they are filled.
#include "engine_args.h"
#include "engine_ops.h"
#include "path_search.h"
#include "rho_tables.h"

namespace {

enum Input { kD2 = 0, kNN, kRho, kThreads, kTarget, kInputCount };

const char* const kUsage = "USAGE: T = mexdist_engine('rhotables', D2, NN, rho [, threads]), or "
                           "mexdist_engine('rhotables', D2, NN, rho, threads, T) into T in place\n";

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
    checkCounts(nlhs, 1, nrhs >= kThreads ? kInputCount : nrhs, kInputCount, kUsage);
    const PathGraph graph = graphArgs(prhs[kD2], prhs[kNN]);
    const double rho = rhoArg(prhs[kRho]);
    const int threads = nrhs > kThreads ? threadCount(prhs[kThreads]) : 1;
    const std::size_t values = rhoTablesValues(graph);
    const bool inPlace = nrhs > kTarget;
    if (inPlace && !holdsData(prhs[kTarget])) {
        plhs[0] = createMatrix(1, 1);
        mxGetPr(plhs[0])[0] = static_cast<double>(values);
        return;
    }
    if (inPlace && (!isDoubleMatrix(prhs[kTarget]) || heldValues(prhs[kTarget]) != values))
        mexErrMsgIdAndTxt(MEXDIST_ENGINE_ARGUMENT_ID,
                          "rhotables: 'T' must be a double matrix of %llu values.",
                          static_cast<unsigned long long>(values));
    if (graph.k == 0) {
        if (!inPlace)
            plhs[0] = createMatrix(0, 0);
        return;
    }
    char* tables = nullptr;
    double* header = nullptr;
    if (inPlace) {
        header = mxGetPr(prhs[kTarget]);
        tables = placeRhoTables(header, graph, rho, true);
    } else {
        plhs[0] = createRhoTables(graph, rho, &tables);
        header = mxGetPr(plhs[0]);
    }
    bool renumbered = false;
    if (!prepare(graph, rho, tables, threads, renumbered))
        reportOutOfMemory();
    sealRhoTables(header, graph, rho, renumbered, threads);
}
