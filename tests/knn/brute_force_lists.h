// The k nearest other points of every point by the formula, ties to the
// smaller number: the plain reference of the k-NN tests and fuzzing.
#ifndef MEXDIST_TESTS_KNN_BRUTE_FORCE_LISTS_H
#define MEXDIST_TESTS_KNN_BRUTE_FORCE_LISTS_H

#include "knn_search.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

// k entries per point, point u's at u * k: squared lengths and 0-based numbers.
struct Lists {
    std::vector<double> d2;
    std::vector<std::int32_t> nn;
};

// x holds n points of d coordinates, point after point.
inline Lists bruteForce(const std::vector<double>& x, std::int64_t d, std::int64_t n,
                        std::int64_t k) {
    Lists lists{std::vector<double>(k * n), std::vector<std::int32_t>(k * n)};
    std::vector<std::pair<double, std::int32_t>> ranked;
    for (std::int64_t u = 0; u < n; ++u) {
        ranked.clear();
        for (std::int64_t v = 0; v < n; ++v) {
            if (v != u)
                ranked.push_back({squaredDistance(&x[u * d], &x[v * d], d), std::int32_t(v)});
        }
        std::sort(ranked.begin(), ranked.end());
        for (std::int64_t r = 0; r < k; ++r) {
            lists.d2[u * k + r] = ranked[r].first;
            lists.nn[u * k + r] = ranked[r].second;
        }
    }
    return lists;
}

#endif
