// planes = mexdist_engine('planes', images, count, rows, cols, first, last,
// threads): the two gradient planes of images first..last (1-based) as
// distortionFeatures makes them (its features 9 and 10), a rows*cols-by-2n
// matrix holding the plane stack of the n images: Gh of each, then Gv of
// each. Made in parts on the threads, so that a driver assembles the planes
// of a large set part by part, never holding a second copy of them.
#include "engine_args.h"
#include "engine_ops.h"
#include "gradient_planes.h"
#include "thread_team.h"

#include <algorithm>
#include <cstdint>
#include <vector>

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
    double* out = mxGetPr(plhs[0]);
    // Parts of images on the threads; each part's planes go to a scratch
    // stack of its own and are copied into the output's two halves.
    const std::uint32_t parts = std::min<std::uint32_t>(range.count, 8u * threads);
    WorkQueue queue(parts);
    const bool made = runOnThreads(std::min<int>(threads, static_cast<int>(parts)), [&](int) {
        std::vector<double> scratch;
        for (std::int64_t part; queue.take(part);) {
            const std::uint32_t from =
                static_cast<std::uint32_t>(std::uint64_t(range.count) * part / parts);
            const std::uint32_t to =
                static_cast<std::uint32_t>(std::uint64_t(range.count) * (part + 1) / parts);
            const std::uint32_t n = to - from;
            scratch.resize(2 * plane * n);
            gradientPlanes(set, range.first + from, n, scratch.data());
            for (int c = 0; c < 2; ++c)
                std::copy(scratch.begin() + plane * n * c, scratch.begin() + plane * n * (c + 1),
                          out + plane * (std::size_t(range.count) * c + from));
        }
        return true;
    });
    if (!made)
        reportOutOfMemory();
}
