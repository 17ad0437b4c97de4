// The symmetric graph of directed neighbour lists: each node's list is its
// own, as it is, followed by the nodes that list it and are not in it, in
// order of increasing squared length and then node number, each taking the
// length of its own list's entry; padded to the longest list with absent
// edges (length +Inf, the node's own number).
//
// Built in passes over ranges of nodes, for threads: sortLists (any ranges,
// then) countAdded gives the width; writeUnion (on lists sorted again, once
// the outputs exist) and finishUnion fill them. Knows nothing of the host.
#ifndef MEXDIST_KNN_NEIGHBOUR_UNION_H
#define MEXDIST_KNN_NEIGHBOUR_UNION_H

#include <atomic>
#include <cstdint>

// k lists of n nodes, column-major k-by-n; numbers 1-based, from 1 to n.
struct NeighbourLists {
    std::int64_t n;
    std::int64_t k;
    const double* d2;
    const std::int32_t* nn;
};

// The numbers of the lists of nodes first..last-1, each list sorted, into
// sorted (k per node, 1-based). False when one of them repeats a node or
// holds the node itself.
bool sortLists(const NeighbourLists& lists, std::int32_t* sorted, std::int64_t first,
               std::int64_t last);

// For the lists of nodes first..last-1, adds to added[v] one for every node
// u that lists v while v's list lacks u.
void countAdded(const NeighbourLists& lists, const std::int32_t* sorted,
                std::atomic<std::int32_t>* added, std::int64_t first, std::int64_t last);

// The output: width rows (k plus the most any list gains) of n columns.
struct UnionLists {
    std::int64_t width;
    double* d2;
    std::int32_t* nn;
};

// Copies the lists of nodes first..last-1 into their columns and puts each
// node u of them into the columns of the nodes it lists that lack it, at
// rows k + added[v]++ (added starts at 0).
void writeUnion(const NeighbourLists& lists, const std::int32_t* sorted,
                std::atomic<std::int32_t>* added, const UnionLists& out, std::int64_t first,
                std::int64_t last);

// Orders the added rows of columns first..last-1 (added[v] of them) and pads
// the columns.
void finishUnion(const NeighbourLists& lists, const std::atomic<std::int32_t>* added,
                 const UnionLists& out, std::int64_t first, std::int64_t last);

#endif
