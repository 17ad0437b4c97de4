// The index, the scratch and the one dispatch between the two searches.
#include "knn_search.h"

#include "blocked_products.h"
#include "kd_tree.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <type_traits>

// Where the two cross on uniform random points, k = 10, one thread, with
// the float screen (bench/README.md): d = 5 at n = 2000 and 5000, 6 at
// 20000, 8 at 100000.
KnnMethod chooseKnnMethod(std::int64_t d, std::int64_t n) {
    // Worked through: n = 100000 gives 2 * 5 - 2 = 8, so d = 8 still takes the tree and d = 9 does
    // not. For n up to 10 the right side is at most 0, so every positive d goes to the blocked
    // search; the max keeps the logarithm finite at n = 0.
    return double(d) <= 2 * std::log10(double(std::max<std::int64_t>(n, 1))) - 2
               ? KnnMethod::KdTree
               : KnnMethod::BlockedProducts;
}

namespace {

template <typename T>
bool startIndex(const KnnPoints<T>& points, KnnMethod method, std::int64_t parts, KnnIndex& index) {
    const T* x = points.x;
    const std::int64_t d = points.d, n = points.n;
    // The reset matters when an index is reused: the test for a null points below must not see a
    // pointer left from an earlier build.
    index = KnnIndex();
    index.method = method;
    index.d = d;
    index.n = n;
    try {
        index.order.resize(n);
        for (std::int64_t p = 0; p < n; ++p)
            index.order[p] = static_cast<std::int32_t>(p);
        // The tree moves its own copy; the blocked search reads doubles as
        // they are.
        if constexpr (std::is_same<T, double>::value) {
            if (method == KnnMethod::BlockedProducts)
                index.points = x;
        }
        // Still null for float input and for the tree, which both need coords. The assign also
        // widens floats to double. From here points aims into the buffer of coords, so coords must
        // not be resized while the index is in use.
        if (index.points == nullptr) {
            index.coords.assign(x, x + d * n);
            index.points = index.coords.data();
        }
        // Both starts come last because they work from the order, coordinates and sizes set above;
        // a bad_alloc from either lands in the same handler.
        if (method == KnnMethod::KdTree)
            startKdTree(index, parts);
        else
            startPanels(index);
    } catch (const std::bad_alloc&) {
        // Drops whatever was obtained before the failure, so the caller gets an empty index and
        // not a half-started one.
        index = KnnIndex();
        return false;
    }
    return true;
}

} // namespace

bool startKnnIndex(const KnnPoints<double>& points, KnnMethod method, std::int64_t parts,
                   KnnIndex& index) {
    return startIndex(points, method, parts, index);
}

bool startKnnIndex(const KnnPoints<float>& points, KnnMethod method, std::int64_t parts,
                   KnnIndex& index) {
    return startIndex(points, method, parts, index);
}

// The count holds for the current round only and must be read again after nextKnnIndexRound.
// Building is over once it is 0, for the tree when its list of parts is empty.
std::int64_t knnIndexParts(const KnnIndex& index) {
    if (index.method == KnnMethod::BlockedProducts)
        return panelParts(index);
    return std::int64_t(index.parts.size());
}

void buildKnnIndexPart(KnnIndex& index, std::int64_t part) {
    if (index.method == KnnMethod::BlockedProducts)
        buildPanelPart(index, part);
    else
        buildKdPart(index, part);
}

void nextKnnIndexRound(KnnIndex& index) {
    if (index.method == KnnMethod::BlockedProducts)
        nextPanelRound(index);
    else
        nextKdRound(index);
}

// The tree answers with room for one heap of k entries, the blocked search with one heap for each
// of the kQueryBlock queries it takes together. Sizes also depend on d or on the tree's stack
// depth, so scratch prepared for one index may be too small for another.
bool prepareKnnScratch(const KnnIndex& index, std::int64_t k, KnnScratch& scratch) {
    scratch.k = k;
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

// A blocked chunk is one full query block, the number of queries the scratch has heaps for.
std::int64_t knnChunkSize(const KnnIndex& index) {
    return index.method == KnnMethod::KdTree ? 512 : kQueryBlock;
}

std::int64_t knnLeastChunk(const KnnIndex& index) {
    return index.method == KnnMethod::KdTree ? 64 : 2 * kQueryRow;
}

// The scratch must have been prepared for an index of the same method, since each branch of
// prepareKnnScratch sizes only the arrays of its own search.
void knnSearch(const KnnIndex& index, KnnScratch& scratch, const KnnLists& lists) {
    if (index.method == KnnMethod::KdTree)
        kdTreeSearch(index, scratch, lists);
    else
        blockedSearch(index, scratch, lists);
}
