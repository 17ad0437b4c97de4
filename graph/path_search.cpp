// The searches of a call: Dijkstra's search from every subset node under one
// rule, over a full matrix (column_scans.cpp) or neighbour lists, on the
// nodes as given or renumbered (renumbering.cpp), then the connection pass.
#include "path_search.h"

#include "column_scans.h"
#include "connection_counts.h"
#include "edge_relaxation.h"
#include "indexed_min_heap.h"
#include "neighbour_records.h"
#include "radix_heap.h"
#include "renumbering.h"
#include "scratch_block.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <optional>
#include <vector>

namespace {

// The graph as the searches read it.
struct GraphSearchInput {
    std::int32_t n;
    std::int32_t k;                // 0: full matrix
    const double* weights;         // full matrix: edge weights laid out as D2, or D2 itself
    const float* lowerWeights;     // full matrix, rounded scans: weights rounded down, else null
    double rho;                    // of the weights and the final distances
    std::int32_t* passed;          // rounded scans: n entries of scratch
    const NeighbourRecords& lists; // neighbour lists: weights and 0-based neighbours
};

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

// Dijkstra's search from s under one rule, with the cost row as the heap's
// keys. No finished set is kept: no candidate is below the cost of the node
// just popped, so the strict test never reopens a popped node. Lists the
// nodes in the order they are finished (popped) and returns how many.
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
            // comes next, and one of its children after it. Fetch ahead for
            // both, so that their lists and entries are at hand when popped.
            if (heap.size() > 0) {
                prefetchListEntries(graph.lists.neighbours(heap.top()), k, state);
                for (std::int32_t p = 1; p <= 2 && p < heap.size(); ++p)
                    graph.lists.prefetch(heap.nodeAt(p));
            }
            relaxList<rule>(graph.lists.weights(u), graph.lists.neighbours(u), k, from, state);
        }
    }
    return finished;
}

// ---- neighbour lists on the radix heap -------------------------------------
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
//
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

// How the searches of a call run: the column scan, and for neighbour lists
// the radix heap, if taken, and what is counted of it.
struct SearchChoice {
    ColumnScan scan;
    RadixHeap* radix;         // null: every search on the binary heap
    std::int32_t popLimit;    // the radix searches give up after this many pops
    SearchCounters* counters; // null: nothing counted
};

// How one call runs: which weight tables it builds and whether it may
// renumber the nodes.
struct CallPlan {
    bool rounded;            // full matrix through the rounded table
    bool renumber;           // neighbour lists, large enough to renumber
    bool radix;              // neighbour lists, large enough for the radix heap
    std::size_t cells;       // n * n
    std::size_t weightCount; // entries of the exact weight table, if one is built
};

CallPlan planCall(const SearchMethod& method, PathCostRule rule, const PathGraph& graph,
                  std::int32_t m) {
    CallPlan plan;
    plan.cells = static_cast<std::size_t>(graph.n) * graph.n;
    plan.rounded = graph.k == 0 && method.roundedWeights && method.scan != ColumnScan::Plain;
    plan.renumber = graph.k > 0 && m > 0 && graph.n >= method.renumberFrom;
    plan.radix = graph.k > 0 && m > 0 && graph.n >= method.radixHeapFrom;
    // Every entry is written before it is read: no zero fill of a block as
    // large as D2. Neighbour lists keep their weights in their records.
    plan.weightCount =
        rule == PathCostRule::Minimax || graph.k > 0 || plan.rounded ? 0 : plan.cells;
    return plan;
}

} // namespace

// What every search of a graph reads and none writes: the edge weights (or
// their rounded table) or the neighbour records, in the breadth-first
// numbering where that is taken. Obtained whole by the constructor and
// built by build(), so that a call has all its memory before it writes
// anything. The records and the order may lie in memory of the caller's
// (SharedPathSearch's kept tables), already built or to be built there.
struct SearchTables {
    const SearchMethod method;
    const PathCostRule rule;
    const double rho;
    const PathGraph graph;
    const CallPlan plan;
    ScratchBlock<double> weightTable;
    ScratchBlock<float> roundedTable;
    NeighbourRecords lists;
    std::vector<std::int32_t> ownOrder;
    std::int32_t* const newNumber; // renumbered: the new number of every node
    bool renumbered = false;
    bool orderedWeights = false; // every list weight in +0 .. +Inf (the radix heap's keys)

    SearchTables(const SearchMethod& method_, PathCostRule rule_, double rho_,
                 const PathGraph& graph_, std::int32_t m)
        : method(method_), rule(rule_), rho(rho_), graph(graph_),
          plan(planCall(method_, rule_, graph_, m)), weightTable(plan.weightCount),
          roundedTable(plan.rounded ? plan.cells : 0), lists(graph_.n, graph_.k),
          ownOrder(plan.renumber ? static_cast<std::size_t>(graph_.n) : 0),
          newNumber(ownOrder.data()) {}

