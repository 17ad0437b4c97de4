// Tie rules of the heap: they decide which of several equally cheap nodes is
// finished first, and so which predecessor a node keeps.
#include "indexed_min_heap.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::vector<std::int32_t> pushAllThenPop(const std::vector<double>& keys) {
    IndexedMinHeap heap(static_cast<std::int32_t>(keys.size()));
    heap.reset(keys.data());
    for (std::int32_t v = 0; v < static_cast<std::int32_t>(keys.size()); ++v)
        heap.pushOrDecrease(v);
    std::vector<std::int32_t> order;
    while (heap.size() > 0)
        order.push_back(heap.popMin());
    return order;
}

} // namespace

TEST(IndexedMinHeap, BreaksTiesByTheDocumentedRules) {
    struct Case {
        const char* name;
        std::vector<double> keys;
        std::vector<std::int32_t> order;
    };
    const Case cases[] = {
        // A pushed node stops below an equal parent; the last node, moved to
        // the root, stops above an equal child.
        {"all equal", {1, 1, 1, 1}, {0, 3, 2, 1}},
        // The right child wins only when strictly smaller than the left.
        {"equal children", {0, 1, 1, 5}, {0, 1, 2, 3}},
        {"smaller right child", {0, 2, 1, 5}, {0, 2, 1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pushAllThenPop(c.keys), c.order);
    }
}

TEST(IndexedMinHeap, DecreasedKeysPopInOrder) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> small(0, 9);
    const std::int32_t n = 200;
    std::vector<double> keys(n);
    IndexedMinHeap heap(n);
    heap.reset(keys.data());
    for (std::int32_t v = 0; v < n; ++v) {
        keys[v] = 100 + small(rng);
        heap.pushOrDecrease(v);
    }
    for (int step = 0; step < 300; ++step) {
        const std::int32_t v = rng() % n;
        keys[v] -= small(rng);
        heap.pushOrDecrease(v);
    }
    EXPECT_EQ(heap.size(), n);
    double last = -1e300;
    std::vector<bool> seen(n, false);
    while (heap.size() > 0) {
        const std::int32_t v = heap.popMin();
        EXPECT_FALSE(seen[v]);
        seen[v] = true;
        EXPECT_LE(last, keys[v]);
        last = keys[v];
    }
}
