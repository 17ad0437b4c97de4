// dist = brevane5(featA, featB, countA, countB, rows, cols, radius): image
// distortion distances between every image of set A and every image of set B.
// Built with MEXDIST_HOST32=1 this is brevane, the module for a 32-bit host,
// which differs in its size rule, its create operation and its usage text.
//
// Calls outside the supported range are refused before the output exists, so
// that no input is read past its end; errors are reported only from this
// frame, which owns nothing (the report does not return).
#include "distortion_kernel.h"
#include "mex_api.h"
#include "scalar_rules.h"

#include <cstddef>
#include <cstdint>

namespace {

enum Input { kFeatA = 0, kFeatB, kCountA, kCountB, kRows, kCols, kRadius, kInputCount };
enum Output { kDist = 0 };

#if MEXDIST_HOST32
const char* const kUsage =
    "USAGE: dist = brevane( featA, featB, countA, countB, rows, cols, radius )\n";
std::uint32_t toSize(double value) {
    return sizeRule32(value);
}
mxArray* createDist(std::uint32_t countA, std::uint32_t countB) {
    return mxCreateDoubleMatrix(static_cast<int>(countA), static_cast<int>(countB), mxREAL);
}
#else
const char* const kUsage =
    "USAGE: dist = brevane5( featA, featB, countA, countB, rows, cols, radius )\n";
std::uint32_t toSize(double value) {
    return sizeRule64(value);
}
mxArray* createDist(std::uint32_t countA, std::uint32_t countB) {
    return mxCreateDoubleMatrix_700(static_cast<int>(countA), static_cast<int>(countB), mxREAL);
}
#endif

[[noreturn]] void failWith(const char* message) {
    mexPrintf("%s", message);
    mexErrMsgTxt(kUsage);
}

} // namespace

MEXDIST_ENTRY_API void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs < kInputCount || nlhs > 1)
        mexErrMsgTxt(kUsage);
    for (int i = 0; i < kInputCount; ++i) {
        if (!isDoubleMatrix(prhs[i]))
            failWith("All inputs must be double matrices.\n");
    }
    for (int i = kCountA; i <= kRadius; ++i) {
        if (heldValues(prhs[i]) == 0)
            failWith("'countA', 'countB', 'rows', 'cols' and 'radius' must not be empty.\n");
    }

    // Only the first element of a scalar input counts.
    const double countAValue = *mxGetPr(prhs[kCountA]);
    const double countBValue = *mxGetPr(prhs[kCountB]);
    const double rowsValue = *mxGetPr(prhs[kRows]);
    const double colsValue = *mxGetPr(prhs[kCols]);
    const double radiusValue = *mxGetPr(prhs[kRadius]);
    if (!sizeInRange(countAValue) || !sizeInRange(countBValue) || !sizeInRange(rowsValue) ||
        !sizeInRange(colsValue))
        failWith("'countA', 'countB', 'rows' and 'cols' must lie from 0 to 2^31 - 1.\n");

    const std::uint32_t countA = toSize(countAValue);
    const std::uint32_t countB = toSize(countBValue);
    const std::uint32_t rows = toSize(rowsValue);
    const std::uint32_t cols = toSize(colsValue);
    if (!holdsFeatureStack(heldValues(prhs[kFeatA]), rows, cols, countA) ||
        !holdsFeatureStack(heldValues(prhs[kFeatB]), rows, cols, countB))
        failWith("'featA' and 'featB' must hold 18 x rows x cols x count values.\n");
    const std::int32_t radius = clampRadius(radiusRule(radiusValue), rows, cols);

    plhs[kDist] = createDist(countA, countB);
    const DistortionJob job{
        mxGetPr(prhs[kFeatA]), mxGetPr(prhs[kFeatB]), countA, countB, rows, cols, radius};
    distortionMatrix(job, mxGetPr(plhs[kDist]));
}
