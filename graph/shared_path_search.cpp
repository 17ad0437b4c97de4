// SharedPathSearch: the tables of one graph built once, searched from any
// number of sources on any number of threads, each with its own scratch.
#include "path_search.h"

#include "indexed_min_heap.h"
#include "scratch_block.h"
#include "search_tables.h"
#include "source_search.h"

#include <cstddef>
#include <vector>

namespace {

// The search from s on the binary heap and the rule's final transform of its
// row; returns the number of nodes finished.
template <PathCostRule rule>
std::int32_t searchAndTransform(const GraphSearchInput& graph, ColumnRelaxation relaxColumn,
                                std::int32_t s, SearchState state, std::int32_t* finishOrder) {
    const std::int32_t finished = searchFromSource<rule>(graph, relaxColumn, s, state, finishOrder);
    transformRow<rule>(graph, state.row);
    return finished;
}

} // namespace

// One searching thread's scratch: the heap, the predecessors and finish
// order a search writes, the rounded scans' passed entries and the column
// put back into node order.
struct SharedPathSearch::Searcher::Scratch {
    explicit Scratch(const SearchTables& tables)
        : heap(tables.graph.n), predecessors(static_cast<std::size_t>(tables.graph.n)),
          finishOrder(static_cast<std::size_t>(tables.graph.n)),
          passed(tables.plan.rounded ? static_cast<std::size_t>(tables.graph.n) : 0),
          restore(tables.renumbered ? static_cast<std::size_t>(tables.graph.n) : 0) {}
    IndexedMinHeap heap;
    ScratchBlock<std::int32_t> predecessors, finishOrder;
    std::vector<std::int32_t> passed;
    std::vector<double> restore;
};

SharedPathSearch::SharedPathSearch(PathCostRule rule, double rho, const PathGraph& graph,
                                   VectorWidth widest)
    : tables_(new SearchTables(searchMethodFor(graph.n, widest), rule, rho, graph, 1)) {
    ScratchBlock<std::int32_t> queue(tables_->plan.renumber ? static_cast<std::size_t>(graph.n)
                                                            : 0);
    tables_->build(queue.data());
}

std::size_t SharedPathSearch::listTableBytes(const PathGraph& graph) {
    return NeighbourRecords::bytes(graph.n, graph.k) +
           sizeof(std::int32_t) * static_cast<std::size_t>(graph.n);
}

bool SharedPathSearch::prepareLists(PathCostRule rule, double rho, const PathGraph& graph,
                                    char* tables) {
    SearchTables prepared(rule, rho, graph, tables, false);
    ScratchBlock<std::int32_t> queue(prepared.plan.renumber ? static_cast<std::size_t>(graph.n)
                                                            : 0);
    prepared.build(queue.data());
    return prepared.renumbered;
}

bool SharedPathSearch::listTablesInRange(const PathGraph& graph, const char* tables,
                                         bool renumbered) {
    const NeighbourRecords lists(graph.n, graph.k, const_cast<char*>(tables));
    for (std::int32_t u = 0; u < graph.n; ++u) {
        const std::int32_t* neighbours = lists.neighbours(u);
        for (std::int32_t j = 0; j < graph.k; ++j)
            if (neighbours[j] < 0 || neighbours[j] >= graph.n)
                return false;
    }
    const std::int32_t* order =
        reinterpret_cast<const std::int32_t*>(tables + NeighbourRecords::bytes(graph.n, graph.k));
    for (std::int32_t v = 0; renumbered && v < graph.n; ++v)
        if (order[v] < 0 || order[v] >= graph.n)
            return false;
    return true;
}

SharedPathSearch::SharedPathSearch(PathCostRule rule, double rho, const PathGraph& graph,
                                   const char* tables, bool renumbered)
    : tables_(new SearchTables(rule, rho, graph, const_cast<char*>(tables), renumbered)) {}

SharedPathSearch::~SharedPathSearch() = default;

SharedPathSearch::Searcher::Searcher(const SharedPathSearch& search)
    : scratch_(new Scratch(*search.tables_)) {}

SharedPathSearch::Searcher::~Searcher() = default;

void SharedPathSearch::search(Searcher& searcher, std::int32_t source, double* column) const {
    const SearchTables& tables = *tables_;
    Searcher::Scratch& scratch = *searcher.scratch_;
    const GraphSearchInput graph = tables.searchInput(scratch.passed.data());
    const std::int32_t s = tables.searchedNode(source);
    const SearchState state{column, scratch.heap, scratch.predecessors.data()};
    const bool rounded = tables.plan.rounded;
    const ColumnScan scan = tables.method.scan;
    switch (tables.rule) {
    case PathCostRule::Additive:
        searchAndTransform<PathCostRule::Additive>(
            graph, columnRelaxation<PathCostRule::Additive>(scan, rounded), s, state,
            scratch.finishOrder.data());
        break;
    case PathCostRule::Minimax:
        searchAndTransform<PathCostRule::Minimax>(
            graph, columnRelaxation<PathCostRule::Minimax>(scan, rounded), s, state,
            scratch.finishOrder.data());
        break;
    case PathCostRule::Exponential:
        searchAndTransform<PathCostRule::Exponential>(
            graph, columnRelaxation<PathCostRule::Exponential>(scan, rounded), s, state,
            scratch.finishOrder.data());
        break;
    }
    if (tables.renumbered)
        restoreNodeOrder(column, tables.graph.n, tables.newNumber, scratch.restore.data());
}
