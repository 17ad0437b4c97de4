#include "rho_tables.h"

#include "checksum.h"
#include "engine_args.h"
#include "path_search.h"

#include "thread_team.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

// The two checksums are kept as 32-bit halves, which doubles hold exactly.
enum Header {
    kMark = 0,
    kNodes,
    kNeighbours,
    kRho,
    kRenumbered,
    kOffset,
    kGraphHigh,
    kGraphLow,
    kTablesHigh,
    kTablesLow,
    kMadeInPlace, // 1: written in place into huge pages (a hint: moved no more)
    kHeaderValues = 12
};
// The mark names the checksums' form too: tables sealed by parts of the
// blocks on threads are told from those of before.
constexpr double kTablesMark = 20261219.5;
constexpr std::size_t kAlignment = 64;

std::size_t headerBytes() {
    return kHeaderValues * sizeof(double);
}

bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The checksum of a block on threads; out of memory is the engine's error.
std::uint64_t checksumOf(const void* data, std::size_t bytes, int threads) {
    std::uint64_t value = 0;
    if (!checksumOnThreads(data, bytes, threads, value))
        reportOutOfMemory();
    return value;
}

// The graph's identity: its sizes, the bits of D2, NN and rho.
std::uint64_t graphChecksum(const PathGraph& graph, double rho, int threads) {
    const std::size_t entries = std::size_t(graph.n) * std::size_t(graph.k);
    Checksum sum;
    sum.addWord(std::uint64_t(graph.n));
    sum.addWord(std::uint64_t(graph.k));
    sum.add(&rho, sizeof rho);
    sum.addWord(checksumOf(graph.D2, entries * sizeof(double), threads));
    sum.addWord(checksumOf(graph.NN, entries * sizeof(std::int32_t), threads));
    return sum.value();
}

std::uint64_t tablesChecksum(const char* tables, std::size_t bytes, int threads) {
    return checksumOf(tables, bytes, threads);
}

// Every entry of the tables inside the graph, in parts of the nodes on
// threads.
bool tablesInRange(const PathGraph& graph, const char* tables, bool renumbered, int threads) {
    constexpr std::int32_t kPartNodes = 1 << 16;
    const std::int64_t parts = (std::int64_t(graph.n) + kPartNodes - 1) / kPartNodes;
    WorkQueue queue(parts);
    std::atomic<bool> outside{false};
    const int team = static_cast<int>(std::min<std::int64_t>(std::max(threads, 1), parts));
    if (!runOnThreads(std::max(team, 1), [&](int) {
            for (std::int64_t part; queue.take(part);) {
                const std::int32_t first = static_cast<std::int32_t>(part * kPartNodes);
                const std::int32_t end = static_cast<std::int32_t>(
                    std::min<std::int64_t>(graph.n, std::int64_t(first) + kPartNodes));
                if (!SharedPathSearch::listTablesInRange(graph, tables, renumbered, first, end))
                    outside.store(true, std::memory_order_relaxed);
            }
            return true;
        }))
        reportOutOfMemory();
    return !outside.load();
}

void putHalves(double* header, int high, std::uint64_t value) {
    header[high] = double(value >> 32);
    header[high + 1] = double(value & 0xFFFFFFFFu);
}

bool holdsHalves(const double* header, int high, std::uint64_t value) {
    return header[high] == double(value >> 32) && header[high + 1] == double(value & 0xFFFFFFFFu);
}

} // namespace

void ThreadParts::run(std::int64_t parts, const std::function<void(std::int64_t)>& body) const {
    WorkQueue queue(parts);
    const int team = static_cast<int>(std::min<std::int64_t>(std::max(threads_, 1), parts));
    const bool ran = runOnThreads(std::max(team, 1), [&](int) {
        for (std::int64_t part; queue.take(part);)
            body(part);
        return true;
    });
    // Without the team's memory no part was taken: the calling thread runs them.
    for (std::int64_t part; !ran && queue.take(part);)
        body(part);
}

// Octave hands back a copy of the matrix 'rhotables' made, in small pages,
// where a search waits on a TLB miss for most records it reads (the
// searches ran 5 to 12 % slower than over tables of their own). Each whole
// huge page of the tables is moved into a huge page: its bytes copied out,
// its small pages given back, the range marked for huge pages and the bytes
// copied back, which faults one huge page in; the bytes end as they were,
// and nothing else reads them meanwhile. Done once for the tables at an
// address (a hint kept between calls: a new matrix at the same place only
// stays in small pages).
void regatherIntoHugePages(const char* tables, std::size_t bytes, int threads) {
#if defined(__linux__)
    static std::atomic<std::uintptr_t> lastStart{0};
    static std::atomic<std::size_t> lastBytes{0};
    constexpr std::uintptr_t kHuge = std::uintptr_t(1) << 21;
    const std::uintptr_t from =
        (reinterpret_cast<std::uintptr_t>(tables) + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(tables) + bytes) & ~(kHuge - 1);
    if (to <= from || (lastStart.load() == from && lastBytes.load() == to - from))
        return;
    const std::int64_t pages = static_cast<std::int64_t>((to - from) / kHuge);
    WorkQueue queue(pages);
    const int team = static_cast<int>(std::min<std::int64_t>(std::max(threads, 1), pages));
    runOnThreads(team, [&](int) {
        void* copy = std::malloc(kHuge);
        for (std::int64_t page; copy != nullptr && queue.take(page);) {
            char* start = reinterpret_cast<char*>(from + std::uintptr_t(page) * kHuge);
            std::memcpy(copy, start, kHuge);
            if (madvise(start, kHuge, MADV_DONTNEED) == 0)
                madvise(start, kHuge, MADV_HUGEPAGE);
            std::memcpy(start, copy, kHuge);
        }
        std::free(copy);
        return true;
    });
    lastStart.store(from);
    lastBytes.store(to - from);
#else
    (void)tables;
    (void)bytes;
    (void)threads;
#endif
}

