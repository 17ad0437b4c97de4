// The kernel's rows of a run of queries and their k best.
#include "kernel_rows.h"
#include "best_neighbours.h"
#include "distortion_kernel.h"

#include <algorithm>
#include <cstring>
#include <numeric>

bool boundsCannotPay(const NeighbourProblem& problem) {
    return 4 * std::uint64_t(problem.k) >= problem.countB;
}

void kernelRows(NeighbourSearch& search, std::uint32_t first, std::uint32_t last,
                std::uint64_t* rows, double* idx, double* dist, std::size_t stride) {
    const NeighbourProblem& p = search.problem;
    NeighbourScratch& s = search.s;
    const std::uint32_t count = last - first;
    const std::size_t n = p.countB;
    const DistortionJob job{p.featA, p.featB, p.countA, p.countB, p.rows, p.cols, p.radius};
    const VectorWidth widest = search.method.lanes ? search.method.widest : VectorWidth::Plain;
    // The kernel writes a count-by-images block; each query's row goes to
    // its own run of rows, as bits.
    for (std::uint32_t bFirst = 0; bFirst < p.countB; bFirst += kKernelChunkImages) {
        const std::uint32_t images = std::min<std::uint32_t>(kKernelChunkImages, p.countB - bFirst);
        const DistortionBlock block{first, count, bFirst, images, count};
        distortionBlockUpTo(widest, job, block, s.kernelChunk.data());
        for (std::uint32_t i = 0; i < count; ++i)
            for (std::uint32_t j = 0; j < images; ++j)
                std::memcpy(rows + n * i + bFirst + j, &s.kernelChunk[i + std::size_t(count) * j],
                            sizeof(double));
    }
    const std::uint64_t pairs = std::uint64_t(count) * n;
    search.counts.started += pairs;
    search.counts.completed += pairs;
    search.counts.kernelRows += pairs;

    std::uint32_t* order = s.order.data();
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t* row = rows + n * i;
        auto distance = [row](std::uint32_t b) {
            double d;
            std::memcpy(&d, row + b, sizeof d);
            return d;
        };
        // The order of a stable ascending sort: by rank, then by index.
        auto before = [&distance](std::uint32_t x, std::uint32_t y) {
            const std::uint64_t rx = distanceRank(distance(x)), ry = distanceRank(distance(y));
            return rx != ry ? rx < ry : x < y;
        };
        std::iota(order, order + n, 0u);
        if (p.k < n)
            std::nth_element(order, order + p.k, order + n, before);
        std::sort(order, order + p.k, before);
        for (std::uint32_t j = 0; j < p.k; ++j) {
            idx[stride * i + j] = static_cast<double>(order[j]) + 1.0;
            dist[stride * i + j] = distance(order[j]);
        }
    }
}
