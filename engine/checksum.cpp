#include "checksum.h"

#include <cstring>

namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;

std::uint64_t rotateLeft(std::uint64_t x, int bits) {
    return (x << bits) | (x >> (64 - bits));
}

std::uint64_t mixed(std::uint64_t h) {
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    h *= kPrime1;
    h ^= h >> 32;
    return h;
}

} // namespace

void Checksum::word(std::uint64_t w) {
    std::uint64_t& lane = lanes_[words_ % 4];
    lane = rotateLeft(lane + w * kPrime2, 31) * kPrime1;
    ++words_;
}

void Checksum::add(const void* data, std::size_t bytes) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    bytes_ += bytes;
    while (bytes > 0 && pendingBytes_ != 0) {
        pending_ |= std::uint64_t(*p++) << (8 * pendingBytes_);
        --bytes;
        if (++pendingBytes_ == 8) {
            word(pending_);
            pending_ = 0;
            pendingBytes_ = 0;
        }
    }
    for (; bytes >= 8; bytes -= 8, p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8); // little-endian on every platform built for
        word(w);
    }
    for (; bytes > 0; --bytes)
        pending_ |= std::uint64_t(*p++) << (8 * pendingBytes_++);
}

void Checksum::addWord(std::uint64_t w) {
    add(&w, sizeof w);
}

std::uint64_t Checksum::value() const {
    std::uint64_t h = bytes_ * kPrime1;
    for (std::uint64_t lane : lanes_)
        h = rotateLeft(h ^ mixed(lane), 27) * kPrime2;
    return mixed(h ^ mixed(pending_ + pendingBytes_));
}
