// The distortion kernel on raw arrays: the feature layout, the window with
// its borders, the summation orders, and how NaN and infinities pass through.
#include "distortion_kernel.h"
#include "reference_distortion.h"
#include "same_bits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

DistortionJob jobOf(const Stack& A, const Stack& B, std::int32_t radius) {
    return {A.values.data(),
            B.values.data(),
            static_cast<std::uint32_t>(A.count),
            static_cast<std::uint32_t>(B.count),
            static_cast<std::uint32_t>(A.rows),
            static_cast<std::uint32_t>(A.cols),
            radius};
}

std::vector<double> kernelDistances(const Stack& A, const Stack& B, std::int32_t radius) {
    std::vector<double> result(static_cast<std::size_t>(A.count * B.count), -1.0);
    distortionMatrix(jobOf(A, B, radius), result.data());
    return result;
}

// The distance of the first images of A and B.
double pairDistance(const Stack& A, const Stack& B, std::int32_t radius) {
    return distortionDistance(jobOf(A, B, radius), 0, 0);
}

} // namespace

TEST(DistortionKernel, ReadsFeaturesAndWritesEntriesAtTheirOffsets) {
    // rows 3, cols 2, count 4: feature 1 of pixel (1, 1) of image 2 is value 40.
    std::vector<double> featB(3 * 2 * 4 * 18, 0.0);
    featB[40] = 3.0;
    const double pixel[18] = {};
    for (std::uint32_t b = 0; b < 4; ++b)
        for (std::uint32_t x = 0; x < 3; ++x)
            for (std::uint32_t y = 0; y < 2; ++y)
                EXPECT_EQ(squaredFeatureDistance(
                              pixel, DistortionJob{nullptr, featB.data(), 1, 4, 3, 2, 0}, b, x, y),
                          b == 2 && x == 1 && y == 1 ? 9.0 : 0.0);

    // countA 3, countB 2: the entry for a = 2, b = 1 is at offset 5. Single
    // pixels; feature 0 of A image a is a, of B image b is 10 b.
    Stack A(1, 1, 3), B(1, 1, 2);
    for (long a = 0; a < 3; ++a)
        A.at(0, 0, a, 0) = static_cast<double>(a);
    for (long b = 0; b < 2; ++b)
        B.at(0, 0, b, 0) = 10.0 * static_cast<double>(b);
    std::vector<double> result(8, -1.0); // two more than the entries
    distortionMatrix(jobOf(A, B, 1), result.data());
    EXPECT_EQ(result, (std::vector<double>{0, 1, 4, 100, 81, 64, -1, -1}));
}

TEST(DistortionKernel, EmptySetsAreNotReadAndEmptyImagesGiveZero) {
    std::vector<double> result(4, -1.0);
    // Null feature arrays: any read would crash.
    distortionMatrix(DistortionJob{nullptr, nullptr, 0, 2, 3, 3, 1}, result.data());
    distortionMatrix(DistortionJob{nullptr, nullptr, 2, 0, 3, 3, 1}, result.data());
    EXPECT_EQ(result, (std::vector<double>{-1, -1, -1, -1}));

    for (std::uint32_t rows : {0u, 3u}) {
        const std::uint32_t cols = rows == 0 ? 3 : 0;
        distortionMatrix(DistortionJob{nullptr, nullptr, 2, 2, rows, cols, 1}, result.data());
        for (double entry : result) {
            EXPECT_EQ(entry, 0.0);
            EXPECT_FALSE(std::signbit(entry));
        }
    }
}

TEST(DistortionKernel, DistanceIsNotSymmetric) {
    // rows 2, cols 1, radius 1; feature 0 is (0, 1) in one image, (1, 1) in the other.
    Stack first(2, 1, 1), second(2, 1, 1);
    first.at(1, 0, 0, 0) = 1.0;
    second.at(0, 0, 0, 0) = 1.0;
    second.at(1, 0, 0, 0) = 1.0;
    EXPECT_EQ(pairDistance(first, second, 1), 1.0);
    EXPECT_EQ(pairDistance(second, first, 1), 0.0);
}

TEST(DistortionKernel, SearchesOnlyTheImagePartOfABorderWindow) {
    // rows 4, cols 3, radius 1. The A pixel at P differs from B's there; the
    // only B pixel that matches it is at Q. The entry is 0 when Q lies in P's
    // window inside the image, 1 otherwise (every other pixel finds a match).
    struct Case {
        long px, py, qx, qy;
        double entry;
    };
    const Case cases[] = {
        {0, 0, 1, 1, 0.0},
        {3, 2, 2, 1, 0.0},
        {0, 2, 1, 1, 0.0},
        {0, 0, 2, 0, 1.0},
        {0, 1, 3, 0, 1.0}, // the storage neighbour of (0, 1) below it, across
                           // the border
        {3, 0, 0, 1, 1.0}, // the storage neighbour of (3, 0) above it, across the border
        {0, 0, 3, 2, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "P (" << c.px << ", " << c.py << "), Q (" << c.qx << ", " << c.qy << ")");
        Stack A(4, 3, 1), B(4, 3, 1);
        A.at(c.px, c.py, 0, 0) = 1.0;
        B.at(c.qx, c.qy, 0, 0) = 1.0;
        EXPECT_EQ(pairDistance(A, B, 1), c.entry);
    }
}

