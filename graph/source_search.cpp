// Dijkstra's search from one source on the binary heap, over a full matrix
// (the column scans of column_scans.cpp) or neighbour lists.
#include "source_search.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace {

// Column u of a full matrix as the scans read it.
FullColumn fullColumn(const GraphSearchInput& graph, std::int32_t u, std::int32_t next) {
    const std::ptrdiff_t n = graph.n;
    const char* nextColumn = graph.lowerWeights != nullptr
                                 ? reinterpret_cast<const char*>(graph.lowerWeights + n * next)
                                 : reinterpret_cast<const char*>(graph.weights + n * next);
    return {graph.n,
            graph.weights + n * u,
            graph.lowerWeights != nullptr ? graph.lowerWeights + n * u : nullptr,
            nextColumn,
            graph.rho,
            graph.passed};
}

} // namespace

// No finished set is kept: no candidate is below the cost of the node just
// popped, so the strict test never reopens a popped node. Out of line, in a
// file of its own: inlined into a call's setup, the list searches of the
// other rules ran 2 to 4 % slower.
template <PathCostRule rule>
std::int32_t searchFromSource(const GraphSearchInput& graph, ColumnRelaxation relaxColumn,
                              std::int32_t s, SearchState state, std::int32_t* finishOrder) {
    const std::int32_t n = graph.n;
    const std::ptrdiff_t k = graph.k;
    double* row = state.row;
    IndexedMinHeap& heap = state.heap;
    std::fill(row, row + n, std::numeric_limits<double>::infinity());
    heap.reset(row);
    row[s] = 0.0;
    heap.pushOrDecrease(s);
    std::int32_t finished = 0;
    while (heap.size() > 0) {
        const std::int32_t u = heap.popMin();
        finishOrder[finished++] = u;
        const PoppedNode from{u, row[u]};
        if (k == 0) {
            // The column of the node now on top is likely read next: the
            // scan fetches it ahead.
            const std::int32_t next = heap.size() > 0 ? heap.top() : u;
            relaxColumn(fullColumn(graph, u, next), from, state);
        } else {
            // Pops are likely to follow the heap's order: the node now on top
            // comes next, and its children and grandchildren soon after.
            // Fetch ahead the top's entries and the others' lists, so that
            // they are at hand when popped (the lists of two levels below
            // the top: 4 % faster than one level, three levels slower).
            if (heap.size() > 0) {
                prefetchListEntries(graph.lists.neighbours(heap.top()), k, state);
                for (std::int32_t p = 1; p <= 6 && p < heap.size(); ++p)
                    graph.lists.prefetch(heap.nodeAt(p));
            }
            relaxList<rule>(graph.lists.weights(u), graph.lists.neighbours(u), k, from, state);
        }
    }
    return finished;
}

template std::int32_t searchFromSource<PathCostRule::Additive>(const GraphSearchInput&,
                                                               ColumnRelaxation, std::int32_t,
                                                               SearchState, std::int32_t*);
template std::int32_t searchFromSource<PathCostRule::Minimax>(const GraphSearchInput&,
                                                              ColumnRelaxation, std::int32_t,
                                                              SearchState, std::int32_t*);
template std::int32_t searchFromSource<PathCostRule::Exponential>(const GraphSearchInput&,
                                                                  ColumnRelaxation, std::int32_t,
                                                                  SearchState, std::int32_t*);