// The whole huge pages inside [start, start + bytes) given back and marked
// for huge pages (Linux; elsewhere nothing is done).
void dropSmallPages(char* start, std::size_t bytes) {
#if defined(__linux__)
    constexpr std::uintptr_t kHuge = std::uintptr_t(1) << 21;
    const std::uintptr_t from =
        (reinterpret_cast<std::uintptr_t>(start) + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~(kHuge - 1);
    if (to > from && madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0)
        madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)start;
    (void)bytes;
#endif
}

RhoTables rhoTablesOf(const mxArray* matrix, const PathGraph& graph, double rho, int threads) {
    const RhoTables none{nullptr, false};
    if (!holdsData(matrix))
        return none;
    const std::int32_t n = graph.n, k = graph.k;
    const double* header = isDoubleMatrix(matrix) ? mxGetPr(matrix) : nullptr;
    if (k == 0 || header == nullptr || heldValues(matrix) < kHeaderValues ||
        header[kMark] != kTablesMark || header[kNodes] != n || header[kNeighbours] != k ||
        !sameBits(header[kRho], rho) ||
        !holdsHalves(header, kGraphHigh, graphChecksum(graph, rho, threads)))
        reportArgument("rhopath: 'T' holds no tables of this graph and rho (made by "
                       "mexdist_engine('rhotables', D2, NN, rho)).");
    const std::size_t bytes = SharedPathSearch::listTableBytes(graph);
    const bool offsetFits =
        header[kOffset] >= headerBytes() && header[kOffset] < headerBytes() + kAlignment;
    const std::size_t offset = offsetFits ? static_cast<std::size_t>(header[kOffset]) : 0;
    const char* tables = reinterpret_cast<const char*>(header) + offset;
    if (!offsetFits || heldValues(matrix) * sizeof(double) < offset + bytes ||
        !holdsHalves(header, kTablesHigh, tablesChecksum(tables, bytes, threads)))
        reportArgument("rhopath: 'T' was altered after 'rhotables' made it.");
    // A copy that lost the alignment is whole but not read in place: the
    // piece builds its own tables.
    const bool renumbered = header[kRenumbered] != 0;
    if (reinterpret_cast<std::uintptr_t>(tables) % kAlignment != 0 ||
        !tablesInRange(graph, tables, renumbered, threads))
        return none;
    if (header[kMadeInPlace] != 1)
        regatherIntoHugePages(tables, bytes, threads);
    return {tables, renumbered};
}

std::size_t rhoTablesValues(const PathGraph& graph) {
    if (graph.k == 0)
        return 0;
    const std::size_t bytes = headerBytes() + kAlignment + SharedPathSearch::listTableBytes(graph);
    return (bytes + sizeof(double) - 1) / sizeof(double);
}

char* placeRhoTables(double* header, const PathGraph& graph, double rho, bool inPlace) {
    char* start = reinterpret_cast<char*>(header) + headerBytes();
    const std::size_t pad =
        (kAlignment - reinterpret_cast<std::uintptr_t>(start) % kAlignment) % kAlignment;
    std::fill(header, header + kHeaderValues, 0.0);
    header[kMark] = kTablesMark;
    header[kNodes] = graph.n;
    header[kNeighbours] = graph.k;
    header[kRho] = rho;
    header[kOffset] = static_cast<double>(headerBytes() + pad);
    header[kMadeInPlace] = inPlace ? 1 : 0;
    char* tables = start + pad;
    // The caller's matrix was filled by the host in small pages: the whole
    // huge pages of the tables are given back (a page given back reads as
    // zeros, and the build writes every byte of the tables a search reads),
    // so that the fill faults them in as huge pages, on its threads.
    if (inPlace)
        dropSmallPages(tables, SharedPathSearch::listTableBytes(graph));
    return tables;
}

mxArray* createRhoTables(const PathGraph& graph, double rho, char** tables) {
    mxArray* matrix = createMatrix(rhoTablesValues(graph), 1);
    *tables = placeRhoTables(mxGetPr(matrix), graph, rho, false);
    return matrix;
}

void sealRhoTables(double* header, const PathGraph& graph, double rho, bool renumbered,
                   int threads) {
    header[kRenumbered] = renumbered ? 1 : 0;
    putHalves(header, kGraphHigh, graphChecksum(graph, rho, threads));
    const char* tables = reinterpret_cast<const char*>(header) + std::size_t(header[kOffset]);
    putHalves(header, kTablesHigh,
              tablesChecksum(tables, SharedPathSearch::listTableBytes(graph), threads));
}
