// The neighbour search over queries 0 .. split - 1 and split .. countA - 1,
// each range with scratch of its own, as threads would run them, in blocks
// of at most blockQueries queries; from the feature stacks, or from the
// planes where the problem gives only those. False when the scratch cannot
// be had.
#ifndef MEXDIST_TESTS_FUZZ_SEARCHED_IN_RANGES_H
#define MEXDIST_TESTS_FUZZ_SEARCHED_IN_RANGES_H

#include "differential.h"
#include "feature_stacks.h"
#include "neighbour_search.h"
#include "same_bits.h"

#include <cstdint>
#include <string>
#include <vector>

namespace differential {

inline bool searchedInRanges(const NeighbourProblem& problem, const NeighbourMethod& method,
                             std::uint32_t split, std::uint32_t blockQueries,
                             feature_stacks::Neighbours& n) {
    std::vector<std::uint8_t> flagsA(problem.countA), flagsB(problem.countB);
    if (problem.featA != nullptr) {
        classifyImages(problem.featA, problem.countA, problem.rows, problem.cols, 0, problem.countA,
                       flagsA.data());
        classifyImages(problem.featB, problem.countB, problem.rows, problem.cols, 0, problem.countB,
                       flagsB.data());
    } else {
        classifyPlanes(problem.planesA, problem.countA, problem.rows, problem.cols, 0,
                       problem.countA, flagsA.data());
        classifyPlanes(problem.planesB, problem.countB, problem.rows, problem.cols, 0,
                       problem.countB, flagsB.data());
    }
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

// The first of the named methods (each with a name and a method) whose
// search differs from sorted, the plain matrix's lists: what differs, with
// the method's name and k; "" where every method agrees.
template <typename NamedMethods>
std::string firstSearchDifference(const NeighbourProblem& problem, const NamedMethods& methods,
                                  std::uint32_t split, std::uint32_t blockQueries,
                                  const feature_stacks::Neighbours& sorted) {
    for (const auto& named : methods) {
        feature_stacks::Neighbours searched;
        if (!searchedInRanges(problem, named.method, split, blockQueries, searched))
            continue;
        std::string difference = labelled("idx", bitsDifference(searched.idx, sorted.idx));
        if (difference.empty())
            difference = labelled("dist", bitsDifferenceOrBothNaN(searched.dist, sorted.dist));
        if (!difference.empty())
            return labelled(std::string(named.name) + ", k = " + std::to_string(problem.k),
                            difference);
    }
    return "";
}

} // namespace differential

#endif
