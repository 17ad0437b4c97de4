// mexdist_engine('knn', ...) through the embedded host: its refused calls,
// pieces on several thread counts reassembled by Q bit for bit the lists of
// one single-threaded search, the time budget's prefix of done queries, and
// the out-of-memory error.
#include "address_space_limit.h"
#include "embedded_host.h"
#include "engine_calls.h"
#include "knn_search.h"
#include "modules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
#include <sys/resource.h>
#endif

using namespace embedded_host;

namespace {

CallResult knn(const std::vector<const mxArray*>& inputs, int nlhs = 3) {
    return engine("knn", inputs, nlhs);
}

std::vector<double> randomPoints(std::size_t d, std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> coordinate(0, 5); // ties everywhere
    std::vector<double> x(d * n);
    for (double& value : x)
        value = coordinate(g) + 0.25 * (g() % 2);
    return x;
}

// One single-threaded search over all queries, in point order, NN 1-based.
void wholeSearch(const std::vector<double>& x, std::size_t d, std::size_t n, std::size_t k,
                 std::vector<double>& D2, std::vector<double>& NN) {
    KnnIndex index;
    KnnScratch scratch;
    ASSERT_TRUE(buildKnnIndex(KnnPoints<double>{x.data(), std::int64_t(d), std::int64_t(n)},
                              chooseKnnMethod(d, n), index));
    ASSERT_TRUE(prepareKnnScratch(index, k, scratch));
    std::vector<double> d2(k * n);
    std::vector<std::int32_t> nn(k * n);
    knnSearch(index, scratch, {0, std::int64_t(n), d2.data(), nn.data()});
    D2.assign(k * n, 0);
    NN.assign(k * n, 0);
    for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t r = 0; r < k; ++r) {
            D2[index.order[p] * k + r] = d2[p * k + r];
            NN[index.order[p] * k + r] = nn[p * k + r] + 1.0;
        }
    }
}

// The lists of a whole job, filled from the columns each call did (Q > 0).
struct JobLists {
    std::size_t k;
    std::vector<double> D2, NN;
    JobLists(std::size_t k_, std::size_t n) : k(k_), D2(k_ * n, -1), NN(k_ * n, -1) {}

    // Takes a call's done columns; returns its Q.
    std::vector<double> take(const CallResult& result) {
        const std::vector<double> d2 = doubleValues(result.outputs[0].get());
        // NN comes back int32.
        const mxArray* nnArray = result.outputs[1].get();
        EXPECT_EQ(mxGetClassID(nnArray), mxINT32_CLASS);
        const std::int32_t* nnData = static_cast<const std::int32_t*>(mxGetData(nnArray));
        const std::vector<double> nn(nnData, nnData + mxGetM(nnArray) * mxGetN(nnArray));
        const std::vector<double> q = doubleValues(result.outputs[2].get());
        for (std::size_t j = 0; j < q.size(); ++j) {
            if (q[j] == 0)
                continue;
            const std::size_t u = std::size_t(q[j]) - 1;
            std::copy_n(&d2[j * k], k, &D2[u * k]);
            std::copy_n(&nn[j * k], k, &NN[u * k]);
        }
        return q;
    }

    void expectSame(const std::vector<double>& wantD2, const std::vector<double>& wantNN,
                    const std::string& where) const {
        EXPECT_EQ(std::memcmp(D2.data(), wantD2.data(), D2.size() * sizeof(double)), 0) << where;
        EXPECT_EQ(NN, wantNN) << where;
    }
};

} // namespace

