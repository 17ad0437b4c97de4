// The step every scan of a search is made of: relaxing the edge from the
// node just popped to one other node.
#ifndef MEXDIST_GRAPH_EDGE_RELAXATION_H
#define MEXDIST_GRAPH_EDGE_RELAXATION_H

#include "indexed_min_heap.h"
#include "path_search.h"

#include <cstdint>

// One search's working state: the cost row (the heap's keys), the heap of
// the nodes reached but not finished, and for every node the node before it
// on its cheapest path so far.
template <typename Heap> struct SearchStateOn {
    double* row;
    Heap& heap;
    std::int32_t* predecessors;
};
using SearchState = SearchStateOn<IndexedMinHeap>;

// The node just popped, whose edges are relaxed, and its final cost.
struct PoppedNode {
    std::int32_t u;
    double du;
};

template <PathCostRule rule> inline double candidateCost(double du, double w) {
    if constexpr (rule == PathCostRule::Minimax)
        return du > w ? du : w;
    else
        return du + w;
}

// v's cost falls to candidate, reached from u.
template <typename Heap>
inline void improve(std::int32_t v, double candidate, std::int32_t u,
                    const SearchStateOn<Heap>& state) {
    state.row[v] = candidate;
    state.predecessors[v] = u;
    state.heap.pushOrDecrease(v);
}

// Relaxes the edge of weight w from the popped node to v.
template <PathCostRule rule, typename Heap>
inline void relaxEdge(std::int32_t v, double w, PoppedNode from, const SearchStateOn<Heap>& state) {
    const double candidate = candidateCost<rule>(from.du, w);
    if (state.row[v] > candidate)
        improve(v, candidate, from.u, state);
}

#endif
