// Squared rho-path distances: one single-source search per subset node.
#ifndef MEXDIST_GRAPH_PATH_SEARCH_H
#define MEXDIST_GRAPH_PATH_SEARCH_H

#include "vector_width.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

// How the cost of a path is formed from the squared edge lengths d on it.
enum class PathCostRule {
    Additive,   // rho = 0:        (sum of sqrt(d))^2
    Minimax,    // rho = +Inf:     largest d
    Exponential // 0 < rho < Inf:  ((1/rho) log(1 + sum of (exp(rho sqrt(d)) - 1)))^2
};

// The rule that rho selects: 0 sums, +Inf takes the largest, anything between
// is the exponential rule. rho is at least 0 (the caller checks); a host
// passes its own +Inf.
inline PathCostRule pathCostRuleFor(double rho,
                                    double infinity = std::numeric_limits<double>::infinity()) {
    if (rho == 0.0)
        return PathCostRule::Additive;
    if (rho == infinity)
        return PathCostRule::Minimax;
    return PathCostRule::Exponential;
}

// The per-rule transforms of an edge's squared length into its weight, and
// of a path cost into the squared rho-path distance. exp(y) - 1 and
// log(x + 1) are formed in two steps, as the results are defined.
inline double edgeWeight(PathCostRule rule, double rho, double d) {
    switch (rule) {
    case PathCostRule::Additive:
        return std::sqrt(d);
    case PathCostRule::Exponential:
        return std::exp(rho * std::sqrt(d)) - 1.0;
    case PathCostRule::Minimax:
        break;
    }
    return d;
}

inline double finalDistance(PathCostRule rule, double rho, double x) {
    switch (rule) {
    case PathCostRule::Additive:
        return x * x;
    case PathCostRule::Exponential: {
        const double length = std::log(x + 1.0) / rho;
        return length * length;
    }
    case PathCostRule::Minimax:
        break;
    }
    return x;
}

// A graph as tamsellConn reads it. In full-matrix mode (k = 0) D2 is n-by-n
// and D2[r + n u] the edge from node u to node r; in neighbour-list mode D2
// and NN are k-by-n, node u's j-th neighbour being NN[j + k u] (1-based,
// every entry in 1..n) at squared distance D2[j + k u].
struct PathGraph {
    std::int32_t n;
    std::int32_t k;
    const double* D2;
    const std::int32_t* NN; // unread in full-matrix mode
};

// The sources: m 0-based node indices, index[j] for subset(j).
struct Subset {
    std::int32_t m;
    const std::int32_t* index;
};

// What a call fills: E2, n-by-m (column j: the distances from subset node
// j), and counts, the n connection counts.
struct PathOutputs {
    double* E2;
    double* counts;
};

// Fills E2 and counts. Returns false, having written nothing, when its
// scratch memory cannot be obtained.
bool pathDistances(PathCostRule rule, double rho, const PathGraph& graph, const Subset& subset,
                   const PathOutputs& out);

// How a popped node's full-matrix column is relaxed. Plain forms and compares
// one candidate at a time; the vector scans compare two (SSE2 on x86-64, NEON
// on arm64) or four (AVX) at once with the same IEEE operations and take the
// improving entries in node order, so every scan gives the same results bit
// for bit.
enum class ColumnScan { Plain, Sse2, Avx, Neon };
bool columnScanAvailable(ColumnScan scan);

// How pathDistances runs a call; every method gives the same results bit for
// bit.
struct SearchMethod {
    ColumnScan scan = ColumnScan::Plain;
    // Full matrix, vector scans only: compare through a table of the weights
    // rounded down to single precision (half the bytes of doubles), forming
    // the exact weight from D2 only for the candidates that pass.
    bool roundedWeights = false;
    // Neighbour lists: from this n on, search on the nodes renumbered into a
    // breadth-first order, where the nodes of a list lie close together.
    std::int32_t renumberFrom = std::numeric_limits<std::int32_t>::max();
    // ... and only where that order is less scattered than the one given.
    bool renumberOnlyLessScattered = true;
    // Neighbour lists with weights from +0 to +Inf: from this n on, search
    // on the radix heap first, and again on the binary heap from a source
    // whose search pops two equal keys in succession.
    std::int32_t radixHeapFrom = std::numeric_limits<std::int32_t>::max();
    // The radix searches give up after this many pops, as on a tie (a test
    // hook for the search again; negative: never).
    std::int32_t radixPopLimit = -1;
};

