// The machine's streaming bandwidth beside the drivers' scaling table: a
// STREAM-like triad, a[i] = b[i] + s * c[i] over arrays far larger than the
// caches, on 1 thread and on each count given, every thread on its own part.
// Prints one line per count: threads, GB/s (24 bytes moved per element, the
// best of five passes).
#include "thread_team.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    const std::size_t count = std::size_t(1) << 25; // 3 x 256 MiB
    std::vector<double> a(count, 0.0), b(count, 1.0), c(count, 2.0);
    for (int i = 1; i < argc; ++i) {
        const int threads = std::atoi(argv[i]);
        double best = 1e30;
        for (int pass = 0; pass < 5; ++pass) {
            const auto start = std::chrono::steady_clock::now();
            runOnThreads(threads, [&](int t) {
                const std::size_t first = count * t / threads, last = count * (t + 1) / threads;
                for (std::size_t j = first; j < last; ++j)
                    a[j] = b[j] + 3.0 * c[j];
                return true;
            });
            best = std::min(
                best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::printf("%d %.1f\n", threads, 24.0 * count / best / 1e9);
    }
    return a[count / 2] == 7.0 ? 0 : 1;
}
