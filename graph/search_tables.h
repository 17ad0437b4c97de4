// What every search of a graph reads: the graph as the searches see it and
// the tables built once per call (or once per SharedPathSearch) from D2 and
// NN.
#ifndef MEXDIST_GRAPH_SEARCH_TABLES_H
#define MEXDIST_GRAPH_SEARCH_TABLES_H

#include "column_scans.h"
#include "neighbour_records.h"
#include "path_search.h"
#include "renumbering.h"
#include "scratch_block.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// How one call runs: which weight tables it builds and whether it may
// renumber the nodes.
struct CallPlan {
    bool rounded;            // full matrix through the rounded table
    bool renumber;           // neighbour lists, large enough to renumber
    bool radix;              // neighbour lists, large enough for the radix heap
    std::size_t cells;       // n * n
    std::size_t weightCount; // entries of the exact weight table, if one is built
};

inline CallPlan planCall(const SearchMethod& method, PathCostRule rule, const PathGraph& graph,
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
        buildFullMatrixTables();
    }

    // The same with the lists' records filled in parts of kFillPartNodes
    // nodes, run by parts (each writes its own records; the same bits).
    void build(std::int32_t* queue, const SharedPathSearch::PartRunner& parts) {
        renumbered = plan.renumber && renumberNodes(queue, parts);
        const std::int64_t count = (std::int64_t(graph.n) + kFillPartNodes - 1) / kFillPartNodes;
        std::vector<char> ordered(static_cast<std::size_t>(count), 1);
        parts.run(count, [&](std::int64_t part) {
            const std::int32_t first = static_cast<std::int32_t>(part * kFillPartNodes);
            const std::int32_t end = static_cast<std::int32_t>(
                std::min<std::int64_t>(graph.n, std::int64_t(first) + kFillPartNodes));
            ordered[static_cast<std::size_t>(part)] = lists.fillNodes(
                rule, rho, graph.D2, graph.NN, renumbered ? newNumber : nullptr, first, end);
        });
        orderedWeights = std::all_of(ordered.begin(), ordered.end(), [](char c) { return c != 0; });
        buildFullMatrixTables();
    }
    static constexpr std::int32_t kFillPartNodes = 1 << 15;

    void buildFullMatrixTables() {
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
    bool renumberNodes(std::int32_t* queue, const SharedPathSearch::PartRunner& parts) {
        breadthFirstOrder(graph, newNumber, queue);
        return !method.renumberOnlyLessScattered ||
               scatterOf(graph, newNumber, parts) * 4 < scatterOf(graph, nullptr, parts) * 3;
    }
};

#endif
