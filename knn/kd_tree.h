// The k-d tree of the low-dimensional search.
#ifndef MEXDIST_KNN_KD_TREE_H
#define MEXDIST_KNN_KD_TREE_H

#include "knn_search.h"

// Starts the tree over index.coords (the points in point order, index.order
// the identity): obtains its memory and leaves its root as the one part of
// the first round. Throws std::bad_alloc.
void startKdTree(KnnIndex& index, std::int64_t parts);

// One part of the round: a node split in two (its children are parts of the
// next round) or, when small enough, its whole subtree. The parts of a round
// write disjoint memory and may be built on different threads. Obtains no
// memory.
void buildKdPart(KnnIndex& index, std::int64_t part);

// The parts of the next round, once all those of this one are built.
void nextKdRound(KnnIndex& index);

// The deepest a search's stack of deferred nodes can get.
std::int64_t kdStackDepth(const KnnIndex& index);

void kdTreeSearch(const KnnIndex& index, KnnScratch& scratch, const KnnLists& lists);

#endif
