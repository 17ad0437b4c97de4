// planes = mexdist_engine('planes', images, count, rows, cols, first, last,
// threads): the two gradient planes of images first..last (1-based) as
// distortionFeatures makes them (its features 9 and 10), a rows*cols-by-2n
// matrix holding the plane stack of the n images: Gh of each, then Gv of
// each. Made on the threads, so that a driver assembles the planes
// of a large set part by part, never holding a second copy of them.
#include "engine_args.h"
#include "engine_ops.h"
#include "gradient_planes.h"

#include <cstdint>

namespace {

enum Input { kImages = 0, kCount, kRows, kCols, kFirst, kLast, kThreads, kInputCount };

const char* const kUsage = "USAGE: planes = mexdist_engine('planes', images, count, rows, cols, "
                           "first, last, threads)\n";

} // namespace

void planesOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    checkCounts(nlhs, 1, nrhs, kInputCount, kUsage);
    const mxArray* const sizes[3] = {prhs[kCount], prhs[kRows], prhs[kCols]};
    const ImageSet set = imageSetInput(prhs[kImages], sizes, "images", "planes");
    const ColumnRange range = columnRange(prhs[kFirst], prhs[kLast], set.count);
    const int threads = threadCount(prhs[kThreads]);
    const std::size_t plane = std::size_t(set.rows) * set.cols;
    plhs[0] = createMatrix(plane, 2 * std::size_t(range.count));
    if (plane == 0 || range.count == 0)
        return;
    const bool made =
        gradientPlanesOnThreads(set, range.first, range.count, mxGetPr(plhs[0]), threads);
    if (!made)
        reportOutOfMemory();
}
