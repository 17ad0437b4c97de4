// The lane kernel: a group of up to 16 (SSE2, NEON), 32 (AVX) or 64 (AVX-512)
// images of one set against one image of the other set at a time, one image
// per vector lane. Every lane performs exactly the plain kernel's operations
// in the plain kernel's order (the same subtractions A - B, products and
// additions, each rounded to double), so its entries are bit-identical to
// those of distortionDistance:
// - the window minimum keeps d unless t < d, and so never takes a NaN t nor
//   replaces a NaN d; the window's positions may be visited in any order;
// - the own position is left out of the window: its t is the d it starts
//   from, which it cannot replace;
// - a lane whose own-position distance is 0 (or NaN) goes through a window
//   that another lane needs, but no window value can replace its d;
// - a pixel sum carried over from one band of rows to the next is stored as
//   a double, which is what the running sum is.
//
// Lanes over set A (the usual layout): each group of A images is packed once,
// a band of rows at a time, into scratch blocks of (feature, lane) per pixel,
// so that the lanes load whole vectors, and every B image runs against it;
// the B values are read in place and shared by all lanes. Lanes over set B
// (when set A cannot fill one group and set B is larger): each group of B
// images is packed whole, and every A image runs against it, its values
// shared by all lanes. Without scratch the A lanes gather their pixels from
// the feature stack one pixel at a time.
//
// The lanes are written once with the compiler's vector types. On x86-64
// they are built three times: in SSE2 registers, which every x86-64
// processor has, and in AVX and AVX-512 registers, chosen at run time where
// the processor and the operating system support them. Windows builds
// assemble every vector move as an unaligned one, since their 32- and 64-byte
// stack slots may not be aligned. On arm64 the 128-bit build runs in NEON
// registers, which every arm64 processor has. 32-bit x86 targets keep the
// plain kernel.
#include "distortion_kernel.h"
#include "scratch_block.h"
#include "search_window.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

namespace {

// Eight vectors of independent sums keep the adders busy; fewer leave them
// waiting on the chain of 18 additions of each squared distance. Groups of
// four, two and one vector take the images left over, and walk the window
// several positions at a time instead.
constexpr int kMostVectors = 8;

// The B groups are packed whole where they take no more than this; the A
// groups a band of rows at a time (LaneOptions::bandBytes).
constexpr std::size_t kPackedBBytes = std::size_t(8) << 20;

std::uint32_t lanesPerVector(LaneWidth width) {
    switch (width) {
    case LaneWidth::Avx512:
        return 8;
    case LaneWidth::Avx:
        return 4;
    case LaneWidth::Sse2:
    case LaneWidth::Neon:
        break;
    }
    return 2;
}

// Bytes of rows rows of packed pixels of lanes lanes, or 0 if they do not
// fit in a std::size_t.
std::size_t packedBytes(std::uint32_t rows, std::uint32_t cols, std::uint32_t lanes) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(rows) * kFeaturesPerPixel * lanes,
                               sizeof(double), &bytes) ||
        __builtin_mul_overflow(bytes, static_cast<std::size_t>(cols), &bytes))
        return 0;
    return bytes;
}

// The plan without scratch: the A lanes gather their pixels from the feature
// stack over whole images.
LanePlan withoutScratch(LanePlan plan, const DistortionJob& job) {
    plan.layout = LaneLayout::UnpackedA;
    plan.bandRows = job.rows;
    plan.packedBytes = plan.extraBytes = plan.scratchBytes = 0;
    return plan;
}

} // namespace

