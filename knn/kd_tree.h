// The k-d tree of the low-dimensional search.
#ifndef MEXDIST_KNN_KD_TREE_H
#define MEXDIST_KNN_KD_TREE_H

#include "knn_search.h"

// Builds the tree of the points x (column-major, index.d by index.n): fills
// the order, the nodes, their boxes and the points in tree order. Throws
// std::bad_alloc.
void buildKdTree(const double* x, KnnIndex& index);

// The deepest a search's stack of deferred nodes can get.
std::int64_t kdStackDepth(const KnnIndex& index);

void kdTreeSearch(const KnnIndex& index, std::int64_t k, std::int64_t first, std::int64_t last,
                  KnnScratch& scratch, double* d2, std::int32_t* nn);

#endif
