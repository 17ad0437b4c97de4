// What every gateway's checks share: the report of a failed check and the
// class test of its inputs.
#ifndef MEXDIST_HOST_GATEWAY_CHECKS_H
#define MEXDIST_HOST_GATEWAY_CHECKS_H

#include "mex_api.h"

// Prints the check's message, then raises the module's usage error. The
// report does not return: call it only from a frame that owns nothing.
[[noreturn]] inline void failWith(const char* usage, const char* message) {
    mexPrintf("%s", message);
    mexErrMsgTxt(usage);
}

// A full (not sparse) matrix of doubles.
inline bool isDoubleMatrix(const mxArray* array) {
    return mxGetClassID(array) == mxDOUBLE_CLASS && !mxIsSparse(array);
}

#endif
