// The fuzzers' view of an input: its bytes one at a time, zeros once they
// have run out, so that every input, however short, decodes into something.
#ifndef MEXDIST_TESTS_FUZZ_FUZZ_READER_H
#define MEXDIST_TESTS_FUZZ_FUZZ_READER_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace fuzz_reader {

class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    // The next byte; 0 once the data has run out.
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // The next two bytes, low first.
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    // The next eight bytes as the bits of a double, low first.
    double rawDouble() {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits |= std::uint64_t(byte()) << (8 * i);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    bool atEnd() const { return pos_ >= size_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// The doubles next to x.
inline double up(double x) {
    return std::nextafter(x, std::numeric_limits<double>::infinity());
}
inline double down(double x) {
    return std::nextafter(x, -std::numeric_limits<double>::infinity());
}

// Value codes of the differential harnesses: below kTableValues an entry of
// their table of values worth trying, kRawValue the next eight bytes as they
// are, anything else a whole number (code - kTableValues) % wholeNumbers.
constexpr int kTableValues = 64;
constexpr std::uint8_t kRawValue = 255;
inline double decodeValue(Reader& in, const double (&table)[kTableValues], int wholeNumbers) {
    const std::uint8_t code = in.byte();
    if (code < kTableValues)
        return table[code];
    if (code == kRawValue)
        return in.rawDouble();
    return (code - kTableValues) % wholeNumbers;
}

} // namespace fuzz_reader

#endif
