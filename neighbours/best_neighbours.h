// The k best neighbours of one query so far, in the order of a stable
// ascending sort of its row of distances: smaller distance first, ties to
// the smaller B image, every NaN after every number.
#ifndef MEXDIST_NEIGHBOURS_BEST_NEIGHBOURS_H
#define MEXDIST_NEIGHBOURS_BEST_NEIGHBOURS_H

#include "neighbour_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

// The place of a distance in the order of an ascending sort: the bits of a
// number made monotone, every NaN after them.
inline std::uint64_t distanceRank(double distance) {
    if (std::isnan(distance))
        return ~std::uint64_t(0);
    std::uint64_t bits;
    std::memcpy(&bits, &distance, sizeof bits);
    return bits >> 63 ? ~bits : bits | (std::uint64_t(1) << 63);
}

// Worse: larger distance, or the same with the larger index (max-heap order).
inline bool rankedBefore(const RankedNeighbour& x, const RankedNeighbour& y) {
    return x.rank != y.rank ? x.rank < y.rank : x.b < y.b;
}

// The k best so far.
struct Best {
    std::vector<RankedNeighbour>& heap;
    std::uint32_t k;

    bool full() const { return heap.size() == k; }
    // The distance a candidate must not exceed to enter; NaN while any
    // candidate may enter (not full, or a NaN among the k).
    double threshold() const {
        return full() && !std::isnan(heap.front().distance)
                   ? heap.front().distance
                   : std::numeric_limits<double>::quiet_NaN();
    }
    void offer(double distance, std::uint32_t b) {
        const RankedNeighbour candidate{distance, distanceRank(distance), b};
        if (!full()) {
            heap.push_back(candidate);
            std::push_heap(heap.begin(), heap.end(), rankedBefore);
        } else if (rankedBefore(candidate, heap.front())) {
            std::pop_heap(heap.begin(), heap.end(), rankedBefore);
            heap.back() = candidate;
            std::push_heap(heap.begin(), heap.end(), rankedBefore);
        }
    }
};

#endif