TEST(EngineKnn, RefusesWhatItCannotTake) {
    Array X = doubleMatrix(2, 5, randomPoints(2, 5, 1));
    Array one = doubleScalar(1), two = doubleScalar(2), five = doubleScalar(5);
    Array zero = doubleScalar(0), half = doubleScalar(2.5), minus = doubleScalar(-1);
    Array many = doubleScalar(1e4), six = doubleScalar(6);
    Array ints = int32Matrix(2, 5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    Array lone = doubleMatrix(2, 1, {0, 0});
    Array empty = doubleMatrix(0, 5);
    Array nan = doubleMatrix(2, 5, {0, 1, 2, std::nan(""), 4});
    Array sparse = sparseMatrix(2, 5);
    // inputs, outputs, identifier
    const struct {
        std::vector<const mxArray*> inputs;
        int nlhs;
        const char* identifier;
    } cases[] = {
        {{X.get(), two.get(), one.get(), five.get(), one.get()}, 3, kUsageId},
        {{X.get(), two.get(), one.get(), five.get(), one.get(), one.get()}, 2, kUsageId},
        {{ints.get(), two.get(), one.get(), five.get(), one.get(), one.get()}, 3, kArgumentId},
        {{sparse.get(), two.get(), one.get(), five.get(), one.get(), one.get()}, 3, kArgumentId},
        {{empty.get(), two.get(), one.get(), five.get(), one.get(), one.get()}, 3, kArgumentId},
        {{lone.get(), one.get(), one.get(), one.get(), one.get(), one.get()}, 3, kArgumentId},
        {{nan.get(), two.get(), one.get(), five.get(), one.get(), one.get()}, 3, kArgumentId},
        {{X.get(), zero.get(), one.get(), five.get(), one.get(), one.get()}, 3, kArgumentId},
        {{X.get(), five.get(), one.get(), five.get(), one.get(), one.get()}, 3, kArgumentId},
        {{X.get(), half.get(), one.get(), five.get(), one.get(), one.get()}, 3, kArgumentId},
        {{X.get(), two.get(), zero.get(), five.get(), one.get(), one.get()}, 3, kArgumentId},
        {{X.get(), two.get(), one.get(), six.get(), one.get(), one.get()}, 3, kArgumentId},
        {{X.get(), two.get(), one.get(), five.get(), many.get(), one.get()}, 3, kArgumentId},
        {{X.get(), two.get(), one.get(), five.get(), one.get(), minus.get()}, 3, kArgumentId},
        {{X.get(), two.get(), one.get(), five.get(), one.get(), one.get(), minus.get()},
         3,
         kArgumentId},
        {{X.get(), two.get(), one.get(), five.get(), one.get(), one.get(), one.get(), one.get()},
         3,
         kUsageId},
    };
    const std::size_t before = liveArrays();
    for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        CallResult result = knn(cases[i].inputs, cases[i].nlhs);
        EXPECT_TRUE(result.failed) << "case " << i;
        EXPECT_EQ(result.identifier, cases[i].identifier) << "case " << i << ": " << result.error;
    }
    EXPECT_EQ(liveArrays(), before);
}

// Pieces of uneven sizes on 1, 3 and 8 threads, put together by Q, and one
// call of the whole range (in point order): the lists of one whole search,
// for the tree and the blocked search, double and single input.
TEST(EngineKnn, PiecesOnThreadsGiveTheWholeSearch) {
    const std::size_t n = 2500, k = 7;
    for (std::size_t d : {3, 40}) {
        const std::vector<double> x = randomPoints(d, n, unsigned(d));
        std::vector<double> D2, NN;
        wholeSearch(x, d, n, k, D2, NN);
        const std::vector<float> xf(x.begin(), x.end()); // exact: quarters of small integers
        Array points[] = {doubleMatrix(d, n, x), singleMatrix(d, n, xf)};
        for (const Array& X : points) {
            for (double threads : {1.0, 3.0, 8.0}) {
                JobLists got(k, n);
                Array kk = doubleScalar(double(k)), t = doubleScalar(threads);
                Array budget = doubleScalar(INFINITY);
                // On 3 threads one call of the whole range.
                const std::size_t step = threads == 3 ? n : 777;
                for (std::size_t first = 1; first <= n; first += step) {
                    const std::size_t last = std::min(n, first + step - 1);
                    Array a = doubleScalar(double(first)), b = doubleScalar(double(last));
                    CallResult result =
                        knn({X.get(), kk.get(), a.get(), b.get(), t.get(), budget.get()});
                    ASSERT_FALSE(result.failed) << result.error;
                    const std::vector<double> q = got.take(result);
                    ASSERT_EQ(q.size(), last - first + 1);
                    for (double point : q)
                        ASSERT_GE(point, 1);
                }
                const bool single = mxGetClassID(X.get()) == mxSINGLE_CLASS;
                got.expectSame(D2, NN,
                               "d = " + std::to_string(d) + (single ? ", single" : ", double") +
                                   ", threads " + std::to_string(int(threads)));
            }
        }
    }
}

