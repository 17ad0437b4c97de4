/*
 * Hashes a byte stream incrementally, and large blocks in parallel. Input is regrouped into 8-byte
 * words dealt in turn to four lanes, and an unfinished word is held until later bytes complete it,
 * so the cuts between calls leave no trace. Reading the value folds lanes, held bytes and length
 * together without changing the state, so adding may continue. The threaded form hashes fixed-size
 * parts, then their values, so its value is not that of one pass.
 */
#include "checksum.h"

#include "thread_team.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;

std::uint64_t rotateLeft(std::uint64_t x, int bits) {
    // bits must lie from 1 to 63, since a shift by 64 is undefined.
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

std::uint64_t laneStep(std::uint64_t lane, std::uint64_t w) {
    return rotateLeft(lane + w * kPrime2, 31) * kPrime1;
}

std::uint64_t loadWord(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8); // little-endian on every platform built for
    return w;
}

} // namespace

void Checksum::word(std::uint64_t w) {
    std::uint64_t& lane = lanes_[words_ % 4];
    lane = laneStep(lane, w);
    ++words_;
}

void Checksum::add(const void* data, std::size_t bytes) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    bytes_ += bytes;
    // Ends with the input used up or no word pending: with 3 bytes held and 10 arriving, 5
    // complete the word and 5 go on.
    while (bytes > 0 && pendingBytes_ != 0) {
        pending_ |= std::uint64_t(*p++) << (8 * pendingBytes_);
        --bytes;
        if (++pendingBytes_ == 8) {
            word(pending_);
            pending_ = 0;
            pendingBytes_ = 0;
        }
    }
    // Steps to lane 0, where the grouped loop must start: at words_ 6, two words go to lanes 2 and
    // 3.
    for (; bytes >= 8 && words_ % 4 != 0; bytes -= 8, p += 8)
        word(loadWord(p));
    // Four words at a time with the lanes in registers: the same steps in
    // the same order, each lane's chain apart from the others'.
    std::uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
    const std::size_t groups = bytes / 32;
    for (std::size_t g = 0; g < groups; ++g, p += 32) {
        a = laneStep(a, loadWord(p));
        b = laneStep(b, loadWord(p + 8));
        c = laneStep(c, loadWord(p + 16));
        d = laneStep(d, loadWord(p + 24));
    }
    lanes_[0] = a, lanes_[1] = b, lanes_[2] = c, lanes_[3] = d;
    words_ += 4 * groups;
    bytes -= 32 * groups;
    for (; bytes >= 8; bytes -= 8, p += 8)
        word(loadWord(p));
    // At most 7 bytes are left, so no word completes here.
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

bool checksumOnThreads(const void* data, std::size_t bytes, int threads, std::uint64_t& value) {
    const unsigned char* start = static_cast<const unsigned char*>(data);
    const std::size_t parts = (bytes + kChecksumPartBytes - 1) / kChecksumPartBytes;
    std::vector<std::uint64_t> values;
    try {
        values.resize(parts);
    } catch (const std::bad_alloc&) {
        return false;
    }
    WorkQueue queue(static_cast<std::int64_t>(parts));
    const int team = static_cast<int>(std::min<std::size_t>(std::max(threads, 1), parts));
    const bool computed = runOnThreads(std::max(team, 1), [&](int) {
        // Values are stored by part index, so the order in which parts finish does not matter. 5
        // MiB makes two parts, the last of 1 MiB.
        for (std::int64_t part; queue.take(part);) {
            const std::size_t from = std::size_t(part) * kChecksumPartBytes;
            Checksum sum;
            sum.add(start + from, std::min(kChecksumPartBytes, bytes - from));
            values[std::size_t(part)] = sum.value();
        }
        return true;
    });
    Checksum whole;
    whole.addWord(bytes);
    whole.add(values.data(), values.size() * sizeof(std::uint64_t));
    value = whole.value();
    // value is written even when the team failed, so it counts only with a true return.
    return computed;
}
