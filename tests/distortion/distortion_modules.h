// Entry points of the distortion modules as built for the embedded host.
#ifndef MEXDIST_TESTS_DISTORTION_MODULES_H
#define MEXDIST_TESTS_DISTORTION_MODULES_H

#include "mex_api.h"

extern "C" {
void brevane5_mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void brevane_mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
}

#endif
