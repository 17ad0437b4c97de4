// Image distortion distances between two sets of images, each image given as
// kFeaturesPerPixel feature values per pixel.
//
// A set of count images of rows-by-cols pixels (a feature stack) is one array
// of rows * cols * count * 18 doubles: feature p of pixel (x, y) of image t
// sits at (x + rows * y) + rows * cols * (t + count * p). These functions use
// no host operation, allocate nothing and keep no state.
#ifndef MEXDIST_DISTORTION_KERNEL_H
#define MEXDIST_DISTORTION_KERNEL_H

#include <cstdint>

constexpr int kFeaturesPerPixel = 18;

// Fills result[a + countA * b] with distortionDistance(a, b) for every pair
// (b outer). With countA or countB 0 nothing is read or written.
void distortionMatrix(const double* featA, const double* featB, std::uint32_t countA,
                      std::uint32_t countB, std::uint32_t rows, std::uint32_t cols,
                      std::int32_t radius, double* result);

// The same entries, computed one pair at a time by the plain loops.
void distortionMatrixPlain(const double* featA, const double* featB, std::uint32_t countA,
                           std::uint32_t countB, std::uint32_t rows, std::uint32_t cols,
                           std::int32_t radius, double* result);

// The same entries, bit for bit, from the lane kernel, which computes up to
// sixteen (SSE2) or thirty-two (AVX) images of set A at a time in vector
// registers of the given width, where the processor has them
// (laneKernelAvailable), and through the plain loops elsewhere.
// distortionMatrix uses the widest one available.
enum class LaneWidth { Sse2, Avx };
bool laneKernelAvailable(LaneWidth width);
void distortionMatrixLanes(LaneWidth width, const double* featA, const double* featB,
                           std::uint32_t countA, std::uint32_t countB, std::uint32_t rows,
                           std::uint32_t cols, std::int32_t radius, double* result);

// Sum over the pixels of image a of set A (x outer, y inner) of the smallest
// squared feature distance to the pixel of image b of set B at the same
// position or, unless that one matches exactly, at any position of the window
// of half-width radius around it. A negative radius gives an empty window.
double distortionDistance(const double* featA, std::uint32_t countA, std::uint32_t a,
                          const double* featB, std::uint32_t countB, std::uint32_t b,
                          std::uint32_t rows, std::uint32_t cols, std::int32_t radius);

// Squared Euclidean distance between the buffered A pixel (its 18 features in
// order) and pixel (x, y) of image b of set B, summed feature by feature.
double squaredFeatureDistance(const double* pixel, const double* featB, std::uint32_t countB,
                              std::uint32_t b, std::uint32_t rows, std::uint32_t cols,
                              std::uint32_t x, std::uint32_t y);

#endif
