// Where the bounds of the neighbour search do not pay (no near neighbours,
// k close to countB, few B images), the kernel's own lanes compute whole
// rows of distances for a run of queries, and a selection takes each row's k
// best in the order of a stable ascending sort. The rows are the kernel's
// entries, bit for bit, so the answer is that of the matrix and a sort.
#ifndef MEXDIST_NEIGHBOURS_KERNEL_ROWS_H
#define MEXDIST_NEIGHBOURS_KERNEL_ROWS_H

#include "search_state.h"

#include <cstdint>

// B images per call of the kernel: its scratch is queriesPerBlock times this.
constexpr std::uint32_t kKernelChunkImages = 256;

// The k neighbours of queries first .. last - 1 from their whole rows. rows
// holds (last - first) * countB values, which the rows' bits take (the keys
// of these queries, no longer needed); query a's answer goes to
// idx[stride * (a - first) ..] and dist[stride * (a - first) ..].
void kernelRows(NeighbourSearch& search, std::uint32_t first, std::uint32_t last,
                std::uint64_t* rows, double* idx, double* dist, std::size_t stride);

// Whether the bounds cannot pay from the sizes alone: a search that cannot
// leave out three quarters of the pairs.
bool boundsCannotPay(const NeighbourProblem& problem);

#endif
