// The index, the scratch and the one dispatch between the two searches.
#include "knn_search.h"

#include "blocked_products.h"
#include "kd_tree.h"

#include <algorithm>
#include <new>

KnnMethod chooseKnnMethod(std::int64_t d, std::int64_t n) {
    (void)n;
    return d <= 10 ? KnnMethod::KdTree : KnnMethod::BlockedProducts;
}

namespace {

void buildFromDoubles(const double* x, KnnIndex& index) {
    if (index.method == KnnMethod::KdTree) {
        buildKdTree(x, index);
    } else {
        index.order.resize(index.n);
        for (std::int64_t p = 0; p < index.n; ++p)
            index.order[p] = static_cast<std::int32_t>(p);
        index.points = x;
        buildPanels(index);
    }
}

} // namespace

bool buildKnnIndex(const double* x, std::int64_t d, std::int64_t n, KnnMethod method,
                   KnnIndex& index) {
    index = KnnIndex();
    index.method = method;
    index.d = d;
    index.n = n;
    try {
        buildFromDoubles(x, index);
    } catch (const std::bad_alloc&) {
        index = KnnIndex();
        return false;
    }
    return true;
}

bool buildKnnIndex(const float* x, std::int64_t d, std::int64_t n, KnnMethod method,
                   KnnIndex& index) {
    index = KnnIndex();
    index.method = method;
    index.d = d;
    index.n = n;
    try {
        std::vector<double> converted(x, x + d * n);
        buildFromDoubles(converted.data(), index);
        // The tree keeps a copy of its own; the blocked search keeps this one.
        if (method == KnnMethod::BlockedProducts) {
            index.coords.swap(converted);
            index.points = index.coords.data();
        }
    } catch (const std::bad_alloc&) {
        index = KnnIndex();
        return false;
    }
    return true;
}

bool prepareKnnScratch(const KnnIndex& index, std::int64_t k, KnnScratch& scratch) {
    try {
        if (index.method == KnnMethod::KdTree) {
            scratch.heapDistances.resize(k);
            scratch.heapPoints.resize(k);
            scratch.stack.resize(kdStackDepth(index));
            scratch.stackBounds.resize(kdStackDepth(index));
        } else {
            scratch.heapDistances.resize(kQueryBlock * k);
            scratch.heapPoints.resize(kQueryBlock * k);
            scratch.heapSizes.resize(kQueryBlock);
            scratch.bounds.resize(kQueryBlock);
            scratch.queryPanels.resize(kQueryBlock * index.d);
        }
    } catch (const std::bad_alloc&) {
        scratch = KnnScratch();
        return false;
    }
    return true;
}

std::int64_t knnChunkSize(const KnnIndex& index) {
    return index.method == KnnMethod::KdTree ? 512 : kQueryBlock;
}

void knnSearch(const KnnIndex& index, std::int64_t k, std::int64_t first, std::int64_t last,
               KnnScratch& scratch, double* d2, std::int32_t* nn) {
    if (index.method == KnnMethod::KdTree)
        kdTreeSearch(index, k, first, last, scratch, d2, nn);
    else
        blockedSearch(index, k, first, last, scratch, d2, nn);
}