LanePlan planLanes(const LaneOptions& options, const DistortionJob& job) {
    const std::uint32_t perVector = lanesPerVector(options.width);
    const std::uint32_t fullLanes = perVector * kMostVectors;
    LanePlan plan{};
    plan.layout = options.layout;
    if (plan.layout == LaneLayout::Chosen) {
        const bool bFillsMore = job.countA < fullLanes && job.countB > job.countA;
        const std::size_t wholeB = packedBytes(job.rows, job.cols, fullLanes);
        plan.layout = bFillsMore && wholeB != 0 && wholeB <= kPackedBBytes ? LaneLayout::PackedB
                                                                           : LaneLayout::PackedA;
    }
    const bool overB = plan.layout == LaneLayout::PackedB;
    const std::uint32_t inLanes = overB ? job.countB : job.countA;
    const std::uint32_t largest = inLanes < fullLanes ? inLanes : fullLanes;
    plan.groupLanes = (largest + perVector - 1) / perVector * perVector;

    // Rows per band: the whole image for the B lanes, as many as fit in the
    // band's bytes (at least one) for the A lanes.
    plan.bandRows = job.rows;
    if (plan.layout == LaneLayout::PackedA) {
        const std::size_t rowBytes = packedBytes(1, job.cols, plan.groupLanes);
        const std::size_t fitting = rowBytes == 0 ? 1 : options.bandBytes / rowBytes;
        if (fitting < plan.bandRows)
            plan.bandRows = fitting == 0 ? 1 : static_cast<std::uint32_t>(fitting);
    }
    // After the packed pixels: the B lanes' OverBScratch, under 2 * groupLanes
    // + 19 doubles for every A image; or the A lanes' B rows, those of a band
    // and as many as the radius reaches on either side.
    const std::uint32_t reach = job.radius > 0 ? static_cast<std::uint32_t>(job.radius) : 0;
    const std::uint64_t rowsB =
        std::min<std::uint64_t>(job.rows, std::uint64_t(plan.bandRows) + 2 * reach);
    plan.packedBytes = packedBytes(plan.bandRows, job.cols, plan.groupLanes);
    plan.extraBytes = overB ? std::size_t(job.countA) *
                                  (2 * plan.groupLanes + kFeaturesPerPixel + 1) * sizeof(double)
                            : packedBytes(static_cast<std::uint32_t>(rowsB), job.cols, 1);
    if (plan.layout == LaneLayout::UnpackedA || plan.packedBytes == 0 || plan.extraBytes == 0 ||
        __builtin_add_overflow(plan.packedBytes, plan.extraBytes, &plan.scratchBytes))
        plan.scratchBytes = 0;
    return plan.scratchBytes == 0 ? withoutScratch(plan, job) : plan;
}

#if defined(__x86_64__) || defined(_M_X64)
#define MEXDIST_X86_LANES 1
#endif

#if MEXDIST_X86_LANES || defined(__aarch64__)

