// The pruned neighbour search against the plain distance matrix and a
// stable sort of each of its rows, on small decoded feature stacks.
//
// Input: k, which images get the structure of the cheap two-plane bound,
// where the ranges of queries split and how many queries a block holds,
// then a feature-stack problem (feature_stacks.h).
#include "differential.h"
#include "distortion_kernel.h"
#include "feature_stacks.h"
#include "fuzz_reader.h"
#include "neighbour_search.h"
#include "same_bits.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace differential {

namespace {

using feature_stacks::Problem;
using fuzz_reader::Reader;

// The two planes the cheap bound reads: features 8 and 9, each pixel's own.
const int kOwnPlanes[2] = {8, 9};

// Makes image t's 18 features the 3 x 3 context of its two own planes:
// feature 2q + c of pixel (x, y) is plane c at (x + q % 3 - 1, y + q / 3 - 1),
// clamped to the image.
void giveTwoPlaneStructure(std::vector<double>& feat, std::uint32_t count, std::uint32_t rows,
                           std::uint32_t cols, std::uint32_t t) {
    const std::size_t plane = std::size_t(rows) * cols;
    auto at = [&](int f, std::size_t q) -> double& {
        return feat[q + plane * (t + std::size_t(count) * f)];
    };
    std::vector<double> own[2];
    for (int c = 0; c < 2; ++c)
        for (std::size_t q = 0; q < plane; ++q)
            own[c].push_back(at(kOwnPlanes[c], q));
    auto clamped = [](std::int64_t v, std::uint32_t size) {
        return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, std::int64_t(size) - 1));
    };
    for (int q = 0; q < 9; ++q)
        for (int c = 0; c < 2; ++c)
            for (std::uint32_t y = 0; y < cols; ++y)
                for (std::uint32_t x = 0; x < rows; ++x)
                    at(2 * q + c, x + std::size_t(rows) * y) =
                        own[c][clamped(std::int64_t(x) + q % 3 - 1, rows) +
                               rows * clamped(std::int64_t(y) + q / 3 - 1, cols)];
}

// Images whose bit (t % 8) is set in mask get the structure.
void giveTwoPlaneStructures(Problem& p, std::uint8_t maskA, std::uint8_t maskB) {
    for (std::uint32_t a = 0; a < p.countA; ++a)
        if (maskA >> a % 8 & 1)
            giveTwoPlaneStructure(p.featA, p.countA, p.rows, p.cols, a);
    for (std::uint32_t b = 0; b < p.countB; ++b)
        if (maskB >> b % 8 & 1)
            giveTwoPlaneStructure(p.featB, p.countB, p.rows, p.cols, b);
}

struct Neighbours {
    std::vector<double> idx, dist;
};

// The first k of each row of the plain matrix, sorted stably in ascending
// order with NaN after every number.
Neighbours sortedNeighbours(const Problem& p, std::uint32_t k) {
    const std::vector<double> matrix = feature_stacks::plainDistances(p);
    Neighbours n;
    std::vector<std::uint32_t> order(p.countB);
    for (std::uint32_t a = 0; a < p.countA; ++a) {
        auto distance = [&](std::uint32_t b) { return matrix[a + std::size_t(p.countA) * b]; };
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
            return !std::isnan(distance(x)) &&
                   (std::isnan(distance(y)) || distance(x) < distance(y));
        });
        for (std::uint32_t i = 0; i < k; ++i) {
            n.idx.push_back(order[i] + 1.0);
            n.dist.push_back(distance(order[i]));
        }
    }
    return n;
}

// The search over queries 0 .. split - 1 and split .. countA - 1, each
// range with scratch of its own, as threads would run them, in blocks of
// at most blockQueries queries. False when the scratch cannot be had.
bool searchedNeighbours(const NeighbourProblem& problem, const NeighbourMethod& method,
                        std::uint32_t split, std::uint32_t blockQueries, Neighbours& n) {
    std::vector<std::uint8_t> flagsA(problem.countA), flagsB(problem.countB);
    classifyImages(problem.featA, problem.countA, problem.rows, problem.cols, 0, problem.countA,
                   flagsA.data());
    classifyImages(problem.featB, problem.countB, problem.rows, problem.cols, 0, problem.countB,
                   flagsB.data());
    n.idx.assign(std::size_t(problem.k) * problem.countA, -1.0);
    n.dist.assign(n.idx.size(), -1.0);
    const std::uint32_t ranges[3] = {0, split, problem.countA};
    for (int r = 0; r < 2; ++r) {
        if (ranges[r] == ranges[r + 1])
            continue;
        NeighbourScratch scratch;
        if (!scratch.reserve(problem, blockQueries))
            return false;
        const std::size_t at = std::size_t(problem.k) * ranges[r];
        nearestNeighbours(
            problem, method, flagsA.data(), flagsB.data(), ranges[r], ranges[r + 1], scratch,
            NeighbourOutput{n.idx.data() + at, n.dist.data() + at, problem.k}, nullptr);
    }
    return true;
}

struct NamedMethod {
    const char* name;
    NeighbourMethod method;
};

// The default, the unpruned reference, each refinement left out, and the
// one left out by default taken.
std::vector<NamedMethod> neighbourMethods() {
    NeighbourMethod unpruned, noTwoPlane, noAbandoning, pixelBounds, noLanes;
    unpruned.pruned = false;
    noTwoPlane.twoPlaneBound = false;
    noAbandoning.abandon = false;
    pixelBounds.pixelBounds = true;
    noLanes.lanes = false;
    return {{"the default search", {}},
            {"the unpruned search", unpruned},
            {"the search without the two-plane bound", noTwoPlane},
            {"the search without abandoning", noAbandoning},
            {"the search with the unvisited pixels' bound", pixelBounds},
            {"the search without lanes", noLanes}};
}

} // namespace

std::string neighbourSearchFinding(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const std::uint8_t kCode = in.byte();
    const std::uint8_t maskA = in.byte(), maskB = in.byte();
    const std::uint8_t splitCode = in.byte(), blockCode = in.byte();
    Problem p = feature_stacks::decodeProblem(in);
    if (p.countA == 0 || p.countB == 0)
        return "";
    giveTwoPlaneStructures(p, maskA, maskB);
    const std::uint32_t k = 1 + kCode % p.countB;
    const Neighbours sorted = sortedNeighbours(p, k);
    const NeighbourProblem problem{p.featA.data(), p.featB.data(), p.countA, p.countB,
                                   p.rows,         p.cols,         p.radius, k};
    const std::uint32_t split = splitCode % (p.countA + 1);
    const std::uint32_t blockQueries = 1 + blockCode % 40;
    for (const NamedMethod& named : neighbourMethods()) {
        Neighbours searched;
        if (!searchedNeighbours(problem, named.method, split, blockQueries, searched))
            continue;
        std::string difference = labelled("idx", bitsDifference(searched.idx, sorted.idx));
        if (difference.empty())
            difference = labelled("dist", bitsDifferenceOrBothNaN(searched.dist, sorted.dist));
        if (!difference.empty())
            return labelled(std::string(named.name) + ", k = " + std::to_string(k), difference);
    }
    return "";
}

} // namespace differential
