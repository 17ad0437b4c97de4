// The kernel's rows of a run of queries and their k best.
#include "kernel_rows.h"
#include "best_neighbours.h"
#include "distortion_kernel.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace {

// The first k of a stable ascending sort of the n distances distance(b)
// (by rank, then by index).
template <typename Distance>
void selectBest(const Distance& distance, std::uint32_t n, std::uint32_t k, std::uint32_t* order,
                double* idx, double* dist) {
    // Ranks are compared as integers and ties fall to the smaller index, so no two entries are
    // equal and the unstable algorithms below still give the one order a stable sort would.
    auto before = [&distance](std::uint32_t x, std::uint32_t y) {
        const std::uint64_t rx = distanceRank(distance(x)), ry = distanceRank(distance(y));
        return rx != ry ? rx < ry : x < y;
    };
    std::iota(order, order + n, 0u);
    // Moves the k smallest to the front so that the sort touches k entries rather than n. With k =
    // n there is nothing to part; k above n would run past order.
    if (k < n)
        std::nth_element(order, order + k, order + n, before);
    std::sort(order, order + k, before);
    for (std::uint32_t j = 0; j < k; ++j) {
        idx[j] = static_cast<double>(order[j]) + 1.0;
        dist[j] = distance(order[j]);
    }
}

// Images of a side whose features fit in kExpandedBytes (at least one, at
// most most), in whole groups of the kernel's widest lanes where they can.
std::uint32_t expandedImages(const NeighbourProblem& p, std::uint32_t most) {
    // At least one byte, so an image without pixels does not divide by zero below.
    const std::size_t perImage =
        std::max<std::size_t>(1, std::size_t(p.rows) * p.cols * kFeaturesPerPixel * sizeof(double));
    const std::size_t fit = std::max<std::size_t>(1, kExpandedBytes / perImage);
    if (fit >= most)
        return most;
    // Rounded down to a multiple of 64, else of 16. Images of 28 x 28 take 784 * 18 * 8 = 112896
    // bytes, so 37 fit and 32 are used; of 16 x 16, 113 fit and 64 are used.
    const std::size_t whole = fit >= 64 ? fit / 64 * 64 : fit >= 16 ? fit / 16 * 16 : fit;
    return static_cast<std::uint32_t>(whole);
}

// One side of a call of the kernel: images first .. first + n - 1 of a set,
// in place in its feature stack (of count images), or expanded from its
// planes into expanded (a stack of n).
struct Side {
    const double* feat;
    // count is the stride between features of the stack, in images, and first the image the call
    // starts at; an expanded side has n and 0.
    std::uint32_t count, first;
};

// An expanded side points into expanded, so it holds only until the next call with that vector,
// which must already have room for n images.
Side sideOf(const double* feat, const double* planes, std::uint32_t count,
            const NeighbourProblem& p, std::uint32_t first, std::uint32_t n,
            std::vector<double>& expanded) {
    if (planes == nullptr)
        return {feat, count, first};
    featuresOfPlanes(planes, count, p.rows, p.cols, first, n, expanded.data());
    return {expanded.data(), n, 0};
}

// Rows of queries first .. first + count - 1 against B images firstB ..
// firstB + countB - 1: the entry of a and b to rows[rowLength * (a - first)
// + b - firstB], as bits. The kernel writes each call's block into the
// scratch's chunk.
template <typename Value>
void rowsInto(const NeighbourProblem& p, VectorWidth widest, NeighbourScratch& s,
              std::uint32_t first, std::uint32_t count, std::uint32_t firstB, std::uint32_t countB,
              Value* rows, std::size_t rowLength) {
    static_assert(sizeof(Value) == sizeof(double), "a row entry holds a double's bits");
    // The sizes come from the queriesPerBlock that reserveKernelRows stored, so each block fits
    // the memory it obtained.
    const KernelRowSizes sizes = kernelRowSizes(p, s.queriesPerBlock);
    for (std::uint32_t a = 0; a < count; a += sizes.queries) {
        const std::uint32_t nA = std::min(sizes.queries, count - a);
        // Expanded once and used against every chunk of B, while expandedB is overwritten chunk by
        // chunk; hence two buffers.
        const Side sideA = sideOf(p.featA, p.planesA, p.countA, p, first + a, nA, s.expandedA);
        for (std::uint32_t b = 0; b < countB; b += sizes.images) {
            const std::uint32_t nB = std::min(sizes.images, countB - b);
            const Side sideB = sideOf(p.featB, p.planesB, p.countB, p, firstB + b, nB, s.expandedB);
            const DistortionJob job{sideA.feat, sideB.feat, sideA.count, sideB.count,
                                    p.rows,     p.cols,     p.radius};
            distortionBlockUpTo(widest, job, {sideA.first, nA, sideB.first, nB, nA},
                                s.kernelChunk.data());
            // Turns the block around: the kernel puts consecutive queries next to each other, nA
            // entries per B image, whereas rows keeps a query's images together. With nA = 4, the
            // pair i = 1, j = 2 is at chunk entry 9. Copied as bytes, since Value may be an
            // integer.
            for (std::uint32_t i = 0; i < nA; ++i)
                for (std::uint32_t j = 0; j < nB; ++j)
                    std::memcpy(rows + rowLength * (a + i) + b + j,
                                &s.kernelChunk[i + std::size_t(nA) * j], sizeof(double));
        }
    }
}

} // namespace

