/*
 * Answers the 'cores' command: takes no inputs and returns coresAvailable() as a scalar.
 */
#include "engine_args.h"
#include "engine_ops.h"
#include "thread_team.h"

void coresOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray*[]) {
    checkCounts(nlhs, 1, nrhs, 0, "USAGE: n = mexdist_engine('cores')\n");
    plhs[0] = createMatrix(1, 1);
    *mxGetPr(plhs[0]) = coresAvailable();
}