// What a call did, for the benchmarks.
struct SearchCounters {
    // Sources whose search ran to its end on the radix heap.
    std::int32_t radixSearches = 0;
    // Sources searched again on the binary heap after a radix search gave up.
    std::int32_t fallbacks = 0;
};

// The method pathDistances takes on this processor for n nodes: the widest
// column scan (no wider than widest), and the rounded table and the
// renumbering where they pay.
SearchMethod searchMethodFor(std::int32_t n, VectorWidth widest = VectorWidth::Avx512);

// pathDistances with the given method, whose scan must be available; adds
// to counters, if given, what it did.
bool pathDistancesWith(const SearchMethod& method, PathCostRule rule, double rho,
                       const PathGraph& graph, const Subset& subset, const PathOutputs& out,
                       SearchCounters* counters = nullptr);

// Searches from any number of sources of one graph, on any number of
// threads: the tables every search reads are built once, by the
// constructor, and each thread searches with a Searcher of its own. A column
// is bit for bit the E2 column of pathDistances for that source. Obtaining
// either throws std::bad_alloc when memory runs out.
struct SearchTables;
class SharedPathSearch {
  public:
    // Runs body(part) once for every part 0..parts-1, in any order and on
    // any threads: the parts are independent. This one runs them in order
    // on the calling thread; a caller with threads of its own shares them
    // out (the tables' fill, a part a range of the nodes; the walk back),
    // on up to threads() threads.
    class PartRunner {
      public:
        virtual ~PartRunner() = default;
        virtual void run(std::int64_t parts, const std::function<void(std::int64_t)>& body) const;
        virtual int threads() const { return 1; }
    };

    // A full matrix is scanned by the widest column scan no wider than widest.
    SharedPathSearch(PathCostRule rule, double rho, const PathGraph& graph,
                     VectorWidth widest = VectorWidth::Avx512,
                     const PartRunner& parts = PartRunner());
    ~SharedPathSearch();

    // Neighbour lists (k > 0) only: tables that a caller keeps, so that many
    // SharedPathSearch of one graph and rule build them once. listTableBytes
    // is their size; prepareLists builds them at tables (aligned to 64
    // bytes) and returns whether the searches run in the breadth-first
    // numbering; the constructor searches over tables so built, which it only
    // reads. Every neighbour, order and walk entry must lie in 0..n-1 (a
    // walk's ~ of one too), as listTablesInRange checks of tables from
    // elsewhere, for the nodes first..end-1 (parts of the nodes may be
    // checked on threads of their own).
    static std::size_t listTableBytes(const PathGraph& graph);
    static bool prepareLists(PathCostRule rule, double rho, const PathGraph& graph, char* tables,
                             const PartRunner& parts = PartRunner());
    static bool listTablesInRange(const PathGraph& graph, const char* tables, bool renumbered,
                                  std::int32_t first, std::int32_t end);
    SharedPathSearch(PathCostRule rule, double rho, const PathGraph& graph, const char* tables,
                     bool renumbered);
    SharedPathSearch(const SharedPathSearch&) = delete;
    SharedPathSearch& operator=(const SharedPathSearch&) = delete;

    // The scratch of one searching thread.
    class Searcher {
      public:
        explicit Searcher(const SharedPathSearch& search);
        ~Searcher();
        Searcher(const Searcher&) = delete;
        Searcher& operator=(const Searcher&) = delete;

      private:
        friend class SharedPathSearch;
        struct Scratch;
        std::unique_ptr<Scratch> scratch_;
    };

    // The n squared rho-path distances from node source (0-based) into
    // column, in node order.
    void search(Searcher& searcher, std::int32_t source, double* column) const;

  private:
    std::unique_ptr<SearchTables> tables_;
    // Renumbered lists: the way back into node order (restoreWalkOf), in
    // the kept tables or in ownWalk_.
    std::vector<std::int32_t> ownWalk_;
    const std::int32_t* walk_ = nullptr;
};

#endif
