// Dijkstra's search from one source on the binary heap, over a full matrix
// (the column scans of column_scans.cpp) or neighbour lists, and the rule's
// final transform of its row.
#ifndef MEXDIST_GRAPH_SOURCE_SEARCH_H
#define MEXDIST_GRAPH_SOURCE_SEARCH_H

#include "column_scans.h"
#include "edge_relaxation.h"
#include "indexed_min_heap.h"
#include "search_tables.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

// The helpers are internal to each file that includes them, so that the
// compiler weighs each call as one of the file's own functions.
namespace {

// Relaxes the k listed edges out of the popped node in neighbour-list mode,
// in list order.
template <PathCostRule rule, typename Heap>
void relaxList(const double* w, const std::int32_t* neighbour, std::ptrdiff_t k, PoppedNode from,
               const SearchStateOn<Heap>& state) {
    for (std::ptrdiff_t j = 0; j < k; ++j)
        relaxEdge<rule>(neighbour[j], w[j], from, state);
}

// The nodes of a list lie anywhere in the row: their entries are fetched
// while an earlier node is relaxed, rather than waited for one by one.
template <typename Heap>
void prefetchListEntries(const std::int32_t* neighbour, std::ptrdiff_t k,
                         const SearchStateOn<Heap>& state) {
    for (std::ptrdiff_t j = 0; j < k; ++j) {
        __builtin_prefetch(state.row + neighbour[j]);
        __builtin_prefetch(state.predecessors + neighbour[j]);
        state.heap.prefetchPosition(neighbour[j]);
    }
}

// The rule's final transform of a search's row.
template <PathCostRule rule> void transformRow(const GraphSearchInput& graph, double* row) {
    if constexpr (rule != PathCostRule::Minimax) {
        for (std::int32_t v = 0; v < graph.n; ++v)
            row[v] = finalDistance(rule, graph.rho, row[v]);
    }
}

} // namespace

// Dijkstra's search from s under one rule, with the cost row as the heap's
// keys; lists the nodes in the order they are finished (popped) and returns
// how many.
template <PathCostRule rule>
std::int32_t searchFromSource(const GraphSearchInput& graph, ColumnRelaxation relaxColumn,
                              std::int32_t s, SearchState state, std::int32_t* finishOrder);
extern template std::int32_t searchFromSource<PathCostRule::Additive>(const GraphSearchInput&,
                                                                      ColumnRelaxation,
                                                                      std::int32_t, SearchState,
                                                                      std::int32_t*);
extern template std::int32_t searchFromSource<PathCostRule::Minimax>(const GraphSearchInput&,
                                                                     ColumnRelaxation, std::int32_t,
                                                                     SearchState, std::int32_t*);
extern template std::int32_t searchFromSource<PathCostRule::Exponential>(const GraphSearchInput&,
                                                                         ColumnRelaxation,
                                                                         std::int32_t, SearchState,
                                                                         std::int32_t*);

#endif
