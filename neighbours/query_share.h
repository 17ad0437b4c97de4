// One thread's block of queries shared with threads that have run out of
// blocks: first its bounds, in parts of the B images, then its queries one
// at a time; so the threads of a piece finish within about one query of
// each other, not one block. A query's keys and answer are its own, so whoever takes it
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

// A block's bounds, shared in parts of the B images: the keys of queries
// first .. last - 1 (row q - first of keys) against B images
// countB * part / parts .. countB * (part + 1) / parts - 1.
struct SharedBounds {
    std::uint64_t* keys = nullptr;
    std::uint32_t first = 0, last = 0, countB = 0, parts = 0;
    std::uint32_t imagesFirst(std::uint32_t part) const {
        return static_cast<std::uint32_t>(std::uint64_t(countB) * part / parts);
    }
};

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

    // Owner, after waitForHelpers: offers the parts of a block's bounds
    // (at most kMostQueries), then takes them as helpers do, and waits for
    // every part before it reads the keys.
    void offerBounds(const SharedBounds& bounds) {
        bounds_ = bounds;
        partsDone_.store(0, std::memory_order_relaxed);
        const std::uint64_t epoch = (parts_.load(std::memory_order_relaxed) >> 32) + 1;
        parts_.store((epoch << 32) | (std::uint64_t(bounds.parts) << 16),
                     std::memory_order_release);
    }
    bool takePart(std::uint32_t& part) {
        std::uint64_t epoch;
        return nextPart(part, epoch, std::memory_order_relaxed);
    }
    void partDone() { partsDone_.fetch_add(1, std::memory_order_release); }
    void waitForParts() const {
        while (partsDone_.load(std::memory_order_acquire) != bounds_.parts) {
        }
    }
    // Helper: a part of the bounds, of the block numbered epoch; partDone
    // once its keys are written.
    bool helpPart(std::uint32_t& part, SharedBounds& bounds, std::uint64_t& epoch) {
        if (!nextPart(part, epoch, std::memory_order_acquire))
            return false;
        bounds = bounds_;
        return true;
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

    // Whether a part or a query may be taken now.
    bool offers() const {
        const std::uint64_t parts = parts_.load(std::memory_order_relaxed);
        const std::uint64_t word = word_.load(std::memory_order_relaxed);
        return next(parts) < end(parts) || next(word) < end(word);
    }

  private:
    bool nextPart(std::uint32_t& part, std::uint64_t& epoch, std::memory_order order) {
        std::uint64_t word = parts_.load(std::memory_order_relaxed);
        do {
            if (next(word) >= end(word))
                return false;
        } while (!parts_.compare_exchange_weak(word, word + 1, order, std::memory_order_relaxed));
        part = static_cast<std::uint32_t>(next(word));
        epoch = word >> 32;
        return true;
    }

    static constexpr std::uint64_t kNext = 0xFFFF, kOneBusy = std::uint64_t(1) << 32,
                                   kOpen = std::uint64_t(1) << 48;
    static std::uint64_t next(std::uint64_t word) { return word & kNext; }
    static std::uint64_t end(std::uint64_t word) { return (word >> 16) & 0xFFFF; }
    static std::uint64_t busy(std::uint64_t word) { return (word >> 32) & 0xFFFF; }

    std::atomic<std::uint64_t> word_{0};
    SharedBlock block_;
    // The parts of the bounds: the block's number, the parts and the next
    // part; and the parts done.
    std::atomic<std::uint64_t> parts_{0};
    std::atomic<std::uint32_t> partsDone_{0};
    SharedBounds bounds_;
    void (*rest_)() = nullptr;
};

#endif
