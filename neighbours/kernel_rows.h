// Where the bounds of the neighbour search do not pay (no near neighbours,
// k close to countB, few B images), the kernel's own lanes compute whole
// rows of distances for a run of queries, and a selection takes each row's k
// best in the order of a stable ascending sort. The rows are the kernel's
// entries, bit for bit, so the answer is that of the matrix and a sort.
//
// Sets given by their planes have no features for the kernel: a run of
// queries and a chunk of B images at a time have their 18 features expanded
// from the planes into the thread's scratch (the values of the feature
// stack, copied), each at most kExpandedBytes, or one image where an image
// takes more.
#ifndef MEXDIST_NEIGHBOURS_KERNEL_ROWS_H
#define MEXDIST_NEIGHBOURS_KERNEL_ROWS_H

#include "search_state.h"

#include <cstddef>
#include <cstdint>

// B images per call of the kernel on feature stacks: its scratch is
// queriesPerBlock times this.
constexpr std::uint32_t kKernelChunkImages = 256;

// Bytes of the features expanded from planes, of the queries and of the B
// images each.
constexpr std::size_t kExpandedBytes = std::size_t(4) << 20;

// How the kernel's rows of a block go: queries of a run (its A side), and B
// images of a chunk (its B side), per call of the kernel.
struct KernelRowSizes {
    std::uint32_t queries, images;
};
KernelRowSizes kernelRowSizes(const NeighbourProblem& problem, std::uint32_t queriesPerBlock);

// The k neighbours of queries first .. last - 1 from their whole rows. rows
// holds (last - first) * countB values, which the rows' bits take (the keys
// of these queries, no longer needed); query a's answer goes to
// idx[stride * (a - first) ..] and dist[stride * (a - first) ..].
void kernelRows(NeighbourSearch& search, std::uint32_t first, std::uint32_t last,
                std::uint64_t* rows, double* idx, double* dist, std::size_t stride);

// Obtains the scratch's memory of the kernel's rows alone (calls of at
// most queries queries): false when it cannot be had.
bool reserveKernelRows(NeighbourScratch& s, const NeighbourProblem& p,
                       std::uint32_t queries) noexcept;

// The entries of queries first .. first + count - 1 against B images
// firstB .. firstB + countB - 1, by the kernel's lanes no wider than widest,
// into rows[rowLength * (a - first) + (b - firstB)]; through the scratch
// (reserved for p), which also holds features expanded from planes.
void kernelRowsInto(const NeighbourProblem& p, VectorWidth widest, NeighbourScratch& s,
                    std::uint32_t first, std::uint32_t count, std::uint32_t firstB,
                    std::uint32_t countB, double* rows, std::size_t rowLength);

// The 18 features of images first .. first + n - 1 of a plane stack of count
// images (plane c of image t at planes + rows * cols * (t + count * c)) into
// a feature stack of n images: feature 2q + c is plane c at the pixel's
// neighbour q of its 3 x 3 context, borders replicated.
void featuresOfPlanes(const double* planes, std::uint32_t count, std::uint32_t rows,
                      std::uint32_t cols, std::uint32_t first, std::uint32_t n, double* features);

// The first k of a stable ascending sort of a row of n distances (NaN
// last), through order (n values), into idx (1-based) and dist.
void selectRow(const double* row, std::uint32_t n, std::uint32_t k, std::uint32_t* order,
               double* idx, double* dist);

// Whether the bounds cannot pay from the sizes alone: a search that cannot
// leave out three quarters of the pairs.
bool boundsCannotPay(const NeighbourProblem& problem);

#endif
