// The nanoflann peer of the neighbour-graph section (bench/run_knn.py): the
// exact k nearest other points of every point by nanoflann's k-d tree
// (leaves of 10, its default), the queries split into equal ranges over
// the threads. Times the whole job, the tree's build included, as knnGraph
// is timed.
// Usage: nanoflann_peer POINTS d n k threads runs OUT
// POINTS: n-by-d doubles, point after point; OUT: the k neighbours of each
// point (int32, 1-based, nearest first). Prints seconds=BEST.
#include <nanoflann.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

struct Points {
    const double* x;
    std::size_t d, n;
    std::size_t kdtree_get_point_count() const { return n; }
    double kdtree_get_pt(std::size_t i, std::size_t dim) const { return x[i * d + dim]; }
    template <class Box> bool kdtree_get_bbox(Box&) const { return false; }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Points>,
                                                 Points, -1, std::size_t>;

// The k + 1 nearest of points first..last-1 (the point itself among them,
// dropped), 1-based.
void query(const Tree& tree, const Points& points, std::size_t k, std::size_t first,
           std::size_t last, std::int32_t* out) {
    std::vector<std::size_t> found(k + 1);
    std::vector<double> distances(k + 1);
    for (std::size_t p = first; p < last; ++p) {
        nanoflann::KNNResultSet<double, std::size_t> result(k + 1);
        result.init(found.data(), distances.data());
        tree.findNeighbors(result, points.x + p * points.d, nanoflann::SearchParams());
        std::size_t r = 0;
        for (std::size_t i = 0; i <= k && r < k; ++i) {
            if (found[i] != p)
                out[p * k + r++] = std::int32_t(found[i] + 1);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: nanoflann_peer POINTS d n k threads runs OUT\n");
        return 2;
    }
    const std::size_t d = std::strtoul(argv[2], nullptr, 10),
                      n = std::strtoul(argv[3], nullptr, 10);
    const std::size_t k = std::strtoul(argv[4], nullptr, 10);
    const int threads = std::atoi(argv[5]), runs = std::atoi(argv[6]);
    std::vector<double> x(d * n);
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr || std::fread(x.data(), sizeof(double), x.size(), in) != x.size())
        return 1;
    std::fclose(in);
    const Points points{x.data(), d, n};
    std::vector<std::int32_t> out(k * n);
    double best = 1e300;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        Tree tree(int(d), points, nanoflann::KDTreeSingleIndexAdaptorParams(10));
        tree.buildIndex();
        std::vector<std::thread> team;
        for (int t = 0; t < threads; ++t) {
            const std::size_t first = n * t / threads, last = n * (t + 1) / threads;
            team.emplace_back(query, std::cref(tree), std::cref(points), k, first, last,
                              out.data());
        }
        for (std::thread& thread : team)
            thread.join();
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::FILE* file = std::fopen(argv[7], "wb");
    if (file == nullptr ||
        std::fwrite(out.data(), sizeof(std::int32_t), out.size(), file) != out.size())
        return 1;
    std::fclose(file);
    std::printf("seconds=%.6f\n", best);
    return 0;
}
