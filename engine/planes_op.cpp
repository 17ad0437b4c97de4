// planes = mexdist_engine('planes', images, count, rows, cols, first, last,
// threads): the two gradient planes of images first..last (1-based) as
// distortionFeatures makes them (its features 9 and 10), a rows*cols-by-2n
// matrix holding the plane stack of the n images: Gh of each, then Gv of
// each. Made on the threads.
// [done, seconds] = mexdist_engine('planes', ..., threads, planes) writes
// them instead into the job's planes (the whole set's stack, rows x cols x
// count x 2 values) in place, at the images' own places: the host copies
// no part, and the driver holds the planes once.
#include "engine_args.h"
#include "engine_ops.h"
#include "gradient_planes.h"
#include "job_result.h"

#include <cstdint>

namespace {

enum Input { kImages = 0, kCount, kRows, kCols, kFirst, kLast, kThreads, kPlanes, kInputCount };

const char* const kUsage = "USAGE: planes = mexdist_engine('planes', images, count, rows, cols, "
                           "first, last, threads), or [done, seconds] = mexdist_engine(..., "
                           "threads, planes)\n";

} // namespace

void planesOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    const bool inPlace = nrhs == kInputCount;
    checkCounts(nlhs, inPlace ? 2 : 1, nrhs == kPlanes ? kInputCount : nrhs, kInputCount, kUsage);
    const mxArray* const sizes[3] = {prhs[kCount], prhs[kRows], prhs[kCols]};
    const ImageSet set = imageSetInput(prhs[kImages], sizes, "images", "planes");
    const ColumnRange range = columnRange(prhs[kFirst], prhs[kLast], set.count);
    const int threads = threadCount(prhs[kThreads]);
    const std::size_t plane = std::size_t(set.rows) * set.cols;
    const double start = secondsNow();
    double* stack = nullptr;
    std::uint32_t stackCount = range.count;
    if (inPlace) {
        stack = jobPlanesArg(prhs[kPlanes], set, "planes") + plane * range.first;
        stackCount = set.count;
    } else {
        plhs[0] = createMatrix(plane, 2 * std::size_t(range.count));
        stack = mxGetPr(plhs[0]);
    }
    if (plane != 0 && range.count != 0 &&
        !gradientPlanesOnThreads(set, range.first, range.count, stack, stackCount, threads))
        reportOutOfMemory();
    if (inPlace) {
        putColumnsDone(plhs, range.count);
        PieceTimes times;
        times.total = secondsNow() - start;
        putTimes(nlhs, plhs, times);
    }
}