namespace {

// The loops over a group's vectors and positions are unrolled whatever the
// optimisation level, so that their sums live in registers: at -O2, as
// mkoctfile builds, they would stay arrays in memory, at half the speed.
#define MEXDIST_UNROLL _Pragma("GCC unroll 16")

// Two doubles: an SSE2 register on x86-64, a NEON one on arm64.
typedef double Vector128 __attribute__((vector_size(16)));
#if MEXDIST_X86_LANES
typedef double AvxVector __attribute__((vector_size(32)));
typedef double Avx512Vector __attribute__((vector_size(64)));
#endif

// What every group of a call shares: the block's images of either set
// (featA and featB point at its first ones, countA and countB count them),
// the images of the stacks they lie in, and where their entries go.
struct LaneJob : DistortionJob {
    double* result;
    std::uint32_t stackA, stackB;
    std::size_t resultRows;
};

// A group: images first .. first + images - 1 of the set in the lanes, in
// lanes lanes; the lanes beyond images repeat the last image, whose results
// are dropped, so they never make the group search a window that it would
// otherwise skip. packed holds the group's pixels xFirst .. xLast (all
// columns), or is null when they are gathered pixel by pixel; sums is the
// scratch for the sums of the B lanes. The packed A lanes lay out the B
// image's rows xFirstB .. xLastB in packedB.
struct LaneGroup {
    std::uint32_t first, images, lanes;
    std::uint32_t xFirst, xLast;
    const double* packed;
    double* sums;
    std::uint32_t xFirstB, xLastB;
    double* packedB;
};

std::size_t planeOf(const LaneJob& job) {
    return static_cast<std::size_t>(job.rows) * job.cols;
}

// The image in lane l of the group: the lanes beyond its images repeat the
// last one.
std::uint32_t laneImage(const LaneGroup& group, std::uint32_t l) {
    return group.first + (l < group.images ? l : group.images - 1);
}

// The 18 features of pixel q of the group's images, feature outer, lane
// inner, into block (18 * lanes doubles).
void gatherPixel(const double* feat, std::uint32_t count, std::size_t plane, const LaneGroup& group,
                 std::size_t q, double* block) {
    const std::size_t stride = plane * count;
    for (int p = 0; p < kFeaturesPerPixel; ++p) {
        const double* feature = feat + q + stride * p;
        for (std::uint32_t l = 0; l < group.lanes; ++l)
            block[p * group.lanes + l] = feature[plane * laneImage(group, l)];
    }
}

// Squared feature distances of the lanes' pixel to kPositions pixels at
// once: t[i][k] for position i and vector k. Each lane and position keeps
// its own sum, in feature order; the positions only interleave independent
// sums. LanesOverA and LanesOverB say where the operands come from.
template <typename Vector, int kVectors, int kPositions, typename Lanes>
__attribute__((always_inline)) inline void squaredDistances(const Lanes& lanes,
                                                            const std::size_t* offsets,
                                                            Vector (&t)[kPositions][kVectors]) {
    MEXDIST_UNROLL
    for (int i = 0; i < kPositions; ++i) {
        MEXDIST_UNROLL
        for (int k = 0; k < kVectors; ++k)
            t[i][k] = Vector{};
    }
    for (int p = 0; p < kFeaturesPerPixel; ++p) {
        MEXDIST_UNROLL
        for (int i = 0; i < kPositions; ++i) {
            MEXDIST_UNROLL
            for (int k = 0; k < kVectors; ++k) {
                const Vector diff = lanes.a(p, k) - lanes.b(offsets[i], p, k);
                t[i][k] = t[i][k] + diff * diff;
            }
        }
    }
}

// The B image's rows xFirst .. xLast, all columns, with the 18 features of a
// pixel side by side: pixel (x, y) at (x - xFirst + height * y) * 18.
void packPixelMajor(const LaneJob& job, std::uint32_t b, std::uint32_t xFirst, std::uint32_t xLast,
                    double* out) {
    const std::size_t plane = planeOf(job);
    const std::size_t stride = plane * job.stackB;
    const std::size_t height = xLast - xFirst + 1;
    const double* image = job.featB + plane * b;
    for (int p = 0; p < kFeaturesPerPixel; ++p)
        for (std::size_t y = 0; y < job.cols; ++y)
            for (std::size_t x = xFirst; x <= xLast; ++x)
                out[(x - xFirst + height * y) * kFeaturesPerPixel + p] =
                    image[x + job.rows * y + stride * p];
}

// The lines of a B image's rows xFirst .. xLast, all columns, that
// packPixelMajor reads, fetched ahead a slice at a time while the image
// before it is computed. In place its 18 feature planes lie far apart and
// each column of a band is a line or two of its own, so the packing would
// otherwise wait on them in turn (most of them come from beyond the
// second-level cache: a set B holds megabytes).
class RowsAhead {
  public:
    // Nothing to fetch: image is null.
    RowsAhead(const LaneJob& job, const double* image, std::uint32_t xFirst, std::uint32_t xLast,
              std::uint64_t slices)
        : image_(image), stride_(planeOf(job) * job.stackB), rows_(job.rows),
          length_(xLast - xFirst + 1), cols_(job.cols),
          segments_(std::uint64_t(kFeaturesPerPixel) * job.cols),
          slices_(slices == 0 ? 1 : slices) {
        if (image_ != nullptr)
            image_ += xFirst;
    }
    // Fetches the segments (feature, column) of slices 0 .. slice.
    __attribute__((always_inline)) void upTo(std::uint64_t slice) {
        if (image_ == nullptr)
            return;
        const std::uint64_t end = (slice + 1) * segments_ / slices_;
        for (; next_ < end; ++next_) {
            const std::uint64_t p = next_ / cols_, y = next_ - p * cols_;
            const double* segment = image_ + stride_ * p + rows_ * y;
            for (std::size_t x = 0; x < length_; x += 8)
                __builtin_prefetch(segment + x);
            __builtin_prefetch(segment + length_ - 1);
        }
    }

