// The equality that the tests and benchmarks take for results: the same 64
// bits, so +0 and -0 differ and a NaN equals only a NaN of the same sign and
// payload. The OrBothNaN forms take any NaN for any other, for the one
// comparison that needs it: where two NaN operands meet, which of them an
// operation passes on depends on the order the compiler gives the operands
// of a commutative operation, which the plain distortion kernel leaves to it.
#ifndef MEXDIST_TESTS_SAME_BITS_H
#define MEXDIST_TESTS_SAME_BITS_H

#include <cmath>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

inline bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

inline bool sameBitsOrBothNaN(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || sameBits(a, b);
}

// Index of the first entry that differs, or count when none does.
template <bool (*same)(double, double) = sameBits>
std::size_t firstDifferentBits(const double* a, const double* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!same(a[i], b[i]))
            return i;
    }
    return count;
}

// For a test's message: the sizes or the first entry that differ, or ""
// where actual equals expected throughout.
template <bool (*same)(double, double) = sameBits>
std::string bitsDifference(const std::vector<double>& actual, const std::vector<double>& expected) {
    std::ostringstream message;
    message.precision(17);
    if (actual.size() != expected.size()) {
        message << "sizes " << actual.size() << " and " << expected.size();
        return message.str();
    }
    const std::size_t i = firstDifferentBits<same>(actual.data(), expected.data(), actual.size());
    if (i < actual.size())
        message << "entry " << i << ": " << actual[i] << " instead of " << expected[i];
    return message.str();
}

inline std::string bitsDifferenceOrBothNaN(const std::vector<double>& actual,
                                           const std::vector<double>& expected) {
    return bitsDifference<sameBitsOrBothNaN>(actual, expected);
}

#endif
