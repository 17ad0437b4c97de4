// The neighbour search on Fashion-MNIST at each lane width, one thread, side
// by side with the full matrix in the kernel's widest lanes:
//
//   bench_neighbour_fashion [queries [countB [width ...]]]
//
// The first queries test images (100) against the first countB training
// images (60,000), from their two gradient planes (the image form; the
// search reads the same planes and packed queries in the feature form), at
// r 1 and 2, k 1 and 10, for each width (plain, sse2, avx, avx512; all by
// default; energy: avx512 with the pixel groups kept in the order of the
// query's energy; exact: avx512 without the plane minima; doubles: avx512
// with the two-plane bound in doubles only). Every width's idx and dist must be those
// of the first width's, bit for bit (the tests and the fuzz harness hold the search to the
// kernel's; this holds the widths to each other on real images). The full matrix is timed on a
// slice of 1,000 training images and scaled to countB.
#include "distortion_kernel.h"
#include "fashion_images.h"
#include "neighbour_search.h"
#include "same_bits.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

// count images of 28 x 28, values / 255, column-major.
std::vector<double> readImages(const char* file, std::uint32_t count) {
    const std::vector<std::uint8_t> bytes = readFashionImages(file, count);
    std::vector<double> images(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
        images[i] = bytes[i] / 255.0;
    return images;
}

// The two Sobel planes of each image (borders replicated), plane c of image
// t at plane * (t + count * c).
std::vector<double> planesOf(const std::vector<double>& images, std::uint32_t count) {
    const std::int64_t rows = 28, cols = 28;
    const std::size_t plane = 784;
    auto at = [&](std::int64_t x, std::int64_t y, std::size_t t) {
        x = std::min<std::int64_t>(std::max<std::int64_t>(x, 0), rows - 1);
        y = std::min<std::int64_t>(std::max<std::int64_t>(y, 0), cols - 1);
        return images[std::size_t(x) + rows * std::size_t(y) + plane * t];
    };
    std::vector<double> planes(2 * plane * count);
    for (std::size_t t = 0; t < count; ++t)
        for (std::int64_t y = 0; y < cols; ++y)
            for (std::int64_t x = 0; x < rows; ++x) {
                const std::size_t q = std::size_t(x) + rows * std::size_t(y) + plane * t;
                planes[q] = (at(x - 1, y + 1, t) + 2 * at(x, y + 1, t) + at(x + 1, y + 1, t)) -
                            (at(x - 1, y - 1, t) + 2 * at(x, y - 1, t) + at(x + 1, y - 1, t));
                planes[q + plane * count] =
                    (at(x + 1, y - 1, t) + 2 * at(x + 1, y, t) + at(x + 1, y + 1, t)) -
                    (at(x - 1, y - 1, t) + 2 * at(x - 1, y, t) + at(x - 1, y + 1, t));
            }
    return planes;
}

// The 18 features of images first .. first + count - 1 of a plane stack.
std::vector<double> featuresOf(const std::vector<double>& planes, std::uint32_t total,
                               std::uint32_t first, std::uint32_t count) {
    const std::size_t plane = 784;
    std::vector<double> feat(plane * count * kFeaturesPerPixel);
    for (std::size_t t = 0; t < count; ++t)
        for (std::int64_t y = 0; y < 28; ++y)
            for (std::int64_t x = 0; x < 28; ++x)
                for (int q = 0; q < 9; ++q) {
                    const std::int64_t xs =
                        std::min<std::int64_t>(27, std::max<std::int64_t>(0, x + q % 3 - 1));
                    const std::int64_t ys =
                        std::min<std::int64_t>(27, std::max<std::int64_t>(0, y + q / 3 - 1));
                    for (int c = 0; c < 2; ++c)
                        feat[std::size_t(x) + 28 * std::size_t(y) + plane * t +
                             plane * count * (2 * q + c)] =
                            planes[std::size_t(xs) + 28 * std::size_t(ys) +
                                   plane * (first + t + std::size_t(total) * c)];
                }
    return feat;
}

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Answer {
    std::vector<double> idx, dist;
    bool operator==(const Answer& o) const {
        if (idx != o.idx || dist.size() != o.dist.size())
            return false;
        for (std::size_t i = 0; i < dist.size(); ++i)
            if (!sameBits(dist[i], o.dist[i]))
                return false;
        return true;
    }
};

Answer searched(const NeighbourProblem& p, const NeighbourMethod& method, NeighbourCounts& counts) {
    std::vector<std::uint8_t> flagsA(p.countA), flagsB(p.countB);
    classifyPlanes(p.planesA, p.countA, p.rows, p.cols, 0, p.countA, flagsA.data());
    classifyPlanes(p.planesB, p.countB, p.rows, p.cols, 0, p.countB, flagsB.data());
    NeighbourScratch scratch;
    if (!scratch.reserve(p, 32)) {
        std::fprintf(stderr, "out of memory\n");
        std::exit(1);
    }
    Answer answer;
    answer.idx.resize(std::size_t(p.k) * p.countA);
    answer.dist.resize(answer.idx.size());
    for (std::uint32_t first = 0; first < p.countA; first += scratch.queriesPerBlock) {
        const std::uint32_t last = std::min(p.countA, first + scratch.queriesPerBlock);
        const NeighbourOutput out{answer.idx.data() + std::size_t(p.k) * first,
                                  answer.dist.data() + std::size_t(p.k) * first, p.k};
        nearestNeighbours(p, method, flagsA.data(), flagsB.data(), first, last, scratch, out,
                          &counts);
    }
    return answer;
}

struct Width {
    const char* name;
    VectorWidth width;
    bool learnedOrder = true;
    bool planeMinima = true;
    bool floatBound = true;
};

} // namespace