// The pieces of one job keep the index between them; pieces of two point
// sets of the same size, double and single, taken in turn under the same
// job, each give their own whole search (the index kept is that of the
// points of the last call only), and a call with no queries lets it go.
TEST(EngineKnn, AJobKeepsTheIndexOfItsPointsOnly) {
    const std::size_t n = 2000, k = 5;
    for (std::size_t d : {3, 40}) {
        const std::vector<double> x = randomPoints(d, n, unsigned(d)),
                                  y = randomPoints(d, n, unsigned(d) + 100);
        std::vector<double> D2x, NNx, D2y, NNy;
        wholeSearch(x, d, n, k, D2x, NNx);
        wholeSearch(y, d, n, k, D2y, NNy);
        const std::vector<float> yf(y.begin(), y.end());
        Array X = doubleMatrix(d, n, x), Y = singleMatrix(d, n, yf);
        Array kk = doubleScalar(double(k)), t = doubleScalar(4), budget = doubleScalar(INFINITY);
        Array job = doubleScalar(12345);
        JobLists gotX(k, n), gotY(k, n);
        const std::size_t step = 300;
        for (std::size_t first = 1; first <= n; first += step) {
            const std::size_t last = std::min(n, first + step - 1);
            Array a = doubleScalar(double(first)), b = doubleScalar(double(last));
            for (int twice = 0; twice < 2; ++twice) {
                CallResult result =
                    knn({X.get(), kk.get(), a.get(), b.get(), t.get(), budget.get(), job.get()});
                ASSERT_FALSE(result.failed) << result.error;
                if (twice == 0)
                    gotX.take(result);
            }
            // The job's later calls take its points as checked; other
            // points under its number are checked anew.
            std::vector<double> withNan = x;
            withNan[d * (n / 2)] = std::nan("");
            Array Z = doubleMatrix(d, n, withNan);
            CallResult refused =
                knn({Z.get(), kk.get(), a.get(), b.get(), t.get(), budget.get(), job.get()});
            EXPECT_TRUE(refused.failed && refused.identifier == kArgumentId) << "d = " << d;
            CallResult result =
                knn({Y.get(), kk.get(), a.get(), b.get(), t.get(), budget.get(), job.get()});
            ASSERT_FALSE(result.failed) << result.error;
            gotY.take(result);
        }
        gotX.expectSame(D2x, NNx, "d = " + std::to_string(d) + ", double");
        gotY.expectSame(D2y, NNy, "d = " + std::to_string(d) + ", single");
        Array none = doubleScalar(0), after = doubleScalar(double(n + 1)),
              end = doubleScalar(double(n));
        CallResult letGo =
            knn({X.get(), kk.get(), after.get(), end.get(), t.get(), budget.get(), none.get()});
        ASSERT_FALSE(letGo.failed) << letGo.error;
        EXPECT_EQ(mxGetN(letGo.outputs[2].get()), 0u);
    }
}

// With no time to spare each call does at least one chunk, a prefix of its
// range (Q > 0, then 0; over the whole range, in point order, the points of
// that prefix); calls from where the last one stopped finish the job with
// the lists of one whole search.
TEST(EngineKnn, ATimeBudgetEndsTheCallAfterAPrefix) {
    const std::size_t d = 30, n = 3000, k = 4;
    const std::vector<double> x = randomPoints(d, n, 5);
    std::vector<double> D2, NN;
    wholeSearch(x, d, n, k, D2, NN);
    Array X = doubleMatrix(d, n, x);
    Array kk = doubleScalar(double(k)), t = doubleScalar(2), budget = doubleScalar(0);
    Array last = doubleScalar(double(n));
    JobLists got(k, n);
    int calls = 0;
    for (std::size_t next = 1; next <= n; ++calls) {
        Array first = doubleScalar(double(next));
        CallResult result =
            knn({X.get(), kk.get(), first.get(), last.get(), t.get(), budget.get()});
        ASSERT_FALSE(result.failed) << result.error;
        const std::vector<double> q = got.take(result);
        std::size_t done = 0;
        if (next == 1) { // the whole range: point u in column u
            for (std::size_t u = 0; u < n; ++u) {
                ASSERT_TRUE(q[u] == 0 || q[u] == double(u + 1)) << "column " << u;
                done += q[u] > 0;
            }
        } else {
            while (done < q.size() && q[done] > 0)
                ++done;
            for (std::size_t j = done; j < q.size(); ++j)
                ASSERT_EQ(q[j], 0) << "a query done past the first not done";
        }
        ASSERT_GE(done, 1u);
        next += done;
    }
    EXPECT_GT(calls, 2);
    got.expectSame(D2, NN, "pieces of the time budget");
}

