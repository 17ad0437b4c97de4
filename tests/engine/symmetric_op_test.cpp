// mexdist_engine('symmetric', ...) through the embedded host: the union of
// neighbour lists against one built edge by edge, on 1 to 8 threads; the
// padding an absent edge under every rule of tamsellConn (its E2 equals that
// of the full matrix of the same edges); the lists it refuses.
#include "embedded_host.h"
#include "knn_search.h"
#include "modules.h"
#include "same_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>

using namespace embedded_host;

namespace {

// Serves as the length that marks an absent edge, both in padded lists and in the full matrix, and
// as the last rho tried below.
const double kInf = std::numeric_limits<double>::infinity();

// Puts the operation's name in front as a 1 x n char row. The input vector is taken by value, so
// the insertion leaves the caller's list alone, and the name array lives until the call has
// returned.
CallResult engine(const std::string& op, std::vector<const mxArray*> inputs, int nlhs) {
    Array name = charMatrix(1, op.size(), std::vector<char16_t>(op.begin(), op.end()));
    inputs.insert(inputs.begin(), name.get());
    return call(mexdist_engine_mexFunction, nlhs, inputs);
}

// Copies the elements in column order. The cast is right for int32 data alone, so the class has to
// be known before the values can be trusted.
std::vector<std::int32_t> int32Values(const mxArray* array) {
    const std::int32_t* data = static_cast<const std::int32_t*>(mxGetData(array));
    return std::vector<std::int32_t>(data, data + mxGetM(array) * mxGetN(array));
}

// Two parallel k x n arrays stored by column: entry r of the 0-based column v is at v * k + r.
// Column numbers count from 0 but the nodes in nn from 1, hence the +1 and -1 in the helpers
// below.
struct Lists {
    std::size_t k, n;
    std::vector<double> d2;
    std::vector<std::int32_t> nn; // 1-based
};

// The directed k nearest of integer points (ties everywhere).
Lists directedLists(std::size_t d, std::size_t n, std::size_t k, unsigned seed) {
    // Coordinates are whole numbers from 0 to 6, so 3000 points in 2-D share at most 49 places:
    // coincident points, zero lengths and equal distances are plentiful. The fixed seed makes a
    // failure repeatable.
    std::mt19937 g(seed);
    std::vector<double> x(d * n);
    for (double& value : x)
        value = std::uniform_int_distribution<int>(0, 6)(g);
    KnnIndex index;
    KnnScratch scratch;
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value and
    // this function returns a Lists.
    EXPECT_TRUE(buildKnnIndex(KnnPoints<double>{x.data(), std::int64_t(d), std::int64_t(n)},
                              KnnMethod::KdTree, index));
    EXPECT_TRUE(prepareKnnScratch(index, std::int64_t(k), scratch));
    std::vector<double> d2(k * n);
    std::vector<std::int32_t> nn(k * n);
    // The search writes its columns in the index's own point order. The loop below moves column p
    // to the point index.order[p]; the neighbour numbers are taken as they are, with 1 added.
    knnSearch(index, scratch, {0, std::int64_t(n), d2.data(), nn.data()});
    Lists lists{k, n, std::vector<double>(k * n), std::vector<std::int32_t>(k * n)};
    for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t r = 0; r < k; ++r) {
            lists.d2[index.order[p] * k + r] = d2[p * k + r];
            lists.nn[index.order[p] * k + r] = nn[p * k + r] + 1;
        }
    }
    return lists;
}

