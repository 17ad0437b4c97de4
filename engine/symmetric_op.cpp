// [D2, NN] = mexdist_engine('symmetric', D2, NN, threads): the symmetric
// graph of the neighbour lists D2 and NN (k-by-n, NN int32 from 1 to n, no
// list holding a node twice or its own node): each column its own list,
// then the nodes that list it and are not in it, by increasing length and
// then number, padded with +Inf and its own number to the longest list
// (knn/neighbour_union.h). NN comes back int32.
#include "engine_args.h"
#include "engine_ops.h"
#include "neighbour_union.h"
#include "thread_team.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace {

enum Input { kD2 = 0, kNN, kThreads, kInputCount };

const char* const kUsage = "USAGE: [D2, NN] = mexdist_engine('symmetric', D2, NN, threads)\n";

constexpr std::int64_t kChunk = 2048; // nodes a thread takes at a time

// pass(first, last) over every chunk of the nodes, on the threads.
template <typename Pass> bool overNodes(std::int64_t n, int threads, const Pass& pass) {
    const std::int64_t chunks = (n + kChunk - 1) / kChunk;
    WorkQueue queue(chunks);
    return runOnThreads(int(std::min<std::int64_t>(threads, chunks)), [&](int) {
        for (std::int64_t c; queue.take(c);)
            pass(c * kChunk, std::min(n, (c + 1) * kChunk));
        return true;
    });
}

// What both halves of the work need: every list's numbers sorted, and a
// counter per node, at 0.
struct UnionScratch {
    std::vector<std::int32_t> sorted;
    std::unique_ptr<std::atomic<std::int32_t>[]> added;

    // False when a list repeats a node or holds its own. Throws std::bad_alloc.
    bool prepare(const NeighbourLists& lists, int threads) {
        sorted.resize(std::size_t(lists.n * lists.k));
        added.reset(new std::atomic<std::int32_t>[std::size_t(lists.n)]);
        for (std::int64_t v = 0; v < lists.n; ++v)
            added[v].store(0, std::memory_order_relaxed);
        std::atomic<bool> valid{true};
        if (!overNodes(lists.n, threads, [&](std::int64_t first, std::int64_t last) {
                if (!sortLists(lists, sorted.data(), first, last))
                    valid.store(false, std::memory_order_relaxed);
            }))
            throw std::bad_alloc();
        return valid.load();
    }
};

enum : std::int64_t { kRepeated = -1, kNoMemory = 0 };

// k plus the most nodes any list gains, or kRepeated, or kNoMemory.
std::int64_t unionWidth(const NeighbourLists& lists, int threads) noexcept {
    try {
        UnionScratch scratch;
        if (!scratch.prepare(lists, threads))
            return kRepeated;
        if (!overNodes(lists.n, threads, [&](std::int64_t first, std::int64_t last) {
                countAdded(lists, scratch.sorted.data(), scratch.added.get(), first, last);
            }))
            return kNoMemory;
        std::int32_t most = 0;
        for (std::int64_t v = 0; v < lists.n; ++v)
            most = std::max(most, scratch.added[v].load(std::memory_order_relaxed));
        return lists.k + most;
    } catch (...) {
        return kNoMemory;
    }
}

// False when memory ran out.
bool fillUnion(const NeighbourLists& lists, const UnionLists& out, int threads) noexcept {
    try {
        UnionScratch scratch;
        scratch.prepare(lists, threads);
        return overNodes(lists.n, threads,
                         [&](std::int64_t first, std::int64_t last) {
                             writeUnion(lists, scratch.sorted.data(), scratch.added.get(), out,
                                        first, last);
                         }) &&
               overNodes(lists.n, threads, [&](std::int64_t first, std::int64_t last) {
                   finishUnion(lists, scratch.added.get(), out, first, last);
               });
    } catch (...) {
        return false;
    }
}

} // namespace

void symmetricOp(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    checkCounts(nlhs, 2, nrhs, kInputCount, kUsage);
    // Both outputs are made: the host holds slots for those asked only.
    if (nlhs < 2)
        reportUsage(kUsage);
    const PathGraph graph = graphArgs(prhs[kD2], prhs[kNN]);
    if (graph.k == 0)
        reportArgument("symmetric: 'NN' must hold neighbour lists.");
    const int threads = threadCount(prhs[kThreads]);
    const NeighbourLists lists{graph.n, graph.k, graph.D2, graph.NN};
    const std::int64_t width = unionWidth(lists, threads);
    if (width == kRepeated)
        reportArgument("symmetric: no list may hold a node twice or its own node.");
    if (width == kNoMemory)
        reportOutOfMemory();
    plhs[0] = createMatrix(std::size_t(width), std::size_t(graph.n));
    plhs[1] = createInt32Matrix(std::size_t(width), std::size_t(graph.n));
    const UnionLists out{width, mxGetPr(plhs[0]), static_cast<std::int32_t*>(mxGetData(plhs[1]))};
    if (!fillUnion(lists, out, threads))
        reportOutOfMemory();
}
