// The neighbour search on inputs where its bounds do not pay, side by side
// with the full matrix and a stable sort of each row, one thread:
//
//   bench_neighbour_cases [case ...]
//
// (bench_neighbour_cases pairCost: what an exact pair of the search costs
// in kernel pairs, at each width, on random images of several shapes.)
//
// Cases (all by default; a name selects its cases, a number the case of
// that place in the list, from 0): random16 (16 x 16 random images, 200 x 200, r = 1),
// random28 (28 x 28, 50 x 1000, r = 2), fewRows (1 x 300 images, 33 x 32,
// r = 299, k = 10; and against 2000 B images at k = 1, also 3 x 100 at
// r = 2), fewCols (the first as 300 x 1), subnormal (28 x 28 random
// images scaled into the subnormal range, 50 x 1000, r = 1), allOfB (1 x 3
// images, 33 x 300,000, k = countB). The search runs as the engine runs it,
// in blocks of at most 32 queries, on the features and on the images' two planes
// (the image form); both answers are compared bit for bit before any time
// is printed.
#include "distortion_kernel.h"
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
#include <random>
#include <string>
#include <vector>

namespace {

struct Case {
    const char* name;
    std::uint32_t rows, cols, countA, countB;
    std::int32_t radius;
    std::uint32_t k;
    double scale; // of the features
};

// The 18 features of distortionFeatures' shape: the horizontal and vertical
// Sobel gradients of each image, then each pixel's 3 x 3 context of them,
// borders replicated.
std::vector<double> featuresOf(const std::vector<double>& images, std::uint32_t rows,
                               std::uint32_t cols, std::uint32_t count, double scale) {
    const std::size_t plane = std::size_t(rows) * cols;
    auto at = [&](const std::vector<double>& v, std::int64_t x, std::int64_t y, std::size_t t) {
        x = std::min<std::int64_t>(std::max<std::int64_t>(x, 0), rows - 1);
        y = std::min<std::int64_t>(std::max<std::int64_t>(y, 0), cols - 1);
        return v[std::size_t(x) + rows * std::size_t(y) + plane * t];
    };
    std::vector<double> h(plane * count), v(plane * count);
    for (std::size_t t = 0; t < count; ++t)
        for (std::int64_t y = 0; y < cols; ++y)
            for (std::int64_t x = 0; x < rows; ++x) {
                const std::size_t q = std::size_t(x) + rows * std::size_t(y) + plane * t;
                h[q] = scale * ((at(images, x - 1, y + 1, t) + 2 * at(images, x, y + 1, t) +
                                 at(images, x + 1, y + 1, t)) -
                                (at(images, x - 1, y - 1, t) + 2 * at(images, x, y - 1, t) +
                                 at(images, x + 1, y - 1, t)));
                v[q] = scale * ((at(images, x + 1, y - 1, t) + 2 * at(images, x + 1, y, t) +
                                 at(images, x + 1, y + 1, t)) -
                                (at(images, x - 1, y - 1, t) + 2 * at(images, x - 1, y, t) +
                                 at(images, x - 1, y + 1, t)));
            }
    std::vector<double> feat(plane * count * kFeaturesPerPixel);
    for (std::size_t t = 0; t < count; ++t)
        for (std::int64_t y = 0; y < cols; ++y)
            for (std::int64_t x = 0; x < rows; ++x)
                for (int q = 0; q < 9; ++q) {
                    const std::size_t at0 = std::size_t(x) + rows * std::size_t(y) + plane * t;
                    const std::int64_t dx = q % 3 - 1, dy = q / 3 - 1;
                    feat[at0 + plane * count * (2 * q)] = at(h, x + dx, y + dy, t);
                    feat[at0 + plane * count * (2 * q + 1)] = at(v, x + dx, y + dy, t);
                }
    return feat;
}

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Answer {
    std::vector<double> idx, dist;
};

// The full matrix, then the first k of a stable ascending sort of each row
// (NaN last).
Answer matrixAndSort(const NeighbourProblem& p) {
    std::vector<double> matrix(std::size_t(p.countA) * p.countB);
    distortionMatrix({p.featA, p.featB, p.countA, p.countB, p.rows, p.cols, p.radius},
                     matrix.data());
    Answer answer;
    answer.idx.resize(std::size_t(p.k) * p.countA);
    answer.dist.resize(answer.idx.size());
    std::vector<std::uint32_t> order(p.countB);
    std::vector<double> row(p.countB);
    for (std::uint32_t a = 0; a < p.countA; ++a) {
        for (std::uint32_t b = 0; b < p.countB; ++b)
            row[b] = matrix[a + std::size_t(p.countA) * b];
        std::iota(order.begin(), order.end(), 0u);
        auto before = [&](std::uint32_t i, std::uint32_t j) {
            const bool ni = std::isnan(row[i]), nj = std::isnan(row[j]);
            if (ni != nj)
                return nj;
            return !ni && row[i] != row[j] ? row[i] < row[j] : i < j;
        };
        std::partial_sort(order.begin(), order.begin() + p.k, order.end(), before);
        for (std::uint32_t i = 0; i < p.k; ++i) {
            answer.idx[std::size_t(p.k) * a + i] = order[i] + 1.0;
            answer.dist[std::size_t(p.k) * a + i] = row[order[i]];
        }
    }
    return answer;
}

Answer searched(const NeighbourProblem& p, const NeighbourMethod& method, NeighbourCounts& counts) {
    std::vector<std::uint8_t> flagsA(p.countA), flagsB(p.countB);
    if (p.planesA != nullptr) {
        classifyPlanes(p.planesA, p.countA, p.rows, p.cols, 0, p.countA, flagsA.data());
        classifyPlanes(p.planesB, p.countB, p.rows, p.cols, 0, p.countB, flagsB.data());
    } else {
        classifyImages(p.featA, p.countA, p.rows, p.cols, 0, p.countA, flagsA.data());
        classifyImages(p.featB, p.countB, p.rows, p.cols, 0, p.countB, flagsB.data());
    }
    // Blocks of at most 32 queries, all of about one size, as the engine
    // makes them on one thread.
    const std::uint32_t blocks = (p.countA + 31) / 32;
    NeighbourScratch scratch;
    if (!scratch.reserve(p, (p.countA + blocks - 1) / blocks)) {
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

// The features of a case's random A and B images.
void featuresOfCase(const Case& c, std::vector<double>& featA, std::vector<double>& featB) {
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<double> imagesA(std::size_t(c.rows) * c.cols * c.countA),
        imagesB(std::size_t(c.rows) * c.cols * c.countB);
    for (double& v : imagesA)
        v = uniform(rng);
    for (double& v : imagesB)
        v = uniform(rng);
    featA = featuresOf(imagesA, c.rows, c.cols, c.countA, c.scale);
    featB = featuresOf(imagesB, c.rows, c.cols, c.countB, c.scale);
}

// What an exact pair of the search costs against a pair of the kernel's
// rows, at each width: every pair's distance in the search's lanes (no
// bounds, no abandoning) against the kernel's rows of every query, both
// capped at the width, both forms; the best of three runs of each.
void pairCost(const Case& c) {
    std::vector<double> featA, featB;
    featuresOfCase(c, featA, featB);
    NeighbourProblem p{featA.data(), featB.data(), c.countA, c.countB,
                       c.rows,       c.cols,       c.radius, c.k};
    NeighbourProblem fromPlanes = p;
    const std::size_t plane = std::size_t(c.rows) * c.cols;
    fromPlanes.planesA = p.featA + plane * c.countA * 8;
    fromPlanes.planesB = p.featB + plane * c.countB * 8;
    fromPlanes.featA = fromPlanes.featB = nullptr;
    std::printf("%-10s %ux%u %u x %u r %d: an exact pair in kernel pairs\n", c.name, c.rows, c.cols,
                c.countA, c.countB, c.radius);
    for (VectorWidth width :
         {VectorWidth::Plain, VectorWidth::Sse2, VectorWidth::Avx, VectorWidth::Avx512}) {
        NeighbourMethod exactAll, kernel;
        exactAll.pruned = exactAll.abandon = false;
        exactAll.fallback = NeighbourMethod::Fallback::Never;
        kernel.fallback = NeighbourMethod::Fallback::Always;
        exactAll.widest = kernel.widest = width;
        std::printf("    %-7s", vectorWidthName(width));
        for (const NeighbourProblem* form : {&p, &fromPlanes}) {
            double best[2] = {HUGE_VAL, HUGE_VAL};
            for (int repeat = 0; repeat < 3; ++repeat)
                for (int m = 0; m < 2; ++m) {
                    NeighbourCounts counts;
                    const double start = seconds();
                    searched(*form, m == 0 ? exactAll : kernel, counts);
                    best[m] = std::min(best[m], seconds() - start);
                }
            std::printf("  %s: exact %.3f s, kernel %.3f s, %.2f",
                        form == &p ? "features" : "planes", best[0], best[1], best[0] / best[1]);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
}

void run(const Case& c) {
    std::vector<double> featA, featB;
    featuresOfCase(c, featA, featB);
    const NeighbourProblem p{featA.data(), featB.data(), c.countA, c.countB,
                             c.rows,       c.cols,       c.radius, c.k};
    double start = seconds();
    const Answer expected = matrixAndSort(p);
    const double matrixTime = seconds() - start;
    // The search as the engine runs it; then without its fallback, and
    // without abandoning either (what the bounds and the exact lanes cost
    // alone); then the fallback alone (the kernel's rows and the selection).
    NeighbourMethod never, neverWhole, always;
    never.fallback = neverWhole.fallback = NeighbourMethod::Fallback::Never;
    neverWhole.abandon = false;
    always.fallback = NeighbourMethod::Fallback::Always;
    // The image form: the same sets given by their two planes (features 8
    // and 9, one after the other).
    NeighbourProblem fromPlanes = p;
    const std::size_t plane = std::size_t(c.rows) * c.cols;
    fromPlanes.planesA = p.featA + plane * c.countA * 8;
    fromPlanes.planesB = p.featB + plane * c.countB * 8;
    fromPlanes.featA = fromPlanes.featB = nullptr;
    NeighbourMethod noMinima;
    noMinima.planeMinima = false;
    const struct {
        const char* name;
        NeighbourMethod method;
        bool planes;
    } methods[] = {{"search", NeighbourMethod{}, false},
                   {"search, image form", NeighbourMethod{}, true},
                   {"no plane minima", noMinima, false},
                   {"no fallback", never, false},
                   {"no fallback or abandoning", neverWhole, false},
                   {"kernel rows only", always, false},
                   {"kernel rows only, image form", always, true}};
    std::printf("%-10s %ux%u %u x %u r %d k %u: matrix and sort %.3f s\n", c.name, c.rows, c.cols,
                c.countA, c.countB, c.radius, c.k, matrixTime);
    for (const auto& m : methods) {
        if (m.method.fallback == NeighbourMethod::Fallback::Never && c.rows < 4 && c.radius > 10)
            continue; // minutes of the plain lanes
        NeighbourCounts counts;
        start = seconds();
        const Answer found = searched(m.planes ? fromPlanes : p, m.method, counts);
        const double searchTime = seconds() - start;
        bool same = found.idx == expected.idx;
        for (std::size_t i = 0; same && i < found.dist.size(); ++i)
            same = sameBits(found.dist[i], expected.dist[i]);
        std::printf("    %-26s %8.3f s %6.2fx the matrix and sort; started %llu of %llu, "
                    "completed %llu, in kernel rows %llu%s\n",
                    m.name, searchTime, searchTime / matrixTime,
                    static_cast<unsigned long long>(counts.started),
                    static_cast<unsigned long long>(std::uint64_t(c.countA) * c.countB),
                    static_cast<unsigned long long>(counts.completed),
                    static_cast<unsigned long long>(counts.kernelRows),
                    same ? "" : "  ANSWERS DIFFER");
        std::fflush(stdout);
        if (!same)
            std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<Case> cases = {
        {"random16", 16, 16, 200, 200, 1, 1, 1.0},
        {"random16", 16, 16, 200, 200, 1, 10, 1.0},
        {"random28", 28, 28, 50, 1000, 2, 1, 1.0},
        {"random28", 28, 28, 50, 1000, 2, 10, 1.0},
        {"fewRows", 1, 300, 33, 32, 299, 10, 1.0},
        {"fewCols", 300, 1, 33, 32, 299, 10, 1.0},
        {"fewRows", 1, 300, 33, 2000, 299, 1, 1.0},
        {"fewRows", 3, 100, 33, 2000, 2, 1, 1.0},
        {"subnormal", 28, 28, 50, 1000, 1, 1, std::ldexp(1.0, -1060)},
        {"subnormal", 28, 28, 50, 1000, 1, 10, std::ldexp(1.0, -530)},
        {"allOfB", 1, 3, 33, 300000, 1, 300000, 1.0},
    };
    if (argc > 1 && std::strcmp(argv[1], "pairCost") == 0) {
        const std::vector<Case> costCases = {
            {"random16", 16, 16, 100, 200, 1, 1, 1.0}, {"random28", 28, 28, 20, 200, 1, 1, 1.0},
            {"random28", 28, 28, 20, 200, 2, 1, 1.0},  {"random28", 28, 28, 10, 200, 3, 1, 1.0},
            {"fewRows", 3, 100, 33, 400, 2, 1, 1.0},   {"fewRows", 1, 300, 10, 200, 10, 1, 1.0},
        };
        for (const Case& c : costCases)
            pairCost(c);
        return 0;
    }
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        bool wanted = argc == 1;
        for (int i = 1; i < argc; ++i)
            wanted = wanted || std::strcmp(argv[i], c.name) == 0 ||
                     std::strcmp(argv[i], std::to_string(n).c_str()) == 0;
        if (wanted)
            run(c);
    }
    return 0;
}
