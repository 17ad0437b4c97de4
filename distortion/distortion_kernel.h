// Image distortion distances between two sets of images, each image given as
// kFeaturesPerPixel feature values per pixel.
//
// A set of count images of rows-by-cols pixels (a feature stack) is one array
// of rows * cols * count * 18 doubles: feature p of pixel (x, y) of image t
// sits at (x + rows * y) + rows * cols * (t + count * p). These functions use
// no host operation and keep no state; the lane kernel's scratch is released
// before it returns, and where it cannot be had the kernel does without.
#ifndef MEXDIST_DISTORTION_KERNEL_H
#define MEXDIST_DISTORTION_KERNEL_H

#include <cstddef>
#include <cstdint>

constexpr int kFeaturesPerPixel = 18;

// One call's images: two feature stacks of countA and countB images of
// rows-by-cols pixels, and the radius of the search window.
struct DistortionJob {
    const double* featA;
    const double* featB;
    std::uint32_t countA, countB, rows, cols;
    std::int32_t radius;
};

// Fills result[a + countA * b] with distortionDistance(a, b) for every pair
// (b outer). With countA or countB 0 nothing is read or written.
void distortionMatrix(const DistortionJob& job, double* result);

// The same entries, computed one pair at a time by the plain loops.
void distortionMatrixPlain(const DistortionJob& job, double* result);

// The same entries, bit for bit, from the lane kernel, which computes up to
// 16 (SSE2), 32 (AVX) or 64 (AVX-512) images of one set at a time in vector
// registers of the given width, where the processor has them
// (laneKernelAvailable), and through the plain loops elsewhere. The layout
// is chosen from the sizes of the call unless one is asked for (tests and
// benchmarks do); bandBytes bounds the scratch of the packed A lanes.
// distortionMatrix uses the widest width available and the chosen layout.
enum class LaneWidth { Sse2, Avx, Avx512 };
enum class LaneLayout {
    Chosen,
    PackedA,  // lanes over A images, packed once per group and band of rows
    PackedB,  // lanes over B images, each group packed whole
    UnpackedA // lanes over A images, gathered pixel by pixel (no scratch)
};
struct LaneOptions {
    LaneWidth width;
    LaneLayout layout = LaneLayout::Chosen;
    std::size_t bandBytes = std::size_t(1) << 20;
};
bool laneKernelAvailable(LaneWidth width);
void distortionMatrixLanes(const LaneOptions& options, const DistortionJob& job, double* result);

// How the lane kernel lays out a call that has pixels and images on both
// sides: the layout (PackedA, PackedB, or UnpackedA when it asks for no
// scratch), the lanes of its widest group, the rows it packs at a time, and
// the bytes of scratch it asks for: the packed pixels, then the B lanes'
// sums or the A lanes' rows of the B image. Where the scratch cannot be had
// the kernel runs the UnpackedA layout over whole images instead.
struct LanePlan {
    LaneLayout layout;
    std::uint32_t groupLanes;
    std::uint32_t bandRows;
    std::size_t packedBytes, extraBytes, scratchBytes;
};
LanePlan planLanes(const LaneOptions& options, const DistortionJob& job);

// A block of the matrix of job: images firstA .. firstA + countA - 1 of set
// A against images firstB .. firstB + countB - 1 of set B, read in place from
// the job's stacks. The entry of images a and b goes to result[(a - firstA) +
// resultRows * (b - firstB)]. Every entry is computed in the order of
// distortionDistance, so a block holds the bits of the same entries of the
// whole matrix, by the kernel distortionMatrix uses, by the plain loops and
// by the lane kernel of the given options.
struct DistortionBlock {
    std::uint32_t firstA, countA, firstB, countB;
    std::size_t resultRows;
};
void distortionBlock(const DistortionJob& job, const DistortionBlock& block, double* result);
void distortionBlockPlain(const DistortionJob& job, const DistortionBlock& block, double* result);
void distortionBlockLanes(const LaneOptions& options, const DistortionJob& job,
                          const DistortionBlock& block, double* result);

// Sum over the pixels of image a of set A (x outer, y inner) of the smallest
// squared feature distance to the pixel of image b of set B at the same
// position or, unless that one matches exactly, at any position of the window
// of half-width radius around it. A negative radius gives an empty window.
double distortionDistance(const DistortionJob& job, std::uint32_t a, std::uint32_t b);

// Squared Euclidean distance between the buffered A pixel (its 18 features in
// order) and pixel (x, y) of image b of set B, summed feature by feature.
double squaredFeatureDistance(const double* pixel, const DistortionJob& job, std::uint32_t b,
                              std::uint32_t x, std::uint32_t y);

#endif