TEST(DistortionKernel, AddsPixelsRowByRowAndFeaturesInOrder) {
    // Per-pixel minima 1, 2^53, 1, 0 for (0,0), (0,1), (1,0), (1,1): adding x
    // outer gives (1 + 2^53) + 1 = 2^53, the storage order would give 2^53 + 2.
    Stack A(2, 2, 1), B(2, 2, 1);
    B.at(0, 0, 0, 0) = 1.0;
    B.at(0, 1, 0, 0) = 67108864.0; // 2^26, squared 2^52, twice
    B.at(0, 1, 0, 1) = 67108864.0;
    B.at(1, 0, 0, 0) = 1.0;
    EXPECT_EQ(pairDistance(A, B, -1), 9007199254740992.0);

    // Squares 2^54, 1, 1, 1, 1 added one at a time stay 2^54; any grouping
    // that adds the ones first gives more.
    Stack P(1, 1, 1), Q(1, 1, 1);
    P.at(0, 0, 0, 0) = 134217728.0; // 2^27
    for (long p = 1; p <= 4; ++p)
        P.at(0, 0, 0, p) = 1.0;
    EXPECT_EQ(pairDistance(P, Q, 0), 18014398509481984.0);
}

TEST(DistortionKernel, NonFiniteValuesPassThrough) {
    // rows 2, cols 2, radius 1: every A pixel but one matches B exactly, and
    // so does the one with the special value at another window position.
    struct Case {
        const char* name;
        double inA, inB; // feature 3 of pixel (1, 0)
        std::int32_t radius;
        double entry;
    };
    const Case cases[] = {
        {"NaN in A beside an exact match", kNaN, 5.0, 1, kNaN},
        {"NaN in B beside an exact match", 5.0, kNaN, 1, kNaN},
        {"the same infinity in both", kInf, kInf, 1, kNaN},
        {"opposite infinities", kInf, -kInf, 1, kInf},
        {"infinity in A", -kInf, 5.0, 1, kInf},
        {"infinity in B, window finds a match", 5.0, kInf, 1, 0.0},
        {"infinity in B, radius 0", 5.0, kInf, 0, kInf},
        {"infinity in B, negative radius", 5.0, -kInf, -3, kInf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stack A(2, 2, 1), B(2, 2, 1);
        // All pixels equal (feature 3 = 5) except the one at (1, 0).
        for (long x = 0; x < 2; ++x)
            for (long y = 0; y < 2; ++y)
                A.at(x, y, 0, 3) = B.at(x, y, 0, 3) = 5.0;
        A.at(1, 0, 0, 3) = c.inA;
        B.at(1, 0, 0, 3) = c.inB;
        const double entry = pairDistance(A, B, c.radius);
        if (std::isnan(c.entry))
            EXPECT_TRUE(std::isnan(entry)) << entry;
        else
            EXPECT_EQ(entry, c.entry);
    }
}

TEST(DistortionKernel, RadiusZeroAndNegativeRadiiAreThePlainSum) {
    std::mt19937 rng(11);
    Stack A(4, 5, 3), B(4, 5, 2);
    fillRandom(A, rng, false);
    fillRandom(B, rng, false);
    std::vector<double> plain(6);
    for (long b = 0; b < 2; ++b) {
        for (long a = 0; a < 3; ++a) {
            double sum = 0.0;
            for (long x = 0; x < 4; ++x)
                for (long y = 0; y < 5; ++y)
                    for (long p = 0; p < 18; ++p) {
                        const double diff = A.at(x, y, a, p) - B.at(x, y, b, p);
                        sum = sum + diff * diff;
                    }
            plain[static_cast<std::size_t>(a + 3 * b)] = sum;
        }
    }
    // Summed pixel by pixel, each pixel's 18 terms first.
    std::vector<double> byPixel = referenceDistances(A, B, 0);
    for (std::int32_t radius : {0, -1, -7, std::numeric_limits<std::int32_t>::min()}) {
        SCOPED_TRACE(radius);
        EXPECT_EQ(bitsDifference(kernelDistances(A, B, radius), byPixel), "");
    }
    // The same values up to the grouping of the additions.
    for (std::size_t i = 0; i < plain.size(); ++i)
        EXPECT_NEAR(byPixel[i], plain[i], 1e-9 * plain[i]);
}

TEST(DistortionKernel, AWindowAsLargeAsTheImageCannotGrow) {
    std::mt19937 rng(12);
    Stack A(5, 3, 2), B(5, 3, 3);
    fillRandom(A, rng, false);
    fillRandom(B, rng, false);
    const std::vector<double> whole = referenceDistances(A, B, 4);
    for (std::int32_t radius : {4, 5, 100, 2147483647 - 5, 2147483647}) {
        SCOPED_TRACE(radius);
        EXPECT_EQ(bitsDifference(kernelDistances(A, B, radius), whole), "");
    }
    EXPECT_NE(bitsDifference(referenceDistances(A, B, 1), whole), "")
        << "the fixture shows no window";
}

TEST(DistortionKernel, IdenticalImagesGiveZero) {
    std::mt19937 rng(13);
    Stack A(6, 4, 3);
    fillRandom(A, rng, false);
    for (std::int32_t radius : {-1, 0, 2}) {
        const std::vector<double> result = kernelDistances(A, A, radius);
        for (long a = 0; a < 3; ++a)
            EXPECT_EQ(result[static_cast<std::size_t>(a + 3 * a)], 0.0);
    }
}

TEST(DistortionKernel, MatchesTheReferenceBitForBit) {
    const std::vector<RandomShape> shapes{{1, 1, 2, 3, 1}, {3, 2, 4, 5, 1},   {5, 7, 3, 2, 2},
                                          {4, 4, 9, 3, 0}, {8, 3, 10, 11, 3}, {2, 9, 12, 2, 6}};
    forEachRandomCase(shapes, 14, [](const Stack& A, const Stack& B, long radius) {
        EXPECT_EQ(bitsDifference(kernelDistances(A, B, static_cast<std::int32_t>(radius)),
                                 referenceDistances(A, B, radius)),
                  "");
    });
}

namespace {

// Every width and layout, against the plain loops. Tiny bands (one row each)
// carry the pixel sums from band to band. A NaN entry may be another NaN
// than the plain loops' (same_bits.h).
// A block of the matrix in its own call (the images after the first of
// either set, as far as there are), into a result with a spare row: the same
// bits as those entries of the whole matrix, and the spare row untouched.
// The lanes' groups and layout follow the block's sizes, not the matrix's.
void expectBlockOfWhole(const LaneOptions& options, const DistortionJob& job,
                        const std::vector<double>& whole) {
    DistortionBlock block{job.countA > 1 ? 1u : 0u, 0, job.countB > 1 ? 1u : 0u, 0, 0};
    block.countA = job.countA - block.firstA;
    block.countB = job.countB - block.firstB;
    block.resultRows = block.countA + 1;
    std::vector<double> result(block.resultRows * block.countB, -1.0), expected(result.size());
    for (std::uint32_t j = 0; j < block.countB; ++j)
        for (std::uint32_t i = 0; i <= block.countA; ++i)
            expected[i + block.resultRows * j] =
                i < block.countA ? whole[block.firstA + i + job.countA * (block.firstB + j)] : -1.0;
    distortionBlockLanes(options, job, block, result.data());
    EXPECT_EQ(bitsDifferenceOrBothNaN(result, expected), "") << "block of the whole matrix";
}

void expectLanesBitIdentical(Stack& A, Stack& B, long radius) {
    // Some A images equal to B's give lanes whose pixels match exactly
    // beside lanes that search; every B image equal to the first A image at
    // pixel (0, 0) gives A images that skip a window beside A images that
    // search it.
    for (long p = 0; p < 18; ++p)
        for (long b = 0; b < B.count; ++b)
            B.at(0, 0, b, p) = A.at(0, 0, 0, p);
    for (long x = 0; x < A.rows; ++x)
        for (long y = 0; y < A.cols; ++y)
            for (long p = 0; p < 18; ++p)
                A.at(x, y, std::min(3L, A.count - 1), p) = B.at(x, y, 0, p);
    const DistortionJob job = jobOf(A, B, static_cast<std::int32_t>(radius));
    const std::size_t entries = std::size_t(job.countA) * job.countB;
    std::vector<double> plain(entries);
    distortionMatrixPlain(job, plain.data());
    struct Width {
        LaneWidth width;
        const char* name;
    };
    const Width widths[] = {
        {LaneWidth::Sse2, "SSE2"}, {LaneWidth::Avx, "AVX"}, {LaneWidth::Avx512, "AVX-512"}};
    struct Layout {
        LaneLayout layout;
        std::size_t bandBytes;
        const char* name;
    };
    const Layout layouts[] = {{LaneLayout::Chosen, LaneOptions{}.bandBytes, "chosen"},
                              {LaneLayout::PackedA, LaneOptions{}.bandBytes, "packed A"},
                              {LaneLayout::PackedA, 1, "packed A, one row per band"},
                              {LaneLayout::PackedB, LaneOptions{}.bandBytes, "packed B"},
                              {LaneLayout::UnpackedA, LaneOptions{}.bandBytes, "unpacked A"}};
    for (const Width& width : widths) {
        if (!laneKernelAvailable(width.width))
            continue; // the plain loops stand in, as tested above
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(testing::Message() << width.name << " lanes, " << layout.name);
            std::vector<double> lanes(entries, -1.0);
            distortionMatrixLanes(LaneOptions{width.width, layout.layout, layout.bandBytes}, job,
                                  lanes.data());
            EXPECT_EQ(bitsDifferenceOrBothNaN(lanes, plain), "");
            expectBlockOfWhole(LaneOptions{width.width, layout.layout, layout.bandBytes}, job,
                               plain);
        }
    }
}

} // namespace

