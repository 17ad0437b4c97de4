// Binary min-heap of node ids whose keys live outside it, in the distance row
// of the current source. A position index per node lets a lowered node move
// up in place, so the heap never holds a node twice and n slots suffice.
#ifndef MEXDIST_GRAPH_INDEXED_MIN_HEAP_H
#define MEXDIST_GRAPH_INDEXED_MIN_HEAP_H

#include <algorithm>
#include <cstdint>
#include <vector>

class IndexedMinHeap {
  public:
    explicit IndexedMinHeap(std::int32_t capacity)
        : nodes_(static_cast<std::size_t>(capacity)),
          position_(static_cast<std::size_t>(capacity)) {}

    // Empties the heap, marks every node absent and binds it to new keys.
    void reset(const double* keys) {
        keys_ = keys;
        size_ = 0;
        std::fill(position_.begin(), position_.end(), -1);
    }

    std::int32_t size() const { return size_; }

    // Called right after keys[v] was first set or lowered: inserts v or moves
    // it up. A node stops below a parent of equal key.
    void pushOrDecrease(std::int32_t v) {
        std::int32_t p = position_[v];
        if (p < 0)
            p = size_++;
        const double key = keys_[v];
        while (p > 0) {
            const std::int32_t q = (p - 1) / 2;
            if (key >= keys_[nodes_[q]])
                break;
            nodes_[p] = nodes_[q];
            position_[nodes_[p]] = p;
            p = q;
        }
        nodes_[p] = v;
        position_[v] = p;
    }

    // Removes and returns the node of smallest key; size() must be above 0.
    // The right child is taken only when strictly smaller than the left, and
    // the moved node stops above a child of equal key.
    std::int32_t popMin() {
        const std::int32_t r = nodes_[0];
        --size_;
        const std::int32_t x = nodes_[size_];
        const double key = keys_[x];
        std::int32_t p = 0;
        while (p < size_ / 2) {
            std::int32_t ch = 2 * p + 1;
            if (ch + 1 < size_ && keys_[nodes_[ch + 1]] < keys_[nodes_[ch]])
                ++ch;
            if (keys_[nodes_[ch]] >= key)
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
    std::vector<std::int32_t> nodes_;
    std::vector<std::int32_t> position_;
    std::int32_t size_ = 0;
    const double* keys_ = nullptr;
};

#endif
