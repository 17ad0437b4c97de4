// Squared rho-path distances: one single-source search per subset node.
#ifndef MEXDIST_GRAPH_PATH_SEARCH_H
#define MEXDIST_GRAPH_PATH_SEARCH_H

#include <cstdint>

// How the cost of a path is formed from the squared edge lengths d on it.
enum class PathCostRule {
    Additive,   // rho = 0:        (sum of sqrt(d))^2
    Minimax,    // rho = +Inf:     largest d
    Exponential // 0 < rho < Inf:  ((1/rho) log(1 + sum of (exp(rho sqrt(d)) - 1)))^2
};

double edgeWeight(PathCostRule rule, double rho, double d);
double finalDistance(PathCostRule rule, double rho, double x);

// Fills the n-by-m matrix E2 (column i: distances from node subsetIndex[i])
// and adds the connection counts into counts. k = 0 reads D2 as a full n-by-n
// matrix; otherwise D2 and NN are k-by-n neighbour lists (NN 1-based, every
// entry in 1..n). Returns false, having written nothing, when its scratch
// memory cannot be obtained.
bool pathDistances(PathCostRule rule, double rho, double* E2, double* counts, std::int32_t n,
                   std::int32_t m, std::int32_t k, const double* D2, const std::int32_t* NN,
                   const std::int32_t* subsetIndex);

#endif
