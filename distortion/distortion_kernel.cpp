// The plain distortion kernel. The order of every floating-point operation
// is part of the result: pixels are summed x outer, y inner, and the 18
// squared differences one at a time, each product rounded before it is added.
#include "distortion_kernel.h"
#include "search_window.h"

#include <algorithm>
#include <cstddef>

namespace {

// Offsets are formed in std::size_t, so a feature stack may hold 2^32 values
// and more where the host can address them.
std::size_t planeSize(std::uint32_t rows, std::uint32_t cols) {
    return static_cast<std::size_t>(rows) * cols;
}

} // namespace

double squaredFeatureDistance(const double* pixel, const DistortionJob& job, std::uint32_t b,
                              std::uint32_t x, std::uint32_t y) {
    const std::size_t plane = planeSize(job.rows, job.cols);
    const std::size_t q = x + static_cast<std::size_t>(job.rows) * y;
    double t = 0.0;
    for (int p = 0; p < kFeaturesPerPixel; ++p) {
        const double diff =
            pixel[p] - job.featB[q + plane * (b + static_cast<std::size_t>(job.countB) * p)];
        t = t + diff * diff;
    }
    return t;
}

double distortionDistance(const DistortionJob& job, std::uint32_t a, std::uint32_t b) {
    const std::uint32_t rows = job.rows, cols = job.cols;
    const std::size_t plane = planeSize(rows, cols);
    // No pixels: the sum of nothing, without walking up to 2^31 - 1 empty
    // rows or columns.
    if (plane == 0)
        return 0.0;
    double pixel[kFeaturesPerPixel];
    double sum = 0.0;
    for (std::uint32_t x = 0; x < rows; ++x) {
        for (std::uint32_t y = 0; y < cols; ++y) {
            const std::size_t q = x + static_cast<std::size_t>(rows) * y;
            for (int p = 0; p < kFeaturesPerPixel; ++p)
                pixel[p] = job.featA[q + plane * (a + static_cast<std::size_t>(job.countA) * p)];

            double d = squaredFeatureDistance(pixel, job, b, x, y);
            // An exact match cannot be improved on. A NaN d is not 0 and is
            // searched, but no comparison with it holds, so it stays NaN.
            if (d != 0.0) {
                const SearchWindow window = searchWindow(x, y, rows, cols, job.radius);
                for (std::int64_t xw = window.xFirst; xw <= window.xLast; ++xw) {
                    for (std::int64_t yw = window.yFirst; yw <= window.yLast; ++yw) {
                        const double t =
                            squaredFeatureDistance(pixel, job, b, static_cast<std::uint32_t>(xw),
                                                   static_cast<std::uint32_t>(yw));
                        if (t < d)
                            d = t;
                    }
                }
            }
            sum = sum + d;
        }
    }
    return sum;
}

void distortionBlockPlain(const DistortionJob& job, const DistortionBlock& block, double* result) {
    // No rows: nothing to fill, however many (empty) columns.
    if (block.countA == 0)
        return;
    for (std::uint32_t j = 0; j < block.countB; ++j) {
        for (std::uint32_t i = 0; i < block.countA; ++i)
            result[i + block.resultRows * j] =
                distortionDistance(job, block.firstA + i, block.firstB + j);
    }
}

void distortionBlock(const DistortionJob& job, const DistortionBlock& block, double* result) {
    for (LaneWidth width : {LaneWidth::Avx512, LaneWidth::Avx, LaneWidth::Sse2}) {
        if (laneKernelAvailable(width)) {
            distortionBlockLanes(LaneOptions{width}, job, block, result);
            return;
        }
    }
    distortionBlockPlain(job, block, result);
}

void distortionMatrixPlain(const DistortionJob& job, double* result) {
    distortionBlockPlain(job, {0, job.countA, 0, job.countB, job.countA}, result);
}

void distortionMatrix(const DistortionJob& job, double* result) {
    distortionBlock(job, {0, job.countA, 0, job.countB, job.countA}, result);
}