    // Neighbour lists in the caller's memory: records (NeighbourRecords::bytes
    // of them), then the order (n entries).
    SearchTables(PathCostRule rule_, double rho_, const PathGraph& graph_, char* records,
                 bool renumbered_)
        : method(searchMethodFor(graph_.n)), rule(rule_), rho(rho_), graph(graph_),
          plan(planCall(method, rule_, graph_, 1)), weightTable(0), roundedTable(0),
          lists(graph_.n, graph_.k, records),
          newNumber(reinterpret_cast<std::int32_t*>(records +
                                                    NeighbourRecords::bytes(graph_.n, graph_.k))),
          renumbered(renumbered_) {}

    // Builds the tables; queue is scratch of n entries where the nodes may
    // be renumbered.
    void build(std::int32_t* queue) {
        renumbered = plan.renumber && renumberNodes(queue);
        orderedWeights = renumbered ? lists.fill(rule, rho, graph.D2, graph.NN, newNumber)
                                    : lists.fill(rule, rho, graph.D2, graph.NN);
        buildEdgeWeights(rule, rho, graph.D2, plan.weightCount, weightTable.data());
        buildRoundedWeights(rule, rho, graph.D2, plan.rounded ? plan.cells : 0,
                            roundedTable.data());
    }

    // The searches' view of the tables; passed is the searching thread's
    // scratch of n entries for the rounded scans.
    GraphSearchInput searchInput(std::int32_t* passed) const {
        const double* weights =
            rule == PathCostRule::Minimax || plan.rounded ? graph.D2 : weightTable.data();
        return {graph.n, graph.k, weights, plan.rounded ? roundedTable.data() : nullptr,
                rho,     passed,  lists};
    }

    // Node s in the numbers searched.
    std::int32_t searchedNode(std::int32_t s) const { return renumbered ? newNumber[s] : s; }

  private:
    // Whether the search runs on the nodes renumbered into a breadth-first
    // order, which it then leaves in newNumber. Lists given in an order as
    // local (points along curves, say) keep it: the breadth-first one would
    // scatter them more; it is taken only where it is less scattered by a
    // quarter than the order given.
    bool renumberNodes(std::int32_t* queue) {
        breadthFirstOrder(graph, newNumber, queue);
        return !method.renumberOnlyLessScattered ||
               scatterOf(graph, newNumber) * 4 < scatterOf(graph, nullptr) * 3;
    }
};

namespace {

// The scratch memory of one call, all of it obtained before any output is
// written; throws std::bad_alloc where it cannot be.
struct CallScratch {
    SearchTables tables;
    std::vector<std::int32_t> passedEntries;
    std::vector<std::int32_t> sources; // the sources, in the numbers searched
    ScratchBlock<std::int32_t> predecessors;
    ScratchBlock<std::int32_t> finishOrder;
    std::vector<std::int32_t> finishCounts;
    IndexedMinHeap heap;
    std::optional<RadixHeap> radixHeap;
    ConnectionScratch counting;

    CallScratch(const SearchMethod& method, PathCostRule rule, double rho, const PathGraph& graph,
                const Subset& subset)
        : tables(method, rule, rho, graph, subset.m),
          passedEntries(tables.plan.rounded ? static_cast<std::size_t>(graph.n) : 0),
          sources(subset.index, subset.index + subset.m),
          predecessors(static_cast<std::size_t>(graph.n) * subset.m),
          finishOrder(static_cast<std::size_t>(graph.n) * subset.m),
          finishCounts(static_cast<std::size_t>(subset.m)), heap(graph.n),
          counting(graph.n, subset.m) {
        std::fill(predecessors.data(), predecessors.data() + std::size_t(graph.n) * subset.m, -1);
        if (tables.plan.radix)
            radixHeap.emplace(graph.n);
    }

