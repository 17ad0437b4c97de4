// Distances and connection counts of tamsellConn: the worked examples, the
// treatment of unusual edge entries, and agreement with a plain fixed-point
// reference on random graphs in both modes.
#include "embedded_host.h"
#include "modules.h"
#include "path_search.h"
#include "same_bits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>

using namespace embedded_host;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

double square(double x) {
    return x * x;
}

struct Outcome {
    std::vector<double> E2;
    std::vector<double> counts;
};

// Passes rho only when it holds a value, so std::nullopt tests the call with three inputs. The
// inputs vector holds bare pointers; subsetRow and rhoValue own their matrices and live until the
// call is over. A failed call is reported and gives an empty Outcome. Text printed by a successful
// call also counts as a failure of the test.
Outcome run(const mxArray* D2, const mxArray* NN, const std::vector<double>& subset,
            std::optional<double> rho) {
    Array subsetRow = doubleMatrix(1, subset.size(), subset);
    Array rhoValue = doubleScalar(rho.value_or(0.0));
    std::vector<const mxArray*> inputs{D2, NN, subsetRow.get()};
    if (rho)
        inputs.push_back(rhoValue.get());
    CallResult result = call(tamsellConn_mexFunction, 2, inputs);
    EXPECT_FALSE(result.failed) << result.error;
    if (result.failed)
        return {};
    EXPECT_EQ(result.printed, "");
    return {doubleValues(result.outputs[0].get()), doubleValues(result.outputs[1].get())};
}

// The 0-by-0 NN marks D2 as a full matrix rather than neighbour lists. d2 is column-major: entry v
// + n * u, counted from 0, is the edge from node u to node v, so the first n values are the edges
// leaving node 1.
Outcome runFull(std::size_t n, const std::vector<double>& d2, const std::vector<double>& subset,
                std::optional<double> rho) {
    Array D2 = doubleMatrix(n, n, d2);
    Array noNN = doubleMatrix(0, 0);
    return run(D2.get(), noNN.get(), subset, rho);
}

// The rho of each path-cost rule, with a name for traces.
struct RuleCase {
    const char* name;
    double rho;
};
// The order matters: UnusualEntriesActAsDocumented pairs these by index with its expected
// additive, minimax and exponential values.
const RuleCase kRules[] = {{"additive", 0.0}, {"minimax", kInf}, {"exponential", 1.0}};

} // namespace

TEST(TamsellConnPaths, ThreeNodeExampleUnderEachRule) {
    const std::vector<double> d2{0, 4, 20, 4, 0, 9, 20, 9, 0};

    Outcome additive = runFull(3, d2, {1}, 0.0);
    // The direct edge costs sqrt(20) = 4.472, less than 2 + 3 = 5 through node 2. Costs are sums
    // of roots that are squared at the end, and the rounded root of 20 does not square back to
    // exactly 20, so the expected value repeats that arithmetic.
    EXPECT_EQ(bitsDifference(additive.E2, {0, 4, std::sqrt(20.0) * std::sqrt(20.0)}), "");
    EXPECT_EQ(additive.E2[2], 20.000000000000004);
    EXPECT_EQ(additive.counts, (std::vector<double>{3, 1, 1})); // both reached from node 1

    Outcome minimax = runFull(3, d2, {1}, kInf);
    // Through node 2 the largest edge is max(4, 9) = 9, which beats the direct 20. No root is
    // taken under this rule, so the values come back exactly.
    EXPECT_EQ(bitsDifference(minimax.E2, {0, 4, 9}), "");
    EXPECT_EQ(minimax.counts, (std::vector<double>{3, 2, 1})); // node 3 through node 2

    Outcome exponential = runFull(3, d2, {1}, 1.0);
    // With rho = 1 an edge costs exp(sqrt(d)) - 1. Through node 2 that is 6.389 + 19.086 = 25.475,
    // against about 86.5 for the direct edge, so the detour wins here although it loses under the
    // additive rule.
    const double throughMiddle = (std::exp(2.0) - 1.0) + (std::exp(3.0) - 1.0);
    const double viaMiddle = std::log(throughMiddle + 1.0);
    // Subtracting 1 and adding it again looks idle, but it repeats the rounding of the path cost
    // and its way back. Simplifying it to 2.0 could change the last bits and break the bitwise
    // comparison below.
    const double direct = std::log(std::exp(2.0) - 1.0 + 1.0);
    EXPECT_EQ(bitsDifference(exponential.E2, {0, direct * direct, viaMiddle * viaMiddle}), "");
    EXPECT_NEAR(exponential.E2[1], 4.0, 1e-12);
    EXPECT_NEAR(exponential.E2[2], 10.7334, 1e-4);
    EXPECT_EQ(exponential.counts, (std::vector<double>{3, 2, 1}));
}

