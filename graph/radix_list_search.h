// Dijkstra's search over neighbour lists on the radix heap, for weights from
// +0 to +Inf.
//
// With non-negative weights the keys popped never decrease, and two nodes
// that share the least key at some moment are both popped with it, one
// right after the other or with only equal keys between them. So while no
// two successive pops carry the same key, the least key is unique at every
// pop: any correct queue pops the same nodes in the same order as the binary
// heap, and the relaxations, in list order, record the same costs and
// predecessors. At the first equal pair the search gives up, returning -1,
// and the source is searched again with the binary heap, whose tie rules
// decide. (Held keys are finite: an +Inf candidate never improves.)
#ifndef MEXDIST_GRAPH_RADIX_LIST_SEARCH_H
#define MEXDIST_GRAPH_RADIX_LIST_SEARCH_H

#include "radix_heap.h"
#include "source_search.h"

#include <cstdint>
#include <limits>

namespace {

// kRadixLookahead: how many of the nodes likely popped next it fetches
// ahead for.
constexpr int kRadixLookahead = 4;

template <PathCostRule rule>
std::int32_t searchListsWithoutTies(const GraphSearchInput& graph, std::int32_t s,
                                    SearchStateOn<RadixHeap> state, std::int32_t* finishOrder,
                                    std::int32_t popLimit) {
    const std::ptrdiff_t k = graph.k;
    double* row = state.row;
    RadixHeap& heap = state.heap;
    std::fill(row, row + graph.n, std::numeric_limits<double>::infinity());
    heap.reset(row);
    row[s] = 0.0;
    heap.pushOrDecrease(s);
    std::int32_t finished = 0;
    double previous = -1.0; // below every key
    for (std::int32_t u; (u = heap.popMin()) >= 0;) {
        const PoppedNode from{u, row[u]};
        if (from.du == previous || finished == popLimit)
            return -1;
        previous = from.du;
        finishOrder[finished++] = u;
        // As on the binary heap, fetch ahead for the nodes likely popped
        // next: the first one's row entries, the others' lists.
        std::int32_t next[kRadixLookahead];
        const int ahead = heap.likelyNext(next, kRadixLookahead);
        if (ahead > 0)
            prefetchListEntries(graph.lists.neighbours(next[0]), k, state);
        for (int i = 1; i < ahead; ++i)
            graph.lists.prefetch(next[i]);
        relaxList<rule>(graph.lists.weights(u), graph.lists.neighbours(u), k, from, state);
    }
    // A heap without room for an entry has lost it.
    return heap.full() ? -1 : finished;
}

} // namespace

#endif
