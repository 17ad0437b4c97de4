// Passes of the symmetric graph. Whether v's list holds u is a binary
// search in v's sorted numbers, so a pass costs k log k per node.
#include "neighbour_union.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace {

// Mixes two numberings: v is a 0-based column, number a 1-based node as stored in the lists.
bool listsNode(const std::int32_t* sorted, std::int64_t k, std::int64_t v, std::int32_t number) {
    const std::int32_t* list = sorted + v * k;
    return std::binary_search(list, list + k, number);
}

// Increasing length, then node number; a NaN length after all others.
bool addedBefore(const std::pair<double, std::int32_t>& a,
                 const std::pair<double, std::int32_t>& b) {
    // NaN needs its own rule because it compares false with everything, which would break the
    // strict ordering std::sort requires. Two NaN lengths fall through to the node number. So
    // (2.0, 7), (NaN, 1), (2.0, 3) sort to nodes 3, 7, 1.
    const bool aNaN = std::isnan(a.first), bNaN = std::isnan(b.first);
    if (aNaN != bNaN)
        return bNaN;
    if (!aNaN && a.first != b.first)
        return a.first < b.first;
    return a.second < b.second;
}

} // namespace

bool sortLists(const NeighbourLists& lists, std::int32_t* sorted, std::int64_t first,
               std::int64_t last) {
    const std::int64_t k = lists.k;
    for (std::int64_t u = first; u < last; ++u) {
        std::int32_t* list = sorted + u * k;
        std::copy_n(lists.nn + u * k, k, list);
        std::sort(list, list + k);
        // Sorting has put repeats side by side, so one pass finds them. Returning here leaves the
        // later lists of the range unsorted, so sorted is not usable after a false.
        if (std::adjacent_find(list, list + k) != list + k ||
            std::binary_search(list, list + k, std::int32_t(u + 1)))
            return false;
    }
    return true;
}

void countAdded(const NeighbourLists& lists, const std::int32_t* sorted,
                std::atomic<std::int32_t>* added, std::int64_t first, std::int64_t last) {
    const std::int64_t k = lists.k;
    for (std::int64_t u = first; u < last; ++u) {
        for (std::int64_t r = 0; r < k; ++r) {
            // v can lie outside first..last-1, so the lists of all nodes must be sorted before any
            // range is counted.
            const std::int64_t v = lists.nn[u * k + r] - 1;
            // Different ranges may add to the same v at once, hence the atomic. Relaxed order is
            // enough, as only the total counts and no other data is published through it.
            if (!listsNode(sorted, k, v, std::int32_t(u + 1)))
                added[v].fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void writeUnion(const NeighbourLists& lists, const std::int32_t* sorted,
                std::atomic<std::int32_t>* added, const UnionLists& out, std::int64_t first,
                std::int64_t last) {
    const std::int64_t k = lists.k, width = out.width;
    for (std::int64_t u = first; u < last; ++u) {
        std::copy_n(lists.d2 + u * k, k, out.d2 + u * width);
        std::copy_n(lists.nn + u * k, k, out.nn + u * width);
        for (std::int64_t r = 0; r < k; ++r) {
            const std::int64_t v = lists.nn[u * k + r] - 1;
            // A mutual edge is already among v's own k rows, with the length v's list gives it.
            if (listsNode(sorted, k, v, std::int32_t(u + 1)))
                continue;
            // The counter hands each writer a row of its own: with k = 3 the first two nodes added
            // to v get rows 3 and 4, whichever threads they come from. It must start from 0 again
            // after countAdded, or rows would run past the counted width.
            const std::int64_t row = k + added[v].fetch_add(1, std::memory_order_relaxed);
            out.d2[v * width + row] = lists.d2[u * k + r];
            out.nn[v * width + row] = std::int32_t(u + 1);
        }
    }
}

void finishUnion(const NeighbourLists& lists, const std::atomic<std::int32_t>* added,
                 const UnionLists& out, std::int64_t first, std::int64_t last) {
    const std::int64_t k = lists.k, width = out.width;
    std::vector<std::pair<double, std::int32_t>> rows;
    for (std::int64_t v = first; v < last; ++v) {
        double* d2 = out.d2 + v * width;
        std::int32_t* nn = out.nn + v * width;
        // Needs every range of writeUnion to be done, since any of them may still add rows to this
        // column.
        const std::int64_t end = k + added[v].load(std::memory_order_relaxed);
        rows.clear();
        for (std::int64_t r = k; r < end; ++r)
            rows.push_back({d2[r], nn[r]});
        // The rows arrived in whatever order the threads ran. As the added nodes are distinct, the
        // order by length and number leaves no ties, and the result is the same for any number of
        // threads.
        std::sort(rows.begin(), rows.end(), addedBefore);
        for (std::int64_t r = k; r < end; ++r) {
            d2[r] = rows[r - k].first;
            nn[r] = rows[r - k].second;
        }
        // With width 6, k = 3 and one added node, end is 4 and rows 4 and 5 are padded.
        std::fill(d2 + end, d2 + width, std::numeric_limits<double>::infinity());
        std::fill(nn + end, nn + width, std::int32_t(v + 1));
    }
}
