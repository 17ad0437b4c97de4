// The order of a query's pixel groups, from the pixel distances of its pairs.
#include "group_order.h"

#include <algorithm>
#include <cmath>

void startGroupOrder(NeighbourSearch& search) {
    NeighbourScratch& s = search.s;
    std::fill(s.groupSums.begin(), s.groupSums.begin() + search.l.groups, 0.0);
    std::fill(s.groupVisits.begin(), s.groupVisits.begin() + search.l.groups, 0u);
    s.pairsOfQuery = 0;
    s.nextReorder = 8;
}

void learnGroupOrder(NeighbourSearch& search, std::uint64_t visited) {
    NeighbourScratch& s = search.s;
    const LaneGeometry& l = search.l;
    const std::uint32_t rows = search.g.rows;
    for (std::uint64_t i = 0; i < visited; ++i) {
        const std::uint32_t group = s.visitOrder[i];
        // Groups are numbered down a column first: with groupsPerColumn 3 and lanes 8, group 7 is
        // in column y = 2 and starts at x0 = 8.
        const std::size_t y = group / l.groupsPerColumn, x0 = (group % l.groupsPerColumn) * l.lanes;
        const double* d = s.pixelDistances.data() + l.rowsPadded * y;
        double sum = 0.0;
        // The last group of a column may reach past rows; its padded lanes are left out so that
        // they do not enter the mean.
        for (std::size_t x = x0; x < std::min<std::size_t>(x0 + l.lanes, rows); ++x)
            sum += d[x];
        if (std::isnan(sum)) // a NaN pair says nothing of where the distance lies
            continue;
        s.groupSums[group] += sum;
        ++s.groupVisits[group];
    }
    if (++s.pairsOfQuery < s.nextReorder)
        return;
    // Doubling keeps the sorts few: 1000 pairs sort at 8, 16, ..., 512, seven times.
    s.nextReorder *= 2;
    double* mean = s.groupMeans.data();
    for (std::size_t g = 0; g < l.groups; ++g)
        mean[g] = s.groupVisits[g] > 0 ? s.groupSums[g] / s.groupVisits[g] : -1.0;
    // A mean of -1 falls behind those of the non-negative distances, and stability keeps the
    // unvisited groups in their order.
    std::stable_sort(s.visitOrder.begin(), s.visitOrder.begin() + l.groups,
                     [mean](std::uint32_t i, std::uint32_t j) { return mean[i] > mean[j]; });
}
