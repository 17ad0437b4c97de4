// The lane kernel: sixteen images of set A against one image of set B at a
// time, one image per vector lane. Every lane performs exactly the plain
// kernel's operations in the plain kernel's order (the same subtractions,
// products and additions, each rounded to double), so its entries are
// bit-identical to those of distortionDistance:
// - the window minimum uses MINPD, which keeps d unless t < d, and so never
//   takes a NaN t nor replaces a NaN d;
// - a lane whose own-position distance is 0 (or NaN) goes through a window
//   that another lane needs, but no window value can replace its d;
// - the A pixels' features are gathered once per pixel, the B values are read
//   in place and shared by all lanes.
// Only x86-64 has it: SSE2 is part of that architecture, so no processor
// check is needed; 32-bit x86 targets keep the plain kernel. (Wider AVX
// lanes would need 32-byte aligned stack slots, which mingw-w64 does not
// reliably provide.)
#include "distortion_kernel.h"
#include "search_window.h"

#include <algorithm>
#include <cstddef>

#if defined(__x86_64__) || defined(_M_X64)

#include <emmintrin.h>

namespace {

// Sixteen independent sums keep the adders busy; fewer leave them waiting on
// the chain of 18 additions of each squared distance.
constexpr int kVectors = 8; // of two lanes each
constexpr std::uint32_t kLanes = 2 * kVectors;

struct LaneValues {
    __m128d v[kVectors];
};

// Squared feature distances between the buffered A pixels and one B pixel,
// whose feature p sits at pixelB[strideB * p].
inline LaneValues squaredDistances(const __m128d (*pixel)[kVectors], const double* pixelB,
                                   std::size_t strideB) {
    LaneValues t;
    for (int k = 0; k < kVectors; ++k)
        t.v[k] = _mm_setzero_pd();
    for (int p = 0; p < kFeaturesPerPixel; ++p) {
        const __m128d b = _mm_set1_pd(pixelB[strideB * p]);
        for (int k = 0; k < kVectors; ++k) {
            const __m128d diff = _mm_sub_pd(pixel[p][k], b);
            t.v[k] = _mm_add_pd(t.v[k], _mm_mul_pd(diff, diff));
        }
    }
    return t;
}

// distortionDistance for images a0 .. a0 + 15 of set A against image b.
void laneDistances(const double* featA, std::uint32_t countA, std::uint32_t a0, const double* featB,
                   std::uint32_t countB, std::uint32_t b, std::uint32_t rows, std::uint32_t cols,
                   std::int32_t radius, double* out) {
    const std::size_t plane = static_cast<std::size_t>(rows) * cols;
    const std::size_t strideA = plane * countA;
    const std::size_t strideB = plane * countB;
    const double* imageA = featA + plane * a0;
    const double* imageB = featB + plane * b;

    __m128d pixel[kFeaturesPerPixel][kVectors];
    LaneValues sum;
    for (int k = 0; k < kVectors; ++k)
        sum.v[k] = _mm_setzero_pd();

    for (std::uint32_t x = 0; x < rows; ++x) {
        for (std::uint32_t y = 0; y < cols; ++y) {
            const std::size_t q = x + static_cast<std::size_t>(rows) * y;
            for (int p = 0; p < kFeaturesPerPixel; ++p) {
                const double* feature = imageA + q + strideA * p;
                for (int k = 0; k < kVectors; ++k)
                    pixel[p][k] = _mm_set_pd(feature[plane * (2 * k + 1)], feature[plane * 2 * k]);
            }

            LaneValues d = squaredDistances(pixel, imageB + q, strideB);
            int searching = 0;
            for (int k = 0; k < kVectors; ++k)
                searching |= _mm_movemask_pd(_mm_cmpneq_pd(d.v[k], _mm_setzero_pd()));
            if (searching != 0) {
                const SearchWindow window = searchWindow(x, y, rows, cols, radius);
                for (std::int64_t xw = window.xFirst; xw <= window.xLast; ++xw) {
                    for (std::int64_t yw = window.yFirst; yw <= window.yLast; ++yw) {
                        const std::size_t qw =
                            static_cast<std::size_t>(xw) +
                            static_cast<std::size_t>(rows) * static_cast<std::size_t>(yw);
                        const LaneValues t = squaredDistances(pixel, imageB + qw, strideB);
                        for (int k = 0; k < kVectors; ++k)
                            d.v[k] = _mm_min_pd(t.v[k], d.v[k]); // t < d ? t : d
                    }
                }
            }
            for (int k = 0; k < kVectors; ++k)
                sum.v[k] = _mm_add_pd(sum.v[k], d.v[k]);
        }
    }
    for (int k = 0; k < kVectors; ++k)
        _mm_storeu_pd(out + 2 * k, sum.v[k]);
}

} // namespace

bool laneKernelAvailable() {
    return true;
}

void distortionMatrixLanes(const double* featA, const double* featB, std::uint32_t countA,
                           std::uint32_t countB, std::uint32_t rows, std::uint32_t cols,
                           std::int32_t radius, double* result) {
    // Without pixels there is nothing to read, and every entry is +0.
    if (static_cast<std::size_t>(rows) * cols == 0) {
        distortionMatrixPlain(featA, featB, countA, countB, rows, cols, radius, result);
        return;
    }
    for (std::uint32_t b = 0; b < countB; ++b) {
        double* column = result + static_cast<std::size_t>(countA) * b;
        std::uint32_t a = 0;
        for (; countA - a >= kLanes; a += kLanes)
            laneDistances(featA, countA, a, featB, countB, b, rows, cols, radius, column + a);
        for (; a < countA; ++a)
            column[a] = distortionDistance(featA, countA, a, featB, countB, b, rows, cols, radius);
    }
}

#else

bool laneKernelAvailable() {
    return false;
}

void distortionMatrixLanes(const double* featA, const double* featB, std::uint32_t countA,
                           std::uint32_t countB, std::uint32_t rows, std::uint32_t cols,
                           std::int32_t radius, double* result) {
    distortionMatrixPlain(featA, featB, countA, countB, rows, cols, radius, result);
}

#endif