int main(int argc, char** argv) {
    const std::uint32_t queries = argc > 1 ? std::atoi(argv[1]) : 100;
    const std::uint32_t countB = argc > 2 ? std::atoi(argv[2]) : 60000;
    const Width all[] = {{"plain", VectorWidth::Plain},
                         {"sse2", VectorWidth::Sse2},
                         {"avx", VectorWidth::Avx},
                         {"avx512", VectorWidth::Avx512},
                         {"energy", VectorWidth::Avx512, false},
                         {"exact", VectorWidth::Avx512, true, false},
                         {"doubles", VectorWidth::Avx512, true, true, false}};
    std::vector<Width> widths;
    for (int i = 3; i < argc; ++i)
        for (const Width& w : all)
            if (std::strcmp(argv[i], w.name) == 0)
                widths.push_back(w);
    if (widths.empty())
        widths.assign(std::begin(all), std::begin(all) + 4);
    const std::vector<double> planesA =
        planesOf(readImages("t10k-images-idx3-ubyte.gz", queries), queries);
    const std::vector<double> planesB =
        planesOf(readImages("train-images-idx3-ubyte.gz", countB), countB);
    const std::uint32_t slice = std::min<std::uint32_t>(1000, countB);
    const std::vector<double> featA = featuresOf(planesA, queries, 0, queries);
    const std::vector<double> featSlice = featuresOf(planesB, countB, 0, slice);
    const struct {
        std::int32_t radius;
        std::uint32_t k;
    } cases[] = {{1, 1}, {2, 10}, {1, 10}, {2, 1}};
    // MEXDIST_BENCH_CASES=0 .. 3 picks one case.
    const char* only = std::getenv("MEXDIST_BENCH_CASES");
    for (const auto& c : cases) {
        if (only != nullptr && std::atoi(only) != &c - cases)
            continue;
        std::vector<double> matrix(std::size_t(queries) * slice);
        double start = seconds();
        distortionMatrix({featA.data(), featSlice.data(), queries, slice, 28, 28, c.radius},
                         matrix.data());
        const double matrixTime = (seconds() - start) * countB / slice;
        std::printf("r %d k %u, %u x %u: full matrix %.3f s (scaled from %u B images)\n", c.radius,
                    c.k, queries, countB, matrixTime, slice);
        NeighbourProblem p{nullptr, nullptr, queries, countB, 28, 28, c.radius, c.k};
        p.planesA = planesA.data();
        p.planesB = planesB.data();
        Answer first;
        for (const Width& w : widths) {
            NeighbourMethod method;
            method.widest = w.width;
            method.lanes = w.width != VectorWidth::Plain;
            method.learnedOrder = w.learnedOrder;
            method.planeMinima = w.planeMinima;
            method.floatBound = w.floatBound;
            NeighbourCounts counts;
            start = seconds();
            const Answer found = searched(p, method, counts);
            const double t = seconds() - start;
            const bool same = first.idx.empty() || found == first;
            if (first.idx.empty())
                first = found;
            std::printf(
                "    %-7s %8.3f s %6.2fx the matrix; started %llu, on minima %llu, "
                "completed %llu; groups a started pair %.1f exact, %.1f minima%s\n",
                w.name, t, matrixTime / t, static_cast<unsigned long long>(counts.started),
                static_cast<unsigned long long>(counts.minimaAbandoned),
                static_cast<unsigned long long>(counts.completed),
                double(counts.exactGroups) / double(std::max<std::uint64_t>(1, counts.started)),
                double(counts.minimaGroups) / double(std::max<std::uint64_t>(1, counts.started)),
                same ? "" : "  ANSWERS DIFFER");
            std::fflush(stdout);
            if (!same)
                return 1;
        }
    }
    return 0;
}
