// Exact k nearest neighbours of every point among all points. Distances are
// those of the formula sum((x - y).^2) in double, summed over the coordinates
// in order; neighbours come in order of increasing distance, ties to the lower
// point number; a point is never its own neighbour, its duplicates are.
//
// An index is built once from the points and then read by any number of
// threads, each with scratch of its own, over ranges of query positions.
// Knows nothing of the host.
#ifndef MEXDIST_KNN_KNN_SEARCH_H
#define MEXDIST_KNN_KNN_SEARCH_H

#include "vector_width.h"

#include <cstdint>
#include <memory>
#include <vector>

#if defined(__GNUC__)
#define MEXDIST_KNN_UNROLL _Pragma("GCC unroll 4")
#else
#define MEXDIST_KNN_UNROLL
#endif

enum class KnnMethod {
    KdTree,          // low dimensions: a tree of boxes, pruned by the k-th distance
    BlockedProducts, // high dimensions: every pair, screened by dot products
};

// The method that measured faster for points of this dimension and number.
KnnMethod chooseKnnMethod(std::int64_t d, std::int64_t n);

// One node of the k-d tree: the points at positions [begin, end) of the
// tree's order; the left child follows the node, the right one is `right`
// (-1 for a leaf). `lowest` is the lowest point number in it (0 in the nodes
// above the parts built whole, where it is not kept).
struct KdNode {
    std::int32_t begin;
    std::int32_t end;
    std::int32_t right;
    std::int32_t lowest;
};

// A node still to be built: its index and its positions.
struct KdPart {
    std::int64_t node;
    std::int64_t begin;
    std::int64_t end;
};

struct KnnIndex {
    KnnMethod method = KnnMethod::KdTree;
    std::int64_t d = 0;
    std::int64_t n = 0;
    // Query position p is point order[p] (0-based); queries near in position
    // are near in space for the tree.
    std::vector<std::int32_t> order;
    // The points as doubles, d per point: in the tree's order for the tree,
    // in point order for the blocked search (empty there when the caller's
    // double array serves as it is).
    std::vector<double> coords;
    const double* points = nullptr; // the points in position order, d per point

    // Tree: its nodes in preorder and each node's bounding box (d lower
    // corners, then d upper ones).
    std::vector<KdNode> nodes;
    std::vector<double> boxes;
    // The parts of the tree's current building round, their children, and
    // the size below which a part is built whole.
    std::vector<KdPart> parts;
    std::vector<KdPart> nextParts;
    std::int64_t partSize = 0;

    // Blocked search: the points less their mean, times a power of two that
    // brings them below 1, rounded to float, in panels of kPanelWidth points
    // (coordinate-major within a panel, zeros past the last point); each
    // point's squared norm there (in double) and before the rounding. Built
    // in two rounds of parts of kPanelPart points: the means and largest
    // magnitudes of the parts, then the panels.
    std::unique_ptr<float[]> panels;
    std::vector<double> panelNorms;
    std::vector<double> centredNorms;
    double largestNorm = 0;
    double largestPanelNorm = 0;
    double scale = 1;
    std::vector<double> partMeans;
    std::vector<double> partLargest;
    std::vector<double> mean;
    int panelRound = 0;
    // The widest vector lanes the screen may take (narrower ones under a
    // width cap).
    VectorWidth screenWidth = VectorWidth::Avx512;
};

constexpr int kPanelWidth = 16;

// The n points, column-major d-by-n.
template <typename T> struct KnnPoints {
    const T* x;
    std::int64_t d;
    std::int64_t n;
};

// Starts the index of the points (a float converts to double first) and
// obtains all its memory; false when it runs out. Double points must
// outlive the index. The rest is built in rounds: while knnIndexParts
// is above 0, buildKnnIndexPart for each part (on any threads: the parts of
// a round are independent), then nextKnnIndexRound on one thread. The
// building ends in about `parts` parts.
bool startKnnIndex(const KnnPoints<double>& points, KnnMethod method, std::int64_t parts,
                   KnnIndex& index);
bool startKnnIndex(const KnnPoints<float>& points, KnnMethod method, std::int64_t parts,
                   KnnIndex& index);
std::int64_t knnIndexParts(const KnnIndex& index);
void buildKnnIndexPart(KnnIndex& index, std::int64_t part);
void nextKnnIndexRound(KnnIndex& index);

// The whole index on the calling thread, in rounds of `parts` parts.
template <typename T>
bool buildKnnIndex(const KnnPoints<T>& points, KnnMethod method, KnnIndex& index,
                   std::int64_t parts = 1) {
    if (!startKnnIndex(points, method, parts, index))
        return false;
    for (; knnIndexParts(index) > 0; nextKnnIndexRound(index)) {
        for (std::int64_t part = 0; part < knnIndexParts(index); ++part)
            buildKnnIndexPart(index, part);
    }
    return true;
}

// A thread's memory for the search of k neighbours.
struct KnnScratch {
    std::int64_t k = 0;
    std::vector<double> heapDistances;
    std::vector<std::int32_t> heapPoints;
    std::vector<std::int32_t> heapSizes;
    std::vector<double> bounds;
    std::vector<float> queryPanels;
    std::vector<std::int64_t> stack;
    std::vector<double> stackBounds;
};

// Obtains the scratch; false when memory runs out.
bool prepareKnnScratch(const KnnIndex& index, std::int64_t k, KnnScratch& scratch);

// The number of queries a thread should take at a time, and the fewest
// worth taking at the end of a job.
std::int64_t knnChunkSize(const KnnIndex& index);
std::int64_t knnLeastChunk(const KnnIndex& index);

// The lists of the queries at positions [first, last): the query at
// position p gets column p - first of d2 and nn (k rows each), neighbours as
// 0-based point numbers.
struct KnnLists {
    std::int64_t first;
    std::int64_t last;
    double* d2;
    std::int32_t* nn;
};

// The k neighbours of the scratch's search (k < n) of every query of lists.
void knnSearch(const KnnIndex& index, KnnScratch& scratch, const KnnLists& lists);

// The squared distance of two points by the formula: coordinate differences
// squared and summed in coordinate order.
inline double squaredDistance(const double* x, const double* y, std::int64_t d) {
    double sum = 0;
    // Unrolled even where the build does not peel loops: a few coordinates
    // make the tree's whole inner loop. The order of the sum stays.
    MEXDIST_KNN_UNROLL
    for (std::int64_t i = 0; i < d; ++i) {
        const double t = x[i] - y[i];
        sum += t * t;
    }
    return sum;
}

// The same for four pairs of points (x0, y0) .. (x3, y3) at once: four
// independent sums, each in coordinate order, so each is squaredDistance's
// bit for bit.
inline void squaredDistancesOfPairs4(const double* x0, const double* y0, const double* x1,
                                     const double* y1, const double* x2, const double* y2,
                                     const double* x3, const double* y3, std::int64_t d,
                                     double* out) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::int64_t i = 0; i < d; ++i) {
        const double t0 = x0[i] - y0[i], t1 = x1[i] - y1[i], t2 = x2[i] - y2[i], t3 = x3[i] - y3[i];
        s0 += t0 * t0;
        s1 += t1 * t1;
        s2 += t2 * t2;
        s3 += t3 * t3;
    }
    out[0] = s0;
    out[1] = s1;
    out[2] = s2;
    out[3] = s3;
}

#endif