TEST(TamsellConnPaths, EqualCostsKeepTheFirstPredecessor) {
    // 1-2, 1-3, 2-4 and 3-4 at d = 1: node 2 is popped before node 3, so node 4
    // keeps node 2 as its predecessor.
    const std::vector<double> d2{0, 1, 1, kInf, 1, 0, kInf, 1, 1, kInf, 0, 1, kInf, 1, 1, 0};
    Outcome additive = runFull(4, d2, {1}, 0.0);
    EXPECT_EQ(bitsDifference(additive.E2, {0, 1, 1, 4}), "");
    // Both routes to node 4 cost 2, so E2 is the same whichever is kept and only the counts show
    // the choice. Replacing a predecessor on equal cost would give 4, 1, 2, 1.
    EXPECT_EQ(additive.counts, (std::vector<double>{4, 2, 1, 1}));
}

TEST(TamsellConnPaths, CountsAlongAChainUnderEveryRule) {
    // Nodes 1 and 3 are joined by no direct edge, so the path to node 3 must run through node 2
    // under every rule and the counts cannot depend on rho.
    const std::vector<double> d2{0, 1, kInf, 1, 0, 1, kInf, 1, 0};
    for (const RuleCase& rule : kRules) {
        SCOPED_TRACE(rule.name);
        EXPECT_EQ(runFull(3, d2, {1}, rule.rho).counts, (std::vector<double>{3, 2, 1}));
    }
}

