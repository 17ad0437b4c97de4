#ifndef MEXDIST_GRAPH_CONNECTION_COUNTS_H
#define MEXDIST_GRAPH_CONNECTION_COUNTS_H

#include <cstdint>

// For every node, picks its nearest subset entry by E2, walks the path back
// to that subset node through the predecessor column of the entry and adds 1
// to the count of every node on the way, both ends included.
//
// predecessors: n-by-m, laid out like E2; column j holds, for every node, the
// node before it on its cheapest path from subsetIndex[j], or -1.
void countConnections(const double* E2, double* counts, const std::int32_t* predecessors,
                      const std::int32_t* subsetIndex, std::int32_t n, std::int32_t m);

#endif
