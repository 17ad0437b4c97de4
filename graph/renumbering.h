// Neighbour-list mode: the nodes renumbered into a breadth-first order,
// where the nodes of a list lie close together.
//
// The searches' heap operations see keys, positions and the order of the
// relaxations (list order), never node numbers: on renumbered nodes they pop
// the same nodes in the same order and record the same trees. The connection
// pass reads node numbers only to find the entries of node 0, which the
// order keeps at 0.
#ifndef MEXDIST_GRAPH_RENUMBERING_H
#define MEXDIST_GRAPH_RENUMBERING_H

#include "path_search.h"

#include <cstdint>

// A breadth-first order of the lists from node 0, every node not yet reached
// starting the next search, in node order: a list's nodes get nearby
// numbers. newNumber[v] is v's place; the queue (n entries) ends up its
// inverse.
void breadthFirstOrder(const PathGraph& graph, std::int32_t* newNumber, std::int32_t* queue);

// How scattered the lists lie in an order (node v at place order[v], or v
// itself where order is null): the bits of the distance between the two
// places of every listed edge, summed over the lists of a sample of about
// 2^16 nodes spread evenly. A list whose entries sit close together costs
// few cache lines.
std::int64_t scatterOf(const PathGraph& graph, const std::int32_t* order);
// The sample's size, and the part of the sum of its samples first..end-1.
std::int64_t scatterSamples(const PathGraph& graph);
std::int64_t scatterOfSamples(const PathGraph& graph, const std::int32_t* order, std::int64_t first,
                              std::int64_t end);

// Puts a column of n values, held in the new numbers, back into node order.
void restoreNodeOrder(double* column, std::int32_t n, const std::int32_t* newNumber,
                      double* scratch);

// The way back into node order as one walk over the renumbering's cycles,
// made once for many columns: each cycle's nodes in the order the way back
// writes them (v, then newNumber[v], ...), its first node stored as ~v; n
// entries, marks scratch of (n + 63) / 64 words.
void restoreWalkOf(const std::int32_t* newNumber, std::int32_t n, std::int32_t* walk,
                   std::uint64_t* marks);

// restoreNodeOrder in place along that walk, with no copy of the column: the
// walk names every node to read ahead, so the reads of a cycle do not wait
// for one another as they would following newNumber. Any walk of entries in
// range (and ~ of them) stays in the column and ends.
void restoreNodeOrderAlong(double* column, std::int32_t n, const std::int32_t* walk);

// scatterOf and restoreWalkOf on the threads of parts: the same scatter;
// a walk of the same cycles, each from some node of it and in some order
// of the cycles, which restores the same column. Both may throw
// std::bad_alloc.
std::int64_t scatterOf(const PathGraph& graph, const std::int32_t* order,
                       const SharedPathSearch::PartRunner& parts);
void restoreWalkOf(const std::int32_t* newNumber, std::int32_t n, std::int32_t* walk,
                   const SharedPathSearch::PartRunner& parts);

#endif