    SearchRecord record() { return {predecessors.data(), finishOrder.data(), finishCounts.data()}; }
};

// The rule's final transform of a search's row.
template <PathCostRule rule> void transformRow(const GraphSearchInput& graph, double* row) {
    if constexpr (rule != PathCostRule::Minimax) {
        for (std::int32_t v = 0; v < graph.n; ++v)
            row[v] = finalDistance(rule, graph.rho, row[v]);
    }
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

// All searches of one call under one rule; the rule is fixed here so that
// the relaxation loop makes no choice per edge. Rounded scans where the
// graph has the rounded table.
template <PathCostRule rule>
void searchAllSources(const GraphSearchInput& graph, const SearchChoice& choice, double* E2,
                      CallScratch& scratch) {
    const std::ptrdiff_t n = graph.n;
    const ColumnRelaxation relaxColumn =
        columnRelaxation<rule>(choice.scan, graph.lowerWeights != nullptr);
    const SearchRecord record = scratch.record();
    for (std::size_t i = 0; i < scratch.sources.size(); ++i) {
        double* row = E2 + n * i;
        std::int32_t* predecessors = record.predecessors + n * i;
        std::int32_t finished = -1;
        if (choice.radix != nullptr) {
            finished = searchListsWithoutTies<rule>(
                graph, scratch.sources[i],
                SearchStateOn<RadixHeap>{row, *choice.radix, predecessors},
                record.finishOrder + n * i, choice.popLimit);
            // Searched again, nothing of the first attempt is left: the row
            // is set afresh, the finish order written from its start, and
            // the predecessors of the same nodes, those reached, rewritten.
            if (choice.counters != nullptr)
                ++(finished < 0 ? choice.counters->fallbacks : choice.counters->radixSearches);
        }
        if (finished < 0)
            finished = searchFromSource<rule>(graph, relaxColumn, scratch.sources[i],
                                              SearchState{row, scratch.heap, predecessors},
                                              record.finishOrder + n * i);
        record.finishCounts[i] = finished;
        transformRow<rule>(graph, row);
    }
}

void searchUnder(PathCostRule rule, const GraphSearchInput& graph, const SearchChoice& choice,
                 double* E2, CallScratch& scratch) {
    switch (rule) {
    case PathCostRule::Additive:
        searchAllSources<PathCostRule::Additive>(graph, choice, E2, scratch);
        break;
    case PathCostRule::Minimax:
        searchAllSources<PathCostRule::Minimax>(graph, choice, E2, scratch);
        break;
    case PathCostRule::Exponential:
        searchAllSources<PathCostRule::Exponential>(graph, choice, E2, scratch);
        break;
    }
}

} // namespace

// From these sizes on the rounded table and the renumbering pay for
// themselves (bench/README.md).
constexpr std::int32_t kRoundedWeightsFrom = 1024;
constexpr std::int32_t kRenumberFrom = 1 << 17;

SearchMethod searchMethodFor(std::int32_t n) {
    SearchMethod method;
    method.scan = columnScanAvailable(ColumnScan::Avx)    ? ColumnScan::Avx
                  : columnScanAvailable(ColumnScan::Sse2) ? ColumnScan::Sse2
                                                          : ColumnScan::Plain;
    method.roundedWeights = n >= kRoundedWeightsFrom;
    method.renumberFrom = kRenumberFrom;
    // The radix heap stays off: on this machine's lists it measured no faster
    // than the binary heap (bench/README.md).
    return method;
}

bool pathDistances(PathCostRule rule, double rho, const PathGraph& graph, const Subset& subset,
                   const PathOutputs& out) {
    return pathDistancesWith(searchMethodFor(graph.n), rule, rho, graph, subset, out);
}

bool pathDistancesWith(const SearchMethod& method, PathCostRule rule, double rho,
                       const PathGraph& graph, const Subset& subset, const PathOutputs& out,
                       SearchCounters* counters) {
    try {
        const std::int32_t n = graph.n;
        CallScratch scratch(method, rule, rho, graph, subset);
        SearchTables& tables = scratch.tables;

        // The first column of the finish order serves as the queue.
        tables.build(scratch.finishOrder.data());
        const bool renumbered = tables.renumbered;
        for (std::int32_t& s : scratch.sources)
            s = tables.searchedNode(s);
        std::fill(out.counts, out.counts + n, 0.0);

        const SearchChoice choice{
            method.scan, tables.plan.radix && tables.orderedWeights ? &*scratch.radixHeap : nullptr,
            method.radixPopLimit, counters};
        searchUnder(rule, tables.searchInput(scratch.passedEntries.data()), choice, out.E2,
                    scratch);
        countConnections(out.E2, out.counts, scratch.record(),
                         Subset{subset.m, scratch.sources.data()}, n, scratch.counting);
        if (renumbered) {
            // The counting pass is done: its n doubles of scratch serve here.
            double* spare = scratch.counting.below.data();
            for (std::int32_t i = 0; i < subset.m; ++i)
                restoreNodeOrder(out.E2 + static_cast<std::ptrdiff_t>(n) * i, n, tables.newNumber,
                                 spare);
            restoreNodeOrder(out.counts, n, tables.newNumber, spare);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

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

SharedPathSearch::SharedPathSearch(PathCostRule rule, double rho, const PathGraph& graph)
    : tables_(new SearchTables(searchMethodFor(graph.n), rule, rho, graph, 1)) {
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
