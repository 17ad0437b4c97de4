// A k-d tree over the points: each node splits its points at the median of
// the coordinate in which its box is widest, down to leaves of at most
// kLeafSize points. The boxes are those of the points themselves, so a query
// far from a node's points skips the node.
//
// Pruning is exact. A box's distance is summed by the formula's own steps
// over its gaps (zero inside the box), and every gap is at most the
// difference to any point in the box in magnitude; rounding is monotone, so
// the computed box distance never exceeds a point's computed distance. A
// node is skipped only when its box distance is above the k-th distance
// found, as a point at exactly that distance may still win on its number.
#include "kd_tree.h"

#include "neighbour_heap.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::int32_t kLeafSize = 12;

struct TreeBuild {
    const double* x;
    std::int64_t d;
    std::vector<std::int32_t>& order;
    std::vector<KdNode>& nodes;
    std::vector<double>& boxes;
};

void boxOf(const TreeBuild& build, std::int32_t begin, std::int32_t end, double* box) {
    const std::int64_t d = build.d;
    for (std::int64_t i = 0; i < d; ++i) {
        box[i] = build.x[build.order[begin] * d + i];
        box[d + i] = box[i];
    }
    for (std::int32_t p = begin + 1; p < end; ++p) {
        const double* point = build.x + build.order[p] * d;
        for (std::int64_t i = 0; i < d; ++i) {
            box[i] = std::min(box[i], point[i]);
            box[d + i] = std::max(box[d + i], point[i]);
        }
    }
}

// Appends the node of positions [begin, end) and its subtree.
void buildNode(const TreeBuild& build, std::int32_t begin, std::int32_t end) {
    const std::int64_t d = build.d;
    const std::size_t at = build.nodes.size();
    build.nodes.push_back({begin, end, -1});
    build.boxes.resize(build.boxes.size() + 2 * d);
    double* box = build.boxes.data() + at * 2 * d;
    boxOf(build, begin, end, box);
    if (end - begin <= kLeafSize)
        return;
    std::int64_t widest = 0;
    for (std::int64_t i = 1; i < d; ++i) {
        if (box[d + i] - box[i] > box[d + widest] - box[widest])
            widest = i;
    }
    const std::int32_t middle = begin + (end - begin) / 2;
    const double* x = build.x;
    std::nth_element(build.order.begin() + begin, build.order.begin() + middle,
                     build.order.begin() + end, [x, d, widest](std::int32_t a, std::int32_t b) {
                         return x[a * d + widest] < x[b * d + widest];
                     });
    buildNode(build, begin, middle);
    build.nodes[at].right = static_cast<std::int32_t>(build.nodes.size());
    buildNode(build, middle, end);
}

// The formula's sum over the gaps between the query and the box.
template <int D>
inline double boxDistance(const double* q, const double* box, std::int64_t runtimeD) {
    const std::int64_t d = D > 0 ? D : runtimeD;
    double sum = 0;
    for (std::int64_t i = 0; i < d; ++i) {
        double gap = 0;
        if (q[i] < box[i])
            gap = box[i] - q[i];
        else if (q[i] > box[d + i])
            gap = q[i] - box[d + i];
        sum += gap * gap;
    }
    return sum;
}

template <int D>
inline double pointDistance(const double* q, const double* p, std::int64_t runtimeD) {
    return squaredDistance(q, p, D > 0 ? D : runtimeD);
}

