// The high-dimensional search: every query against every point, screened by
// dot products of centred coordinates in float.
#ifndef MEXDIST_KNN_BLOCKED_PRODUCTS_H
#define MEXDIST_KNN_BLOCKED_PRODUCTS_H

#include "knn_search.h"

// Queries handled together, in rows of kQueryRow against one panel of points.
constexpr std::int64_t kQueryBlock = 60;
constexpr std::int64_t kQueryRow = 6;

// Points in a part of the panels' building (a whole number of panels).
constexpr std::int64_t kPanelPart = 4096;

// The panels of points a block of the search takes at once.
std::int64_t panelsPerBlock(std::int64_t d);

inline int lowestBit(std::uint64_t mask) {
#if defined(__GNUC__)
    return __builtin_ctzll(mask);
#else
    int bit = 0;
    while ((mask >> bit & 1) == 0)
        ++bit;
    return bit;
#endif
}

// Obtains the panels' memory and starts their first round. Throws
// std::bad_alloc.
void startPanels(KnnIndex& index);
// The parts of the current round (0 once built), one part, the next round.
std::int64_t panelParts(const KnnIndex& index);
void buildPanelPart(KnnIndex& index, std::int64_t part);
void nextPanelRound(KnnIndex& index);

// A bound on the screened distance of every point whose exact distance does
// not exceed kth, for a query of centred squared norm queryNorm and of
// squared norm panelNorm in the panels.
double screeningBound(double kth, double queryNorm, double panelNorm, const KnnIndex& index);

void blockedSearch(const KnnIndex& index, KnnScratch& scratch, const KnnLists& lists);

// The screen of one row of queries (their panel coordinates,
// coordinate-major, kQueryRow per coordinate) against `count` consecutive
// panels (from 1 to the kernel's step): bit l of kept[c][j] is set unless the
// screened distance norm(q_j) + norm(p_l) - 2 q_j'p_l of point l of panel c,
// the products summed in float and the rest in double, is above bounds[j]
// and above the point's own bound, pointBounds[c * kPanelWidth + l] (-Inf
// where only the queries' lists take the pair).
// The plain form and, where the processor has them, AVX2 with FMA
// (screen_avx2.cpp) and AVX-512 (screen_avx512.cpp); they differ only in the
// rounding of the float sums, which the bound covers in any order.
struct ScreenRow {
    const float* queries;
    const double* queryNorms;
    const double* bounds;
    std::int64_t d;
};
using KeptBits = std::uint16_t[kQueryRow];
using ScreenFunction = void (*)(const ScreenRow& row, const float* panels, const double* norms,
                                const double* pointBounds, int count, KeptBits* kept);
struct ScreenKernel {
    ScreenFunction screen;
    int step; // panels a call takes at most
};
void screenPanelsPlain(const ScreenRow& row, const float* panels, const double* norms,
                       const double* pointBounds, int count, KeptBits* kept);
bool haveAvx2Fma();
void screenPanelsAvx2(const ScreenRow& row, const float* panels, const double* norms,
                      const double* pointBounds, int count, KeptBits* kept);
bool haveAvx512();
void screenPanelsAvx512(const ScreenRow& row, const float* panels, const double* norms,
                        const double* pointBounds, int count, KeptBits* kept);
constexpr int kAvx512Step = 2;

// Points a screen call kept, waiting for their exact distances: a point kept
// for the query at place j from the rows' first query.
struct KeptPair {
    std::int32_t j;
    std::int32_t point;
};
struct PendingPairs {
    KeptPair pairs[kAvx512Step * kQueryRow * kPanelWidth + 3];
    int count = 0;
};

// The exact distances of the pending pairs, four at a time (each
// squaredDistance's bits), the query of a pair at firstQuery + j: all of
// them if `all`, else whole fours only (the rest wait for the next call).
// Returns how many were computed.
int pendingDistances(const double* points, std::int64_t d, std::int64_t firstQuery,
                     const PendingPairs& pending, bool all,
                     double (&distances)[sizeof(PendingPairs::pairs) / sizeof(KeptPair)]);

// The one choice of the screen's kernel: the widest the processor has and
// `widest` allows (AVX2 counts as Avx).
ScreenKernel screenKernelFor(VectorWidth widest);

#endif