TEST(TamsellConnPaths, UnusualEntriesActAsDocumented) {
    // Edge 1 -> 2 at d = 1, edge 2 -> 3 at d = x, nothing else; odd diagonal
    // entries do not matter for the source's own distance.
    struct Case {
        const char* name;
        double x;
        double additive, minimax, exponential; // distance to node 3
    };
    const double e1 = std::exp(1.0) - 1.0;
    // A NaN entry never wins a comparison, so it is no edge under any rule. A negative one has no
    // real root and drops out of both sum rules, while minimax takes max(1, -4) = 1 and passes
    // through it. The finite case gives (1 + 2)^2 = 9 additively and max(1, 4) = 4 under minimax.
    const Case cases[] = {
        {"infinite", kInf, kInf, kInf, kInf},
        {"NaN", kNaN, kInf, kInf, kInf},
        {"negative", -4.0, kInf, 1.0, kInf},
        {"finite", 4.0, 9.0, 4.0, square(std::log(e1 + (std::exp(2.0) - 1.0) + 1.0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Column by column: node 1 has a NaN diagonal and the edge to node 2, node 2 has diagonal
        // 5 and the edge x to node 3, and node 3 has diagonal -1 and no way out.
        const std::vector<double> d2{kNaN, 1, kInf, kInf, 5, c.x, kInf, kInf, -1};
        const double expected[] = {c.additive, c.minimax, c.exponential};
        for (int r = 0; r < 3; ++r) {
            SCOPED_TRACE(kRules[r].name);
            Outcome outcome = runFull(3, d2, {1}, kRules[r].rho);
            EXPECT_EQ(outcome.E2[0], 0.0);
            EXPECT_EQ(outcome.E2[2], expected[r]);
            // An unreached node counts only itself.
            const double third = std::isinf(expected[r]) ? 1.0 : 2.0;
            // Node 2 counts itself, and also node 3 when that is reached through it. This gives 3,
            // 2, 1 for a reached node 3 and 2, 1, 1 for an unreached one.
            EXPECT_EQ(outcome.counts, (std::vector<double>{third + 1.0, third, 1.0}));
        }
    }
}

TEST(TamsellConnPaths, LargeRhoDropsEdgesPastTheOverflowOfExp) {
    // rho sqrt(d) = 1000 overflows exp; 500 does not.
    const std::vector<double> d2{0, 1, 0.25, 1, 0, kInf, 0.25, kInf, 0};
    Outcome outcome = runFull(3, d2, {1}, 1000.0);
    EXPECT_EQ(outcome.E2[1], kInf);
    EXPECT_TRUE(std::isfinite(outcome.E2[2]));
    EXPECT_NEAR(outcome.E2[2], 0.25, 1e-12);
}

TEST(TamsellConnPaths, EdgesRunFromColumnToRow) {
    // D2(2, 1) = 1 is the edge from node 1 to node 2; nothing leads back.
    Outcome outcome = runFull(2, {0, 1, kInf, 0}, {1, 2}, 0.0);
    EXPECT_EQ(bitsDifference(outcome.E2, {0, 1, kInf, 0}), "");
}

TEST(TamsellConnPaths, SubsetIsTruncatedAndMayRepeat) {
    const std::vector<double> d2{0, 1, 9, 1, 0, 4, 9, 4, 0};
    Outcome plain = runFull(3, d2, {2}, 0.5);
    // Rounding to nearest would turn 2.7 into node 3, and 3.5 into node 4, which this graph does
    // not have.
    EXPECT_EQ(runFull(3, d2, {2.7}, 0.5).E2, plain.E2);
    EXPECT_EQ(runFull(3, d2, {3.5}, 0.5).E2, runFull(3, d2, {3}, 0.5).E2);

    Outcome twice = runFull(3, d2, {2, 2}, 0.5);
    std::vector<double> doubled = plain.E2;
    doubled.insert(doubled.end(), plain.E2.begin(), plain.E2.end());
    EXPECT_EQ(twice.E2, doubled);
    // A repeated source adds a column to E2 but nothing to the counts, since each node is counted
    // along one path only, from a single nearest source.
    EXPECT_EQ(twice.counts, plain.counts);
}

TEST(TamsellConnPaths, RhoSelectsTheRule) {
    const std::vector<double> d2{0, 1, 9, 1, 0, 4, 9, 4, 0};
    // Leaving rho out must act as 2.0. Negative zero must select the additive rule just as zero
    // does, not the exponential one, which divides by rho.
    EXPECT_EQ(runFull(3, d2, {1}, std::nullopt).E2, runFull(3, d2, {1}, 2.0).E2);
    EXPECT_EQ(runFull(3, d2, {1}, -0.0).E2, runFull(3, d2, {1}, 0.0).E2);
    EXPECT_EQ(bitsDifference(runFull(3, d2, {1}, 0.0).E2, {0, 1, 9}), "");
    EXPECT_EQ(bitsDifference(runFull(3, d2, {1}, kInf).E2, {0, 1, 4}), "");
}

namespace {

// A deliberately plain reference: relax every edge until nothing changes.
struct Edge {
    std::int32_t from, to;
    double d;
};

struct ReferenceColumn {
    std::vector<double> distance;          // final, after the rule's transform
    std::vector<std::int32_t> predecessor; // -1 for none
    bool ambiguous = false;                // some node has two equally cheap predecessors
};

// Finds the final cost of each node first and the predecessors afterwards. Costs start at infinity
// and only fall. Negative entries cause no endless descent: their root is NaN under the sum rules,
// and under minimax they leave the cost as it was.
ReferenceColumn referenceSearch(std::int32_t n, const std::vector<Edge>& edges, double rho,
                                std::int32_t source) {
    const bool minimax = std::isinf(rho);
    auto weight = [&](double d) {
        if (minimax)
            return d;
        if (rho == 0.0)
            return std::sqrt(d);
        // Kept as exp(...) - 1.0 because results are compared bit for bit; std::expm1 would round
        // differently.
        return std::exp(rho * std::sqrt(d)) - 1.0;
    };
    auto extend = [&](double cost, double w) {
        if (minimax)
            return cost > w ? cost : w;
        return cost + w;
    };
    std::vector<double> cost(n, kInf);
    cost[source] = 0.0;
    // Rounded addition never reverses an order, so the fixed point is the least left-to-right sum
    // over all paths, whatever order the edges are relaxed in. That is why it can be expected to
    // match another search to the last bit.
    for (bool changed = true; changed;) {
        changed = false;
        for (const Edge& e : edges) {
            const double candidate = extend(cost[e.from], weight(e.d));
            if (cost[e.to] > candidate) {
                cost[e.to] = candidate;
                changed = true;
            }
        }
    }
    ReferenceColumn column;
    column.predecessor.assign(n, -1);
    for (std::int32_t v = 0; v < n; ++v) {
        if (v == source || std::isinf(cost[v]))
            continue;
        // At the fixed point some edge into each reached node gives exactly its cost by the same
        // expression, so testing doubles for equality is sound. Self edges are skipped. A repeated
        // edge from the same node is no ambiguity, but two different nodes at equal cost are.
        for (const Edge& e : edges) {
            if (e.from == v || extend(cost[e.from], weight(e.d)) != cost[v] || e.to != v)
                continue;
            if (column.predecessor[v] >= 0 && column.predecessor[v] != e.from)
                column.ambiguous = true;
            column.predecessor[v] = e.from;
        }
    }
    // Turns path costs back into squared distances: c * c for the additive rule, (log(c + 1) /
    // rho)^2 for the exponential one, nothing for minimax. Infinity stays infinity throughout.
    for (double c : cost) {
        double x = c;
        if (!minimax && rho == 0.0)
            x = c * c;
        else if (!minimax)
            x = (std::log(c + 1.0) / rho) * (std::log(c + 1.0) / rho);
        column.distance.push_back(x);
    }
    return column;
}

// Adds 1 to every node on the path from each node back to its nearest source, both ends included.
// On a chain 1-2-3 from node 1, node 3 adds to all three, node 2 to two and node 1 to itself,
// giving 3, 2, 1.
std::vector<double> referenceCounts(std::int32_t n, const std::vector<ReferenceColumn>& columns,
                                    const std::vector<std::int32_t>& sources) {
    std::vector<double> counts(n, 0.0);
    for (std::int32_t i = 0; i < n; ++i) {
        std::size_t nearest = 0;
        for (std::size_t j = 1; j < columns.size(); ++j) {
            // The strict comparison gives a tie between sources to the one listed first, so a
            // repeated source never gains a node.
            if (columns[j].distance[i] < columns[nearest].distance[i])
                nearest = j;
        }
        counts[i] += 1;
        if (std::isinf(columns[nearest].distance[i]))
            continue;
        // Needs columns without ambiguity. With ties, two nodes of equal minimax cost could name
        // each other as predecessor and this walk would not end.
        for (std::int32_t b = i; b != sources[nearest];) {
            b = columns[nearest].predecessor[b];
            counts[b] += 1;
        }
    }
    return counts;
}

// The same graph twice: d2 and nn in the layout the module takes, edges for the reference. k = 0
// stands for a full matrix, and nn is then empty.
struct RandomGraph {
    std::int32_t n, k;
    std::vector<double> d2;       // n-by-n, or k-by-n lists
    std::vector<std::int32_t> nn; // 1-based, k-by-n
    std::vector<Edge> edges;
};

RandomGraph randomFullGraph(std::mt19937& rng, std::int32_t n) {
    std::uniform_real_distribution<double> length(0.1, 3.0);
    std::bernoulli_distribution present(0.3);
    std::uniform_int_distribution<int> odd(0, 40);
    RandomGraph g{n, 0, std::vector<double>(std::size_t(n) * n, kInf), {}, {}};
    for (std::int32_t u = 0; u < n; ++u) {
        for (std::int32_t v = 0; v < n; ++v) {
            const double l = length(rng);
            double d = u == v ? 0.0 : (present(rng) ? l * l : kInf);
            // About one entry in 41 turns negative and a similar share NaN, the diagonal included,
            // so odd entries also meet the reference search and not only the small hand-made
            // cases.
            if (odd(rng) == 0) // absent under the sum rules; free under minimax
                d = -l;
            else if (odd(rng) == 0)
                d = kNaN;
            // Row v, column u: edges run from column to row.
            g.d2[v + std::size_t(n) * u] = d;
            g.edges.push_back({u, v, d});
        }
    }
    return g;
}

// Neighbour lists in random order, with repeats and self references allowed.
RandomGraph randomListGraph(std::mt19937& rng, std::int32_t n, std::int32_t k) {
    std::uniform_real_distribution<double> length(0.1, 3.0);
    std::uniform_int_distribution<std::int32_t> node(0, n - 1);
    RandomGraph g{n, k, {}, {}, {}};
    for (std::int32_t u = 0; u < n; ++u) {
        for (std::int32_t j = 0; j < k; ++j) {
            const std::int32_t v = node(rng);
            const double l = length(rng);
            g.d2.push_back(l * l);
            g.nn.push_back(v + 1);
            g.edges.push_back({u, v, l * l});
        }
    }
    return g;
}

// Compares E2 in every case, but the counts only when no column has ties, because the reference
// does not model which of two equal predecessors is kept. countChecks tells the caller how often
// the counts were really compared.
void checkAgainstReference(const RandomGraph& g, const std::vector<std::int32_t>& sources,
                           double rho, int& countChecks) {
    Array D2 = g.k == 0 ? doubleMatrix(g.n, g.n, g.d2) : doubleMatrix(g.k, g.n, g.d2);
    Array NN = g.k == 0 ? doubleMatrix(0, 0) : int32Matrix(g.k, g.n, g.nn);
    std::vector<double> subset;
    for (std::int32_t s : sources)
        subset.push_back(s + 1.0);
    Outcome outcome = run(D2.get(), NN.get(), subset, rho);

    std::vector<ReferenceColumn> columns;
    std::vector<double> expected;
    bool ambiguous = false;
    for (std::int32_t s : sources) {
        columns.push_back(referenceSearch(g.n, g.edges, rho, s));
        // Columns follow each other in source order, the layout of E2 for several sources.
        expected.insert(expected.end(), columns.back().distance.begin(),
                        columns.back().distance.end());
        ambiguous = ambiguous || columns.back().ambiguous;
    }
    EXPECT_EQ(bitsDifference(outcome.E2, expected), "");
    if (!ambiguous) {
        EXPECT_EQ(outcome.counts, referenceCounts(g.n, columns, sources));
        ++countChecks;
    }
}

} // namespace

TEST(TamsellConnPaths, MatchesPlainReferenceOnRandomGraphs) {
    std::mt19937 rng(20261218);
    int countChecks = 0;
    for (int trial = 0; trial < 12; ++trial) {
        const std::int32_t n = 5 + trial * 3;
        std::uniform_int_distribution<std::int32_t> node(0, n - 1);
        // Drawn independently, so a source can occur twice, more often in the small graphs.
        std::vector<std::int32_t> sources{node(rng), node(rng), node(rng), node(rng)};
        const RandomGraph full = randomFullGraph(rng, n);
        const RandomGraph lists = randomListGraph(rng, n, 1 + trial % 5);
        for (double rho : {0.0, kInf, 0.7, 3.0}) {
            SCOPED_TRACE(::testing::Message() << "n " << n << " rho " << rho);
            checkAgainstReference(full, sources, rho, countChecks);
            checkAgainstReference(lists, sources, rho, countChecks);
        }
    }
    // There are 12 trials with 4 rules and 2 graphs, 96 comparisons in all. Ties are common under
    // minimax, where paths sharing their largest edge cost the same, so without this floor the
    // counts could go nearly unchecked unnoticed.
    EXPECT_GT(countChecks, 40) << "too few graphs without ties to check the counts";
}

TEST(TamsellConnPaths, NeighbourListsMatchTheSameFullMatrix) {
    std::mt19937 rng(7);
    for (std::int32_t n : {4, 17, 40}) {
        SCOPED_TRACE(n);
        const RandomGraph full = randomFullGraph(rng, n);
        // Complete lists in index order, and the present edges only (k-NN style).
        std::vector<double> complete(full.d2);
        std::vector<std::int32_t> everyNode;
        // Each node lists all nodes in index order, so the lists hold the matrix columns
        // unchanged, absent edges included as infinite entries.
        for (std::int32_t u = 0; u < n; ++u)
            for (std::int32_t v = 0; v < n; ++v)
                everyNode.push_back(v + 1);
        Array fullD2 = doubleMatrix(n, n, full.d2);
        Array noNN = doubleMatrix(0, 0);
        Array listD2 = doubleMatrix(n, n, complete);
        Array listNN = int32Matrix(n, n, everyNode);
        const std::vector<double> subset{1, double(n), double(n / 2 + 1)};
        for (const RuleCase& rule : kRules) {
            SCOPED_TRACE(rule.name);
            Outcome asMatrix = run(fullD2.get(), noNN.get(), subset, rule.rho);
            Outcome asLists = run(listD2.get(), listNN.get(), subset, rule.rho);
            EXPECT_EQ(bitsDifference(asLists.E2, asMatrix.E2), "");
            // Compared even where there are ties: both forms offer the edges in the same order, so
            // equal costs must fall to the same predecessor.
            EXPECT_EQ(asLists.counts, asMatrix.counts);
        }
    }
}

TEST(TamsellConnPaths, ReportsScratchThatCannotBeObtained) {
    // 2^60 edge weights cannot be had: nothing is read or written.
    const std::int32_t huge = 1 << 30;
    const std::int32_t source = 0;
    // Even at one byte a weight this is far beyond any memory. The data pointers are null, so the
    // call can return false only if it gives up before touching them.
    EXPECT_FALSE(pathDistances(PathCostRule::Additive, 0.0, PathGraph{huge, huge, nullptr, nullptr},
                               Subset{1, &source}, PathOutputs{nullptr, nullptr}));
}

// The plain reference method against another on the same inputs: E2 bit for
// bit, and the counts.
void expectSameAsPlain(const SearchMethod& method, double rho, std::int32_t n, std::int32_t k,
                       const std::vector<double>& d2, const std::vector<std::int32_t>& nn,
                       const std::vector<std::int32_t>& sources) {
    const PathCostRule rule = pathCostRuleFor(rho);
    const std::int32_t m = static_cast<std::int32_t>(sources.size());
    const std::size_t cells = std::size_t(n) * m;
    std::vector<double> plainE2(cells), plainCounts(n), fastE2(cells), fastCounts(n);
    const std::int32_t* NN = k > 0 ? nn.data() : nullptr;
    const PathGraph graph{n, k, d2.data(), NN};
    const Subset subset{m, sources.data()};
    ASSERT_TRUE(pathDistancesWith(SearchMethod{}, rule, rho, graph, subset,
                                  PathOutputs{plainE2.data(), plainCounts.data()}));
    ASSERT_TRUE(pathDistancesWith(method, rule, rho, graph, subset,
                                  PathOutputs{fastE2.data(), fastCounts.data()}));
    EXPECT_EQ(bitsDifference(fastE2, plainE2), "");
    EXPECT_EQ(fastCounts, plainCounts);
}

// Every vector column scan, on doubles and on the rounded table, against the
// plain one, on full graphs whose few distinct lengths make ties everywhere
// (so predecessors and counts hinge on the order improvements are taken),
// with absent, NaN and negative entries, and lengths just off a float (whose
// rounded weights must stay below them), at sizes that leave every remainder
// of a vector.
TEST(TamsellConnPaths, ColumnScansMatchThePlainScanBitForBit) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> pick(0, 13);
    // Neither value fits a float. 4 - 2^-40 would round to 4 in the nearest float, which lies
    // above it, so a table rounded to nearest would break the bound.
    const double justAbove = 1.0 + 0x1p-40, justBelow = 4.0 - 0x1p-40;
    // Values listed twice are drawn twice as often, which raises the number of ties and of absent
    // edges.
    const double lengths[] = {1,    4,    9,  1,         4,         0,       kInf,
                              kInf, kNaN, -1, justAbove, justBelow, -1e-300, 1e300};
    for (std::int32_t n : {1, 2, 3, 5, 8, 13, 34, 67}) {
        std::vector<double> d2(std::size_t(n) * n);
        for (double& d : d2)
            d = lengths[pick(rng)];
        const std::vector<std::int32_t> sources{0, n - 1, n / 2, 0};
        for (ColumnScan scan : {ColumnScan::Sse2, ColumnScan::Avx}) {
            if (!columnScanAvailable(scan))
                continue;
            for (bool rounded : {false, true}) {
                // At 800 the exponential overflows for every positive length here, as sqrt(1) *
                // 800 is already too large, so only edges of length 0 survive.
                for (double rho : {0.0, kInf, 0.5, 800.0}) {
                    SCOPED_TRACE(::testing::Message()
                                 << "n " << n << " rho " << rho << " scan "
                                 << static_cast<int>(scan) << " rounded " << rounded);
                    SearchMethod method;
                    method.scan = scan;
                    method.roundedWeights = rounded;
                    expectSameAsPlain(method, rho, n, 0, d2, {}, sources);
                }
            }
        }
    }
}

// Searches on the nodes renumbered into a breadth-first order against the
// plain ones, with the size threshold lowered to 0, always or where that
// order is less scattered. Lists of few distinct
// lengths tie everywhere; they hold self references, repeated neighbours,
// absent, NaN and negative entries. Some nodes list only themselves and no
// list names node 0, so that nodes go unreached, node 0 among them, which
// sends the unreached nodes to the entry of node 0 when it is a source.
TEST(TamsellConnPaths, RenumberedListsMatchThePlainSearchBitForBit) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pick(0, 9);
    const double lengths[] = {1, 4, 9, 1, 4, 0, kInf, kNaN, -1, 2.25};
    for (std::int32_t n : {1, 2, 7, 40, 300}) {
        for (std::int32_t k : {1, 3, 8}) {
            std::uniform_int_distribution<std::int32_t> node(0, n - 1);
            std::vector<double> d2;
            std::vector<std::int32_t> nn;
            for (std::int32_t u = 0; u < n; ++u) {
                const bool isolated = u % 7 == 3;
                for (std::int32_t j = 0; j < k; ++j) {
                    // Takes the previous neighbour again about one time in ten. The test on j
                    // comes first because nn.back() would otherwise belong to another node, or not
                    // exist at all for the first one.
                    std::int32_t v = j > 0 && pick(rng) == 0 ? nn.back() - 1 : node(rng);
                    // Pointing these entries at u itself keeps the lists k long while cutting the
                    // edge. Node 0 can then be named by no node but itself.
                    if (isolated || (v == 0 && n > 1))
                        v = u;
                    nn.push_back(v + 1);
                    d2.push_back(lengths[pick(rng)]);
                }
            }
            // Node 0 is the first source, a later one beside a repeated source, and, for n above
            // 1, no source at all.
            const std::vector<std::vector<std::int32_t>> sourceSets{
                {0, n - 1, n / 2}, {n - 1, 0, n / 3, n - 1}, {n / 2}};
            for (const std::vector<std::int32_t>& sources : sourceSets) {
                for (double rho : {0.0, kInf, 0.5}) {
                    SCOPED_TRACE(::testing::Message() << "n " << n << " k " << k << " rho " << rho
                                                      << " first source " << sources[0]);
                    SearchMethod method = searchMethodFor(n);
                    method.renumberFrom = 0;
                    for (bool onlyLessScattered : {false, true}) {
                        method.renumberOnlyLessScattered = onlyLessScattered;
                        expectSameAsPlain(method, rho, n, k, d2, nn, sources);
                    }
                }
            }
        }
    }
}
