// E2 = mexdist_engine('rhopath', D2, NN, subset, rho, first, last, threads):
// columns first..last of tamsellConn's E2 for the same inputs, the searches
// from those sources shared out among threads threads. The graph's tables
// are built once and read by every thread; each search is independent of
// the others, so every column holds the bits of one whole call.
#include "engine_args.h"
#include "engine_ops.h"
#include "path_search.h"
#include "thread_team.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace {

enum Input { kD2 = 0, kNN, kSubset, kRho, kFirst, kLast, kThreads, kInputCount };

const char* const kUsage =
    "USAGE: E2 = mexdist_engine('rhopath', D2, NN, subset, rho, first, last, threads)\n";

const std::size_t kLargestDimension = 2147483647; // sizes are 32-bit signed inside

// The graph and the sources of a piece: subset's columns range.first on.
struct RhoPathPiece {
    PathCostRule rule;
    double rho;
    std::int32_t n, k;
    const double* D2;
    const std::int32_t* NN;
    const double* subset;
    ColumnRange range;
    double* E2;
};

// subset(j) as a 0-based node, after the range check.
std::int32_t sourceNode(double value) {
    return static_cast<std::int32_t>(value) - 1;
}

bool subsetInRange(const double* subset, std::size_t m, std::size_t n) {
    for (std::size_t j = 0; j < m; ++j) {
        const double node = subset[j];
        if (!(node >= 1 && node < static_cast<double>(n) + 1))
            return false;
    }
    return true;
}

bool neighboursInRange(const std::int32_t* NN, std::size_t count, std::size_t n) {
    for (std::size_t i = 0; i < count; ++i) {
        if (NN[i] < 1 || static_cast<std::size_t>(NN[i]) > n)
            return false;
    }
    return true;
}

bool hasLargeDimension(const mxArray* array) {
    return mxGetM(array) > kLargestDimension || mxGetN(array) > kLargestDimension;
}

// Builds the graph's tables, then every thread's scratch, before any search
// writes; false when memory ran out, in this thread or any other.
bool computeOnThreads(const RhoPathPiece& piece, int threads) noexcept {
    try {
        const SharedPathSearch search(piece.rule, piece.rho, piece.n, piece.k, piece.D2, piece.NN);
        const int team = static_cast<int>(std::min<std::uint32_t>(threads, piece.range.count));
        std::vector<std::unique_ptr<SharedPathSearch::Searcher>> searchers;
        for (int t = 0; t < team; ++t)
            searchers.emplace_back(new SharedPathSearch::Searcher(search));
        WorkQueue queue(piece.range.count);
        return runOnThreads(team, [&](int t) {
            for (std::int64_t j; queue.take(j);) {
                const double node = piece.subset[piece.range.first + j];
                search.search(*searchers[static_cast<std::size_t>(t)], sourceNode(node),
                              piece.E2 + static_cast<std::size_t>(piece.n) * j);
            }
            return true;
        });
    } catch (...) {
        return false;
    }
}

} // namespace

void rhopathOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    checkCounts(nlhs, 1, nrhs, kInputCount, kUsage);
    const mxArray* D2 = prhs[kD2];
    const mxArray* NN = prhs[kNN];
    const mxArray* subset = prhs[kSubset];
    if (!isDoubleMatrix(D2) || !isDoubleMatrix(subset) || mxGetPr(D2) == nullptr ||
        mxGetPr(subset) == nullptr)
        reportArgument("rhopath: 'D2' and 'subset' must be double matrices with values.");
    if (hasLargeDimension(D2) || hasLargeDimension(NN) || hasLargeDimension(subset))
        reportArgument("rhopath: dimensions of 'D2', 'NN' and 'subset' must be below 2^31.");
    const std::size_t n = mxGetN(D2);
    const bool lists = mxGetData(NN) != nullptr;
    const std::size_t k = lists ? mxGetM(D2) : 0;
    if (!lists && mxGetM(D2) != n)
        reportArgument("rhopath: with no 'NN', 'D2' must be square.");
    if (lists && (mxGetClassID(NN) != mxINT32_CLASS || mxGetM(NN) != k || mxGetN(NN) != n))
        reportArgument("rhopath: 'NN' must be an int32 matrix of the size of 'D2'.");
    if (mxGetM(subset) != 1)
        reportArgument("rhopath: 'subset' must be a row vector.");
    const std::size_t m = mxGetN(subset);
    const double rho = firstValue(prhs[kRho], "rho");
    if (!(rho >= 0.0))
        reportArgument("rhopath: 'rho' must be non-negative.");
    if (!subsetInRange(mxGetPr(subset), m, n))
        reportArgument("rhopath: element of 'subset' out of range.");
    const std::int32_t* neighbours = static_cast<const std::int32_t*>(mxGetData(NN));
    if (lists && !neighboursInRange(neighbours, k * n, n))
        reportArgument("rhopath: element of 'NN' out of range.");
    const ColumnRange range = columnRange(prhs[kFirst], prhs[kLast], m);
    const int threads = threadCount(prhs[kThreads]);

    plhs[0] = createMatrix(n, range.count);
    const RhoPathPiece piece{pathCostRuleFor(rho, mxGetInf()),
                             rho,
                             static_cast<std::int32_t>(n),
                             static_cast<std::int32_t>(k),
                             mxGetPr(D2),
                             lists ? neighbours : nullptr,
                             mxGetPr(subset),
                             range,
                             mxGetPr(plhs[0])};
    if (range.count > 0 && !computeOnThreads(piece, threads))
        reportOutOfMemory();
}