// A job's calls in many dimensions go on through the lists the job keeps:
// with no time to spare (each call a prefix of its range, at least one
// query) and in ranges that end inside a block of the search and start
// again from its next query, on 1 and 3 threads and on a count that
// changes from call to call, the lists of one whole search.
TEST(EngineKnn, AJobsCallsGoOnWhereTheLastStopped) {
    const std::size_t d = 40, n = 1000, k = 6;
    const std::vector<double> x = randomPoints(d, n, 11);
    std::vector<double> D2, NN;
    wholeSearch(x, d, n, k, D2, NN);
    Array X = doubleMatrix(d, n, x);
    Array kk = doubleScalar(double(k)), job = doubleScalar(77);
    const struct {
        double budget;
        std::size_t step;
    } cases[] = {{0, n}, {INFINITY, 250}, {INFINITY, 1}};
    for (const auto& c : cases) {
        for (double threads : {1.0, 3.0, 0.0}) { // 0: 3, 1, 2, 3, ... threads
            Array budget = doubleScalar(c.budget);
            JobLists got(k, n);
            for (std::size_t next = 1, calls = 0; next <= n; ++calls) {
                Array t = doubleScalar(threads > 0 ? threads : double((calls + 2) % 3 + 1));
                const std::size_t last = std::min(n, next + (next == 1 ? 400 : c.step) - 1);
                Array first = doubleScalar(double(next)), end = doubleScalar(double(last));
                CallResult result = knn(
                    {X.get(), kk.get(), first.get(), end.get(), t.get(), budget.get(), job.get()});
                ASSERT_FALSE(result.failed) << result.error;
                const std::vector<double> q = got.take(result);
                std::size_t done = 0;
                while (done < q.size() && q[done] > 0)
                    ++done;
                ASSERT_GE(done, 1u);
                next += done;
            }
            got.expectSame(D2, NN,
                           "budget " + std::to_string(c.budget) + ", ranges of " +
                               std::to_string(c.step) + ", threads " +
                               std::to_string(int(threads)));
        }
    }
}

// The sanitizers need far more address space than the cap leaves.
#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
namespace {

// Memory capped below what the index needs (four times the points' 200 MB):
// exits 0 on the engine's out-of-memory error with no host matrix left.
void searchWithoutMemory() {
    const std::size_t d = 50, n = 1000000;
    Array X = singleMatrix(d, n, std::vector<float>(d * n, 1.0f));
    Array k = doubleScalar(1);
    Array one = doubleScalar(1);
    Array threads = doubleScalar(2);
    const std::size_t before = liveArrays();
    std::FILE* status = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (status == nullptr || std::fscanf(status, "%lu", &pages) != 1)
        std::exit(2);
    std::fclose(status);
    rlimit cap{};
    cap.rlim_cur = cap.rlim_max = pages * 4096ul + (400ul << 20);
    setrlimit(RLIMIT_AS, &cap);
    CallResult result = knn({X.get(), k.get(), one.get(), one.get(), threads.get(), one.get()});
    const bool refused = result.failed && result.identifier == "mexdist_engine:outOfMemory";
    std::exit(refused && liveArrays() == before ? 0 : 1);
}

} // namespace

TEST(EngineKnn, AnIndexWithoutItsMemoryGivesTheOutOfMemoryError) {
    if (!addressSpaceLimitHolds())
        GTEST_SKIP() << "the address-space limit is not enforced here (as under qemu-user)";
    EXPECT_EXIT(searchWithoutMemory(), testing::ExitedWithCode(0), "");
}
#endif

// Under every width cap the blocked search gives the same lists (the cap
// below AVX takes the plain screen); a value the switch cannot be is refused.
TEST(EngineKnn, EveryWidthCapGivesTheSameLists) {
    const std::size_t d = 40, n = 600, k = 5;
    const std::vector<double> x = randomPoints(d, n, 8);
    std::vector<double> D2, NN;
    wholeSearch(x, d, n, k, D2, NN);
    Array X = doubleMatrix(d, n, x);
    Array kk = doubleScalar(double(k)), one = doubleScalar(1), last = doubleScalar(double(n));
    Array t = doubleScalar(3), budget = doubleScalar(INFINITY);
    for (const char* cap : {"plain", "sse2", "avx", "avx512"}) {
        setenv("MEXDIST_VECTOR_WIDTH", cap, 1);
        JobLists got(k, n);
        CallResult result = knn({X.get(), kk.get(), one.get(), last.get(), t.get(), budget.get()});
        ASSERT_FALSE(result.failed) << cap << ": " << result.error;
        got.take(result);
        got.expectSame(D2, NN, cap);
    }
    setenv("MEXDIST_VECTOR_WIDTH", "avx2", 1);
    CallResult refused = knn({X.get(), kk.get(), one.get(), last.get(), t.get(), budget.get()});
    unsetenv("MEXDIST_VECTOR_WIDTH");
    EXPECT_EQ(refused.identifier, "mexdist_engine:argument");
}
