// The lane kernel: up to sixteen (SSE2) or thirty-two (AVX) images of set A
// against one image of set B at a time, one image per vector lane. Every lane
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
// assemble every vector move as an unaligned one, since their 32-byte stack
// slots may not be aligned. 32-bit x86 targets keep the plain kernel.
#include "distortion_kernel.h"
#include "search_window.h"

#include <cstddef>

#if defined(__x86_64__) || defined(_M_X64)

#define MEXDIST_AVX_LANES 1

namespace {

// Eight vectors of independent sums keep the adders busy; fewer leave them
// waiting on the chain of 18 additions of each squared distance. Groups of
// four, two and one vector take the images left over.
constexpr int kMostVectors = 8;

typedef double Sse2Vector __attribute__((vector_size(16)));
typedef double AvxVector __attribute__((vector_size(32)));

// Squared feature distances of every lane's A pixel to kPositions B pixels at
// once (the B image's pixels at the given offsets): t[i][k] for offset i and
// vector k. Each lane and position keeps its own sum, in feature order; the
// positions only interleave independent sums, to keep the adders busy when a
// group has few vectors.
template <typename Vector, int kVectors, int kPositions>
__attribute__((always_inline)) inline void
squaredDistances(const Vector (&pixel)[kFeaturesPerPixel][kVectors], const double* imageB,
                 std::size_t strideB, const std::size_t* offsets,
                 Vector (&t)[kPositions][kVectors]) {
    for (int i = 0; i < kPositions; ++i)
        for (int k = 0; k < kVectors; ++k)
            t[i][k] = Vector{};
    for (int p = 0; p < kFeaturesPerPixel; ++p) {
        for (int i = 0; i < kPositions; ++i) {
            const double featureB = imageB[offsets[i] + strideB * p];
            for (int k = 0; k < kVectors; ++k) {
                const Vector diff = pixel[p][k] - featureB;
                t[i][k] = t[i][k] + diff * diff;
            }
        }
    }
}

// d = t < d ? t : d for every lane, over the positions in order.
template <typename Vector, int kVectors, int kPositions>
__attribute__((always_inline)) inline void keepSmaller(const Vector (&t)[kPositions][kVectors],
                                                       Vector (&d)[kVectors]) {
    for (int i = 0; i < kPositions; ++i)
        for (int k = 0; k < kVectors; ++k)
            d[k] = t[i][k] < d[k] ? t[i][k] : d[k];
}

// distortionDistance for images a0 .. a0 + images - 1 of set A against image
// b, in vectors of type Vector, one image per lane. A group of fewer images
// than lanes fills the spare lanes with its last image, whose results are
// dropped: they repeat a real lane, so they never make the group search a
// window that it would otherwise skip. Groups of fewer vectors walk the
// window several positions at a time.
template <typename Vector, int kVectors>
__attribute__((always_inline)) inline void
laneDistances(const double* featA, std::uint32_t countA, std::uint32_t a0, std::uint32_t images,
              const double* featB, std::uint32_t countB, std::uint32_t b, std::uint32_t rows,
              std::uint32_t cols, std::int32_t radius, double* out) {
    constexpr int kWidth = sizeof(Vector) / sizeof(double);
    constexpr int kPositions = kMostVectors / kVectors;
    const std::size_t plane = static_cast<std::size_t>(rows) * cols;
    const std::size_t strideA = plane * countA;
    const std::size_t strideB = plane * countB;
    const double* imageA = featA + plane * a0;
    const double* imageB = featB + plane * b;

    std::uint32_t laneImage[kWidth * kVectors];
    for (std::uint32_t i = 0; i < kWidth * kVectors; ++i)
        laneImage[i] = i < images ? i : images - 1;

    Vector pixel[kFeaturesPerPixel][kVectors];
    Vector sum[kVectors] = {};
    for (std::uint32_t x = 0; x < rows; ++x) {
        for (std::uint32_t y = 0; y < cols; ++y) {
            const std::size_t q = x + static_cast<std::size_t>(rows) * y;
            for (int p = 0; p < kFeaturesPerPixel; ++p) {
                const double* feature = imageA + q + strideA * p;
                for (int k = 0; k < kVectors; ++k)
                    for (int l = 0; l < kWidth; ++l)
                        pixel[p][k][l] = feature[plane * laneImage[kWidth * k + l]];
            }

            Vector own[1][kVectors];
            squaredDistances<Vector, kVectors, 1>(pixel, imageB, strideB, &q, own);
            Vector d[kVectors];
            bool searching = false;
            for (int k = 0; k < kVectors; ++k) {
                d[k] = own[0][k];
                for (int l = 0; l < kWidth; ++l)
                    searching = searching || d[k][l] != 0.0;
            }
            const SearchWindow window = searchWindow(x, y, rows, cols, radius);
            bool more = searching && window.xFirst <= window.xLast && window.yFirst <= window.yLast;
            std::int64_t xw = window.xFirst, yw = window.yFirst;
            while (more) {
                // The next kPositions window positions (x' outer, y' inner),
                // or as many as are left.
                std::size_t offsets[kPositions];
                int taken = 0;
                while (taken < kPositions && more) {
                    offsets[taken++] =
                        static_cast<std::size_t>(xw) +
                        static_cast<std::size_t>(rows) * static_cast<std::size_t>(yw);
                    if (++yw > window.yLast) {
                        yw = window.yFirst;
                        more = ++xw <= window.xLast;
                    }
                }
                if (taken == kPositions) {
                    Vector t[kPositions][kVectors];
                    squaredDistances<Vector, kVectors, kPositions>(pixel, imageB, strideB, offsets,
                                                                   t);
                    keepSmaller<Vector, kVectors, kPositions>(t, d);
                } else {
                    for (int i = 0; i < taken; ++i) {
                        Vector t[1][kVectors];
                        squaredDistances<Vector, kVectors, 1>(pixel, imageB, strideB, offsets + i,
                                                              t);
                        keepSmaller<Vector, kVectors, 1>(t, d);
                    }
                }
            }
            for (int k = 0; k < kVectors; ++k)
                sum[k] = sum[k] + d[k];
        }
    }
    for (int k = 0; k < kVectors; ++k)
        for (int l = 0; l < kWidth; ++l)
            if (static_cast<std::uint32_t>(kWidth * k + l) < images)
                out[kWidth * k + l] = sum[k][l];
}

using LaneFunction = void (*)(const double*, std::uint32_t, std::uint32_t, std::uint32_t,
                              const double*, std::uint32_t, std::uint32_t, std::uint32_t,
                              std::uint32_t, std::int32_t, double*);

template <int kVectors>
void sse2LaneDistances(const double* featA, std::uint32_t countA, std::uint32_t a0,
                       std::uint32_t images, const double* featB, std::uint32_t countB,
                       std::uint32_t b, std::uint32_t rows, std::uint32_t cols, std::int32_t radius,
                       double* out) {
    laneDistances<Sse2Vector, kVectors>(featA, countA, a0, images, featB, countB, b, rows, cols,
                                        radius, out);
}

#if MEXDIST_AVX_LANES
template <int kVectors>
__attribute__((target("avx"))) void
avxLaneDistances(const double* featA, std::uint32_t countA, std::uint32_t a0, std::uint32_t images,
                 const double* featB, std::uint32_t countB, std::uint32_t b, std::uint32_t rows,
                 std::uint32_t cols, std::int32_t radius, double* out) {
    laneDistances<AvxVector, kVectors>(featA, countA, a0, images, featB, countB, b, rows, cols,
                                       radius, out);
}
#endif

// The lane functions of one register width, for groups of 8, 4, 2 and 1
// vectors of that many lanes each.
struct LaneGroups {
    std::uint32_t lanesPerVector;
    LaneFunction byVectors[4];
};

const LaneGroups kSse2Groups{
    2, {sse2LaneDistances<8>, sse2LaneDistances<4>, sse2LaneDistances<2>, sse2LaneDistances<1>}};
#if MEXDIST_AVX_LANES
const LaneGroups kAvxGroups{
    4, {avxLaneDistances<8>, avxLaneDistances<4>, avxLaneDistances<2>, avxLaneDistances<1>}};
#endif

void laneMatrix(const LaneGroups& groups, const double* featA, const double* featB,
                std::uint32_t countA, std::uint32_t countB, std::uint32_t rows, std::uint32_t cols,
                std::int32_t radius, double* result) {
    // Without pixels there is nothing to read, and every entry is +0.
    if (static_cast<std::size_t>(rows) * cols == 0) {
        distortionMatrixPlain(featA, featB, countA, countB, rows, cols, radius, result);
        return;
    }
    for (std::uint32_t b = 0; b < countB; ++b) {
        double* column = result + static_cast<std::size_t>(countA) * b;
        std::uint64_t a = 0;
        while (a < countA) {
            // The largest group that the images left fill; the last few
            // images share one vector, padded.
            const std::uint64_t left = countA - a;
            int g = 0;
            while (g < 3 && left < groups.lanesPerVector * (kMostVectors >> g))
                ++g;
            const std::uint64_t lanes = groups.lanesPerVector * (kMostVectors >> g);
            const auto images = static_cast<std::uint32_t>(left < lanes ? left : lanes);
            groups.byVectors[g](featA, countA, static_cast<std::uint32_t>(a), images, featB, countB,
                                b, rows, cols, radius, column + a);
            a += images;
        }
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
        laneMatrix(kAvxGroups, featA, featB, countA, countB, rows, cols, radius, result);
        return;
    }
#else
    (void)width; // SSE2 lanes only
#endif
    laneMatrix(kSse2Groups, featA, featB, countA, countB, rows, cols, radius, result);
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
