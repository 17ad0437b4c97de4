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
#include "searched_in_ranges.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace differential {

namespace {

using feature_stacks::Neighbours;
using feature_stacks::Problem;
using fuzz_reader::Reader;

struct NamedMethod {
    const char* name;
    NeighbourMethod method;
};

// The default (the widest lanes the processor has), the unpruned
// reference, each refinement left out, the one left out by default taken,
// the narrower lanes, the fallback to the kernel's rows always and never.
std::vector<NamedMethod> neighbourMethods() {
    NeighbourMethod unpruned, noTwoPlane, noAbandoning, pixelBounds, noLanes, sse2, avx,
        energyOrder, kernelRows, noFallback, noFallbackSse2, noFallbackAvx, noMinima, floats,
        floatsNoLanes, floatsAvx;
    floats.floatBoundFrom = floatsNoLanes.floatBoundFrom = floatsAvx.floatBoundFrom = 1;
    floatsNoLanes.lanes = false;
    floatsAvx.widest = VectorWidth::Avx;
    unpruned.pruned = false;
    noMinima.planeMinima = false;
    noTwoPlane.twoPlaneBound = false;
    noAbandoning.abandon = false;
    pixelBounds.pixelBounds = true;
    noLanes.lanes = false;
    sse2.widest = noFallbackSse2.widest = VectorWidth::Sse2;
    avx.widest = noFallbackAvx.widest = VectorWidth::Avx;
    energyOrder.learnedOrder = false;
    kernelRows.fallback = NeighbourMethod::Fallback::Always;
    noFallback.fallback = noFallbackSse2.fallback = noFallbackAvx.fallback =
        NeighbourMethod::Fallback::Never;
    return {{"the default search", {}},
            {"the unpruned search", unpruned},
            {"the search without the two-plane bound", noTwoPlane},
            {"the search without the plane minima", noMinima},
            {"the search without abandoning", noAbandoning},
            {"the search with the unvisited pixels' bound", pixelBounds},
            {"the search without lanes", noLanes},
            {"the search no wider than SSE2", sse2},
            {"the search no wider than AVX", avx},
            {"the search with the groups in the query's energy order", energyOrder},
            {"the kernel's rows alone", kernelRows},
            {"the search without its fallback", noFallback},
            {"the search without its fallback, no wider than SSE2", noFallbackSse2},
            {"the search without its fallback, no wider than AVX", noFallbackAvx},
            {"the search with the float bound in every block", floats},
            {"the search with the float bound in every block, without lanes", floatsNoLanes},
            {"the search with the float bound in every block, no wider than AVX", floatsAvx}};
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
    feature_stacks::giveTwoPlaneStructures(p, maskA, maskB);
    const std::uint32_t k = 1 + kCode % p.countB;
    const Neighbours sorted = feature_stacks::plainNeighbours(p, k);
    const NeighbourProblem problem{p.featA.data(), p.featB.data(), p.countA, p.countB,
                                   p.rows,         p.cols,         p.radius, k};
    const std::uint32_t split = splitCode % (p.countA + 1);
    const std::uint32_t blockQueries = 1 + blockCode % 40;
    return firstSearchDifference(problem, neighbourMethods(), split, blockQueries, sorted);
}

} // namespace differential
