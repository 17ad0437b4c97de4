// Times the neighbour search on uniform random points in [0, 1]^d, or on
// the n points of d doubles each in FILE, one thread:
// bench_knn d n k [tree|blocked|pairs|auto] [repeats] [FILE] (pairs: the
// blocked search that takes each pair once). Prints the best
// seconds of the build and of the whole search. MEXDIST_VECTOR_WIDTH caps
// the screen's lanes as it caps the engine's.
#include "knn_search.h"
#include "pair_blocks.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_knn d n k [tree|blocked|pairs|auto] [repeats] [FILE]\n");
        return 2;
    }
    const std::int64_t d = std::atoll(argv[1]), n = std::atoll(argv[2]), k = std::atoll(argv[3]);
    KnnMethod method = chooseKnnMethod(d, n);
    if (argc > 4 && std::strcmp(argv[4], "tree") == 0)
        method = KnnMethod::KdTree;
    const bool byPairs = argc > 4 && std::strcmp(argv[4], "pairs") == 0;
    if (argc > 4 && (std::strcmp(argv[4], "blocked") == 0 || byPairs))
        method = KnnMethod::BlockedProducts;
    const int repeats = argc > 5 ? std::atoi(argv[5]) : 1;
    std::mt19937_64 g(1);
    std::uniform_real_distribution<double> uniform(0, 1);
    std::vector<double> x(d * n);
    for (double& value : x)
        value = uniform(g);
    if (argc > 6) {
        std::FILE* file = std::fopen(argv[6], "rb");
        const bool read =
            file != nullptr && std::fread(x.data(), sizeof(double), x.size(), file) == x.size();
        if (file != nullptr)
            std::fclose(file);
        if (!read) {
            std::fprintf(stderr, "bench_knn: cannot read %zu doubles from %s\n", x.size(), argv[6]);
            return 1;
        }
    }
    std::vector<double> d2(k * n);
    std::vector<std::int32_t> nn(k * n);
    double bestBuild = 1e300, bestTotal = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        KnnIndex index;
        KnnScratch scratch;
        if (!buildKnnIndex(KnnPoints<double>{x.data(), d, n}, method, index) ||
            !prepareKnnScratch(index, k, scratch))
            return 1;
        index.screenWidth = allowedVectorWidth().value_or(VectorWidth::Avx512);
        const auto built = std::chrono::steady_clock::now();
        if (byPairs) {
            KnnRunningLists lists;
            PairScratch pairScratch;
            if (!startRunningLists(index, k, lists) || !preparePairScratch(index, k, pairScratch))
                return 1;
            pairSearch(index, lists, pairScratch, n);
            copyFinishedLists(lists, {0, n, d2.data(), nn.data()});
        } else {
            knnSearch(index, scratch, {0, n, d2.data(), nn.data()});
        }
        const auto done = std::chrono::steady_clock::now();
        bestBuild = std::min(bestBuild, std::chrono::duration<double>(built - start).count());
        bestTotal = std::min(bestTotal, std::chrono::duration<double>(done - start).count());
    }
    std::printf("%s d=%lld n=%lld k=%lld build %.3f s total %.3f s\n",
                method == KnnMethod::KdTree ? "tree"
                : byPairs                   ? "pairs"
                                            : "blocked",
                (long long)d, (long long)n, (long long)k, bestBuild, bestTotal);
    return 0;
}
