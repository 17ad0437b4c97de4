// The queries of one thread's block, once their bounds are done, handed out
// one at a time to that thread and to threads that have run out of blocks:
// so the threads of a piece finish within about one query of each other,
// not one block. A query's keys and answer are its own, so whoever takes it
// searches it (or takes its row from the kernel) with its own scratch and
// gives the same answer.
//
// One word holds the block's next and end query (from its first), how many
// queries helpers have taken and not finished, and whether the owner may
// still offer queries. A helper takes a query and counts itself in one
// exchange, so the owner touches its keys again only once no helper is busy
// with them, and a helper reads the block's description only while it
// counts (the owner writes it only when no query is left and none is busy).
#ifndef MEXDIST_NEIGHBOURS_QUERY_SHARE_H
#define MEXDIST_NEIGHBOURS_QUERY_SHARE_H

#include "neighbour_search.h"

#include <atomic>
#include <cstdint>

// Where a taken query's keys are and where its answer goes.
struct SharedBlock {
    std::uint64_t* keys = nullptr; // the row of query first, countB keys a query
    std::uint32_t first = 0;       // the block's first shared query
    std::uint32_t outFirst = 0;    // the query of out's first column
    NeighbourOutput out{nullptr, nullptr, 0};
};

class alignas(64) QueryShare {
  public:
    // The most queries a block may share (its offsets take 16 bits).
    static constexpr std::uint32_t kMostQueries = 0xFFFF;

    // rest lets a thread that waits for helpers give up the processor a
    // while (without, it spins).
    void restWith(void (*rest)()) { rest_ = rest; }

    // Owner: from now on it may offer blocks (before any thread looks).
    void holdOpen() { word_.fetch_or(kOpen, std::memory_order_relaxed); }
    // Owner: it offers no more (every query it offered has been taken).
    void close() { word_.fetch_and(~kOpen, std::memory_order_release); }

    // Owner: waits until no helper is busy with the last block's keys.
    void waitForHelpers() const {
        while (busy(word_.load(std::memory_order_acquire)) != 0)
            if (rest_ != nullptr)
                rest_();
    }
    // Owner, after waitForHelpers: offers queries block.first .. last - 1.
    void offer(const SharedBlock& block, std::uint32_t last) {
        block_ = block;
        const std::uint64_t open = word_.load(std::memory_order_relaxed) & kOpen;
        word_.store(open | (std::uint64_t(last - block.first) << 16), std::memory_order_release);
    }
    // Owner: the next query of its block, false once none is left.
    bool take(std::uint32_t& query) {
        std::uint64_t word = word_.load(std::memory_order_relaxed);
        do {
            if (next(word) >= end(word))
                return false;
        } while (!word_.compare_exchange_weak(word, word + 1, std::memory_order_relaxed));
        query = block_.first + next(word);
        return true;
    }
    // Owner: every query left (the first of them; the end of the block when
    // none is).
    std::uint32_t takeRest() {
        std::uint64_t word = word_.load(std::memory_order_relaxed);
        while (!word_.compare_exchange_weak(word, (word & ~kNext) | end(word),
                                            std::memory_order_relaxed)) {
        }
        return block_.first + static_cast<std::uint32_t>(next(word));
    }

    // Helper: a query and its block, counted busy until finish; false when
    // none is left.
    bool help(std::uint32_t& query, SharedBlock& block) {
        std::uint64_t word = word_.load(std::memory_order_relaxed);
        do {
            if (next(word) >= end(word))
                return false;
        } while (!word_.compare_exchange_weak(word, word + 1 + kOneBusy, std::memory_order_acquire,
                                              std::memory_order_relaxed));
        block = block_;
        query = block.first + next(word);
        return true;
    }
    void finish() { word_.fetch_sub(kOneBusy, std::memory_order_release); }
    // Whether the owner may still offer queries.
    bool open() const { return (word_.load(std::memory_order_acquire) & kOpen) != 0; }

  private:
    static constexpr std::uint64_t kNext = 0xFFFF, kOneBusy = std::uint64_t(1) << 32,
                                   kOpen = std::uint64_t(1) << 48;
    static std::uint64_t next(std::uint64_t word) { return word & kNext; }
    static std::uint64_t end(std::uint64_t word) { return (word >> 16) & 0xFFFF; }
    static std::uint64_t busy(std::uint64_t word) { return (word >> 32) & 0xFFFF; }

    std::atomic<std::uint64_t> word_{0};
    SharedBlock block_;
    void (*rest_)() = nullptr;
};

#endif
