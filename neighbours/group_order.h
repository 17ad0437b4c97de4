// The order in which the exact lanes visit a query's pixel groups. A pair is
// abandoned once the groups visited sum past the k-th distance, so the
// sooner the groups of large pixel distances come, the less exact work a
// pair takes. The query starts in the order of its groups' feature energy;
// then, as its pairs run, the groups are put in descending order of their
// mean pixel distance over the pairs that visited them (those never visited
// after, in the order they had), at 8, 16, 32, ... pairs. Any order gives
// the same distances: only the abandoning depends on it.
#ifndef MEXDIST_NEIGHBOURS_GROUP_ORDER_H
#define MEXDIST_NEIGHBOURS_GROUP_ORDER_H

#include "search_state.h"

#include <cstdint>

// A query's start: no group visited yet. Its order is in the scratch's
// visitOrder.
void startGroupOrder(NeighbourSearch& search);

// After a pair's exact distance, of which the first visited groups of the
// order were computed (their minima in the scratch's pixelDistances).
void learnGroupOrder(NeighbourSearch& search, std::uint64_t visited);

#endif
