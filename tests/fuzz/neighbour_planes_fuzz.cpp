// The neighbour search of sets given by their two gradient planes (the
// image form), its fallback to the kernel's rows included, against the
// plain distance matrix of their features and a stable sort of its rows.
//
// Input: that of the neighbour_search harness (its two-plane masks are
// not read: every image takes the structure, as features made from planes
// have it), then a feature-stack problem (feature_stacks.h).
#include "differential.h"
#include "feature_stacks.h"
#include "fuzz_reader.h"
#include "neighbour_search.h"
#include "same_bits.h"
#include "searched_in_ranges.h"

#include <cstdint>
#include <string>
#include <vector>

namespace differential {

using feature_stacks::Neighbours;
using feature_stacks::Problem;
using fuzz_reader::Reader;

std::string neighbourPlanesFinding(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const std::uint8_t kCode = in.byte();
    in.byte(); // the masks of neighbour_search's input
    in.byte();
    const std::uint8_t splitCode = in.byte(), blockCode = in.byte();
    Problem p = feature_stacks::decodeProblem(in);
    if (p.countA == 0 || p.countB == 0)
        return "";
    feature_stacks::giveTwoPlaneStructures(p, 0xff, 0xff);
    const std::uint32_t k = 1 + kCode % p.countB;
    const Neighbours sorted = feature_stacks::plainNeighbours(p, k);
    // Features 8 and 9, one after the other, are the sets' plane stacks.
    const std::size_t plane = std::size_t(p.rows) * p.cols;
    NeighbourProblem problem{nullptr, nullptr, p.countA, p.countB, p.rows, p.cols, p.radius, k};
    problem.planesA = p.featA.data() + plane * p.countA * 8;
    problem.planesB = p.featB.data() + plane * p.countB * 8;
    const std::uint32_t split = splitCode % (p.countA + 1);
    const std::uint32_t blockQueries = 1 + blockCode % 40;

    NeighbourMethod kernelRows, noFallback, sse2, noLanes, floats;
    floats.floatBoundFrom = 1;
    kernelRows.fallback = NeighbourMethod::Fallback::Always;
    noFallback.fallback = NeighbourMethod::Fallback::Never;
    sse2.widest = VectorWidth::Sse2;
    noLanes.lanes = false;
    const struct {
        const char* name;
        NeighbourMethod method;
    } methods[] = {{"the default search from the planes", {}},
                   {"the kernel's rows alone from the planes", kernelRows},
                   {"the search from the planes without its fallback", noFallback},
                   {"the search from the planes no wider than SSE2", sse2},
                   {"the search from the planes without lanes", noLanes},
                   {"the search from the planes with the float bound in every block", floats}};
    return firstSearchDifference(problem, methods, split, blockQueries, sorted);
}

} // namespace differential
