// Small graphs decoded from fuzz input, for the differential harnesses of
// the path search.
//
// Input: a shape byte (mode, rule, rho, how D2 is made), the sizes, the
// sources, then D2 (and NN) either from a pattern of value codes repeated
// over the entries or from points on a small grid, and last, for as long as
// the input lasts, single entries overwritten with value codes.
#ifndef MEXDIST_TESTS_FUZZ_GRAPHS_H
#define MEXDIST_TESTS_FUZZ_GRAPHS_H

#include "fuzz_reader.h"
#include "path_search.h"

#include <cstdint>
#include <vector>

namespace graphs {

struct Graph {
    PathCostRule rule = PathCostRule::Additive;
    double rho = 0.0;
    std::int32_t n = 1, k = 0;
    std::vector<double> D2;
    std::vector<std::int32_t> NN; // empty for a full matrix
    std::vector<std::int32_t> sources;
};

// Reads the rest of the input into a graph: a full matrix of up to 50 nodes
// or lists of up to 64 nodes, and 1 to 4 sources.
Graph decodeGraph(fuzz_reader::Reader& in);

} // namespace graphs

#endif
