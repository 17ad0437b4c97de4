#include "rho_tables.h"

#include "checksum.h"
#include "engine_args.h"
#include "path_search.h"

#include <cstring>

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
    kHeaderValues = 12
};
constexpr double kTablesMark = 20261218.5;
constexpr std::size_t kAlignment = 64;

std::size_t headerBytes() {
    return kHeaderValues * sizeof(double);
}

bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The graph's identity: its sizes, the bits of D2, NN and rho.
std::uint64_t graphChecksum(const PathGraph& graph, double rho) {
    const std::size_t entries = std::size_t(graph.n) * std::size_t(graph.k);
    Checksum sum;
    sum.addWord(std::uint64_t(graph.n));
    sum.addWord(std::uint64_t(graph.k));
    sum.add(&rho, sizeof rho);
    sum.add(graph.D2, entries * sizeof(double));
    sum.add(graph.NN, entries * sizeof(std::int32_t));
    return sum.value();
}

std::uint64_t tablesChecksum(const char* tables, std::size_t bytes) {
    Checksum sum;
    sum.add(tables, bytes);
    return sum.value();
}

void putHalves(double* header, int high, std::uint64_t value) {
    header[high] = double(value >> 32);
    header[high + 1] = double(value & 0xFFFFFFFFu);
}

bool holdsHalves(const double* header, int high, std::uint64_t value) {
    return header[high] == double(value >> 32) && header[high + 1] == double(value & 0xFFFFFFFFu);
}

} // namespace

RhoTables rhoTablesOf(const mxArray* matrix, const PathGraph& graph, double rho) {
    const RhoTables none{nullptr, false};
    if (!holdsData(matrix))
        return none;
    const std::int32_t n = graph.n, k = graph.k;
    const double* header = isDoubleMatrix(matrix) ? mxGetPr(matrix) : nullptr;
    if (k == 0 || header == nullptr || heldValues(matrix) < kHeaderValues ||
        header[kMark] != kTablesMark || header[kNodes] != n || header[kNeighbours] != k ||
        !sameBits(header[kRho], rho) || !holdsHalves(header, kGraphHigh, graphChecksum(graph, rho)))
        reportArgument("rhopath: 'T' holds no tables of this graph and rho (made by "
                       "mexdist_engine('rhotables', D2, NN, rho)).");
    const std::size_t bytes = SharedPathSearch::listTableBytes(graph);
    const bool offsetFits =
        header[kOffset] >= headerBytes() && header[kOffset] < headerBytes() + kAlignment;
    const std::size_t offset = offsetFits ? static_cast<std::size_t>(header[kOffset]) : 0;
    const char* tables = reinterpret_cast<const char*>(header) + offset;
    if (!offsetFits || heldValues(matrix) * sizeof(double) < offset + bytes ||
        !holdsHalves(header, kTablesHigh, tablesChecksum(tables, bytes)))
        reportArgument("rhopath: 'T' was altered after 'rhotables' made it.");
    // A copy that lost the alignment is whole but not read in place: the
    // piece builds its own tables.
    const bool renumbered = header[kRenumbered] != 0;
    if (reinterpret_cast<std::uintptr_t>(tables) % kAlignment != 0 ||
        !SharedPathSearch::listTablesInRange(graph, tables, renumbered))
        return none;
    return {tables, renumbered};
}

mxArray* createRhoTables(const PathGraph& graph, double rho, char** tables) {
    const std::size_t bytes = headerBytes() + kAlignment + SharedPathSearch::listTableBytes(graph);
    mxArray* matrix = createMatrix((bytes + sizeof(double) - 1) / sizeof(double), 1);
    double* header = mxGetPr(matrix);
    char* start = reinterpret_cast<char*>(header) + headerBytes();
    const std::size_t pad =
        (kAlignment - reinterpret_cast<std::uintptr_t>(start) % kAlignment) % kAlignment;
    header[kMark] = kTablesMark;
    header[kNodes] = graph.n;
    header[kNeighbours] = graph.k;
    header[kRho] = rho;
    header[kOffset] = static_cast<double>(headerBytes() + pad);
    *tables = start + pad;
    return matrix;
}

void sealRhoTables(mxArray* matrix, const PathGraph& graph, double rho, bool renumbered) {
    double* header = mxGetPr(matrix);
    header[kRenumbered] = renumbered ? 1 : 0;
    putHalves(header, kGraphHigh, graphChecksum(graph, rho));
    const char* tables = reinterpret_cast<const char*>(header) + std::size_t(header[kOffset]);
    putHalves(header, kTablesHigh, tablesChecksum(tables, SharedPathSearch::listTableBytes(graph)));
}