// Edge by edge: each column's own list, then the nodes listing it that it
// lacks, by (length, number), then (+Inf, itself) up to the longest.
Lists expectedUnion(const Lists& in) {
    // added[v] collects the nodes that list v but are missing from v's own list. With k = 1 and
    // lists 1 -> 2, 2 -> 1, 3 -> 1, node 1 gains 3 and the width becomes 2; columns 2 and 3 are
    // then padded with themselves.
    std::vector<std::vector<std::pair<double, std::int32_t>>> added(in.n);
    for (std::size_t u = 0; u < in.n; ++u) {
        for (std::size_t r = 0; r < in.k; ++r) {
            const std::size_t v = std::size_t(in.nn[u * in.k + r]) - 1;
            const auto own = in.nn.begin() + std::ptrdiff_t(v * in.k);
            // A mutual edge is already in v's list; without this search it would stand there
            // twice.
            if (std::find(own, own + std::ptrdiff_t(in.k), std::int32_t(u + 1)) ==
                own + std::ptrdiff_t(in.k))
                added[v].push_back({in.d2[u * in.k + r], std::int32_t(u + 1)});
        }
    }
    // Starting from k keeps the width right when nothing is added, as with k = n - 1, where a list
    // of distinct other nodes already names each of them.
    std::size_t width = in.k;
    for (auto& list : added) {
        // Pairs compare by length first and node number second, so equal lengths, frequent here,
        // still have one definite order to compare against.
        std::sort(list.begin(), list.end());
        width = std::max(width, in.k + list.size());
    }
    // The lengths start at +Inf, so a padded slot needs no write to d2 below, just its own node
    // number in nn.
    Lists out{width, in.n, std::vector<double>(width * in.n, kInf),
              std::vector<std::int32_t>(width * in.n)};
    for (std::size_t v = 0; v < in.n; ++v) {
        for (std::size_t r = 0; r < width; ++r) {
            std::int32_t node = std::int32_t(v + 1);
            if (r < in.k) {
                out.d2[v * width + r] = in.d2[v * in.k + r];
                // Own entries keep their place and order; r - in.k in the next branch cannot wrap,
                // since r is at least k there.
                node = in.nn[v * in.k + r];
            } else if (r - in.k < added[v].size()) {
                out.d2[v * width + r] = added[v][r - in.k].first;
                node = added[v][r - in.k].second;
            }
            out.nn[v * width + r] = node;
        }
    }
    return out;
}

// The three arrays stay owned here until the engine returns; the engine receives bare pointers.
CallResult symmetric(const Lists& in, int threads) {
    Array D2 = doubleMatrix(in.k, in.n, in.d2), NN = int32Matrix(in.k, in.n, in.nn);
    Array t = doubleScalar(threads);
    return engine("symmetric", {D2.get(), NN.get(), t.get()}, 2);
}

} // namespace

// Points of 2-D and 9-D grids, k from 1 to 12; the union as built edge by
// edge, the same on every thread count, NN int32; every edge at both ends
// with the same bits.
TEST(EngineSymmetric, ListsAreTheUnionEdgeByEdge) {
    // The last two cases have k = n - 1, the longest list a node can have without naming itself.
    const struct {
        std::size_t d, n, k;
    } cases[] = {{2, 3000, 1}, {2, 3000, 6}, {9, 700, 12}, {1, 5, 4}, {3, 2, 1}};
    for (const auto& c : cases) {
        const std::string where = "d = " + std::to_string(c.d) + ", n = " + std::to_string(c.n) +
                                  ", k = " + std::to_string(c.k);
        const Lists in = directedLists(c.d, c.n, c.k, unsigned(c.n + c.k));
        const Lists want = expectedUnion(in);
        // One expected result serves the three thread counts, so the way work is shared out must
        // not show in a single bit.
        for (int threads : {1, 3, 8}) {
            const CallResult result = symmetric(in, threads);
            ASSERT_FALSE(result.failed) << where << ": " << result.error;
            const mxArray* D2 = result.outputs[0].get();
            const mxArray* NN = result.outputs[1].get();
            // Checked before int32Values reads the data through an int32 pointer.
            ASSERT_EQ(mxGetClassID(NN), mxINT32_CLASS) << where;
            ASSERT_EQ(mxGetM(D2), want.k) << where;
            ASSERT_EQ(mxGetM(NN), want.k) << where;
            EXPECT_EQ(bitsDifference(doubleValues(D2), want.d2), "") << where;
            EXPECT_EQ(int32Values(NN), want.nn) << where << ", threads " << threads;
        }
        // Each real edge at both ends, with the same bits.
        std::map<std::pair<std::int32_t, std::int32_t>, double> edges;
        for (std::size_t v = 0; v < want.n; ++v) {
            for (std::size_t r = 0; r < want.k; ++r) {
                const std::int32_t node = want.nn[v * want.k + r];
                // A node listed in its own column is padding, not an edge, and would bring +Inf
                // into the map.
                if (node != std::int32_t(v + 1))
                    edges[{std::int32_t(v + 1), node}] = want.d2[v * want.k + r];
            }
        }
        for (const auto& edge : edges) {
            // A one-sided edge had its length copied by expectedUnion, but a mutual one carries
            // two lengths found by separate searches; this holds those to the same bits too.
            const auto back = edges.find({edge.first.second, edge.first.first});
            ASSERT_NE(back, edges.end()) << where;
            EXPECT_TRUE(sameBits(back->second, edge.second)) << where;
        }
    }
}