template <int D>
void searchQueries(const KnnIndex& index, std::int64_t k, std::int64_t first, std::int64_t last,
                   KnnScratch& scratch, double* d2, std::int32_t* nn) {
    const std::int64_t d = index.d;
    const KdNode* nodes = index.nodes.data();
    const double* boxes = index.boxes.data();
    const double* points = index.points;
    const std::int32_t* order = index.order.data();
    std::int64_t* stack = scratch.stack.data();
    double* stackBounds = scratch.stackBounds.data();
    NeighbourHeap heap{scratch.heapDistances.data(), scratch.heapPoints.data(), 0, k};

    for (std::int64_t position = first; position < last; ++position) {
        const double* q = points + position * d;
        const std::int32_t self = order[position];
        heap.size = 0;
        std::int64_t depth = 0;
        stack[depth] = 0;
        stackBounds[depth] = 0;
        ++depth;
        while (depth > 0) {
            --depth;
            if (stackBounds[depth] > heap.worst())
                continue;
            std::int64_t node = stack[depth];
            // Down to a leaf, nearer child first, the farther one deferred.
            while (nodes[node].right >= 0) {
                const std::int64_t left = node + 1;
                const std::int64_t right = nodes[node].right;
                const double toLeft = boxDistance<D>(q, boxes + left * 2 * d, d);
                const double toRight = boxDistance<D>(q, boxes + right * 2 * d, d);
                const bool leftFirst = toLeft <= toRight;
                const std::int64_t nearer = leftFirst ? left : right;
                const double nearerBound = leftFirst ? toLeft : toRight;
                const double fartherBound = leftFirst ? toRight : toLeft;
                const double worst = heap.worst();
                if (fartherBound <= worst) {
                    stack[depth] = leftFirst ? right : left;
                    stackBounds[depth] = fartherBound;
                    ++depth;
                }
                if (nearerBound > worst) {
                    node = -1;
                    break;
                }
                node = nearer;
            }
            if (node < 0)
                continue;
            for (std::int32_t p = nodes[node].begin; p < nodes[node].end; ++p) {
                const double distance = pointDistance<D>(q, points + p * d, d);
                if (distance <= heap.worst() && order[p] != self)
                    heap.offer(distance, order[p]);
            }
        }
        const std::int64_t column = (position - first) * k;
        heap.drainInto(d2 + column, nn + column);
    }
}

} // namespace

void buildKdTree(const double* x, KnnIndex& index) {
    const std::int64_t d = index.d;
    const std::int64_t n = index.n;
    index.order.resize(n);
    for (std::int64_t p = 0; p < n; ++p)
        index.order[p] = static_cast<std::int32_t>(p);
    index.nodes.clear();
    index.boxes.clear();
    index.nodes.reserve(4 * (n / kLeafSize + 1));
    index.boxes.reserve(4 * (n / kLeafSize + 1) * 2 * d);
    const TreeBuild build{x, d, index.order, index.nodes, index.boxes};
    buildNode(build, 0, static_cast<std::int32_t>(n));
    index.coords.resize(n * d);
    for (std::int64_t p = 0; p < n; ++p)
        std::memcpy(index.coords.data() + p * d, x + index.order[p] * d, d * sizeof(double));
    index.points = index.coords.data();
}

std::int64_t kdStackDepth(const KnnIndex& index) {
    // Each level defers at most one node; the tree halves its counts.
    std::int64_t levels = 1;
    for (std::int64_t count = index.n; count > kLeafSize; count = (count + 1) / 2)
        ++levels;
    return levels + 1;
}

void kdTreeSearch(const KnnIndex& index, std::int64_t k, std::int64_t first, std::int64_t last,
                  KnnScratch& scratch, double* d2, std::int32_t* nn) {
    switch (index.d) {
    case 1:
        return searchQueries<1>(index, k, first, last, scratch, d2, nn);
    case 2:
        return searchQueries<2>(index, k, first, last, scratch, d2, nn);
    case 3:
        return searchQueries<3>(index, k, first, last, scratch, d2, nn);
    case 4:
        return searchQueries<4>(index, k, first, last, scratch, d2, nn);
    case 5:
        return searchQueries<5>(index, k, first, last, scratch, d2, nn);
    case 6:
        return searchQueries<6>(index, k, first, last, scratch, d2, nn);
    default:
        return searchQueries<0>(index, k, first, last, scratch, d2, nn);
    }
}
