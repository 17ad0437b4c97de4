// A k-d tree over the points: each node splits its points at the median of
// the coordinate in which its box is widest, down to leaves of at most
// kLeafSize points. The points move into the tree's order as it is built,
// so that every split works on contiguous memory. It is built in rounds of
// independent parts, for threads: each round splits the nodes of the one
// before, until they are small enough to be built whole. A node's box holds
// all its points, tight (their own bounds) within those whole subtrees, so a
// query far from a node's points skips the node.
//
// Pruning is exact. A box's distance is summed by the formula's own steps
// over its gaps (zero inside the box), and every gap is at most the
// difference to any point in the box in magnitude; rounding is monotone, so
// the computed box distance never exceeds a point's computed distance. A
// node is skipped only when its box distance is above the k-th distance
// found, or equal to it with no point numbered below the k-th neighbour's,
// as a point at exactly that distance may still win on its number.
#include "kd_tree.h"

#include "neighbour_heap.h"

#include <algorithm>

namespace {

constexpr std::int32_t kLeafSize = 12;

// The number of nodes of a subtree over count points.
std::int64_t nodeCount(std::int64_t count) {
    return count <= kLeafSize ? 1 : 1 + nodeCount(count / 2) + nodeCount(count - count / 2);
}

// The tree's working arrays: the points (d per position) and their numbers
// move together.
struct TreeArrays {
    double* coords;
    std::int32_t* order;
    KdNode* nodes;
    double* boxes;
    std::int64_t d;

