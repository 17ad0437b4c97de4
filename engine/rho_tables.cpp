#include "rho_tables.h"

#include "engine_args.h"
#include "path_search.h"

#include <cstring>

namespace {

enum Header { kMark = 0, kNodes, kNeighbours, kRho, kRenumbered, kOffset, kHeaderValues = 8 };
constexpr double kTablesMark = 20261218.5;
constexpr std::size_t kAlignment = 64;

std::size_t headerBytes() {
    return kHeaderValues * sizeof(double);
}

bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

RhoTables rhoTablesOf(const mxArray* matrix, const PathGraph& graph, double rho) {
    const std::int32_t n = graph.n, k = graph.k;
    const RhoTables none{nullptr, false};
    if (k == 0 || !isDoubleMatrix(matrix) || heldValues(matrix) < kHeaderValues)
        return none;
    const double* header = mxGetPr(matrix);
    if (header[kMark] != kTablesMark || header[kNodes] != n || header[kNeighbours] != k ||
        !sameBits(header[kRho], rho) || !(header[kOffset] >= headerBytes()) ||
        !(header[kOffset] < headerBytes() + kAlignment))
        return none;
    const std::size_t offset = static_cast<std::size_t>(header[kOffset]);
    const std::size_t bytes = SharedPathSearch::listTableBytes(graph);
    if (heldValues(matrix) * sizeof(double) < offset + bytes)
        return none;
    const char* tables = reinterpret_cast<const char*>(header) + offset;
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

void setRenumbered(mxArray* matrix, bool renumbered) {
    mxGetPr(matrix)[kRenumbered] = renumbered ? 1 : 0;
}
