// A double truncated toward zero to a signed 32-bit integer, as the
// hardware conversion does it: what does not fit, NaN included, becomes the
// smallest value, -2^31.
#ifndef MEXDIST_COMMON_INT32_TRUNCATION_H
#define MEXDIST_COMMON_INT32_TRUNCATION_H

#include <cstdint>
#include <limits>

inline std::int32_t truncateToInt32(double value) {
    if (value > -2147483649.0 && value < 2147483648.0)
        return static_cast<std::int32_t>(value);
    return std::numeric_limits<std::int32_t>::min();
}

#endif
