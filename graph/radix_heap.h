// A priority queue of node ids for searches whose keys never fall below the
// key last popped, as in Dijkstra's search on non-negative weights. Keys are
// read from the distance row and must lie in +0 .. +Inf (never -0 or NaN):
// their IEEE bit patterns then order as unsigned integers.
//
// An entry, a node with a copy of its key, sits in bucket b, the bit length
// of (its key ^ the bits of `last`); `last` is never above a held key.
// Bucket 0 holds keys equal to `last`, and every key of bucket b is below
// every key of bucket b + 1. When bucket 0 runs empty, the lowest bucket in
// use is spread out around its least key, which becomes `last`: each of its
// entries moves to a lower bucket, so an entry moves at most 63 times.
//
// A lowered node gets a new entry; the old one stays behind and is dropped
// when it comes up, its key no longer the node's. Entries live in blocks of
// one pool obtained up front, each bucket a stack of blocks; a search that
// would hold more entries than the pool has room for is told so.
//
// Which of several equal keys is popped first is not the binary heap's
// choice: a search that needs that choice watches for equal successive pops.
#ifndef MEXDIST_GRAPH_RADIX_HEAP_H
#define MEXDIST_GRAPH_RADIX_HEAP_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

class RadixHeap {
  public:
    // Room for capacity entries at once, live and left behind.
    explicit RadixHeap(std::int32_t capacity)
        : entries_((static_cast<std::size_t>(capacity) / kBlock + kBuckets) * kBlock),
          nextBlock_(entries_.size() / kBlock) {}

    // Empties the heap and binds it to new keys.
    void reset(const double* keys) {
        keys_ = keys;
        last_ = 0;
        occupied_ = 0;
        full_ = false;
        const std::int32_t blocks = static_cast<std::int32_t>(nextBlock_.size());
        for (std::int32_t b = 0; b < blocks; ++b)
            nextBlock_[b] = b + 1 < blocks ? b + 1 : -1;
        freeBlock_ = 0;
        std::fill(top_, top_ + kBuckets, -1);
    }

    // Called right after keys[v] was first set or lowered, to a key not below
    // the one last popped. Without room the entry is dropped and full() set.
    void pushOrDecrease(std::int32_t v) {
        const std::uint64_t key = bitsOf(keys_[v]);
        append(bucketFor(key), {key, v});
    }

    // Whether an entry was dropped for want of room since reset.
    bool full() const { return full_; }

    // Removes and returns a node of smallest key, or -1 when none is held.
    // Once full(), returns -1 at once.
    std::int32_t popMin() {
        while (!full_) {
            if ((occupied_ & 1) == 0) {
                if (occupied_ == 0)
                    return -1;
                spreadLowestBucket();
            }
            const Entry entry = takeFrom(0);
            if (bitsOf(keys_[entry.node]) == entry.key)
                return entry.node;
        }
        return -1;
    }

    // Up to count nodes likely popped soon: the last entries of the lowest
    // buckets in use, the one most likely next first. Left-behind entries
    // among them are harmless: the caller only fetches ahead for them.
    int likelyNext(std::int32_t* nodes, int count) const {
        int found = 0;
        for (std::uint64_t used = occupied_; used != 0 && found < count; used &= used - 1) {
            const int bucket = __builtin_ctzll(used);
            for (std::int32_t block = top_[bucket], fill = fill_[bucket];
                 block >= 0 && found < count; block = nextBlock_[block], fill = kBlock)
                for (std::int32_t i = fill - 1; i >= 0 && found < count; --i)
                    nodes[found++] = at(block, i).node;
        }
        return found;
    }

    // The lists' prefetch asks for a node's position; there is none here.
    void prefetchPosition(std::int32_t) const {}

  private:
    struct Entry {
        std::uint64_t key;
        std::int32_t node;
    };
    // Sign bit clear: bit lengths up to 63, buckets 0 to 63.
    static constexpr int kBuckets = 64;
    static constexpr std::int32_t kBlock = 32; // entries per block

