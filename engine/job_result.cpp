/*
 * Checks the arrays and the time limit of a call that writes in place, where a bad result or
 * budget leaves through the host's error exit and does not return, and hands back the count of
 * columns written.
 */
#include "job_result.h"

#include "engine_args.h"

double* jobResultArg(const mxArray* result, std::size_t rows, std::size_t columns, const char* op) {
    // The class is tested first, so the data pointer and sizes are read only from a double matrix;
    // a null data pointer is refused even where the sizes match.
    if (!isDoubleMatrix(result) || mxGetPr(result) == nullptr || mxGetM(result) != rows ||
        mxGetN(result) != columns)
        mexErrMsgIdAndTxt(
            MEXDIST_ENGINE_ARGUMENT_ID, "%s: the result must be a double matrix of %llu x %llu.",
            op, static_cast<unsigned long long>(rows), static_cast<unsigned long long>(columns));
    return mxGetPr(result);
}

double* jobPlanesArg(const mxArray* planes, const ImageSet& set, const char* op) {
    // The check of planes read; a stack of no values has no data to write.
    planesInput(planes, set, "planes", op);
    return mxGetPr(planes);
}

double budgetArg(const mxArray* budget, const char* op) {
    const double seconds = firstValue(budget, "budget");
    // Negated so that NaN, for which every comparison is false, is refused along with negative
    // values.
    if (!(seconds >= 0))
        mexErrMsgIdAndTxt(MEXDIST_ENGINE_ARGUMENT_ID, "%s: 'budget' must be non-negative.", op);
    return seconds;
}

void putColumnsDone(mxArray* plhs[], std::size_t done) {
    plhs[0] = createMatrix(1, 1);
    mxGetPr(plhs[0])[0] = static_cast<double>(done);
}
