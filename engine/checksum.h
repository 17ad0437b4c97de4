// A 64-bit checksum of bytes: four independent multiply-rotate lanes over
// 8-byte words, mixed at the end. Fast enough to run over a job's inputs on
// every piece; it tells a changed input or another one from the right one,
// and is no defence against a forger.
#ifndef MEXDIST_ENGINE_CHECKSUM_H
#define MEXDIST_ENGINE_CHECKSUM_H

#include <cstddef>
#include <cstdint>

class Checksum {
  public:
    // Adds bytes; the result depends on how many came and in which order,
    // not on how they were cut into calls of add.
    void add(const void* data, std::size_t bytes);
    void addWord(std::uint64_t word);
    std::uint64_t value() const;

  private:
    void word(std::uint64_t w);
    std::uint64_t lanes_[4] = {0x9E3779B185EBCA87ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                               0x85EBCA77C2B2AE63ull};
    std::uint64_t words_ = 0;
    std::uint64_t pending_ = 0; // bytes of a word not yet complete, low first
    unsigned pendingBytes_ = 0;
    std::uint64_t bytes_ = 0;
};

// The checksum of a large block on threads threads: the block cut into
// parts of kChecksumPartBytes, each part's Checksum, and the Checksum of the
// byte count and those values in order. The value does not depend on the
// threads. False when the scratch could not be had (threads too).
constexpr std::size_t kChecksumPartBytes = std::size_t(1) << 22;
bool checksumOnThreads(const void* data, std::size_t bytes, int threads, std::uint64_t& value);

#endif
