// Binary min-heap of node ids whose keys live in the distance row of the
// current source; each entry carries a copy of its node's key, read where the
// sift loops compare. A position index per node lets a lowered node move up
// in place, so the heap never holds a node twice and n slots suffice (a
// held node's position may lag behind its moves up, see heldSlot). The
// slots are not cleared: only those the heap grows into are ever touched,
// which for a search on a sparse graph is its frontier, a small part of n
// (in pages of 4 KiB: a huge page would hold far more than the frontier).
#ifndef MEXDIST_GRAPH_INDEXED_MIN_HEAP_H
#define MEXDIST_GRAPH_INDEXED_MIN_HEAP_H

#include "scratch_block.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

class IndexedMinHeap {
  public:
    // Position p lives in slot p + 1 of a block aligned to a cache line, so
    // that the two children of a position (2p + 1 and 2p + 2, slots 2p + 2
    // and 2p + 3) always share one line and its four grandchildren fill one:
    // a step of the descent waits for one line, and the fetch ahead of the
    // grandchildren is one line.
    explicit IndexedMinHeap(std::int32_t capacity)
        : slots_(static_cast<std::size_t>(capacity) + 1, std::nothrow), entries_(slots_.data() + 1),
          position_(static_cast<std::size_t>(capacity), -1) {
        if (slots_.data() == nullptr)
            throw std::bad_alloc();
    }

    // Empties the heap, marks every node absent and binds it to new keys.
    // Only held nodes have a position: a search that emptied the heap leaves
    // nothing to clear.
    void reset(const double* keys) {
        keys_ = keys;
        for (std::int32_t p = 0; p < size_; ++p)
            position_[entries_[p].node] = -1;
        size_ = 0;
    }

    std::int32_t size() const { return size_; }

    // A hint that v's position is about to be read.
    void prefetchPosition(std::int32_t v) const { __builtin_prefetch(position_.data() + v); }

    // The node of smallest key; size() must be above 0.
    std::int32_t top() const { return entries_[0].node; }

    // The node at heap position p < size(); 1 and 2 are the children of top.
    std::int32_t nodeAt(std::int32_t p) const { return entries_[p].node; }

    // Called right after keys[v] was first set or lowered: inserts v or moves
    // it up. A node stops below a parent of equal key.
    void pushOrDecrease(std::int32_t v) {
        std::int32_t p = position_[v];
        if (p < 0)
            p = size_++;
        else
            p = heldSlot(v, p);
        const double key = keys_[v];
        while (p > 0) {
            const std::int32_t q = (p - 1) / 2;
            if (key >= entries_[q].key)
                break;
            entries_[p] = entries_[q];
            position_[entries_[p].node] = p;
            p = q;
        }
        entries_[p] = {key, v};
        position_[v] = p;
    }

    // Removes and returns the node of smallest key; size() must be above 0.
    // The right child is taken only when strictly smaller than the left, and
    // the moved node stops above a child of equal key.
    //
    // The last node would sink along the path of smaller children to just
    // above the first one whose key is not below its own. Keys grow along
    // that path, so the same place is found by moving the whole path up to a
    // leaf, which needs no test that stops the descent, and then moving back
    // down the few path nodes whose key is not below the last node's.
    std::int32_t popMin() {
        const std::int32_t r = entries_[0].node;
        const std::int32_t size = --size_;
        const Entry last = entries_[size];
        std::int32_t p = 0;
        while (p < size / 2) {
            // The grandchildren are compared next: fetch them while these
            // children are compared.
            const std::size_t grandchild = 4 * static_cast<std::size_t>(p) + 3;
            if (grandchild < static_cast<std::size_t>(size))
                __builtin_prefetch(&entries_[grandchild]);
            std::int32_t ch = 2 * p + 1;
            // Both tests are evaluated (entry ch + 1 exists, at worst as the
            // slot just vacated), so that the choice needs no branch.
            ch += (ch + 1 < size) & (entries_[ch + 1].key < entries_[ch].key);
            // Its position is left as it was: it now points below the entry.
            entries_[p] = entries_[ch];
            p = ch;
        }
        while (p > 0) {
            const std::int32_t q = (p - 1) / 2;
            if (entries_[q].key < last.key)
                break;
            entries_[p] = entries_[q];
            position_[entries_[p].node] = p;
            p = q;
        }
        entries_[p] = last;
        position_[last.node] = p;
        position_[r] = -1;
        return r;
    }

  private:
    // The slot of held node v from its recorded position: a descent of
    // popMin moves every node of its path up one level without writing its
    // position (most of a search's writes of positions, each to a line of
    // its own, and few ever read), while every other move writes it. So v
    // sits at its recorded position or at one of its ancestors, and every
    // slot on that way up holds another node: the vacated slots of a
    // descent are filled again within the same pop.
    std::int32_t heldSlot(std::int32_t v, std::int32_t p) const {
        while (entries_[p].node != v)
            p = (p - 1) / 2;
        return p;
    }

    // A held node with a copy of its key, which equals keys[node] while the
    // node is held; the copy spares the sift loops a read through the node.
    // 16 bytes on every target: four entries a cache line.
    struct alignas(16) Entry {
        double key;
        std::int32_t node;
    };
    ScratchBlock<Entry> slots_;
    Entry* entries_;
    std::vector<std::int32_t> position_;
    std::int32_t size_ = 0;
    const double* keys_ = nullptr;
};

#endif
