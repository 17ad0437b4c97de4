// Neighbour lists as one record per node: its k edge weights, then its k
// neighbours (0-based), padded to whole cache lines. A popped node's edges
// then arrive in a line or two, rather than from the weight table and NN
// apart. Filled once per call, in place of the edge-weight table.
#ifndef MEXDIST_GRAPH_NEIGHBOUR_RECORDS_H
#define MEXDIST_GRAPH_NEIGHBOUR_RECORDS_H

#include "path_search.h"
#include "scratch_block.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

class NeighbourRecords {
  public:
    // Obtains the records of n nodes with k neighbours each; k = 0 holds
    // nothing.
    NeighbourRecords(std::int32_t n, std::int32_t k)
        : n_(n), k_(k), stride_(recordBytes(k)),
          block_(k == 0 ? 0 : (static_cast<std::size_t>(stride_) * n + kLine) / 8) {
        base_ =
            reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(block_.data()) + kLine - 1) &
                                    ~std::uintptr_t(kLine - 1));
    }

    // The records in memory of the caller's, bytes(n, k) of it from base (a
    // cache line's multiple), which it does not own.
    NeighbourRecords(std::int32_t n, std::int32_t k, char* base)
        : n_(n), k_(k), stride_(recordBytes(k)), block_(0), base_(base) {}
    static std::size_t bytes(std::int32_t n, std::int32_t k) {
        return static_cast<std::size_t>(recordBytes(k)) * n;
    }
    static constexpr std::ptrdiff_t kLine = 64;

    // Record u holds edgeWeight(D2[j + k u]) (D2 itself under Minimax) and
    // NN[j + k u] - 1 for j = 0 .. k - 1. Given a renumbering (node v becomes
    // newNumber[v]), record newNumber[u] holds the list of node u with its
    // neighbours renumbered. The lists are read in node order either way.
    // Returns whether every weight lies in +0 .. +Inf: no NaN, nothing
    // negative, no -0 (whose bits do not order with the others').
    bool fill(PathCostRule rule, double rho, const double* D2, const std::int32_t* NN,
              const std::int32_t* newNumber = nullptr) {
        return fillNodes(rule, rho, D2, NN, newNumber, 0, n_);
    }
    // The same for the lists of nodes first..end-1 alone, which write their
    // own records: parts of the nodes may be filled on threads of their own.
    bool fillNodes(PathCostRule rule, double rho, const double* D2, const std::int32_t* NN,
                   const std::int32_t* newNumber, std::int32_t first, std::int32_t end) {
        std::uint64_t largestBits = 0;
        for (std::int32_t u = first; k_ > 0 && u < end; ++u) {
            const std::int32_t p = newNumber != nullptr ? newNumber[u] : u;
            // Renumbered, the records are written in no order: the one
            // written a few lists on is fetched for writing meanwhile.
            if (newNumber != nullptr && u + kFillAhead < end)
                prefetchForWriting(newNumber[u + kFillAhead]);
            double* w = weightsOf(p);
            std::int32_t* v = neighboursOf(p);
            for (std::ptrdiff_t j = 0; j < k_; ++j) {
                const std::ptrdiff_t i = j + k_ * u;
                w[j] = edgeWeight(rule, rho, D2[i]);
                v[j] = newNumber != nullptr ? newNumber[NN[i] - 1] : NN[i] - 1;
                std::uint64_t bits;
                std::memcpy(&bits, &w[j], sizeof bits);
                largestBits = std::max(largestBits, bits);
            }
        }
        return largestBits <= kInfinityBits;
    }

    const double* weights(std::int32_t u) const { return weightsOf(u); }
    const std::int32_t* neighbours(std::int32_t u) const { return neighboursOf(u); }

    // A hint that node u's record is about to be read.
    void prefetch(std::int32_t u) const {
        const char* record = base_ + stride_ * u;
        for (std::ptrdiff_t line = 0; line < stride_; line += kLine)
            __builtin_prefetch(record + line);
    }

  private:
    static constexpr std::int32_t kFillAhead = 8;
    void prefetchForWriting(std::int32_t u) const {
        char* record = base_ + stride_ * u;
        for (std::ptrdiff_t line = 0; line < stride_; line += kLine)
            __builtin_prefetch(record + line, 1);
    }

    // Above the bits of +Inf lie the NaNs and every double of sign bit set.
    static constexpr std::uint64_t kInfinityBits = 0x7ff0000000000000;
    static std::ptrdiff_t recordBytes(std::int32_t k) {
        const std::ptrdiff_t bytes = static_cast<std::ptrdiff_t>(k) * (sizeof(double) + 4);
        return (bytes + kLine - 1) / kLine * kLine;
    }
    double* weightsOf(std::int32_t u) const {
        return reinterpret_cast<double*>(base_ + stride_ * u);
    }
    std::int32_t* neighboursOf(std::int32_t u) const {
        return reinterpret_cast<std::int32_t*>(base_ + stride_ * u + sizeof(double) * k_);
    }

    std::int32_t n_;
    std::ptrdiff_t k_;
    std::ptrdiff_t stride_;
    ScratchBlock<std::uint64_t> block_;
    char* base_ = nullptr;
};

#endif
