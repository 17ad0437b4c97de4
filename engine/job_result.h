// The whole result of a job, made by the driver and handed to each of its
// calls, which write their columns straight into it. A piece returned as a
// matrix of its own is copied by the host on return and again into the
// result: at a column a thread, that is twice the piece in memory and a
// serial copy after every call, while the threads wait.
#ifndef MEXDIST_ENGINE_JOB_RESULT_H
#define MEXDIST_ENGINE_JOB_RESULT_H

#include "mex_api.h"

#include <cstddef>

// The data of result, which must be a full double matrix of exactly rows x
// columns; otherwise an argument error that names `op`. The driver passes
// a real matrix that it alone holds, so that the writes reach it and no
// other value.
double* jobResultArg(const mxArray* result, std::size_t rows, std::size_t columns, const char* op);

// The budget input: seconds, at least 0 (+Inf: no limit).
double budgetArg(const mxArray* budget, const char* op);

// done, the number of columns a call wrote, as its first output.
void putColumnsDone(mxArray* plhs[], std::size_t done);

#endif