  private:
    const double* image_;
    std::size_t stride_, rows_, length_;
    std::uint64_t cols_, segments_, slices_;
    std::uint64_t next_ = 0;
};

// Lanes over A images: the A pixel as a block of vectors; the B image's
// values one per position, shared by all lanes. Packed (kPacked), the A
// pixels come from the group's band and the B image is first laid out pixel
// by pixel over the rows the band's windows reach, so that a position's 18
// features share two cache lines (in place, the 18 feature planes can fall
// into one set of the cache); otherwise both are read in place.
template <typename Vector, int kVectors, bool kPacked> struct LanesOverA {
    const LaneJob& job;
    const LaneGroup& group;
    const double* imageB;
    std::uint32_t xFirstB = 0;
    std::size_t heightB;
    const Vector* pixel = nullptr;
    Vector gathered[kPacked ? 1 : kFeaturesPerPixel * kVectors];

    LanesOverA(const LaneJob& job_, const LaneGroup& group_, std::uint32_t b)
        : job(job_), group(group_), imageB(job_.featB + planeOf(job_) * b), heightB(job_.rows) {
        if (kPacked) {
            xFirstB = group.xFirstB;
            heightB = group.xLastB - group.xFirstB + 1;
            packPixelMajor(job, b, group.xFirstB, group.xLastB, group.packedB);
            imageB = group.packedB;
        }
    }

    __attribute__((always_inline)) void moveTo(std::uint32_t x, std::uint32_t y) {
        if (kPacked) {
            const std::size_t block = static_cast<std::size_t>(x - group.xFirst) * job.cols + y;
            pixel = reinterpret_cast<const Vector*>(group.packed) +
                    block * kFeaturesPerPixel * kVectors;
        } else {
            gatherPixel(job.featA, job.stackA, planeOf(job), group,
                        x + static_cast<std::size_t>(job.rows) * y,
                        reinterpret_cast<double*>(gathered));
            pixel = gathered;
        }
    }
    __attribute__((always_inline)) std::size_t offsetOf(std::int64_t x, std::int64_t y) const {
        const std::size_t q =
            static_cast<std::size_t>(x - xFirstB) + heightB * static_cast<std::size_t>(y);
        return kPacked ? q * kFeaturesPerPixel : q;
    }
    __attribute__((always_inline)) const Vector& a(int p, int k) const {
        return pixel[p * kVectors + k];
    }
    __attribute__((always_inline)) double b(std::size_t offset, int p, int) const {
        return imageB[offset + (kPacked ? p : planeOf(job) * job.stackB * p)];
    }
};

// Lanes over B images: an A pixel's 18 values, buffered, shared by all
// lanes; the B pixels as blocks of vectors of the packed group.
template <typename Vector, int kVectors> struct LanesOverB {
    const LaneJob& job;
    const Vector* packed;
    const double* pixel = nullptr;

    LanesOverB(const LaneJob& job_, const LaneGroup& group)
        : job(job_), packed(reinterpret_cast<const Vector*>(group.packed)) {}

    __attribute__((always_inline)) std::size_t offsetOf(std::int64_t x, std::int64_t y) const {
        return (static_cast<std::size_t>(x) +
                static_cast<std::size_t>(job.rows) * static_cast<std::size_t>(y)) *
               kFeaturesPerPixel * kVectors;
    }
    __attribute__((always_inline)) double a(int p, int) const { return pixel[p]; }
    __attribute__((always_inline)) const Vector& b(std::size_t offset, int p, int k) const {
        return packed[offset + p * kVectors + k];
    }
};

// d = t < d ? t : d for every lane, over the positions in order.
template <typename Vector, int kVectors, int kPositions>
__attribute__((always_inline)) inline void keepSmaller(const Vector (&t)[kPositions][kVectors],
                                                       Vector (&d)[kVectors]) {
    MEXDIST_UNROLL
    for (int i = 0; i < kPositions; ++i) {
        MEXDIST_UNROLL
        for (int k = 0; k < kVectors; ++k)
            d[k] = t[i][k] < d[k] ? t[i][k] : d[k];
    }
}

template <typename Vector, int kVectors>
__attribute__((always_inline)) inline bool anyNonZero(const Vector (&d)[kVectors]) {
    constexpr int kWidth = sizeof(Vector) / sizeof(double);
    auto nonZero = d[0] != 0.0;
    MEXDIST_UNROLL
    for (int k = 1; k < kVectors; ++k)
        nonZero = nonZero | (d[k] != 0.0);
    MEXDIST_UNROLL
    for (int l = 0; l < kWidth; ++l)
        if (nonZero[l] != 0)
            return true;
    return false;
}

// Passes the positions of the window of pixel (x, y) but its own to
// visit.positions<n>(offsets), kPositions at a time and then one at a time.
template <int kPositions, typename Lanes, typename Visit>
__attribute__((always_inline)) inline void
walkWindow(const Lanes& lanes, const LaneJob& job, std::uint32_t x, std::uint32_t y, Visit& visit) {
    const SearchWindow window = searchWindow(x, y, job.rows, job.cols, job.radius);
    std::size_t offsets[kPositions];
    int taken = 0;
    for (std::int64_t xw = window.xFirst; xw <= window.xLast; ++xw) {
        for (std::int64_t yw = window.yFirst; yw <= window.yLast; ++yw) {
            if (xw == x && yw == y)
                continue;
            offsets[taken++] = lanes.offsetOf(xw, yw);
            if (taken == kPositions) {
                visit.template positions<kPositions>(offsets);
                taken = 0;
            }
        }
    }
    for (int i = 0; i < taken; ++i)
        visit.template positions<1>(offsets + i);
}

// Keeps the smallest distance of each lane to the positions visited in d.
template <typename Vector, int kVectors, typename Lanes> struct KeepMinimum {
    const Lanes& lanes;
    Vector (&d)[kVectors];
    template <int kPositions>
    __attribute__((always_inline)) void positions(const std::size_t* offsets) {
        Vector t[kPositions][kVectors];
        squaredDistances<Vector, kVectors, kPositions>(lanes, offsets, t);
        keepSmaller<Vector, kVectors, kPositions>(t, d);
    }
};

// d for every lane at pixel (x, y): its own-position distance or, unless
// every lane matches exactly there, the smallest over its window.
template <typename Vector, int kVectors, typename Lanes>
__attribute__((always_inline)) inline void pixelMinimum(const Lanes& lanes, const LaneJob& job,
                                                        std::uint32_t x, std::uint32_t y,
                                                        Vector (&d)[kVectors]) {
    const std::size_t own = lanes.offsetOf(x, y);
    Vector t0[1][kVectors];
    squaredDistances<Vector, kVectors, 1>(lanes, &own, t0);
    MEXDIST_UNROLL
    for (int k = 0; k < kVectors; ++k)
        d[k] = t0[0][k];
    if (!anyNonZero<Vector, kVectors>(d))
        return;
    KeepMinimum<Vector, kVectors, Lanes> keep{lanes, d};
    walkWindow<kMostVectors / kVectors>(lanes, job, x, y, keep);
}

// The group's sums, lane l at out[l * stride]: started from +0 on the first
// rows of the image, carried over from out on the later ones.
template <typename Vector, int kVectors>
__attribute__((always_inline)) inline void loadSums(const LaneGroup& group, const double* out,
                                                    std::size_t stride, Vector (&sum)[kVectors]) {
    constexpr int kWidth = sizeof(Vector) / sizeof(double);
    MEXDIST_UNROLL
    for (int k = 0; k < kVectors; ++k) {
        sum[k] = Vector{};
        MEXDIST_UNROLL
        for (int l = 0; l < kWidth; ++l)
            if (group.xFirst > 0 && static_cast<std::uint32_t>(kWidth * k + l) < group.images)
                sum[k][l] = out[(kWidth * k + l) * stride];
    }
}

template <typename Vector, int kVectors>
__attribute__((always_inline)) inline void
storeSums(const LaneGroup& group, const Vector (&sum)[kVectors], double* out, std::size_t stride) {
    constexpr int kWidth = sizeof(Vector) / sizeof(double);
    MEXDIST_UNROLL
    for (int k = 0; k < kVectors; ++k) {
        MEXDIST_UNROLL
        for (int l = 0; l < kWidth; ++l)
            if (static_cast<std::uint32_t>(kWidth * k + l) < group.images)
                out[(kWidth * k + l) * stride] = sum[k][l];
    }
}

// A group of A images over its rows against every B image.
template <typename Vector, int kVectors, bool kPacked>
__attribute__((always_inline)) inline void groupOverAWith(const LaneJob& job,
                                                          const LaneGroup& group) {
    const std::uint64_t pixels = std::uint64_t(group.xLast - group.xFirst + 1) * job.cols;
    for (std::uint32_t b = 0; b < job.countB; ++b) {
        double* out = job.result + job.resultRows * b + group.first;
        LanesOverA<Vector, kVectors, kPacked> lanes(job, group, b);
        // Packed, the next B image's rows are fetched over this one's pixels.
        const bool nextPacked = kPacked && b + 1 < job.countB;
        RowsAhead ahead(job, nextPacked ? job.featB + planeOf(job) * (b + 1) : nullptr,
                        group.xFirstB, group.xLastB, pixels);
        std::uint64_t slice = 0;
        Vector sum[kVectors];
        loadSums<Vector, kVectors>(group, out, 1, sum);
        for (std::uint32_t x = group.xFirst; x <= group.xLast; ++x) {
            for (std::uint32_t y = 0; y < job.cols; ++y) {
                ahead.upTo(slice++);
                lanes.moveTo(x, y);
                Vector d[kVectors];
                pixelMinimum<Vector, kVectors>(lanes, job, x, y, d);
                MEXDIST_UNROLL
                for (int k = 0; k < kVectors; ++k)
                    sum[k] = sum[k] + d[k];
            }
        }
        storeSums<Vector, kVectors>(group, sum, out, 1);
    }
}

template <typename Vector, int kVectors>
__attribute__((always_inline)) inline void groupOverA(const LaneJob& job, const LaneGroup& group) {
    if (group.packed != nullptr)
        groupOverAWith<Vector, kVectors, true>(job, group);
    else
        groupOverAWith<Vector, kVectors, false>(job, group);
}

// The B lanes' scratch for countA A images: sums and minima, kVectors
// vectors per image; the A pixels, 18 values per image; whether an image
// searches its window.
template <typename Vector, int kVectors> struct OverBScratch {
    Vector* sums;
    Vector* minima;
    double* pixels;
    std::uint8_t* searching;

    OverBScratch(double* scratch, std::uint32_t countA)
        : sums(reinterpret_cast<Vector*>(scratch)), minima(sums + std::size_t(countA) * kVectors),
          pixels(reinterpret_cast<double*>(minima + std::size_t(countA) * kVectors)),
          searching(
              reinterpret_cast<std::uint8_t*>(pixels + std::size_t(countA) * kFeaturesPerPixel)) {}
};

// Keeps, for every A image that searches, the smallest distance of each lane
// to the positions visited: each block of B pixels serves all A images while
// it is in the first-level cache.
template <typename Vector, int kVectors> struct KeepMinimaOverB {
    LanesOverB<Vector, kVectors>& lanes;
    const OverBScratch<Vector, kVectors>& scratch;
    std::uint32_t countA;
    template <int kPositions>
    __attribute__((always_inline)) void positions(const std::size_t* offsets) {
        for (std::uint32_t a = 0; a < countA; ++a) {
            if (!scratch.searching[a])
                continue;
            lanes.pixel = scratch.pixels + std::size_t(a) * kFeaturesPerPixel;
            Vector* minimum = scratch.minima + std::size_t(a) * kVectors;
            Vector d[kVectors];
            MEXDIST_UNROLL
            for (int k = 0; k < kVectors; ++k)
                d[k] = minimum[k];
            KeepMinimum<Vector, kVectors, LanesOverB<Vector, kVectors>> keep{lanes, d};
            keep.template positions<kPositions>(offsets);
            MEXDIST_UNROLL
            for (int k = 0; k < kVectors; ++k)
                minimum[k] = d[k];
        }
    }
};

// A group of B images, packed whole, against every A image: pixel outer,
// then window position, then A image, so that the B pixels of a window
// position serve every A image from the first-level cache.
template <typename Vector, int kVectors>
__attribute__((always_inline)) inline void groupOverB(const LaneJob& job, const LaneGroup& group) {
    const OverBScratch<Vector, kVectors> scratch(group.sums, job.countA);
    const std::size_t plane = planeOf(job);
    for (std::size_t i = 0; i < std::size_t(job.countA) * kVectors; ++i)
        scratch.sums[i] = Vector{};
    LanesOverB<Vector, kVectors> lanes(job, group);
    for (std::uint32_t x = 0; x < job.rows; ++x) {
        for (std::uint32_t y = 0; y < job.cols; ++y) {
            const std::size_t q = x + static_cast<std::size_t>(job.rows) * y;
            const std::size_t own = lanes.offsetOf(x, y);
            bool anySearching = false;
            for (std::uint32_t a = 0; a < job.countA; ++a) {
                double* pixel = scratch.pixels + std::size_t(a) * kFeaturesPerPixel;
                for (int p = 0; p < kFeaturesPerPixel; ++p)
                    pixel[p] = job.featA[q + plane * (a + std::size_t(job.stackA) * p)];
                lanes.pixel = pixel;
                Vector t0[1][kVectors];
                squaredDistances<Vector, kVectors, 1>(lanes, &own, t0);
                Vector* minimum = scratch.minima + std::size_t(a) * kVectors;
                MEXDIST_UNROLL
                for (int k = 0; k < kVectors; ++k)
                    minimum[k] = t0[0][k];
                scratch.searching[a] = anyNonZero<Vector, kVectors>(t0[0]);
                anySearching = anySearching || scratch.searching[a];
            }
            if (anySearching) {
                KeepMinimaOverB<Vector, kVectors> keep{lanes, scratch, job.countA};
                walkWindow<kMostVectors / kVectors>(lanes, job, x, y, keep);
            }
            for (std::size_t i = 0; i < std::size_t(job.countA) * kVectors; ++i)
                scratch.sums[i] = scratch.sums[i] + scratch.minima[i];
        }
    }
    for (std::uint32_t a = 0; a < job.countA; ++a) {
        double* out = job.result + a + job.resultRows * group.first;
        Vector sum[kVectors];
        MEXDIST_UNROLL
        for (int k = 0; k < kVectors; ++k)
            sum[k] = scratch.sums[std::size_t(a) * kVectors + k];
        storeSums<Vector, kVectors>(group, sum, out, job.resultRows);
    }
}

using GroupFunction = void (*)(const LaneJob&, const LaneGroup&);

template <int kVectors> void overA128(const LaneJob& job, const LaneGroup& group) {
    groupOverA<Vector128, kVectors>(job, group);
}
template <int kVectors> void overB128(const LaneJob& job, const LaneGroup& group) {
    groupOverB<Vector128, kVectors>(job, group);
}
#if MEXDIST_X86_LANES
template <int kVectors>
__attribute__((target("avx"))) void avxOverA(const LaneJob& job, const LaneGroup& group) {
    groupOverA<AvxVector, kVectors>(job, group);
}
template <int kVectors>
__attribute__((target("avx"))) void avxOverB(const LaneJob& job, const LaneGroup& group) {
    groupOverB<AvxVector, kVectors>(job, group);
}
template <int kVectors>
__attribute__((target("avx512f"))) void avx512OverA(const LaneJob& job, const LaneGroup& group) {
    groupOverA<Avx512Vector, kVectors>(job, group);
}
template <int kVectors>
__attribute__((target("avx512f"))) void avx512OverB(const LaneJob& job, const LaneGroup& group) {
    groupOverB<Avx512Vector, kVectors>(job, group);
}
#endif

// The group functions of one register width, for groups of 8, 4, 2 and 1
// vectors of that many lanes each.
struct LaneGroups {
    std::uint32_t lanesPerVector;
    GroupFunction overA[4], overB[4];
};

const LaneGroups kGroups128{2,
                            {overA128<8>, overA128<4>, overA128<2>, overA128<1>},
                            {overB128<8>, overB128<4>, overB128<2>, overB128<1>}};
#if MEXDIST_X86_LANES
const LaneGroups kAvxGroups{4,
                            {avxOverA<8>, avxOverA<4>, avxOverA<2>, avxOverA<1>},
                            {avxOverB<8>, avxOverB<4>, avxOverB<2>, avxOverB<1>}};
const LaneGroups kAvx512Groups{8,
                               {avx512OverA<8>, avx512OverA<4>, avx512OverA<2>, avx512OverA<1>},
                               {avx512OverB<8>, avx512OverB<4>, avx512OverB<2>, avx512OverB<1>}};
#endif

// Of images left, the group that the next ones fill: its index g (8 >> g
// vectors) and its lanes; the last few images share one vector, padded.
int groupIndex(const LaneGroups& groups, std::uint64_t left) {
    int g = 0;
    while (g < 3 && left < groups.lanesPerVector * (kMostVectors >> g))
        ++g;
    return g;
}

// Packs the group's pixels xFirst .. xLast into its scratch: pixel (x, y) at
// block (x - xFirst) * cols + y for the A images (their walk order), at
// block x + rows * y for the B images (where the window finds them).
void packGroup(const LaneJob& job, bool overB, LaneGroup& group, double* scratch) {
    const std::size_t plane = planeOf(job);
    const std::size_t blockSize = std::size_t(kFeaturesPerPixel) * group.lanes;
    const std::uint32_t count = overB ? job.stackB : job.stackA;
    const double* feat = overB ? job.featB : job.featA;
    // Feature and image outer, so that the stack is read along its columns.
    for (int p = 0; p < kFeaturesPerPixel; ++p) {
        for (std::uint32_t l = 0; l < group.lanes; ++l) {
            const double* values =
                feat + plane * (laneImage(group, l) + static_cast<std::size_t>(count) * p);
            double* out = scratch + p * group.lanes + l;
            for (std::size_t y = 0; y < job.cols; ++y) {
                for (std::size_t x = group.xFirst; x <= group.xLast; ++x) {
                    const std::size_t q = x + job.rows * y;
                    const std::size_t block = overB ? q : (x - group.xFirst) * job.cols + y;
                    out[block * blockSize] = values[q];
                }
            }
        }
    }
    group.packed = scratch;
}

// The groups of the call, band by band, as planned; scratch holds the plan's
// bytes, or is null under the UnpackedA layout.
void runGroups(const LaneGroups& groups, const LanePlan& plan, const LaneJob& job,
               double* scratch) {
    const bool packed = plan.layout != LaneLayout::UnpackedA;
    const bool lanesOverB = plan.layout == LaneLayout::PackedB;
    double* const extra = packed ? scratch + plan.packedBytes / sizeof(double) : nullptr;
    const std::uint32_t reach = job.radius > 0 ? static_cast<std::uint32_t>(job.radius) : 0;
    const std::uint32_t count = lanesOverB ? job.countB : job.countA;
    for (std::uint64_t first = 0; first < count;) {
        const std::uint64_t left = count - first;
        const int g = groupIndex(groups, left);
        const std::uint32_t lanes = groups.lanesPerVector * (kMostVectors >> g);
        LaneGroup group{};
        group.first = static_cast<std::uint32_t>(first);
        group.images = static_cast<std::uint32_t>(left < lanes ? left : lanes);
        group.lanes = lanes;
        group.sums = lanesOverB ? extra : nullptr;
        group.packedB = lanesOverB ? nullptr : extra;
        for (std::uint64_t x = 0; x < job.rows; x += plan.bandRows) {
            const std::uint64_t last = std::min<std::uint64_t>(x + plan.bandRows, job.rows) - 1;
            group.xFirst = static_cast<std::uint32_t>(x);
            group.xLast = static_cast<std::uint32_t>(last);
            group.xFirstB = static_cast<std::uint32_t>(x > reach ? x - reach : 0);
            group.xLastB =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(last + reach, job.rows - 1));
            if (packed)
                packGroup(job, lanesOverB, group, scratch);
            (lanesOverB ? groups.overB : groups.overA)[g](job, group);
        }
        first += group.images;
    }
}

