// The searches of a call: Dijkstra's search from every subset node under one
// rule, over a full matrix (column_scans.cpp) or neighbour lists, on the
// nodes as given or renumbered (renumbering.cpp), then the connection pass.
#include "path_search.h"

#include "column_scans.h"
#include "connection_counts.h"
#include "edge_relaxation.h"
#include "indexed_min_heap.h"
#include "neighbour_records.h"
#include "renumbering.h"
#include "scratch_block.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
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
template <PathCostRule rule>
void relaxList(const double* w, const std::int32_t* neighbour, std::ptrdiff_t k, PoppedNode from,
               const SearchState& state) {
    for (std::ptrdiff_t j = 0; j < k; ++j)
        relaxEdge<rule>(neighbour[j], w[j], from, state);
}

// The nodes of a list lie anywhere in the row: their entries are fetched
// while an earlier node is relaxed, rather than waited for one by one.
void prefetchListEntries(const std::int32_t* neighbour, std::ptrdiff_t k,
                         const SearchState& state) {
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

// How one call runs: which weight tables it builds and whether it may
// renumber the nodes.
struct CallPlan {
    bool rounded;            // full matrix through the rounded table
    bool renumber;           // neighbour lists, large enough to renumber
    std::size_t cells;       // n * n
    std::size_t weightCount; // entries of the exact weight table, if one is built
};

CallPlan planCall(const SearchMethod& method, PathCostRule rule, const PathGraph& graph,
                  std::int32_t m) {
    CallPlan plan;
    plan.cells = static_cast<std::size_t>(graph.n) * graph.n;
    plan.rounded = graph.k == 0 && method.roundedWeights && method.scan != ColumnScan::Plain;
    plan.renumber = graph.k > 0 && m > 0 && graph.n >= method.renumberFrom;
    // Every entry is written before it is read: no zero fill of a block as
    // large as D2. Neighbour lists keep their weights in their records.
    plan.weightCount =
        rule == PathCostRule::Minimax || graph.k > 0 || plan.rounded ? 0 : plan.cells;
    return plan;
}

// The scratch memory of one call, all of it obtained before any output is
// written; throws std::bad_alloc where it cannot be.
struct CallScratch {
    ScratchBlock<double> weightTable;
    ScratchBlock<float> roundedTable;
    std::vector<std::int32_t> passedEntries;
    NeighbourRecords lists;
    std::vector<std::int32_t> newNumber; // renumbered: the new number of every node
    std::vector<std::int32_t> sources;   // the sources, in the numbers searched
    ScratchBlock<std::int32_t> predecessors;
    ScratchBlock<std::int32_t> finishOrder;
    std::vector<std::int32_t> finishCounts;
    IndexedMinHeap heap;
    ConnectionScratch counting;

    CallScratch(const CallPlan& plan, const PathGraph& graph, const Subset& subset)
        : weightTable(plan.weightCount), roundedTable(plan.rounded ? plan.cells : 0),
          passedEntries(plan.rounded ? static_cast<std::size_t>(graph.n) : 0),
          lists(graph.n, graph.k), newNumber(plan.renumber ? static_cast<std::size_t>(graph.n) : 0),
          sources(subset.index, subset.index + subset.m),
          predecessors(static_cast<std::size_t>(graph.n) * subset.m),
          finishOrder(static_cast<std::size_t>(graph.n) * subset.m),
          finishCounts(static_cast<std::size_t>(subset.m)), heap(graph.n),
          counting(graph.n, subset.m) {
        std::fill(predecessors.data(), predecessors.data() + std::size_t(graph.n) * subset.m, -1);
    }

    SearchRecord record() { return {predecessors.data(), finishOrder.data(), finishCounts.data()}; }
};

// All searches of one call under one rule; the rule is fixed here so that
// the relaxation loop makes no choice per edge. Rounded scans where the
// graph has the rounded table.
template <PathCostRule rule>
void searchAllSources(const GraphSearchInput& graph, ColumnScan scan, double* E2,
                      CallScratch& scratch) {
    const std::ptrdiff_t n = graph.n;
    const ColumnRelaxation relaxColumn =
        columnRelaxation<rule>(scan, graph.lowerWeights != nullptr);
    const SearchRecord record = scratch.record();
    for (std::size_t i = 0; i < scratch.sources.size(); ++i) {
        double* row = E2 + n * i;
        record.finishCounts[i] =
            searchFromSource<rule>(graph, relaxColumn, scratch.sources[i],
                                   SearchState{row, scratch.heap, record.predecessors + n * i},
                                   record.finishOrder + n * i);
        if constexpr (rule != PathCostRule::Minimax) {
            for (std::ptrdiff_t v = 0; v < n; ++v)
                row[v] = finalDistance(rule, graph.rho, row[v]);
        }
    }
}

void searchUnder(PathCostRule rule, const GraphSearchInput& graph, ColumnScan scan, double* E2,
                 CallScratch& scratch) {
    switch (rule) {
    case PathCostRule::Additive:
        searchAllSources<PathCostRule::Additive>(graph, scan, E2, scratch);
        break;
    case PathCostRule::Minimax:
        searchAllSources<PathCostRule::Minimax>(graph, scan, E2, scratch);
        break;
    case PathCostRule::Exponential:
        searchAllSources<PathCostRule::Exponential>(graph, scan, E2, scratch);
        break;
    }
}

// Whether the search runs on the nodes renumbered into a breadth-first
// order, which it then leaves in scratch.newNumber.
bool renumberNodes(const SearchMethod& method, const PathGraph& graph, CallScratch& scratch) {
    // The first column of the finish order serves as the queue.
    breadthFirstOrder(graph, scratch.newNumber.data(), scratch.finishOrder.data());
    // Lists given in an order as local (points along curves, say) keep it:
    // the breadth-first one would scatter them more; it is taken only where
    // it is less scattered by a quarter than the order given.
    return !method.renumberOnlyLessScattered ||
           scatterOf(graph, scratch.newNumber.data()) * 4 < scatterOf(graph, nullptr) * 3;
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
                  : columnScanAvailable(ColumnScan::Neon) ? ColumnScan::Neon
                                                          : ColumnScan::Plain;
    method.roundedWeights = n >= kRoundedWeightsFrom;
    method.renumberFrom = kRenumberFrom;
    return method;
}

bool pathDistances(PathCostRule rule, double rho, const PathGraph& graph, const Subset& subset,
                   const PathOutputs& out) {
    return pathDistancesWith(searchMethodFor(graph.n), rule, rho, graph, subset, out);
}

bool pathDistancesWith(const SearchMethod& method, PathCostRule rule, double rho,
                       const PathGraph& graph, const Subset& subset, const PathOutputs& out) {
    try {
        const std::int32_t n = graph.n;
        const CallPlan plan = planCall(method, rule, graph, subset.m);
        CallScratch scratch(plan, graph, subset);

        const bool renumbered = plan.renumber && renumberNodes(method, graph, scratch);
        if (renumbered) {
            scratch.lists.fill(rule, rho, graph.D2, graph.NN, scratch.newNumber.data());
            for (std::int32_t& s : scratch.sources)
                s = scratch.newNumber[s];
        } else {
            scratch.lists.fill(rule, rho, graph.D2, graph.NN);
        }
        buildEdgeWeights(rule, rho, graph.D2, plan.weightCount, scratch.weightTable.data());
        buildRoundedWeights(rule, rho, graph.D2, plan.rounded ? plan.cells : 0,
                            scratch.roundedTable.data());
        std::fill(out.counts, out.counts + n, 0.0);

        const double* weights =
            rule == PathCostRule::Minimax || plan.rounded ? graph.D2 : scratch.weightTable.data();
        const GraphSearchInput searched{n,
                                        graph.k,
                                        weights,
                                        plan.rounded ? scratch.roundedTable.data() : nullptr,
                                        rho,
                                        scratch.passedEntries.data(),
                                        scratch.lists};
        searchUnder(rule, searched, method.scan, out.E2, scratch);
        countConnections(out.E2, out.counts, scratch.record(),
                         Subset{subset.m, scratch.sources.data()}, n, scratch.counting);
        if (renumbered) {
            // The counting pass is done: its n doubles of scratch serve here.
            double* spare = scratch.counting.below.data();
            for (std::int32_t i = 0; i < subset.m; ++i)
                restoreNodeOrder(out.E2 + static_cast<std::ptrdiff_t>(n) * i, n,
                                 scratch.newNumber.data(), spare);
            restoreNodeOrder(out.counts, n, scratch.newNumber.data(), spare);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
