// [E2, counts] = tamsellConn(D2, NN, subset, rho): squared rho-path distances
// from the nodes of subset to every node of a graph, and connection counts.
//
// Every check runs before anything is allocated; errors are reported only
// from this frame, which owns nothing (the report does not return).
#include "mex_api.h"
#include "path_search.h"
#include "subset_nodes.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace {

enum Input { kD2 = 0, kNN = 1, kSubset = 2, kRho = 3 };
enum Output { kE2 = 0, kCounts = 1 };

const char* const kUsage = "USAGE: [ E2 ] = tamsell( D2, NN, subset, [rho=2] )\n";
const char* const kHelp = "Calculate squared rho-path distances of a set of points to a subset on "
                          "a nearest neighbor graph.\n"
                          "Part of mexdist, written by the mexdist developers.";

const std::size_t kLargestDimension = 2147483647; // sizes are 32-bit signed inside

bool hasLargeDimension(const mxArray* array) {
    return mxGetM(array) > kLargestDimension || mxGetN(array) > kLargestDimension;
}

bool neighboursInRange(const std::int32_t* NN, std::size_t count, std::int32_t n) {
    for (std::size_t i = 0; i < count; ++i) {
        if (NN[i] < 1 || NN[i] > n)
            return false;
    }
    return true;
}

// Converts subset and runs the searches into the outputs; false when memory
// ran out. Owns its allocations, so it must not report errors itself.
bool computeDistances(double rho, const PathGraph& graph, const double* subset, std::int32_t m,
                      const PathOutputs& out) noexcept {
    try {
        std::vector<std::int32_t> subsetIndex(static_cast<std::size_t>(m));
        for (std::int32_t j = 0; j < m; ++j)
            subsetIndex[j] = static_cast<std::int32_t>(subsetNode(subset[j], graph.n));
        return pathDistances(pathCostRuleFor(rho, mxGetInf()), rho, graph,
                             Subset{m, subsetIndex.data()}, out);
    } catch (...) {
        return false;
    }
}

void printHelp(mxArray* plhs[]) {
    mexPrintf("%s\n", kHelp);
    plhs[kE2] = mxCreateDoubleMatrix_730(1, 1, mxREAL);
    plhs[kCounts] = mxCreateDoubleMatrix_730(1, 1, mxREAL);
    *mxGetPr(plhs[kE2]) = mxGetNaN();
    *mxGetPr(plhs[kCounts]) = mxGetNaN();
}

} // namespace

MEXDIST_ENTRY_API void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nlhs != 2)
        mexErrMsgTxt(kUsage);
    if (nrhs == 0) {
        printHelp(plhs);
        return;
    }
    if (nrhs != 3 && nrhs != 4)
        mexErrMsgTxt(kUsage);

    // Whether each input holds data, asked without reading any: a handle,
    // cell, struct or object is never read, and reaches the class check of
    // its position (the data themselves are taken once the checks passed).
    const bool hasD2 = holdsData(prhs[kD2]);
    const bool hasNN = holdsData(prhs[kNN]);
    const bool hasSubset = holdsData(prhs[kSubset]);

    const std::size_t n = mxGetN(prhs[kD2]);
    const std::size_t k = hasNN ? mxGetM(prhs[kD2]) : 0;
    const std::size_t m = mxGetN(prhs[kSubset]);

    if (k == 0) {
        if (mxGetM(prhs[kD2]) != n)
            failWith(kUsage, "Since no 'NN' is given, 'D2' must be square.\n");
    } else {
        if (mxGetClassID(prhs[kNN]) != mxINT32_CLASS)
            failWith(kUsage, "'NN' must be an integer (INT32) matrix.\n");
        if (mxGetM(prhs[kNN]) != k || mxGetN(prhs[kNN]) != n)
            failWith(kUsage, "'NN' and 'D2' must be of the same size.\n");
    }
    if (hasLargeDimension(prhs[kD2]) || hasLargeDimension(prhs[kNN]) ||
        hasLargeDimension(prhs[kSubset]))
        failWith(kUsage, "Dimensions of 'D2', 'NN' and 'subset' must be below 2^31.\n");
    if (!hasD2 || !hasSubset)
        failWith(kUsage, "'D2' and 'subset' must be real matrices.\n");
    if (!isDoubleMatrix(prhs[kD2]) || !isDoubleMatrix(prhs[kSubset]))
        failWith(kUsage, "'D2' and 'subset' must be double matrices.\n");
    if (mxGetM(prhs[kSubset]) != 1)
        failWith(kUsage, "'subset' must be a row vector.\n");

    double rho = 2.0;
    if (nrhs == 4) {
        const mxArray* rhoInput = prhs[kRho];
        if (!isDoubleMatrix(rhoInput) || mxGetPr(rhoInput) == nullptr)
            failWith(kUsage, "'rho' must be a real double value.\n");
        rho = *mxGetPr(rhoInput);
    }
    if (!(rho >= 0.0))
        failWith(kUsage, "'rho' must be non-negative.\n");

    const double* D2 = mxGetPr(prhs[kD2]);
    const std::int32_t* NN =
        k != 0 ? static_cast<const std::int32_t*>(mxGetData(prhs[kNN])) : nullptr;
    const double* subset = mxGetPr(prhs[kSubset]);

    if (!subsetInRange(subset, m, static_cast<std::int64_t>(n)))
        mexErrMsgTxt("Element of 'subset' out of range.\n");
    if (k != 0 && !neighboursInRange(NN, k * n, static_cast<std::int32_t>(n)))
        mexErrMsgTxt("Element of 'NN' out of range.\n");

    plhs[kE2] = mxCreateDoubleMatrix_730(n, m, mxREAL);
    plhs[kCounts] = mxCreateDoubleMatrix_730(n, 1, mxREAL);
    const PathGraph graph{static_cast<std::int32_t>(n), static_cast<std::int32_t>(k), D2, NN};
    if (!computeDistances(rho, graph, subset, static_cast<std::int32_t>(m),
                          PathOutputs{mxGetPr(plhs[kE2]), mxGetPr(plhs[kCounts])}))
        mexErrMsgTxt("Out of memory.\n");
}
