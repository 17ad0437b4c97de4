// The conversions of the scalar inputs, row by row as the two builds define
// them, and the limits the gateway checks.
#include "scalar_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Powers of two are exact in a double, so the rows below hit the range edges themselves, without
// rounding.
const double kTwo31 = 2147483648.0;
const double kTwo32 = 4294967296.0;
const double kTwo63 = 9223372036854775808.0;

} // namespace

TEST(DistortionScalarRules, SizeRulesOfBothBuilds) {
    struct Row {
        double value;
        std::uint32_t build64, build32;
    };
    // The build64 column matches truncation to a 64-bit integer whose low 32 bits are kept: 2^32 +
    // 5 gives 5, and -2^31 - 5 wraps to 2147483643. The build32 column gives 0 from 2^32 up and
    // 2147483648 for NaN and for values below -2^31.
    const Row rows[] = {
        {2.7, 2, 2},
        {0.5, 0, 0},
        {-0.5, 0, 0},
        {-0.0, 0, 0},
        {-1.0, 4294967295u, 4294967295u},
        {kTwo31 + 5, 2147483653u, 2147483653u},
        {kTwo32 + 5, 5, 0},
        {kTwo63, 0, 0},
        {4 * kTwo63, 0, 0},
        {kInf, 0, 0},
        {-kTwo31 - 5, 2147483643u, 2147483648u},
        {-kInf, 0, 2147483648u},
        {kNaN, 0, 2147483648u},
        // Around the edges of the ranges.
        {kTwo31 - 0.5, 2147483647u, 2147483647u},
        {kTwo32 - 1, 4294967295u, 4294967295u},
        {-kTwo31, 2147483648u, 2147483648u},
        {-kTwo63, 0, 2147483648u},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(sizeRule64(row.value), row.build64);
        EXPECT_EQ(sizeRule32(row.value), row.build32);
    }
}

TEST(DistortionScalarRules, RadiusRule) {
    struct Row {
        double value;
        std::int32_t radius;
    };
    // Also the expected result for NaN, infinities and values outside the 32-bit range. 2^31 - 0.5
    // is still inside, because truncation brings it to 2147483647.
    const std::int32_t smallest = std::numeric_limits<std::int32_t>::min();
    const Row rows[] = {
        {1.9, 1},
        {-0.5, 0},
        {-3.0, -3},
        {0.0, 0},
        {kInf, smallest},
        {-kInf, smallest},
        {kNaN, smallest},
        {kTwo31, smallest},
        {kTwo31 - 0.5, 2147483647},
        {-kTwo31, smallest},
        {-kTwo31 - 0.5, smallest},
        {-kTwo31 - 1, smallest},
        {1e300, smallest},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(radiusRule(row.value), row.radius);
    }
}

TEST(DistortionScalarRules, SupportedSizes) {
    // The limits apply to the truncated value: -0.9 becomes 0 and passes, while 2^31 - 0.5 stays
    // below 2^31.
    for (double value : {0.0, -0.0, -0.9, 2.7, kTwo31 - 1, kTwo31 - 0.5})
        EXPECT_TRUE(sizeInRange(value)) << value;
    // 2^32 + 5 must be refused here although sizeRule64 would turn it into a plausible 5.
    for (double value : {-1.0, -1.5, kTwo31, kTwo32 + 5, kInf, -kInf, kNaN})
        EXPECT_FALSE(sizeInRange(value)) << value;
}

TEST(DistortionScalarRules, FeatureStackLength) {
    // 18 * 3 * 2 * 4 = 432 elements are needed: 432 and 433 pass, 431 does not.
    EXPECT_TRUE(holdsFeatureStack(18 * 3 * 2 * 4, 3, 2, 4));
    EXPECT_TRUE(holdsFeatureStack(18 * 3 * 2 * 4 + 1, 3, 2, 4));
    EXPECT_FALSE(holdsFeatureStack(18 * 3 * 2 * 4 - 1, 3, 2, 4));
    // A zero in one dimension brings the need down to 0 elements, whatever the other two are.
    EXPECT_TRUE(holdsFeatureStack(0, 0, 7, 7));
    EXPECT_TRUE(holdsFeatureStack(0, 7, 0, 7));
    EXPECT_TRUE(holdsFeatureStack(0, 7, 7, 0));
    EXPECT_FALSE(holdsFeatureStack(0, 1, 1, 1));
    // 18 * (2^31 - 1)^3 is far beyond 64 bits: no wrap may let it pass.
    const std::uint32_t large = 2147483647u;
    const std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(holdsFeatureStack(all, large, large, large));
    // The leading 18ull makes the whole product 64-bit; it fits there, so this pair checks the
    // exact boundary for sizes whose product exceeds 32 bits.
    EXPECT_TRUE(holdsFeatureStack(18ull * large * 1000 * 3, large, 1000, 3));
    EXPECT_FALSE(holdsFeatureStack(18ull * large * 1000 * 3 - 1, large, 1000, 3));
}

TEST(DistortionScalarRules, RadiusClamp) {
    struct Row {
        std::int32_t radius;
        std::uint32_t rows, cols;
        std::int32_t clamped;
    };
    const std::int32_t largest = std::numeric_limits<std::int32_t>::max();
    const std::int32_t smallest = std::numeric_limits<std::int32_t>::min();
    // A radius changes only when radius plus the larger side reaches 2^31, and then becomes that
    // side minus 1, which still spans the image from any pixel. With sides 5 and 4, largest - 4 +
    // 5 = 2^31 gives 4, while largest - 5 + 5 stays below and is kept. Negative radii pass through
    // unchanged.
    const Row rows[] = {
        {3, 5, 4, 3},
        {100, 5, 4, 100},
        {largest - 4, 5, 4, 4}, // reaches 2^31
        {largest - 4, 4, 5, 4},
        {largest - 5, 5, 4, largest - 5},
        {largest, 0, 0, largest},
        {largest, 1, 1, 0},
        {largest, 2147483647u, 3, 2147483646},
        {smallest, 2147483647u, 2147483647u, smallest},
        {-1, 7, 7, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.radius << ", " << row.rows << "x" << row.cols);
        EXPECT_EQ(clampRadius(row.radius, row.rows, row.cols), row.clamped);
    }
}