void laneMatrix(const LaneGroups& groups, const LaneOptions& options, const LaneJob& job) {
    // Without pixels there is nothing to read, and every entry is +0; with
    // an empty set, nothing to write.
    if (planeOf(job) == 0 || job.countA == 0 || job.countB == 0) {
        DistortionJob whole = job;
        whole.countA = job.stackA;
        whole.countB = job.stackB;
        distortionBlockPlain(whole, {0, job.countA, 0, job.countB, job.resultRows}, job.result);
        return;
    }
    LanePlan plan = planLanes(options, job);
    ScratchBlock<double> scratch(plan.scratchBytes / sizeof(double), std::nothrow);
    if (scratch.data() == nullptr)
        plan = withoutScratch(plan, job);
    runGroups(groups, plan, job, scratch.data());
}

} // namespace

bool laneKernelAvailable(LaneWidth width) {
    switch (width) {
#if MEXDIST_X86_LANES
    case LaneWidth::Sse2:
        return true;
    case LaneWidth::Avx:
        return __builtin_cpu_supports("avx");
    case LaneWidth::Avx512:
        // Also tells whether the operating system saves the opmask and
        // 512-bit registers (XCR0), as it does for AVX's.
        return __builtin_cpu_supports("avx512f");
    case LaneWidth::Neon:
        return false;
#else
    case LaneWidth::Neon:
        return true;
    case LaneWidth::Sse2:
    case LaneWidth::Avx:
    case LaneWidth::Avx512:
        return false;
#endif
    }
    return false;
}

