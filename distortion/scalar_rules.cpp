/*
 * Converts doubles to 32-bit integers by range checks or through truncateToInt32, since C++ leaves
 * out-of-range casts undefined, and bounds sizes and radii without overflow.
 */
#include "scalar_rules.h"

#include "distortion_kernel.h"
#include "int32_truncation.h"

#include <algorithm>
#include <limits>

namespace {

const double kTwo31 = 2147483648.0;
const double kTwo63 = 9223372036854775808.0;

} // namespace

std::uint32_t sizeRule64(double value) {
    std::int64_t truncated = std::numeric_limits<std::int64_t>::min();
    if (value >= -kTwo63 && value < kTwo63)
        truncated = static_cast<std::int64_t>(value);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(truncated));
}

std::uint32_t sizeRule32(double value) {
    if (value >= kTwo31) {
        const std::uint32_t shifted = static_cast<std::uint32_t>(truncateToInt32(value - kTwo31));
        return shifted + 2147483648u;
    }
    return static_cast<std::uint32_t>(truncateToInt32(value));
}

std::int32_t radiusRule(double value) {
    return truncateToInt32(value);
}

// NaN fails both comparisons; -0.5 passes because it truncates to 0.
bool sizeInRange(double value) {
    return value > -1.0 && value < kTwo31;
}

bool holdsFeatureStack(std::uint64_t held, std::uint32_t rows, std::uint32_t cols,
                       std::uint32_t count) {
    // Zero sizes return first, as they would divide by zero below. With 18 features, 2 by 3 pixels
    // and count 2, held 215 gives 11, 5, 1 and fails; 216 gives 12, 6, 2 and passes.
    if (rows == 0 || cols == 0 || count == 0)
        return true;
    // held >= 18 * rows * cols * count, by successive floor divisions.
    return held / kFeaturesPerPixel / rows / cols >= count;
}

std::int32_t clampRadius(std::int32_t radius, std::uint32_t rows, std::uint32_t cols) {
    const std::int64_t largest = std::max(rows, cols);
    // With largest 100, radius 2^31 - 100 becomes 99.
    if (radius + largest >= std::int64_t(1) << 31)
        return static_cast<std::int32_t>(largest - 1);
    return radius;
}
