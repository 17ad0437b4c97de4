#ifndef MEXDIST_GRAPH_CONNECTION_COUNTS_H
#define MEXDIST_GRAPH_CONNECTION_COUNTS_H

#include "path_search.h"

#include <cstdint>
#include <vector>

// What the searches leave for the connection pass, per source j:
//
// predecessors: n-by-m, laid out like E2; column j holds, for every node, the
// node before it on its cheapest path from subset node j, or -1. Each column
// is a tree rooted at its source.
//
// finishOrder: n-by-m; column j lists the finishCounts[j] nodes that the
// search from subset node j finished, in the order it finished them: the
// source first, every node after its predecessor, and E2 never falling along
// the list.
struct SearchRecord {
    std::int32_t* predecessors;
    std::int32_t* finishOrder;
    std::int32_t* finishCounts;
};

// Working storage of countConnections, obtained with the search's scratch.
struct ConnectionScratch {
    ConnectionScratch(std::int32_t n, std::int32_t m)
        : nearest(static_cast<std::size_t>(n)), below(static_cast<std::size_t>(n)),
          farthestMember(static_cast<std::size_t>(m)) {}
    std::vector<std::int32_t> nearest;  // nearest subset entry of each node, or -1
    std::vector<double> below;          // nearest-assigned nodes below a node
    std::vector<double> farthestMember; // largest E2 of the nodes that belong to an entry
};

// Adds to counts(v) the number of nodes whose path to their nearest subset
// node runs through v, v's own path included. The nearest subset entry of a
// node is the first of smallest E2 in its row; a node that no entry reaches
// belongs to the first entry of node 0, if there is one.
void countConnections(const double* E2, double* counts, const SearchRecord& record,
                      const Subset& subset, std::int32_t n, ConnectionScratch& scratch);

#endif
