// What one neighbour search shares across its queries, for the files that
// carry out its steps.
#ifndef MEXDIST_NEIGHBOURS_SEARCH_STATE_H
#define MEXDIST_NEIGHBOURS_SEARCH_STATE_H

#include "exact_pairs.h"
#include "neighbour_bounds.h"
#include "neighbour_search.h"

#include <cstdint>

struct NeighbourSearch {
    const NeighbourProblem& problem;
    const NeighbourMethod& method;
    const std::uint8_t* flagsA;
    const std::uint8_t* flagsB;
    BoundGeometry g;
    LaneGeometry l;
    ExactFunction exact;
    MinimaFunction minima;
    double factor;
    NeighbourScratch& s;
    NeighbourCounts counts;
    std::uint64_t groupsDone;       // the exact lanes' pixel groups of the query so far
    std::uint64_t minimaGroupsDone; // and those of the plane minima
    double pairCost;                // an exact pair's cost in pairs of the kernel's rows
};

// Whether pair (a, b) takes the two-plane bound.
inline bool twoPlanePair(const NeighbourSearch& search, std::uint32_t a, std::uint32_t b) {
    return search.method.twoPlaneBound && (search.flagsA[a] & kImageTwoPlane) &&
           (search.flagsB[b] & kImageTwoPlane);
}

#endif
