// The equality of the differential fuzzers: a fast path must give the same
// doubles as its plain reference, bit for bit, so that -0 and +0 differ and
// so do values one ulp apart. The one allowance: any NaN equals any NaN, since
// which of two NaN operands an operation passes on (and so the sign and
// payload of a NaN result) is left to the processor and the compiler.
#ifndef MEXDIST_TESTS_FUZZ_SAME_BITS_H
#define MEXDIST_TESTS_FUZZ_SAME_BITS_H

#include <cmath>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace same_bits {

inline bool sameBits(double a, double b) {
    if (std::isnan(a) && std::isnan(b))
        return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Empty when actual equals expected entry by entry; else names the first
// entry that differs, as "<what> entry <i> is <actual>, not <expected>".
inline std::string firstDifference(const char* what, const std::vector<double>& actual,
                                   const std::vector<double>& expected) {
    std::ostringstream out;
    out.precision(17);
    if (actual.size() != expected.size()) {
        out << what << " has " << actual.size() << " entries, not " << expected.size();
        return out.str();
    }
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (!sameBits(actual[i], expected[i])) {
            out << what << " entry " << i << " is " << actual[i] << ", not " << expected[i];
            return out.str();
        }
    }
    return "";
}

} // namespace same_bits

#endif