bool reserveKernelRows(NeighbourScratch& s, const NeighbourProblem& p,
                       std::uint32_t queries) noexcept {
    // The function is noexcept, so both ways a resize can fail are turned into false; vectors
    // resized before the failure keep their new size.
    try {
        s.queriesPerBlock = std::max<std::uint32_t>(1, queries);
        const KernelRowSizes sizes = kernelRowSizes(p, s.queriesPerBlock);
        const std::size_t plane = std::size_t(p.rows) * p.cols;
        s.kernelChunk.resize(std::size_t(sizes.queries) * sizes.images);
        // planesA speaks for both sides, as in kernelRowSizes: both sets are expected in the same
        // form.
        if (p.planesA != nullptr) {
            s.expandedA.resize(std::size_t(sizes.queries) * kFeaturesPerPixel * plane);
            s.expandedB.resize(std::size_t(sizes.images) * kFeaturesPerPixel * plane);
        }
        s.order.resize(p.countB);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

void kernelRowsInto(const NeighbourProblem& p, VectorWidth widest, NeighbourScratch& s,
                    std::uint32_t first, std::uint32_t count, std::uint32_t firstB,
                    std::uint32_t countB, double* rows, std::size_t rowLength) {
    rowsInto(p, widest, s, first, count, firstB, countB, rows, rowLength);
}

bool boundsCannotPay(const NeighbourProblem& problem) {
    // With countB = 1000, k = 250 gives true and k = 249 (996) false. The product is 64-bit so
    // that a large k cannot wrap.
    return 4 * std::uint64_t(problem.k) >= problem.countB;
}

KernelRowSizes kernelRowSizes(const NeighbourProblem& p, std::uint32_t queriesPerBlock) {
    if (p.planesA == nullptr)
        return {queriesPerBlock, kKernelChunkImages};
    return {expandedImages(p, queriesPerBlock), expandedImages(p, kKernelChunkImages)};
}

void featuresOfPlanes(const double* planes, std::uint32_t count, std::uint32_t rows,
                      std::uint32_t cols, std::uint32_t first, std::uint32_t n, double* features) {
    const std::size_t plane = std::size_t(rows) * cols;
    // Without rows, rows - 1 below would wrap to a huge copy.
    if (plane == 0)
        return;
    for (int f = 0; f < kFeaturesPerPixel; ++f) {
        // Feature 5 gives q = 2 and c = 1, so dx = 1 and dy = -1: plane 1, one pixel down the
        // column, in the column before.
        const int q = f / 2, c = f % 2, dx = q % 3 - 1, dy = q / 3 - 1;
        for (std::uint32_t i = 0; i < n; ++i) {
            const double* from = planes + plane * (first + std::size_t(i) + std::size_t(count) * c);
            double* to = features + plane * (i + std::size_t(n) * f);
            for (std::int64_t y = 0; y < cols; ++y) {
                const std::int64_t ys = std::min<std::int64_t>(std::max<std::int64_t>(y + dy, 0),
                                                               std::int64_t(cols) - 1);
                const double* column = from + rows * std::size_t(ys);
                double* out = to + rows * std::size_t(y);
                // Along the column the neighbour is one up, the same or one
                // down, clamped at the column's ends.
                if (dx == 0) {
                    std::memcpy(out, column, rows * sizeof(double));
                } else if (dx < 0) {
                    // With a single row the copy is of zero bytes and the end value alone is
                    // written, here and below.
                    out[0] = column[0];
                    std::memcpy(out + 1, column, (rows - 1) * sizeof(double));
                } else {
                    std::memcpy(out, column + 1, (rows - 1) * sizeof(double));
                    out[rows - 1] = column[rows - 1];
                }
            }
        }
    }
}

void selectRow(const double* row, std::uint32_t n, std::uint32_t k, std::uint32_t* order,
               double* idx, double* dist) {
    selectBest([row](std::uint32_t b) { return row[b]; }, n, k, order, idx, dist);
}

void kernelRows(NeighbourSearch& search, std::uint32_t first, std::uint32_t last,
                std::uint64_t* rows, double* idx, double* dist, std::size_t stride) {
    const NeighbourProblem& p = search.problem;
    NeighbourScratch& s = search.s;
    const std::uint32_t count = last - first;
    const std::size_t n = p.countB;
    const VectorWidth widest = search.method.lanes ? search.method.widest : VectorWidth::Plain;
    // The doubles' bits go into the integer buffer; the lambda below copies them back into a
    // double rather than reading through a cast pointer.
    rowsInto(p, widest, s, first, count, 0, p.countB, rows, n);
    const std::uint64_t pairs = std::uint64_t(count) * n;
    search.counts.started += pairs;
    search.counts.completed += pairs;
    search.counts.kernelRows += pairs;

    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t* row = rows + n * i;
        auto distance = [row](std::uint32_t b) {
            double d;
            std::memcpy(&d, row + b, sizeof d);
            return d;
        };
        selectBest(distance, p.countB, p.k, s.order.data(), idx + stride * i, dist + stride * i);
    }
}
