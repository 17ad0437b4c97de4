// The checksums that tie the rho-path tables to their graph: the value of a
// stream does not depend on how it is cut into calls, nor the value of a
// block on the threads that form it, and one changed bit anywhere changes
// it.
#include "checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<unsigned char> randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> bytes(count);
    for (unsigned char& b : bytes)
        b = static_cast<unsigned char>(rng());
    return bytes;
}

std::uint64_t onThreads(const std::vector<unsigned char>& bytes, int threads) {
    std::uint64_t value = 0;
    EXPECT_TRUE(checksumOnThreads(bytes.data(), bytes.size(), threads, value));
    return value;
}

} // namespace

TEST(Checksum, IsTheSameHoweverTheBytesAreCut) {
    const std::vector<unsigned char> bytes = randomBytes(1003, 1);
    Checksum whole;
    whole.add(bytes.data(), bytes.size());
    for (std::size_t cut : {1u, 3u, 8u, 13u, 32u, 33u, 1002u}) {
        Checksum parts;
        for (std::size_t at = 0; at < bytes.size(); at += cut)
            parts.add(bytes.data() + at, std::min(cut, bytes.size() - at));
        EXPECT_EQ(parts.value(), whole.value()) << "cut " << cut;
    }
    // One word at a time, as the unrolled groups would take it.
    Checksum words;
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        std::uint64_t w;
        std::memcpy(&w, bytes.data() + at, 8);
        words.addWord(w);
    }
    Checksum prefix;
    prefix.add(bytes.data(), bytes.size() / 8 * 8);
    EXPECT_EQ(words.value(), prefix.value());
    EXPECT_NE(prefix.value(), whole.value());
}

TEST(Checksum, OnThreadsDoesNotDependOnTheThreadsAndSeesEveryBit) {
    const std::vector<unsigned char> bytes =
        randomBytes(2 * kChecksumPartBytes + kChecksumPartBytes / 2 + 5, 2);
    const std::uint64_t one = onThreads(bytes, 1);
    for (int threads : {2, 3, 8, 64})
        EXPECT_EQ(onThreads(bytes, threads), one) << threads << " threads";
    for (std::size_t at : {std::size_t(0), kChecksumPartBytes - 1, kChecksumPartBytes,
                           2 * kChecksumPartBytes + 7, bytes.size() - 1}) {
        std::vector<unsigned char> flipped = bytes;
        flipped[at] ^= 0x10;
        EXPECT_NE(onThreads(flipped, 3), one) << "bit flipped at " << at;
    }
    // Parts that trade places, and a block a byte shorter.
    std::vector<unsigned char> swapped = bytes;
    std::swap_ranges(swapped.begin(), swapped.begin() + long(kChecksumPartBytes),
                     swapped.begin() + long(kChecksumPartBytes));
    EXPECT_NE(onThreads(swapped, 3), one);
    std::vector<unsigned char> shorter(bytes.begin(), bytes.end() - 1);
    EXPECT_NE(onThreads(shorter, 3), one);
    std::uint64_t empty = 1;
    EXPECT_TRUE(checksumOnThreads(nullptr, 0, 4, empty));
}
