// A worked call of each module through the embedded host.
#include "embedded_host.h"
#include "modules.h"

#include <cstdio>
#include <limits>

using namespace embedded_host;

namespace {

// Values lie column after column, so row r of column c is at r + dims[0] * c: with 4 rows, row 1
// of column 2 (from 0) is value 9.
void printMatrix(const char* name, const mxArray* array) {
    const std::vector<std::size_t> dims = dimensions(array);
    const std::vector<double> values = doubleValues(array);
    std::printf("%s =\n", name);
    for (std::size_t r = 0; r < dims[0]; ++r) {
        for (std::size_t c = 0; c < dims[1]; ++c)
            std::printf("  %10.6g", values[r + dims[0] * c]);
        std::printf("\n");
    }
}

} // namespace

int main() {
    const double inf = std::numeric_limits<double>::infinity();
    // Four points on a line at 0, 1, 2 and 4; squared distances, no edge 1-4.
    Array D2 = doubleMatrix(4, 4, {0, 1, 4, inf, 1, 0, 1, 9, 4, 1, 0, 4, inf, 9, 4, 0});
    Array NN = doubleMatrix(0, 0);
    // Numbered from 1; the D2 entry between these two is infinite, so a path joining them must
    // pass through point 2 or 3.
    Array subset = doubleMatrix(1, 2, {1, 4});
    Array rho = doubleScalar(0.0);
    // Fixed text, not built from the arrays: change it together with the arguments.
    std::printf(">> [E2, counts] = tamsellConn(D2, [], [1 4], 0)\n");
    CallResult result =
        call(tamsellConn_mexFunction, 2, {D2.get(), NN.get(), subset.get(), rho.get()});
    // Both outputs are read only past this check.
    if (result.failed) {
        std::printf("error: %s", result.error.c_str());
        return 1;
    }
    printMatrix("E2", result.outputs[0].get());
    printMatrix("counts", result.outputs[1].get());
    return 0;
}
