// How the distortion modules turn the scalar inputs into integers, and the
// limits within which a call is accepted.
#ifndef MEXDIST_DISTORTION_SCALAR_RULES_H
#define MEXDIST_DISTORTION_SCALAR_RULES_H

#include <cstdint>

// A size of the 64-bit build: truncated toward zero to a signed 64-bit
// integer, of which the low 32 bits are kept. NaN, infinities and values
// beyond the 64-bit range give -2^63, so 0.
std::uint32_t sizeRule64(double value);

// A size of the 32-bit build: values from 2^31 up are shifted down by 2^31,
// truncated to a signed 32-bit integer and shifted back modulo 2^32; others
// are truncated and read as unsigned. A truncation that does not fit, and NaN,
// gives -2^31, so 2^31.
std::uint32_t sizeRule32(double value);

// The radius, in both builds: truncated toward zero to a signed 32-bit
// integer; NaN, infinities and values out of range give -2^31.
std::int32_t radiusRule(double value);

// True for a size that is finite and whose truncation lies from 0 to 2^31 - 1.
bool sizeInRange(double value);

// True when held values cover a feature stack of count images of rows-by-cols
// pixels, 18 * rows * cols * count values; no product can overflow.
bool holdsFeatureStack(std::uint64_t held, std::uint32_t rows, std::uint32_t cols,
                       std::uint32_t count);

// A radius that would take a window bound past the signed 32-bit range
// (radius + max(rows, cols) of 2^31 or more) becomes max(rows, cols) - 1,
// which already covers the whole image. rows and cols lie below 2^31.
std::int32_t clampRadius(std::int32_t radius, std::uint32_t rows, std::uint32_t cols);

#endif
