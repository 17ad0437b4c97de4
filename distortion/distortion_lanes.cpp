// The lane kernel: sixteen (SSE2) or thirty-two (AVX) images of set A against
// one image of set B at a time, one image per vector lane. Every lane
// performs exactly the plain kernel's operations in the plain kernel's order
// (the same subtractions, products and additions, each rounded to double),
// so its entries are bit-identical to those of distortionDistance:
// - the window minimum keeps d unless t < d, and so never takes a NaN t nor
//   replaces a NaN d;
// - a lane whose own-position distance is 0 (or NaN) goes through a window
//   that another lane needs, but no window value can replace its d;
// - the A pixels' features are gathered once per pixel, the B values are read
//   in place and shared by all lanes.
// The lanes are written once with the compiler's vector types and built
// twice: in SSE2 registers, which every x86-64 processor has, and in AVX
// registers, chosen at run time where the processor has them. Windows builds
// keep SSE2 only: their compiler does not reliably align the 32-byte stack
// slots AVX code spills to. 32-bit x86 targets keep the plain kernel.
#include "distortion_kernel.h"
#include "search_window.h"

#include <cstddef>

#if defined(__x86_64__) || defined(_M_X64)

#if !defined(_WIN32)
#define MEXDIST_AVX_LANES 1
#endif

namespace {

// Eight vectors of independent sums keep the adders busy; fewer leave them
// waiting on the chain of 18 additions of each squared distance.
constexpr int kVectors = 8;

typedef double Sse2Vector __attribute__((vector_size(16)));
typedef double AvxVector __attribute__((vector_size(32)));

// distortionDistance for images a0 .. a0 + 8 * lanes per vector - 1 of set A
// against image b, in vectors of type Vector.
template <typename Vector>
__attribute__((always_inline)) inline void
laneDistances(const double* featA, std::uint32_t countA, std::uint32_t a0, const double* featB,
              std::uint32_t countB, std::uint32_t b, std::uint32_t rows, std::uint32_t cols,
              std::int32_t radius, double* out) {
    constexpr int kWidth = sizeof(Vector) / sizeof(double);
    const std::size_t plane = static_cast<std::size_t>(rows) * cols;
    const std::size_t strideA = plane * countA;
    const std::size_t strideB = plane * countB;
    const double* imageA = featA + plane * a0;
    const double* imageB = featB + plane * b;

    Vector pixel[kFeaturesPerPixel][kVectors];
    Vector sum[kVectors] = {};
    for (std::uint32_t x = 0; x < rows; ++x) {
        for (std::uint32_t y = 0; y < cols; ++y) {
            const std::size_t q = x + static_cast<std::size_t>(rows) * y;
            for (int p = 0; p < kFeaturesPerPixel; ++p) {
                const double* feature = imageA + q + strideA * p;
                for (int k = 0; k < kVectors; ++k)
                    for (int l = 0; l < kWidth; ++l)
                        pixel[p][k][l] = feature[plane * (kWidth * k + l)];
            }

            // Squared feature distances of all lanes to one B pixel.
            auto squaredDistances = [&](const double* pixelB, Vector* t) {
                for (int k = 0; k < kVectors; ++k)
                    t[k] = Vector{};
                for (int p = 0; p < kFeaturesPerPixel; ++p) {
                    const double featureB = pixelB[strideB * p];
                    for (int k = 0; k < kVectors; ++k) {
                        const Vector diff = pixel[p][k] - featureB;
                        t[k] = t[k] + diff * diff;
                    }
                }
            };

            Vector d[kVectors];
            squaredDistances(imageB + q, d);
            bool searching = false;
            for (int k = 0; k < kVectors; ++k)
                for (int l = 0; l < kWidth; ++l)
                    searching = searching || d[k][l] != 0.0;
            if (searching) {
                const SearchWindow window = searchWindow(x, y, rows, cols, radius);
                for (std::int64_t xw = window.xFirst; xw <= window.xLast; ++xw) {
                    for (std::int64_t yw = window.yFirst; yw <= window.yLast; ++yw) {
                        const std::size_t qw =
                            static_cast<std::size_t>(xw) +
                            static_cast<std::size_t>(rows) * static_cast<std::size_t>(yw);
                        Vector t[kVectors];
                        squaredDistances(imageB + qw, t);
                        for (int k = 0; k < kVectors; ++k)
                            d[k] = t[k] < d[k] ? t[k] : d[k];
                    }
                }
            }
            for (int k = 0; k < kVectors; ++k)
                sum[k] = sum[k] + d[k];
        }
    }
    for (int k = 0; k < kVectors; ++k)
        for (int l = 0; l < kWidth; ++l)
            out[kWidth * k + l] = sum[k][l];
}

using LaneFunction = void (*)(const double*, std::uint32_t, std::uint32_t, const double*,
                              std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                              std::int32_t, double*);

void sse2LaneDistances(const double* featA, std::uint32_t countA, std::uint32_t a0,
                       const double* featB, std::uint32_t countB, std::uint32_t b,
                       std::uint32_t rows, std::uint32_t cols, std::int32_t radius, double* out) {
    laneDistances<Sse2Vector>(featA, countA, a0, featB, countB, b, rows, cols, radius, out);
}

#if MEXDIST_AVX_LANES
__attribute__((target("avx"))) void avxLaneDistances(const double* featA, std::uint32_t countA,
                                                     std::uint32_t a0, const double* featB,
                                                     std::uint32_t countB, std::uint32_t b,
                                                     std::uint32_t rows, std::uint32_t cols,
                                                     std::int32_t radius, double* out) {
    laneDistances<AvxVector>(featA, countA, a0, featB, countB, b, rows, cols, radius, out);
}
#endif

void laneMatrix(LaneFunction lanes, std::uint32_t laneCount, const double* featA,
                const double* featB, std::uint32_t countA, std::uint32_t countB, std::uint32_t rows,
                std::uint32_t cols, std::int32_t radius, double* result) {
    // Without pixels there is nothing to read, and every entry is +0.
    if (static_cast<std::size_t>(rows) * cols == 0) {
        distortionMatrixPlain(featA, featB, countA, countB, rows, cols, radius, result);
        return;
    }
    for (std::uint32_t b = 0; b < countB; ++b) {
        double* column = result + static_cast<std::size_t>(countA) * b;
        std::uint32_t a = 0;
        for (; countA - a >= laneCount; a += laneCount)
            lanes(featA, countA, a, featB, countB, b, rows, cols, radius, column + a);
        for (; a < countA; ++a)
            column[a] = distortionDistance(featA, countA, a, featB, countB, b, rows, cols, radius);
    }
}

} // namespace

