// Full-matrix mode: the weight tables of a call and the scans that relax a
// popped node's column, plain and in SSE2 and AVX registers.
#ifndef MEXDIST_GRAPH_COLUMN_SCANS_H
#define MEXDIST_GRAPH_COLUMN_SCANS_H

#include "edge_relaxation.h"
#include "path_search.h"

#include <cstddef>
#include <cstdint>

// Column u of a full matrix as the scans read it: its n exact weights (or,
// for the rounded scans, D2, from which they are formed on demand), the
// weights rounded down, and the column likely read next, which the scans
// fetch ahead.
struct FullColumn {
    std::int32_t n;
    const double* weights;
    const float* lowerWeights;
    const char* next;
    double rho;
    std::int32_t* passed; // rounded scans: room for n entries that pass
};

// Relaxes the edges from the popped node to every node of the column.
using ColumnRelaxation = void (*)(const FullColumn& column, PoppedNode from, SearchState state);

// The scan of one rule, over the weight table or the rounded one; the scan
// must be available.
template <PathCostRule rule>
ColumnRelaxation columnRelaxation(ColumnScan scan, bool roundedWeights);

// table[i] = edgeWeight(D2[i]), i < count.
void buildEdgeWeights(PathCostRule rule, double rho, const double* D2, std::size_t count,
                      double* table);

// table[i] = edgeWeight(D2[i]) rounded down to single precision, i < count.
void buildRoundedWeights(PathCostRule rule, double rho, const double* D2, std::size_t count,
                         float* table);

#endif