    double key(std::int64_t position, std::int64_t axis) const {
        return coords[position * d + axis];
    }
    void swap(std::int64_t a, std::int64_t b) const {
        for (std::int64_t i = 0; i < d; ++i)
            std::swap(coords[a * d + i], coords[b * d + i]);
        std::swap(order[a], order[b]);
    }
};

// A key of positions lo..hi near the one that belongs at `middle`: on long
// ranges that of a sample of evenly spaced keys at middle's rank, so that the
// top splits of the tree, which no other thread shares, take about one pass
// over their points; otherwise the median of three.
double pivotNear(const TreeArrays& tree, std::int64_t lo, std::int64_t hi, std::int64_t middle,
                 std::int64_t axis) {
    constexpr std::int64_t kSample = 63;
    if (hi - lo < 16 * kSample) {
        const double a = tree.key(lo, axis), b = tree.key(lo + (hi - lo) / 2, axis),
                     c = tree.key(hi, axis);
        return std::max(std::min(a, b), std::min(std::max(a, b), c));
    }
    double sample[kSample];
    for (std::int64_t s = 0; s < kSample; ++s)
        sample[s] = tree.key(lo + (hi - lo) * s / (kSample - 1), axis);
    const std::int64_t rank = (middle - lo) * (kSample - 1) / (hi - lo);
    std::nth_element(sample, sample + rank, sample + kSample);
    return sample[rank];
}

// Quickselect on one coordinate: afterwards no position before middle has a
// larger key than it and none after has a smaller one.
void selectMiddle(const TreeArrays& tree, std::int64_t begin, std::int64_t end, std::int64_t middle,
                  std::int64_t axis) {
    std::int64_t lo = begin, hi = end - 1;
    while (lo < hi) {
        const double pivot = pivotNear(tree, lo, hi, middle, axis);
        std::int64_t i = lo, j = hi;
        while (i <= j) {
            while (tree.key(i, axis) < pivot)
                ++i;
            while (tree.key(j, axis) > pivot)
                --j;
            if (i <= j)
                tree.swap(i++, j--);
        }
        if (middle <= j)
            hi = j;
        else if (middle >= i)
            lo = i;
        else
            return;
    }
}

void boxOf(const TreeArrays& tree, std::int64_t begin, std::int64_t end, double* box) {
    const std::int64_t d = tree.d;
    for (std::int64_t i = 0; i < d; ++i)
        box[i] = box[d + i] = tree.key(begin, i);
    for (std::int64_t p = begin + 1; p < end; ++p) {
        for (std::int64_t i = 0; i < d; ++i) {
            box[i] = std::min(box[i], tree.key(p, i));
            box[d + i] = std::max(box[d + i], tree.key(p, i));
        }
    }
}

// Splits the node `at` over positions [begin, end), whose box holds a box
// around its points, at the median of the coordinate in which that box is
// widest; the children get the box cut at the split. Returns the right child.
std::int64_t splitNode(const TreeArrays& tree, std::int64_t at, std::int64_t begin,
                       std::int64_t end) {
    const std::int64_t d = tree.d;
    const double* box = tree.boxes + at * 2 * d;
    std::int64_t widest = 0;
    for (std::int64_t i = 1; i < d; ++i) {
        if (box[d + i] - box[i] > box[d + widest] - box[widest])
            widest = i;
    }
    const std::int64_t middle = begin + (end - begin) / 2;
    selectMiddle(tree, begin, end, middle, widest);
    const double split = tree.key(middle, widest);
    const std::int64_t right = at + 1 + nodeCount(middle - begin);
    tree.nodes[at] = {std::int32_t(begin), std::int32_t(end), std::int32_t(right), 0};
    double* leftBox = tree.boxes + (at + 1) * 2 * d;
    double* rightBox = tree.boxes + right * 2 * d;
    std::copy(box, box + 2 * d, leftBox);
    std::copy(box, box + 2 * d, rightBox);
    leftBox[d + widest] = split;
    rightBox[widest] = split;
    return right;
}

// The whole subtree of a node as splitNode takes it, in preorder; its boxes
// end tight, each the union of its children's, and its lowest point numbers
// known.
void buildSubtree(const TreeArrays& tree, std::int64_t at, std::int64_t begin, std::int64_t end) {
    const std::int64_t d = tree.d;
    double* box = tree.boxes + at * 2 * d;
    if (end - begin <= kLeafSize) {
        const std::int32_t lowest = *std::min_element(tree.order + begin, tree.order + end);
        tree.nodes[at] = {std::int32_t(begin), std::int32_t(end), -1, lowest};
        boxOf(tree, begin, end, box);
        return;
    }
    const std::int64_t right = splitNode(tree, at, begin, end);
    const std::int64_t middle = begin + (end - begin) / 2;
    buildSubtree(tree, at + 1, begin, middle);
    buildSubtree(tree, right, middle, end);
    tree.nodes[at].lowest = std::min(tree.nodes[at + 1].lowest, tree.nodes[right].lowest);
    const double* leftBox = tree.boxes + (at + 1) * 2 * d;
    const double* rightBox = tree.boxes + right * 2 * d;
    for (std::int64_t i = 0; i < d; ++i) {
        box[i] = std::min(leftBox[i], rightBox[i]);
        box[d + i] = std::max(leftBox[d + i], rightBox[d + i]);
    }
}

TreeArrays arraysOf(KnnIndex& index) {
    return {index.coords.data(), index.order.data(), index.nodes.data(), index.boxes.data(),
            index.d};
}

// The formula's sum over the gaps between the query and the box.
template <int D>
inline double boxDistance(const double* q, const double* box, std::int64_t runtimeD) {
    const std::int64_t d = D > 0 ? D : runtimeD;
    double sum = 0;
    MEXDIST_KNN_UNROLL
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

// Whether a node at box distance `bound` whose lowest point number is
// `lowest` may hold a point that enters the heap: one nearer than the worst,
// or as near with a lower number. Among many points at one distance (all
// duplicates, say) this skips all but the lowest numbered.
inline bool mayEnter(double bound, std::int32_t lowest, const NeighbourHeap& heap) {
    if (heap.size < heap.capacity)
        return true;
    return bound < heap.distances[0] || (bound == heap.distances[0] && lowest < heap.points[0]);
}

template <int D>
void searchQueries(const KnnIndex& index, KnnScratch& scratch, const KnnLists& lists) {
    const std::int64_t k = scratch.k, first = lists.first, last = lists.last;
    double* d2 = lists.d2;
    std::int32_t* nn = lists.nn;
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
            std::int64_t node = stack[depth];
            if (!mayEnter(stackBounds[depth], nodes[node].lowest, heap))
                continue;
            // Down to a leaf, nearer child first (at one distance, the one
            // with the lower numbers), the other one deferred.
            while (nodes[node].right >= 0) {
                const std::int64_t left = node + 1;
                const std::int64_t right = nodes[node].right;
                const double toLeft = boxDistance<D>(q, boxes + left * 2 * d, d);
                const double toRight = boxDistance<D>(q, boxes + right * 2 * d, d);
                const bool leftFirst =
                    toLeft < toRight ||
                    (toLeft == toRight && nodes[left].lowest <= nodes[right].lowest);
                const std::int64_t nearer = leftFirst ? left : right;
                const std::int64_t farther = leftFirst ? right : left;
                const double nearerBound = leftFirst ? toLeft : toRight;
                const double fartherBound = leftFirst ? toRight : toLeft;
                if (mayEnter(fartherBound, nodes[farther].lowest, heap)) {
                    stack[depth] = farther;
                    stackBounds[depth] = fartherBound;
                    ++depth;
                }
                if (!mayEnter(nearerBound, nodes[nearer].lowest, heap)) {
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

void startKdTree(KnnIndex& index, std::int64_t parts) {
    const std::int64_t n = index.n;
    const std::int64_t count = nodeCount(n);
    index.nodes.resize(count);
    index.boxes.resize(count * 2 * index.d);
    index.partSize = std::max<std::int64_t>(kLeafSize, n / std::max<std::int64_t>(parts, 1));
    // A round splits nodes of more than partSize points, fewer than
    // n / partSize, into at most twice as many parts; each part of a round
    // has two slots for its children.
    const std::int64_t most = 2 * (n / index.partSize + 1);
    index.parts.reserve(most);
    index.nextParts.resize(2 * most);
    const TreeArrays tree = arraysOf(index);
    boxOf(tree, 0, n, tree.boxes);
    index.parts.assign(1, {0, 0, n});
    index.points = index.coords.data();
}

void buildKdPart(KnnIndex& index, std::int64_t part) {
    const KdPart p = index.parts[part];
    const TreeArrays tree = arraysOf(index);
    KdPart* children = index.nextParts.data() + 2 * part;
    if (p.end - p.begin <= index.partSize) {
        buildSubtree(tree, p.node, p.begin, p.end);
        children[0] = children[1] = {-1, 0, 0};
        return;
    }
    const std::int64_t right = splitNode(tree, p.node, p.begin, p.end);
    const std::int64_t middle = p.begin + (p.end - p.begin) / 2;
    children[0] = {p.node + 1, p.begin, middle};
    children[1] = {right, middle, p.end};
}

void nextKdRound(KnnIndex& index) {
    const std::size_t count = index.parts.size();
    index.parts.clear();
    for (std::size_t i = 0; i < 2 * count; ++i) {
        if (index.nextParts[i].node >= 0)
            index.parts.push_back(index.nextParts[i]);
    }
}

std::int64_t kdStackDepth(const KnnIndex& index) {
    // Each level defers at most one node; the tree halves its counts.
    std::int64_t levels = 1;
    for (std::int64_t count = index.n; count > kLeafSize; count = (count + 1) / 2)
        ++levels;
    return levels + 1;
}

void kdTreeSearch(const KnnIndex& index, KnnScratch& scratch, const KnnLists& lists) {
    switch (index.d) {
    case 1:
        return searchQueries<1>(index, scratch, lists);
    case 2:
        return searchQueries<2>(index, scratch, lists);
    case 3:
        return searchQueries<3>(index, scratch, lists);
    case 4:
        return searchQueries<4>(index, scratch, lists);
    case 5:
        return searchQueries<5>(index, scratch, lists);
    case 6:
        return searchQueries<6>(index, scratch, lists);
    default:
        return searchQueries<0>(index, scratch, lists);
    }
}
