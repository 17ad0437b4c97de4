// The order in which the neighbour search visits a query's candidates: one
// key per pair, its lower bound truncated to 32 bits in the high half and the
// B image in the low half, so that the keys sort by bound and then by index.
#ifndef MEXDIST_NEIGHBOURS_CANDIDATE_ORDER_H
#define MEXDIST_NEIGHBOURS_CANDIDATE_ORDER_H

#include "search_state.h"

#include <cstdint>
#include <cstring>

// B images with a NaN take the highest bound key, after +Inf.
constexpr std::uint32_t kNaNImageKey = 0xFFFFFFFFu;

// Exponents below the normal ones: the keys of normal bounds are their high
// 32 bits, moved up by these.
constexpr std::uint32_t kSubnormalExponents = 52;

// The key half of a bound: its binary exponent (from that of the smallest
// subnormal up, biased to start at 1) and the first 20 bits of the fraction
// after the leading 1, truncated. So keys order as the bounds do, subnormal
// ones as finely as the others, and never stand for more than their bound.
// 0 and NaN (which must be visited) give 0; +Inf gives the largest key.
inline std::uint32_t boundKey(double bound) {
    if (!(bound > 0.0))
        return 0;
    std::uint64_t bits;
    std::memcpy(&bits, &bound, sizeof bits);
    if (bits >> 52 != 0) // normal, or +Inf
        return static_cast<std::uint32_t>(bits >> 32) + (kSubnormalExponents << 20);
    const int lead = 63 - __builtin_clzll(bits); // the value is 2^(lead - 1074) times 1.fraction
    const std::uint64_t fraction = lead >= 20 ? bits >> (lead - 20) : bits << (20 - lead);
    return (static_cast<std::uint32_t>(lead + 1) << 20) |
           static_cast<std::uint32_t>(fraction & 0xFFFFF);
}

// The bound a key stands for, exactly (at most the bound it was made from):
// its 20 bits of fraction fit a subnormal of that exponent, since the bits
// the key leaves out of one were 0.
inline double boundOfKey(std::uint32_t key) {
    const std::uint32_t exponent = key >> 20;
    std::uint64_t bits;
    if (exponent > kSubnormalExponents) {
        bits = std::uint64_t(key - (kSubnormalExponents << 20)) << 32;
    } else if (exponent == 0) {
        bits = 0;
    } else {
        const int lead = static_cast<int>(exponent) - 1;
        const std::uint64_t fraction = key & 0xFFFFF;
        bits = (std::uint64_t(1) << lead) |
               (lead >= 20 ? fraction << (lead - 20) : fraction >> (20 - lead));
    }
    double bound;
    std::memcpy(&bound, &bits, sizeof bound);
    return bound;
}

// Keys of every candidate of queries first .. last - 1 (the block), row
// q - first of the scratch's keys.
void boundBlock(NeighbourSearch& search, std::uint32_t first, std::uint32_t last);

// The same in parts, which threads may share: the block's queries made
// ready in the scratch, then the keys of B images imagesFirst ..
// imagesLast - 1 into row q - first of blockKeys (countB keys a row).
void prepareBounds(NeighbourSearch& search, std::uint32_t first, std::uint32_t last);
void boundImages(NeighbourSearch& search, std::uint32_t first, std::uint32_t last,
                 std::uint32_t imagesFirst, std::uint32_t imagesLast, std::uint64_t* blockKeys);

#endif
