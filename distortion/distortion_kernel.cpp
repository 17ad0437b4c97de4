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

double squaredFeatureDistance(const double* pixel, const double* featB, std::uint32_t countB,
                              std::uint32_t b, std::uint32_t rows, std::uint32_t cols,
                              std::uint32_t x, std::uint32_t y) {
    const std::size_t plane = planeSize(rows, cols);
    const std::size_t q = x + static_cast<std::size_t>(rows) * y;
    double t = 0.0;
    for (int p = 0; p < kFeaturesPerPixel; ++p) {
        const double diff =
            pixel[p] - featB[q + plane * (b + static_cast<std::size_t>(countB) * p)];
        t = t + diff * diff;
    }
    return t;
}

double distortionDistance(const double* featA, std::uint32_t countA, std::uint32_t a,
                          const double* featB, std::uint32_t countB, std::uint32_t b,
                          std::uint32_t rows, std::uint32_t cols, std::int32_t radius) {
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
                pixel[p] = featA[q + plane * (a + static_cast<std::size_t>(countA) * p)];

            double d = squaredFeatureDistance(pixel, featB, countB, b, rows, cols, x, y);
            // An exact match cannot be improved on. A NaN d is not 0 and is
            // searched, but no comparison with it holds, so it stays NaN.
            if (d != 0.0) {
                const SearchWindow window = searchWindow(x, y, rows, cols, radius);
                for (std::int64_t xw = window.xFirst; xw <= window.xLast; ++xw) {
                    for (std::int64_t yw = window.yFirst; yw <= window.yLast; ++yw) {
                        const double t = squaredFeatureDistance(pixel, featB, countB, b, rows, cols,
                                                                static_cast<std::uint32_t>(xw),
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

void distortionMatrixPlain(const double* featA, const double* featB, std::uint32_t countA,
                           std::uint32_t countB, std::uint32_t rows, std::uint32_t cols,
                           std::int32_t radius, double* result) {
    // dist has no rows: nothing to fill, however many (empty) columns.
    if (countA == 0)
        return;
    for (std::uint32_t b = 0; b < countB; ++b) {
        for (std::uint32_t a = 0; a < countA; ++a) {
            result[a + static_cast<std::size_t>(countA) * b] =
                distortionDistance(featA, countA, a, featB, countB, b, rows, cols, radius);
        }
    }
}

void distortionMatrix(const double* featA, const double* featB, std::uint32_t countA,
                      std::uint32_t countB, std::uint32_t rows, std::uint32_t cols,
                      std::int32_t radius, double* result) {
    for (LaneWidth width : {LaneWidth::Avx512, LaneWidth::Avx, LaneWidth::Sse2, LaneWidth::Neon}) {
        if (laneKernelAvailable(width)) {
            distortionMatrixLanes(LaneOptions{width}, featA, featB, countA, countB, rows, cols,
                                  radius, result);
            return;
        }
    }
    distortionMatrixPlain(featA, featB, countA, countB, rows, cols, radius, result);
}