// A width that this target does not build runs in its 128-bit lanes.
void distortionBlockLanes(const LaneOptions& options, const DistortionJob& job,
                          const DistortionBlock& block, double* result) {
    const std::size_t plane = static_cast<std::size_t>(job.rows) * job.cols;
    DistortionJob images = job;
    images.featA = job.featA + plane * block.firstA;
    images.featB = job.featB + plane * block.firstB;
    images.countA = block.countA;
    images.countB = block.countB;
    const LaneJob laneJob{images, result, job.countA, job.countB, block.resultRows};
    switch (options.width) {
#if MEXDIST_X86_LANES
    case LaneWidth::Avx512:
        laneMatrix(kAvx512Groups, options, laneJob);
        return;
    case LaneWidth::Avx:
        laneMatrix(kAvxGroups, options, laneJob);
        return;
#endif
    default:
        break;
    }
    laneMatrix(kGroups128, options, laneJob);
}

#else

bool laneKernelAvailable(LaneWidth) {
    return false;
}

void distortionBlockLanes(const LaneOptions&, const DistortionJob& job,
                          const DistortionBlock& block, double* result) {
    distortionBlockPlain(job, block, result);
}

#endif

void distortionMatrixLanes(const LaneOptions& options, const DistortionJob& job, double* result) {
    distortionBlockLanes(options, job, {0, job.countA, 0, job.countB, job.countA}, result);
}
