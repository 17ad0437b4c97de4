// The engine's neighbour search on Fashion-MNIST on several threads:
//
//   bench_neighbour_threads [queries [countB [radius [k [threads ...]]]]]
//
// The first queries test images (480) against the first countB training
// images (60,000), the image form ('imageneighbours', the images as uint8)
// at radius r (1) and k (1), once on each number of threads (1 8 15 by
// default): the wall time, the process's processor time (user and system,
// which shows the job's own cost apart from the other jobs of a shared
// machine), the cores it kept busy, and the speed-up against the first
// count. With MEXDIST_BENCH_BUDGET=s the job runs as distortionNeighbours
// runs it in a process: calls of s seconds writing into the result in
// place from the planes made once (the planes not timed). Every run's idx
// and dist must be the first run's bit for bit; MEXDIST_BENCH_SAVE=file
// writes the first run's found there, to compare builds.
#include "bench_clock.h"
#include "embedded_host.h"
#include "fashion_images.h"
#include "modules.h"
#include "same_bits.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using embedded_host::Array;
using embedded_host::doubleScalar;

embedded_host::CallResult engine(const char* op, std::vector<const mxArray*> inputs, int nlhs) {
    Array name = embedded_host::charMatrix(1, std::strlen(op),
                                           std::vector<char16_t>(op, op + std::strlen(op)));
    inputs.insert(inputs.begin(), name.get());
    embedded_host::CallResult result =
        embedded_host::call(mexdist_engine_mexFunction, nlhs, inputs);
    if (result.failed) {
        std::fprintf(stderr, "%s failed: %s\n", op, result.error.c_str());
        std::exit(1);
    }
    return result;
}

struct Job {
    Array imagesA, imagesB, countA, countB, rows, cols, radius, k, first, last;
    std::uint32_t queries, images, neighbours;
};

// The planes of every image of a set, made once as the driver makes them.
Array planesOf(const Array& images, const Array& count, const Array& rows, const Array& cols,
               std::uint32_t n) {
    Array first = doubleScalar(1), last = doubleScalar(n), threads = doubleScalar(15);
    embedded_host::CallResult made = engine(
        "planes",
        {images.get(), count.get(), rows.get(), cols.get(), first.get(), last.get(), threads.get()},
        1);
    return std::move(made.outputs[0]);
}

// The whole job on threads threads: found, 2k-by-queries.
std::vector<double> search(const Job& job, int threads, double budget, const Array& planesA,
                           const Array& planesB, int& calls) {
    Array threadCount = doubleScalar(threads);
    calls = 0;
    if (budget <= 0) {
        embedded_host::CallResult result =
            engine("imageneighbours",
                   {job.imagesA.get(), job.imagesB.get(), job.countA.get(), job.countB.get(),
                    job.rows.get(), job.cols.get(), job.radius.get(), job.k.get(), job.first.get(),
                    job.last.get(), threadCount.get()},
                   1);
        calls = 1;
        return embedded_host::doubleValues(result.outputs[0].get());
    }
    // In place: the engine writes into found, which the host hands it.
    Array found = embedded_host::doubleMatrix(2 * std::size_t(job.neighbours), job.queries);
    Array seconds = doubleScalar(budget);
    for (std::uint32_t next = 1; next <= job.queries; ++calls) {
        Array from = doubleScalar(next);
        embedded_host::CallResult result =
            engine("imageneighbours",
                   {job.imagesA.get(), job.imagesB.get(), job.countA.get(), job.countB.get(),
                    job.rows.get(), job.cols.get(), job.radius.get(), job.k.get(), from.get(),
                    job.last.get(), threadCount.get(), planesA.get(), planesB.get(), seconds.get(),
                    found.get()},
                   1);
        next += static_cast<std::uint32_t>(embedded_host::doubleValues(result.outputs[0].get())[0]);
    }
    return embedded_host::doubleValues(found.get());
}

} // namespace

int main(int argc, char** argv) {
    const std::uint32_t queries = argc > 1 ? std::atoi(argv[1]) : 480;
    const std::uint32_t countB = argc > 2 ? std::atoi(argv[2]) : 60000;
    const int radius = argc > 3 ? std::atoi(argv[3]) : 1;
    const std::uint32_t k = argc > 4 ? std::atoi(argv[4]) : 1;
    std::vector<int> threadCounts;
    for (int i = 5; i < argc; ++i)
        threadCounts.push_back(std::atoi(argv[i]));
    if (threadCounts.empty())
        threadCounts = {1, 8, 15};
    const char* budgetText = std::getenv("MEXDIST_BENCH_BUDGET");
    const double budget = budgetText != nullptr ? std::atof(budgetText) : 0;

    Job job;
    job.queries = queries;
    job.images = countB;
    job.neighbours = k;
    job.imagesA = embedded_host::uint8Matrix(
        784, queries, readFashionImages("t10k-images-idx3-ubyte.gz", queries));
    job.imagesB = embedded_host::uint8Matrix(
        784, countB, readFashionImages("train-images-idx3-ubyte.gz", countB));
    job.countA = doubleScalar(queries);
    job.countB = doubleScalar(countB);
    job.rows = doubleScalar(28);
    job.cols = doubleScalar(28);
    job.radius = doubleScalar(radius);
    job.k = doubleScalar(k);
    job.first = doubleScalar(1);
    job.last = doubleScalar(queries);
    Array planesA, planesB;
    if (budget > 0) {
        planesA = planesOf(job.imagesA, job.countA, job.rows, job.cols, queries);
        planesB = planesOf(job.imagesB, job.countB, job.rows, job.cols, countB);
    }

    std::printf("%u x %u, r %d, k %u, %s; load %s\n", queries, countB, radius, k,
                budget > 0 ? ("calls of " + std::to_string(budget) + " s in place").c_str()
                           : "one call",
                loadAverage().c_str());
    std::vector<double> first;
    double baseWall = 0, baseProcessor = 0;
    for (int threads : threadCounts) {
        int calls = 0;
        const double wall0 = wallSeconds(), cpu0 = processorSeconds();
        const std::vector<double> found = search(job, threads, budget, planesA, planesB, calls);
        const double wall = wallSeconds() - wall0, cpu = processorSeconds() - cpu0;
        bool same = true;
        if (first.empty()) {
            first = found;
            if (const char* path = std::getenv("MEXDIST_BENCH_SAVE")) {
                // The answer's bits, to compare builds with cmp.
                FILE* out = std::fopen(path, "wb");
                if (out == nullptr ||
                    std::fwrite(found.data(), sizeof(double), found.size(), out) != found.size()) {
                    std::fprintf(stderr, "cannot write %s\n", path);
                    return 1;
                }
                std::fclose(out);
            }
            baseWall = wall;
            baseProcessor = cpu;
        } else {
            same = found.size() == first.size();
            for (std::size_t i = 0; same && i < found.size(); ++i)
                same = sameBits(found[i], first[i]);
        }
        std::printf("  %2d threads: %7.2f s, %5.2f x (%.2f P); processor %7.2f s, %.2f x the "
                    "first's, %.1f cores busy; %d calls; load %s%s\n",
                    threads, wall, baseWall / wall, baseWall / wall / threads, cpu,
                    cpu / baseProcessor, cpu / wall, calls, loadAverage().c_str(),
                    same ? "" : "  ANSWERS DIFFER");
        std::fflush(stdout);
        if (!same)
            return 1;
    }
    return 0;
}
