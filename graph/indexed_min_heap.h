// Binary min-heap of node ids whose keys live in the distance row of the
// current source; the heap keeps a copy of each held node's key, read where
// the sift loops compare. A position index per node lets a lowered node move
// up in place, so the heap never holds a node twice and n slots suffice (a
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
    // The keys and the nodes of the slots lie in two arrays: a pop's descent
    // compares keys alone, so its chain of loads runs over keys packed eight
    // a line rather than entries of 16 bytes, and the nodes it moves are
    // loaded beside the chain. Position p lives in slot p + 1 of each array,
    // aligned to a cache line, so that the two children of a position (2p +
    // 1 and 2p + 2, slots 2p + 2 and 2p + 3) share a line and the keys of its
    // four grandchildren lie in one: the fetch ahead of them is one line.
    explicit IndexedMinHeap(std::int32_t capacity)
        : keySlots_(static_cast<std::size_t>(capacity) + 1, std::nothrow),
          nodeSlots_(static_cast<std::size_t>(capacity) + 1, std::nothrow),
          key_(keySlots_.data() + 1), node_(nodeSlots_.data() + 1),
          position_(static_cast<std::size_t>(capacity), -1) {
        if (keySlots_.data() == nullptr || nodeSlots_.data() == nullptr)
            throw std::bad_alloc();
    }

    // Empties the heap, marks every node absent and binds it to new keys.
    // Only held nodes have a position: a search that emptied the heap leaves
    // nothing to clear.
    void reset(const double* keys) {
        keys_ = keys;
        for (std::int32_t p = 0; p < size_; ++p)
            position_[node_[p]] = -1;
        size_ = 0;
    }

    std::int32_t size() const { return size_; }

    // A hint that v's position is about to be read.
    void prefetchPosition(std::int32_t v) const { __builtin_prefetch(position_.data() + v); }

    // The node of smallest key; size() must be above 0.
    std::int32_t top() const { return node_[0]; }

    // The node at heap position p < size(); 1 and 2 are the children of top.
    std::int32_t nodeAt(std::int32_t p) const { return node_[p]; }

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
            if (key >= key_[q])
                break;
            move(q, p);
            position_[node_[p]] = p;
            p = q;
        }
        key_[p] = key;
        node_[p] = v;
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
        const std::int32_t r = node_[0];
        const std::int32_t size = --size_;
        const double lastKey = key_[size];
        const std::int32_t lastNode = node_[size];
        std::int32_t p = 0;
        while (p < size / 2) {
            // The grandchildren are compared next: fetch their keys and
            // nodes while these children are compared.
            const std::size_t grandchild = 4 * static_cast<std::size_t>(p) + 3;
            if (grandchild < static_cast<std::size_t>(size)) {
                __builtin_prefetch(&key_[grandchild]);
                __builtin_prefetch(&node_[grandchild]);
            }
            std::int32_t ch = 2 * p + 1;
            // Both tests are evaluated (slot ch + 1 exists, at worst as the
            // slot just vacated), so that the choice needs no branch.
            ch += (ch + 1 < size) & (key_[ch + 1] < key_[ch]);
            // Its position is left as it was: it now points below the node.
            move(ch, p);
            p = ch;
        }
        while (p > 0) {
            const std::int32_t q = (p - 1) / 2;
            if (key_[q] < lastKey)
                break;
            move(q, p);
            position_[node_[p]] = p;
            p = q;
        }
        key_[p] = lastKey;
        node_[p] = lastNode;
        position_[lastNode] = p;
        position_[r] = -1;
        return r;
    }

  private:
    void move(std::int32_t from, std::int32_t to) {
        key_[to] = key_[from];
        node_[to] = node_[from];
    }

    // The slot of held node v from its recorded position: a descent of
    // popMin moves every node of its path up one level without writing its
    // position (most of a search's writes of positions, each to a line of
    // its own, and few ever read), while every other move writes it. So v
    // sits at its recorded position or at one of its ancestors, and every
    // slot on that way up holds another node: the vacated slots of a
    // descent are filled again within the same pop.
    std::int32_t heldSlot(std::int32_t v, std::int32_t p) const {
        while (node_[p] != v)
            p = (p - 1) / 2;
        return p;
    }

    // A held node's key equals keys[node] while the node is held; the copy
    // spares the sift loops a read through the node.
    ScratchBlock<double> keySlots_;
    ScratchBlock<std::int32_t> nodeSlots_;
    double* key_;
    std::int32_t* node_;
    std::vector<std::int32_t> position_;
    std::int32_t size_ = 0;
    const double* keys_ = nullptr;
};

#endif