    static std::uint64_t bitsOf(double key) {
        std::uint64_t bits;
        std::memcpy(&bits, &key, sizeof bits);
        return bits;
    }
    // Entry i of a block; the pool may pass 2^31 entries.
    Entry& at(std::int32_t block, std::int32_t i) {
        return entries_[static_cast<std::size_t>(block) * kBlock + i];
    }
    const Entry& at(std::int32_t block, std::int32_t i) const {
        return entries_[static_cast<std::size_t>(block) * kBlock + i];
    }

    int bucketFor(std::uint64_t key) const {
        const std::uint64_t differ = key ^ last_;
        return differ == 0 ? 0 : 64 - __builtin_clzll(differ);
    }

    // A bucket's top block holds fill_ entries, every block below it kBlock.
    // A bucket that runs empty keeps its last block (top_ stays, fill_ 0),
    // so that the buckets in steady use take no block from the pool.
    void append(int bucket, Entry entry) {
        if (top_[bucket] < 0 || fill_[bucket] == kBlock) {
            if (freeBlock_ < 0) {
                full_ = true;
                return;
            }
            const std::int32_t block = freeBlock_;
            freeBlock_ = nextBlock_[block];
            nextBlock_[block] = top_[bucket];
            top_[bucket] = block;
            fill_[bucket] = 0;
        }
        at(top_[bucket], fill_[bucket]++) = entry;
        occupied_ |= std::uint64_t(1) << bucket;
    }

    Entry takeFrom(int bucket) {
        const std::int32_t block = top_[bucket];
        const Entry entry = at(block, --fill_[bucket]);
        if (fill_[bucket] == 0) {
            if (nextBlock_[block] >= 0) {
                top_[bucket] = nextBlock_[block];
                fill_[bucket] = kBlock;
                releaseBlock(block);
            } else {
                occupied_ &= ~(std::uint64_t(1) << bucket);
            }
        }
        return entry;
    }

    void releaseBlock(std::int32_t block) {
        nextBlock_[block] = freeBlock_;
        freeBlock_ = block;
    }

    // The lowest bucket in use, spread around its least key: that key's
    // entries land in bucket 0, every other entry in a bucket below this one.
    // Each block is released once its entries have moved, so the spread needs
    // no more room than it frees.
    void spreadLowestBucket() {
        const int lowest = __builtin_ctzll(occupied_);
        std::uint64_t least = ~std::uint64_t(0);
        for (std::int32_t block = top_[lowest], fill = fill_[lowest]; block >= 0;
             block = nextBlock_[block], fill = kBlock)
            for (std::int32_t i = 0; i < fill; ++i)
                least = std::min(least, at(block, i).key);
        last_ = least;
        std::int32_t block = top_[lowest], fill = fill_[lowest];
        occupied_ &= ~(std::uint64_t(1) << lowest);
        top_[lowest] = -1;
        while (block >= 0) {
            for (std::int32_t i = 0; i < fill; ++i) {
                const Entry entry = at(block, i);
                append(bucketFor(entry.key), entry);
            }
            const std::int32_t below = nextBlock_[block];
            releaseBlock(block);
            block = below;
            fill = kBlock;
        }
    }

    std::vector<Entry> entries_;          // the pool, kBlock entries per block
    std::vector<std::int32_t> nextBlock_; // the block below in a bucket, or the next free one
    std::int32_t top_[kBuckets] = {};     // top block of each bucket, or -1
    std::int32_t fill_[kBuckets] = {};    // entries in that top block
    std::int32_t freeBlock_ = -1;
    std::uint64_t occupied_ = 0; // bit b: bucket b holds an entry
    std::uint64_t last_ = 0;     // bits of the key spread around last
    bool full_ = false;
    const double* keys_ = nullptr;
};

#endif
