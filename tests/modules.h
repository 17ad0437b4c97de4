// Entry points of the modules as built for the embedded host.
#ifndef MEXDIST_TESTS_MODULES_H
#define MEXDIST_TESTS_MODULES_H

#include "mex_api.h"

extern "C" {
void tamsellConn_mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void brevane5_mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void brevane_mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void mexdist_engine_mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
}

#endif
