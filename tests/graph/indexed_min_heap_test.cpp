// Tie rules of the heap: they decide which of several equally cheap nodes is
// finished first, and so which predecessor a node keeps.
#include "indexed_min_heap.h"

#include <gtest/gtest.h>

#include <limits>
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

namespace {

// The heap as plainly written: node ids only, every key read through the
// node from the row.
class PlainHeap {
  public:
    explicit PlainHeap(const std::vector<double>& keys)
        : keys_(keys), nodes_(keys.size()), position_(keys.size(), -1) {}
    int size() const { return size_; }
    void pushOrDecrease(int v) {
        int p = position_[v] >= 0 ? position_[v] : size_++;
        while (p > 0 && keys_[v] < keys_[nodes_[(p - 1) / 2]]) {
            nodes_[p] = nodes_[(p - 1) / 2];
            position_[nodes_[p]] = p;
            p = (p - 1) / 2;
        }
        nodes_[p] = v;
        position_[v] = p;
    }
    int popMin() {
        const int r = nodes_[0];
        const int x = nodes_[--size_];
        int p = 0;
        while (p < size_ / 2) {
            int ch = 2 * p + 1;
            if (ch + 1 < size_ && keys_[nodes_[ch + 1]] < keys_[nodes_[ch]])
                ++ch;
            if (keys_[nodes_[ch]] >= keys_[x])
                break;
            nodes_[p] = nodes_[ch];
            position_[nodes_[p]] = p;
            p = ch;
        }
        nodes_[p] = x;
        position_[x] = p;
        position_[r] = -1;
        return r;
    }

  private:
    const std::vector<double>& keys_;
    std::vector<int> nodes_, position_;
    int size_ = 0;
};

} // namespace

// Random pushes, decreases and pops over keys with many ties: the same nodes
// come out in the same order as from the plain heap.
TEST(IndexedMinHeap, PopsInThePlainHeapsOrder) {
    std::mt19937 rng(11);
    for (int n : {1, 2, 7, 64, 500}) {
        std::vector<double> keys(n, std::numeric_limits<double>::infinity());
        IndexedMinHeap heap(n);
        heap.reset(keys.data());
        PlainHeap plain(keys);
        std::vector<bool> popped(n, false);
        std::uniform_int_distribution<int> node(0, n - 1), level(0, 6), action(0, 2);
        for (int step = 0; step < 20 * n; ++step) {
            const int v = node(rng);
            const double key = level(rng);
            if (action(rng) < 2 && !popped[v] && key < keys[v]) {
                keys[v] = key;
                heap.pushOrDecrease(v);
                plain.pushOrDecrease(v);
            } else if (plain.size() > 0) {
                ASSERT_EQ(heap.size(), plain.size());
                const int r = plain.popMin();
                ASSERT_EQ(heap.popMin(), r) << "n " << n << " step " << step;
                popped[r] = true;
            }
        }
    }
}
