// The searches of a call: Dijkstra's search from every subset node under one
// rule (source_search.h, radix_list_search.h), on the nodes as given or
// renumbered (renumbering.cpp), then the connection pass.
#include "path_search.h"

#include "connection_counts.h"
#include "indexed_min_heap.h"
#include "radix_heap.h"
#include "radix_list_search.h"
#include "scratch_block.h"
#include "search_tables.h"
#include "source_search.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <optional>
#include <vector>

namespace {

// How the searches of a call run: the column scan, and for neighbour lists
// the radix heap, if taken, and what is counted of it.
struct SearchChoice {
    ColumnScan scan;
    RadixHeap* radix;         // null: every search on the binary heap
    std::int32_t popLimit;    // the radix searches give up after this many pops
    SearchCounters* counters; // null: nothing counted
};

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

SearchMethod searchMethodFor(std::int32_t n, VectorWidth widest) {
    SearchMethod method;
    method.scan =
        widest >= VectorWidth::Avx && columnScanAvailable(ColumnScan::Avx)     ? ColumnScan::Avx
        : widest >= VectorWidth::Sse2 && columnScanAvailable(ColumnScan::Sse2) ? ColumnScan::Sse2
        : widest >= VectorWidth::Sse2 && columnScanAvailable(ColumnScan::Neon) ? ColumnScan::Neon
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