// tamsellConn on the padded lists gives, under each rule, the E2 of the full
// matrix holding the same edges (+Inf elsewhere, the diagonal included), so
// the padding is no edge.
TEST(EngineSymmetric, PaddingIsAnAbsentEdgeUnderEveryRule) {
    const Lists in = directedLists(2, 400, 3, 11);
    const CallResult result = symmetric(in, 2);
    ASSERT_FALSE(result.failed) << result.error;
    const std::vector<double> d2 = doubleValues(result.outputs[0].get());
    const std::vector<std::int32_t> nn = int32Values(result.outputs[1].get());
    const std::size_t n = in.n, width = d2.size() / n;
    // With a width equal to k no column would hold padding, and the comparison below would prove
    // nothing about it.
    ASSERT_GT(width, in.k);
    std::vector<double> full(n * n, kInf);
    for (std::size_t u = 0; u < n; ++u) {
        for (std::size_t r = 0; r < width; ++r) {
            // Skipping the padding leaves the diagonal at +Inf. Neighbour 3 in column 1 fills
            // full[2]; its mirror, full[800], is filled when column 3 is visited.
            if (nn[u * width + r] != std::int32_t(u + 1))
                full[u * n + std::size_t(nn[u * width + r]) - 1] = d2[u * width + r];
        }
    }
    Array D2 = doubleMatrix(width, n, d2), NN = int32Matrix(width, n, nn);
    // The empty array takes the place of NN in the calls that pass the full matrix.
    Array D2full = doubleMatrix(n, n, full), none = doubleMatrix(0, 0);
    Array subset = doubleMatrix(1, 3, {1, 150, 399});
    for (double rho : {0.0, 1.0, kInf}) {
        Array r = doubleScalar(rho);
        const CallResult lists =
            call(tamsellConn_mexFunction, 2, {D2.get(), NN.get(), subset.get(), r.get()});
        const CallResult matrix =
            call(tamsellConn_mexFunction, 2, {D2full.get(), none.get(), subset.get(), r.get()});
        ASSERT_FALSE(lists.failed || matrix.failed) << lists.error << matrix.error;
        EXPECT_EQ(bitsDifference(doubleValues(lists.outputs[0].get()),
                                 doubleValues(matrix.outputs[0].get())),
                  "")
            << "rho = " << rho;
    }
}

TEST(EngineSymmetric, RefusesListsItCannotJoin) {
    // Three nodes that each list the other two. Each bad list departs from good in one respect:
    // node 1 names 2 twice, names itself, or names 4 where n is 3; doubles has the same numbers in
    // another class.
    Array D2 = doubleMatrix(2, 3, {1, 2, 1, 2, 1, 2});
    Array good = int32Matrix(2, 3, {2, 3, 1, 3, 1, 2});
    Array twice = int32Matrix(2, 3, {2, 2, 1, 3, 1, 2});
    Array own = int32Matrix(2, 3, {1, 3, 1, 3, 1, 2});
    Array outside = int32Matrix(2, 3, {2, 4, 1, 3, 1, 2});
    Array doubles = doubleMatrix(2, 3, {2, 3, 1, 3, 1, 2});
    Array none = doubleMatrix(0, 0), one = doubleScalar(1), zero = doubleScalar(0);
    // The cases hold bare pointers, so the arrays above must outlive the loop.
    const struct {
        std::vector<const mxArray*> inputs;
        int nlhs;
        const char* identifier;
    } cases[] = {
        {{D2.get(), good.get()}, 2, "mexdist_engine:usage"},
        {{D2.get(), good.get(), one.get()}, 3, "mexdist_engine:usage"},
        // Both outputs are made: fewer slots are refused, not written past.
        {{D2.get(), good.get(), one.get()}, 1, "mexdist_engine:usage"},
        {{D2.get(), good.get(), one.get()}, 0, "mexdist_engine:usage"},
        {{D2.get(), twice.get(), one.get()}, 2, "mexdist_engine:argument"},
        {{D2.get(), own.get(), one.get()}, 2, "mexdist_engine:argument"},
        {{D2.get(), outside.get(), one.get()}, 2, "mexdist_engine:argument"},
        {{D2.get(), doubles.get(), one.get()}, 2, "mexdist_engine:argument"},
        {{D2.get(), none.get(), one.get()}, 2, "mexdist_engine:argument"},
        {{D2.get(), good.get(), zero.get()}, 2, "mexdist_engine:argument"},
    };
    // Counted once the inputs exist, so they cancel out. Each result is released at the end of its
    // pass, and a refused call that left an array behind would raise the final count.
    const std::size_t before = liveArrays();
    for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const CallResult result = engine("symmetric", cases[i].inputs, cases[i].nlhs);
        EXPECT_TRUE(result.failed) << "case " << i;
        EXPECT_EQ(result.identifier, cases[i].identifier) << "case " << i << ": " << result.error;
    }
    EXPECT_EQ(liveArrays(), before);
}
