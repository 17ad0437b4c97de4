// The order in which the neighbour search visits a query's candidates: one
// key per pair, its lower bound truncated to its high 32 bits in the high half and
// the B image in the low half, so that the keys sort by bound and then by
// index.
#ifndef MEXDIST_NEIGHBOURS_CANDIDATE_ORDER_H
#define MEXDIST_NEIGHBOURS_CANDIDATE_ORDER_H

#include "search_state.h"

#include <cstdint>
#include <cstring>

// B images with a NaN take the highest bound key, after +Inf.
constexpr std::uint32_t kNaNImageKey = 0xFFFFFFFFu;

// The bound a key stands for (at most the bound it was made from).
inline double boundOfKey(std::uint32_t key) {
    const std::uint64_t bits = std::uint64_t(key) << 32;
    double bound;
    std::memcpy(&bound, &bits, sizeof bound);
    return bound;
}

// Keys of every candidate of queries first .. last - 1 (the block), row
// q - first of the scratch's keys.
void boundBlock(NeighbourSearch& search, std::uint32_t first, std::uint32_t last);

#endif