bool laneKernelAvailable(LaneWidth width) {
    switch (width) {
    case LaneWidth::Sse2:
        return true;
    case LaneWidth::Avx:
#if MEXDIST_AVX_LANES
        return __builtin_cpu_supports("avx");
#else
        return false;
#endif
    }
    return false;
}

void distortionMatrixLanes(LaneWidth width, const double* featA, const double* featB,
                           std::uint32_t countA, std::uint32_t countB, std::uint32_t rows,
                           std::uint32_t cols, std::int32_t radius, double* result) {
#if MEXDIST_AVX_LANES
    if (width == LaneWidth::Avx) {
        laneMatrix(avxLaneDistances, 4 * kVectors, featA, featB, countA, countB, rows, cols, radius,
                   result);
        return;
    }
#else
    (void)width; // SSE2 lanes only
#endif
    laneMatrix(sse2LaneDistances, 2 * kVectors, featA, featB, countA, countB, rows, cols, radius,
               result);
}

#else

bool laneKernelAvailable(LaneWidth) {
    return false;
}

void distortionMatrixLanes(LaneWidth, const double* featA, const double* featB,
                           std::uint32_t countA, std::uint32_t countB, std::uint32_t rows,
                           std::uint32_t cols, std::int32_t radius, double* result) {
    distortionMatrixPlain(featA, featB, countA, countB, rows, cols, radius, result);
}

#endif
