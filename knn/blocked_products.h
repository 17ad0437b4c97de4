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
// coordinate-major, kQueryRow per coordinate) against one panel: bit l of
// kept[j] is set unless the screened distance
// norm(q_j) + norm(p_l) - 2 q_j'p_l, the products summed in float and the
// rest in double, is above bounds[j]. The plain form and, where the
// processor has them, AVX2 with FMA (screen_avx2.cpp).
struct ScreenRow {
    const float* queries;
    const double* queryNorms;
    const double* bounds;
    std::int64_t d;
};
using KeptBits = std::uint16_t[kQueryRow];
void screenPanelPlain(const ScreenRow& row, const float* panel, const double* norms,
                      KeptBits& kept);
bool haveAvx2Fma();
void screenPanelAvx2(const ScreenRow& row, const float* panel, const double* norms, KeptBits& kept);

// Which kernel blockedSearch uses: the fastest the processor has, unless told
// to use the plain one (tests compare both).
void usePlainScreenOnly(bool plainOnly);

#endif
