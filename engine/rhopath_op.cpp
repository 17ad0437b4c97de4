// E2 = mexdist_engine('rhopath', D2, NN, subset, rho, first, last, threads):
// the columns first..last of tamsellConn's E2.
#include "engine_args.h"
#include "engine_ops.h"

void rhopathOp(int nlhs, mxArray*[], int nrhs, const mxArray*[]) {
    checkCounts(nlhs, 1, nrhs, 7,
                "USAGE: E2 = mexdist_engine('rhopath', D2, NN, subset, rho, first, last, "
                "threads)\n");
    reportArgument("rhopath: not built yet.");
}
