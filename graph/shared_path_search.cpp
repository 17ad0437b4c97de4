// SharedPathSearch: the tables of one graph built once, searched from any
// number of sources on any number of threads, each with its own scratch.
#include "path_search.h"

#include "indexed_min_heap.h"
#include "scratch_block.h"
#include "search_tables.h"
#include "source_search.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

// searchFromSource on neighbour lists without what only the connection
// counts read: no predecessors, no finish order, which a column does not
// need. The heap sees the same keys in the same order, so it pops the same
// nodes and the row gets the same bits; a thread's scratch is its heap.
template <PathCostRule rule>
void searchListsForColumn(const GraphSearchInput& graph, std::int32_t s, double* row,
                          IndexedMinHeap& heap) {
    const std::ptrdiff_t k = graph.k;
    std::fill(row, row + graph.n, std::numeric_limits<double>::infinity());
    heap.reset(row);
    row[s] = 0.0;
    heap.pushOrDecrease(s);
    while (heap.size() > 0) {
        const std::int32_t u = heap.popMin();
        const double du = row[u];
        // As searchFromSource: fetch ahead for the node now on top and its
        // children, likely popped next.
        if (heap.size() > 0) {
            const std::int32_t* next = graph.lists.neighbours(heap.top());
            for (std::ptrdiff_t j = 0; j < k; ++j) {
                __builtin_prefetch(row + next[j]);
                heap.prefetchPosition(next[j]);
            }
            for (std::int32_t p = 1; p <= 2 && p < heap.size(); ++p)
                graph.lists.prefetch(heap.nodeAt(p));
        }
        const double* w = graph.lists.weights(u);
        const std::int32_t* neighbour = graph.lists.neighbours(u);
        for (std::ptrdiff_t j = 0; j < k; ++j) {
            const std::int32_t v = neighbour[j];
            const double candidate = candidateCost<rule>(du, w[j]);
            if (row[v] > candidate) {
                row[v] = candidate;
                heap.pushOrDecrease(v);
            }
        }
    }
    transformRow<rule>(graph, row);
}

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

// One searching thread's scratch: the heap; on a full matrix the
// predecessors and finish order its search writes and the rounded scans'
// passed entries. (The way back from renumbered lists needs none.)
struct SharedPathSearch::Searcher::Scratch {
    explicit Scratch(const SearchTables& tables)
        : heap(tables.graph.n), predecessors(fullMatrixOnly(tables)),
          finishOrder(fullMatrixOnly(tables)),
          passed(tables.plan.rounded ? static_cast<std::size_t>(tables.graph.n) : 0) {}
    static std::size_t fullMatrixOnly(const SearchTables& tables) {
        return tables.graph.k == 0 ? static_cast<std::size_t>(tables.graph.n) : 0;
    }
    IndexedMinHeap heap;
    ScratchBlock<std::int32_t> predecessors, finishOrder;
    std::vector<std::int32_t> passed;
};

namespace {

// Kept tables: the records, the order, then the walk back (n entries each).
std::int32_t* walkIn(const PathGraph& graph, const char* tables) {
    return reinterpret_cast<std::int32_t*>(const_cast<char*>(tables) +
                                           NeighbourRecords::bytes(graph.n, graph.k)) +
           graph.n;
}

void buildWalk(const SearchTables& tables, std::int32_t* walk,
               const SharedPathSearch::PartRunner& parts) {
    restoreWalkOf(tables.newNumber, tables.graph.n, walk, parts);
}

} // namespace

void SharedPathSearch::PartRunner::run(std::int64_t parts,
                                       const std::function<void(std::int64_t)>& body) const {
    for (std::int64_t part = 0; part < parts; ++part)
        body(part);
}

SharedPathSearch::SharedPathSearch(PathCostRule rule, double rho, const PathGraph& graph,
                                   VectorWidth widest, const PartRunner& parts)
    : tables_(new SearchTables(searchMethodFor(graph.n, widest), rule, rho, graph, 1)) {
    ScratchBlock<std::int32_t> queue(tables_->plan.renumber ? static_cast<std::size_t>(graph.n)
                                                            : 0);
    tables_->build(queue.data(), parts);
    if (tables_->renumbered) {
        ownWalk_.resize(static_cast<std::size_t>(graph.n));
        buildWalk(*tables_, ownWalk_.data(), parts);
        walk_ = ownWalk_.data();
    }
}

std::size_t SharedPathSearch::listTableBytes(const PathGraph& graph) {
    return NeighbourRecords::bytes(graph.n, graph.k) +
           2 * sizeof(std::int32_t) * static_cast<std::size_t>(graph.n);
}

bool SharedPathSearch::prepareLists(PathCostRule rule, double rho, const PathGraph& graph,
                                    char* tables, const PartRunner& parts) {
    // The searches read the records at random: without huge pages a
    // thread's search waited on a TLB miss for most of them.
    adviseHugePages(tables, listTableBytes(graph));
    SearchTables prepared(rule, rho, graph, tables, false);
    ScratchBlock<std::int32_t> queue(prepared.plan.renumber ? static_cast<std::size_t>(graph.n)
                                                            : 0);
    prepared.build(queue.data(), parts);
    if (prepared.renumbered)
        buildWalk(prepared, walkIn(graph, tables), parts);
    return prepared.renumbered;
}

bool SharedPathSearch::listTablesInRange(const PathGraph& graph, const char* tables,
                                         bool renumbered, std::int32_t first, std::int32_t end) {
    // Unsigned compares, gathered without a branch so that the loops run
    // in vector lanes: a negative entry wraps above n.
    const std::uint32_t n = static_cast<std::uint32_t>(graph.n);
    const NeighbourRecords lists(graph.n, graph.k, const_cast<char*>(tables));
    bool outside = false;
    for (std::int32_t u = first; u < end; ++u) {
        const std::int32_t* neighbours = lists.neighbours(u);
        for (std::int32_t j = 0; j < graph.k; ++j)
            outside |= static_cast<std::uint32_t>(neighbours[j]) >= n;
    }
    const std::int32_t* order =
        reinterpret_cast<const std::int32_t*>(tables + NeighbourRecords::bytes(graph.n, graph.k));
    const std::int32_t* walk = walkIn(graph, tables);
    for (std::int32_t v = first; renumbered && v < end; ++v) {
        const std::int32_t step = walk[v] < 0 ? ~walk[v] : walk[v];
        outside |= (static_cast<std::uint32_t>(order[v]) >= n) | (step >= graph.n);
    }
    return !outside;
}

SharedPathSearch::SharedPathSearch(PathCostRule rule, double rho, const PathGraph& graph,
                                   const char* tables, bool renumbered)
    : tables_(new SearchTables(rule, rho, graph, const_cast<char*>(tables), renumbered)),
      walk_(renumbered ? walkIn(graph, tables) : nullptr) {}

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
    if (graph.k > 0) {
        switch (tables.rule) {
        case PathCostRule::Additive:
            searchListsForColumn<PathCostRule::Additive>(graph, s, column, scratch.heap);
            break;
        case PathCostRule::Minimax:
            searchListsForColumn<PathCostRule::Minimax>(graph, s, column, scratch.heap);
            break;
        case PathCostRule::Exponential:
            searchListsForColumn<PathCostRule::Exponential>(graph, s, column, scratch.heap);
            break;
        }
        if (tables.renumbered)
            restoreNodeOrderAlong(column, tables.graph.n, walk_);
        return;
    }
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
}