TEST(DistortionKernel, LaneKernelsAreBitIdenticalToThePlainOne) {
    const long largest = std::numeric_limits<std::int32_t>::max();
    // Partial groups and vectors of every width on either side (1 to 65
    // images), borders, radii 0 to the whole image and beyond, none.
    const std::vector<RandomShape> shapes{
        {1, 1, 16, 3, 1},        {3, 2, 17, 2, 1},  {6, 5, 35, 3, 2},
        {7, 3, 32, 2, 0},        {4, 9, 20, 2, -1}, {5, 5, 48, 2, 4},
        {2, 11, 16, 3, largest}, {9, 1, 31, 2, 3},  {8, 8, 16, 1, -largest - 1},
        {2, 11, 33, 3, largest}, {3, 4, 65, 2, 2},  {8, 8, 40, 1, -largest - 1},
        {4, 4, 1, 2, 1},         {3, 5, 5, 3, 2},   {6, 6, 2, 1, 3},
        {5, 4, 3, 70, 1},        {4, 6, 7, 23, 2},  {1, 7, 2, 9, 3},
    };
    forEachRandomCase(shapes, 15, expectLanesBitIdentical);
}

// The lane kernel's plan from the sizes of a call: set A in the lanes unless
// it fills less than one widest group, set B is larger and its images pack
// whole into 8 MiB; A lanes packed in bands of rows that fit bandBytes (at
// least one), with the B rows their windows reach; no scratch when asked
// for none.
TEST(DistortionKernel, LanePlanFollowsTheSizesOfTheCall) {
    struct Case {
        const char* name;
        LaneOptions options;
        DistortionJob job;
        LanePlan plan;
    };
    const std::size_t band = LaneOptions{}.bandBytes;
    using L = LaneLayout;
    const Case cases[] = {
        {"many A images: packed A, bands of 14 rows",
         {LaneWidth::Avx, L::Chosen, band},
         {nullptr, nullptr, 100, 1000, 16, 16, 2},
         {L::PackedA, 32, 14, 1032192, 36864, 1069056}},
        {"few A images, more B: packed B, whole images",
         {LaneWidth::Avx, L::Chosen, band},
         {nullptr, nullptr, 20, 500, 28, 28, 3},
         {L::PackedB, 32, 28, 3612672, 13280, 3625952}},
        {"few A images, B too large to pack whole: packed A",
         {LaneWidth::Avx512, L::Chosen, band},
         {nullptr, nullptr, 10, 100, 64, 64, 1},
         {L::PackedA, 16, 7, 1032192, 82944, 1115136}},
        {"a row beyond the band: one row per band",
         {LaneWidth::Sse2, L::PackedA, 1},
         {nullptr, nullptr, 5, 3, 4, 3, 0},
         {L::PackedA, 6, 1, 2592, 432, 3024}},
        {"unpacked A: no scratch, whole images",
         {LaneWidth::Sse2, L::UnpackedA, band},
         {nullptr, nullptr, 5, 3, 4, 3, 1},
         {L::UnpackedA, 6, 4, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LanePlan plan = planLanes(c.options, c.job);
        EXPECT_EQ(plan.layout, c.plan.layout);
        EXPECT_EQ(plan.groupLanes, c.plan.groupLanes);
        EXPECT_EQ(plan.bandRows, c.plan.bandRows);
        EXPECT_EQ(plan.packedBytes, c.plan.packedBytes);
        EXPECT_EQ(plan.extraBytes, c.plan.extraBytes);
        EXPECT_EQ(plan.scratchBytes, c.plan.scratchBytes);
    }
}
