// mexdist_engine through the embedded host: the dispatch, every operation's
// refused calls with their identifiers, and pieces bit for bit those of one
// call of the single-threaded module at several thread counts.
#include "address_space_limit.h"
#include "embedded_host.h"
#include "engine_calls.h"
#include "modules.h"
#include "reference_distortion.h"
#include "same_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

using namespace embedded_host;

TEST(Engine, RefusesAnUnknownOperation) {
    Array number = doubleScalar(1);
    for (const CallResult& result :
         {call(mexdist_engine_mexFunction, 1, {}), engine("cores ", {}), engine("Cores", {}),
          call(mexdist_engine_mexFunction, 1, {number.get()})}) {
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.identifier, kUsageId);
        EXPECT_NE(result.error.find("op one of 'cores', 'distortion', 'files', 'imagedistortion', "
                                    "'imageneighbours', 'knn', 'neighbours', 'planes', 'rhopath', "
                                    "'rhotables', 'symmetric'"),
                  std::string::npos)
            << result.error;
    }
}

TEST(Engine, CoresIsAPositiveCount) {
    CallResult result = engine("cores", {});
    ASSERT_FALSE(result.failed) << result.error;
    const std::vector<double> cores = doubleValues(result.outputs[0].get());
    ASSERT_EQ(cores.size(), 1u);
    EXPECT_GE(cores[0], 1);
    Array extra = doubleScalar(1);
    EXPECT_EQ(engine("cores", {extra.get()}).identifier, kUsageId);
}

namespace {

// A distortion job: two stacks and the scalar inputs of brevane5.
struct DistortionJob : FeatureJob {
    using FeatureJob::FeatureJob;

    std::vector<double> whole() const {
        CallResult result = call(brevane5_mexFunction, 1, inputs());
        EXPECT_FALSE(result.failed) << result.error;
        return doubleValues(result.outputs[0].get());
    }

    CallResult piece(double first, double last, double threads) const {
        Array f = doubleScalar(first), l = doubleScalar(last), t = doubleScalar(threads);
        return engine("distortion", inputs({f.get(), l.get(), t.get()}));
    }
};

} // namespace

TEST(EngineDistortion, PiecesAreTheColumnsOfOneModuleCall) {
    // Sets that fill whole lane groups, partial ones, and set A smaller than
    // set B (the lanes over B).
    const DistortionJob jobs[] = {{6, 5, 70, 23, 2, 1}, {4, 4, 3, 40, 1, 2}, {5, 3, 33, 9, 0, 3}};
    for (const DistortionJob& job : jobs) {
        const std::vector<double> whole = job.whole();
        const long countA = job.A.count, countB = job.B.count;
        struct Range {
            long first, last;
        };
        for (const Range& range :
             {Range{1, countB}, Range{2, countB - 1}, Range{countB, countB}, Range{3, 2}}) {
            for (int threads : {1, 2, 3, 8}) {
                SCOPED_TRACE(testing::Message()
                             << countA << " by " << countB << ", columns " << range.first << ".."
                             << range.last << ", " << threads << " threads");
                CallResult result = job.piece(range.first, range.last, threads);
                ASSERT_FALSE(result.failed) << result.error;
                EXPECT_EQ(result.printed, "");
                EXPECT_EQ(dimensions(result.outputs[0].get()),
                          (std::vector<std::size_t>{std::size_t(countA),
                                                    std::size_t(range.last - range.first + 1)}));
                const std::vector<double> expected(whole.begin() + countA * (range.first - 1),
                                                   whole.begin() + countA * range.last);
                // Two NaN operands may meet in another order in another layout.
                EXPECT_EQ(bitsDifferenceOrBothNaN(doubleValues(result.outputs[0].get()), expected),
                          "");
            }
        }
    }
}

// The in-place form, as the driver calls it: call after call from a column
// on, each writing whole runs of B images (a budget of 0 s stops the threads
// at the end of the run they are in), until the job's dist is whole.
TEST(EngineDistortion, CallsOfABudgetFillTheJobsDistInPlace) {
    const DistortionJob jobs[] = {{6, 5, 70, 70, 2, 21}, {4, 4, 3, 100, 1, 22}};
    for (const DistortionJob& job : jobs) {
        const std::vector<double> whole = job.whole();
        const std::size_t countA = std::size_t(job.A.count), countB = std::size_t(job.B.count);
        for (double budget : {0.0, double(INFINITY)}) {
            for (int threads : {1, 3}) {
                SCOPED_TRACE(testing::Message() << countA << " by " << countB << ", budget "
                                                << budget << ", " << threads << " threads");
                Array dist = doubleMatrix(countA, countB, std::vector<double>(countA * countB, -1));
                Array seconds = doubleScalar(budget), t = doubleScalar(threads);
                Array last = doubleScalar(double(countB));
                std::size_t calls = 0;
                ASSERT_NO_FATAL_FAILURE(callUntilDone(
                    2, countB,
                    [&](const mxArray* first) {
                        return [&] {
                            std::vector<const mxArray*> inputs = job.inputs();
                            inputs.insert(inputs.end(),
                                          {first, last.get(), t.get(), seconds.get(), dist.get()});
                            return engine("distortion", inputs);
                        }();
                    },
                    calls));
                EXPECT_EQ(calls > 1, budget == 0);
                std::vector<double> expected = whole;
                std::fill(expected.begin(), expected.begin() + long(countA), -1.0);
                EXPECT_EQ(bitsDifferenceOrBothNaN(doubleValues(dist.get()), expected), "");
            }
        }
    }
}

// The width switch narrows the distortion lanes and the column scans without
// changing a bit, and a value it cannot be is refused before any work.
TEST(EngineVectorWidth, EveryCapGivesTheSameBitsAndABadOneIsRefused) {
    const DistortionJob job(6, 5, 40, 7, 2, 5);
    const std::vector<double> whole = job.whole();
    for (const char* cap : {"plain", "sse2", "neon", "avx", "avx512"}) {
        SCOPED_TRACE(cap);
        setenv("MEXDIST_VECTOR_WIDTH", cap, 1);
        CallResult result = job.piece(1, 7, 3);
        ASSERT_FALSE(result.failed) << result.error;
        EXPECT_EQ(bitsDifferenceOrBothNaN(doubleValues(result.outputs[0].get()), whole), "");
    }
    setenv("MEXDIST_VECTOR_WIDTH", "avx2", 1);
    CallResult refused = job.piece(1, 7, 3);
    unsetenv("MEXDIST_VECTOR_WIDTH");
    EXPECT_EQ(refused.identifier, kArgumentId);
    EXPECT_NE(refused.error.find("MEXDIST_VECTOR_WIDTH"), std::string::npos) << refused.error;
}

TEST(EngineDistortion, RefusesWhatItCannotCompute) {
    const DistortionJob job(3, 3, 4, 5, 1, 4);
    struct Case {
        double first, last, threads;
        const char* message;
    };
    const Case cases[] = {
        {0, 2, 1, "'first' and 'last' must be integers"},
        {2, 6, 1, "'first' and 'last' must be integers"},
        {3, 1, 1, "'first' and 'last' must be integers"},
        {1.5, 2, 1, "'first' and 'last' must be integers"},
        {NAN, 2, 1, "'first' and 'last' must be integers"},
        {1, 2, 0, "'threads' must be an integer from 1 to 1024"},
        {1, 2, 1025, "'threads' must be an integer from 1 to 1024"},
        {1, 2, 2.5, "'threads' must be an integer from 1 to 1024"},
    };
    for (const Case& c : cases) {
        CallResult result = job.piece(c.first, c.last, c.threads);
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.identifier, kArgumentId);
        EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
        EXPECT_EQ(result.arraysCreated, 0u);
    }
    // The stacks and sizes as brevane5 refuses them.
    Array shortB = doubleMatrix(18 * 9 * 5 - 1, 1);
    Array tooMany = doubleScalar(2147483648.0);
    Array single = singleMatrix(1, 1, {1});
    Array empty = doubleMatrix(0, 0);
    Array one = doubleScalar(1);
    std::vector<const mxArray*> inputs = job.inputs();
    inputs.insert(inputs.end(), {one.get(), one.get(), one.get()});
    struct Replaced {
        int slot;
        const mxArray* value;
        const char* message;
    };
    for (const Replaced& r : {Replaced{1, shortB.get(), "must hold 18 x rows x cols x count"},
                              Replaced{2, tooMany.get(), "must lie from 0 to 2^31 - 1"},
                              Replaced{6, single.get(), "every input must be a double matrix"},
                              Replaced{9, empty.get(), "'threads' must be a double value"}}) {
        std::vector<const mxArray*> changed = inputs;
        changed[r.slot] = r.value;
        CallResult result = engine("distortion", changed);
        EXPECT_EQ(result.identifier, kArgumentId);
        EXPECT_NE(result.error.find(r.message), std::string::npos) << result.error;
    }
    inputs.pop_back();
    EXPECT_EQ(engine("distortion", inputs).identifier, kUsageId);
}

// A result no memory holds (2^31 - 1 squared doubles overflow the sizes;
// 2^31 - 1 by 2^20 is 16 PB) is the engine's out-of-memory error, not the
// host's own message, and nothing is left behind.
TEST(EngineDistortion, AResultNoMemoryHoldsIsTheOutOfMemoryError) {
    Array none = doubleMatrix(0, 0), most = doubleScalar(2147483647.0), zero = doubleScalar(0);
    Array one = doubleScalar(1), wide = doubleScalar(1 << 20);
    std::vector<const mxArray*> lasts{most.get()};
#if !defined(__SANITIZE_ADDRESS__)
    lasts.push_back(wide.get());
#endif
    for (const mxArray* last : lasts) {
        CallResult result =
            engine("distortion", {none.get(), none.get(), most.get(), most.get(), zero.get(),
                                  zero.get(), zero.get(), one.get(), last, one.get()});
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.identifier, "mexdist_engine:outOfMemory") << result.error;
        EXPECT_EQ(result.arraysCreated, 0u);
    }
}

namespace {

// A rho-path job: a random graph as a full matrix (k = 0) or as k
// neighbour lists with ties, repeated neighbours and self-loops, and a
// subset with repeats and fractional node numbers. As a ring, each node's
// list holds its k nearest along a ring of shuffled node numbers, which the
// breadth-first numbering puts back in order.
struct RhoPathJob {
    Array D2, NN, subset;
    std::size_t n, m;

    RhoPathJob(std::size_t n_, std::size_t k, std::size_t m_, unsigned seed, bool ring = false)
        : n(n_), m(m_) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> length(0, 7), node(1, int(n_));
        const std::size_t rows = k == 0 ? n : k;
        std::vector<double> d2(rows * n);
        for (double& d : d2)
            d = length(rng) * 0.25;
        D2 = doubleMatrix(rows, n, d2);
        if (k == 0) {
            NN = int32Matrix(0, 0);
        } else {
            std::vector<std::int32_t> nn(k * n);
            for (std::int32_t& v : nn)
                v = node(rng);
            if (ring) {
                std::vector<std::int32_t> place(n);
                for (std::size_t i = 0; i < n; ++i)
                    place[i] = std::int32_t(i);
                std::shuffle(place.begin(), place.end(), rng);
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t j = 0; j < k; ++j)
                        nn[k * place[i] + j] =
                            place[(i + n + (j % 2 == 0 ? 1 : -1) * (j / 2 + 1)) % n] + 1;
            }
            NN = int32Matrix(k, n, nn);
        }
        std::vector<double> sources(m);
        for (std::size_t j = 0; j < m; ++j)
            sources[j] = node(rng) + (j % 3 == 0 ? 0.5 : 0.0);
        sources[m - 1] = sources[0];
        subset = doubleMatrix(1, m, sources);
    }

    std::vector<double> whole(const mxArray* rho) const {
        CallResult result =
            call(tamsellConn_mexFunction, 2, {D2.get(), NN.get(), subset.get(), rho});
        EXPECT_FALSE(result.failed) << result.error;
        return doubleValues(result.outputs[0].get());
    }

    CallResult piece(const mxArray* rho, double first, double last, double threads,
                     const mxArray* tables = nullptr) const {
        Array f = doubleScalar(first), l = doubleScalar(last), t = doubleScalar(threads);
        std::vector<const mxArray*> inputs{D2.get(), NN.get(), subset.get(), rho,
                                           f.get(),  l.get(),  t.get()};
        if (tables != nullptr)
            inputs.push_back(tables);
        return engine("rhopath", inputs);
    }

    // The tables of the lists under rho, as rhotables makes them. Where
    // the graph has several parts of records to fill, made on 3 threads
    // into a matrix of the caller's, in place, as the driver makes them;
    // otherwise returned, made on 1 thread (the default).
    Array tables(const mxArray* rho) const {
        if (n > 100000)
            return tablesInPlace(rho, 3);
        CallResult result = engine("rhotables", {D2.get(), NN.get(), rho});
        EXPECT_FALSE(result.failed) << result.error;
        return std::move(result.outputs[0]);
    }

    Array tablesInPlace(const mxArray* rho, double threadCount) const {
        Array threads = doubleScalar(threadCount), none = doubleMatrix(0, 0);
        CallResult size = engine("rhotables", {D2.get(), NN.get(), rho, threads.get(), none.get()});
        EXPECT_FALSE(size.failed) << size.error;
        const std::size_t count = std::size_t(doubleValues(size.outputs[0].get())[0]);
        Array T = doubleMatrix(count, 1);
        CallResult made = engine("rhotables", {D2.get(), NN.get(), rho, threads.get(), T.get()});
        EXPECT_FALSE(made.failed) << made.error;
        EXPECT_EQ(made.arraysCreated, 0u);
        return T;
    }
};

} // namespace

TEST(EngineRhoPath, PiecesAreTheColumnsOfOneModuleCall) {
    // Full matrices (plain and rounded scans) and lists, the last one large
    // enough to be searched in breadth-first numbers.
    const RhoPathJob jobs[] = {
        {300, 0, 9, 5}, {1500, 0, 7, 6}, {2000, 6, 11, 7}, {140000, 4, 5, 8, true}};
    for (const RhoPathJob& job : jobs) {
        for (double rhoValue : {0.0, 2.0, double(INFINITY)}) {
            Array rho = doubleScalar(rhoValue);
            const std::vector<double> whole = job.whole(rho.get());
            // Tables made for this graph and rho are read; with none, or an
            // empty T (a full matrix's), the piece builds its own.
            Array tables = job.tables(rho.get());
            Array none = doubleMatrix(0, 0);
            const long m = long(job.m), n = long(job.n);
            struct Range {
                long first, last;
            };
            for (const Range& range : {Range{1, m}, Range{2, m - 1}, Range{m, m}, Range{3, 2}}) {
                for (int threads : {1, 2, 3, 8}) {
                    SCOPED_TRACE(testing::Message()
                                 << "n " << n << ", rho " << rhoValue << ", columns " << range.first
                                 << ".." << range.last << ", " << threads << " threads");
                    const mxArray* given[] = {nullptr, tables.get(), none.get()};
                    CallResult result =
                        job.piece(rho.get(), range.first, range.last, threads, given[threads % 3]);
                    ASSERT_FALSE(result.failed) << result.error;
                    EXPECT_EQ(dimensions(result.outputs[0].get()),
                              (std::vector<std::size_t>{
                                  std::size_t(n), std::size_t(range.last - range.first + 1)}));
                    const std::vector<double> expected(whole.begin() + n * (range.first - 1),
                                                       whole.begin() + n * range.last);
                    // Two NaN operands may meet in another order in another layout.
                    EXPECT_EQ(
                        bitsDifferenceOrBothNaN(doubleValues(result.outputs[0].get()), expected),
                        "");
                }
                if (n > 100000)
                    break; // one range of the large graph is enough
            }
        }
    }
}

// Tables carry the checksums of the graph and rho they were made for and
// of themselves: tables of another rho or of another graph of the same
// size, and zeroed or altered ones, are the argument error, never read.
TEST(EngineRhoPath, RefusesTablesOfAnotherGraphOrAltered) {
    const RhoPathJob job(2000, 6, 4, 7), twin(2000, 6, 4, 8), full(30, 0, 4, 7);
    Array rho = doubleScalar(2), otherRho = doubleScalar(2.5);
    Array tables = job.tables(rho.get());
    const std::vector<double> good = doubleValues(tables.get());
    const std::size_t count = good.size();
    auto changed = [&](std::size_t from, std::size_t to, double value) {
        std::vector<double> values = good;
        for (std::size_t i = from; i < to && i < count; ++i)
            values[i] = value;
        return doubleMatrix(count, 1, values);
    };
    auto flipped = [&](std::size_t at) {
        std::vector<double> values = good;
        unsigned char* bytes = reinterpret_cast<unsigned char*>(values.data());
        bytes[at] ^= 1;
        return doubleMatrix(count, 1, values);
    };
    Array otherRhoTables = job.tables(otherRho.get());
    Array twinTables = twin.tables(rho.get());
    Array zeroed = changed(0, count, 0.0);
    Array zeroedBody = changed(16, count, 0.0);
    Array oneBit = flipped(4 * count + 3);
    Array cut = doubleMatrix(count / 2, 1, good);
    Array handle = foreignValue(mxFUNCTION_CLASS);
    Array asInt32 = int32Matrix(4, 1, {1, 2, 3, 4});
    struct Case {
        const RhoPathJob* job;
        const mxArray* tables;
        const char* message;
    };
    const char* const notOfThis = "'T' holds no tables of this graph and rho";
    const char* const altered = "'T' was altered";
    const Case cases[] = {
        {&job, otherRhoTables.get(), notOfThis}, {&job, twinTables.get(), notOfThis},
        {&job, zeroed.get(), notOfThis},         {&job, zeroedBody.get(), altered},
        {&job, oneBit.get(), altered},           {&job, cut.get(), altered},
        {&job, handle.get(), notOfThis},         {&job, asInt32.get(), notOfThis},
        {&full, tables.get(), notOfThis},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << &c - cases);
        CallResult result = c.job->piece(rho.get(), 1, 4, 2, c.tables);
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.identifier, kArgumentId);
        EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
        EXPECT_EQ(result.arraysCreated, 0u);
    }
    CallResult read = job.piece(rho.get(), 1, 4, 2, tables.get());
    EXPECT_FALSE(read.failed) << read.error;
}

// Tables made in place hold what the returned ones hold, from the offset
// of each (where its alignment puts them); a matrix of another size or
// class is refused, and a full matrix takes none.
TEST(EngineRhoPath, TablesMadeInPlaceAreTheReturnedOnes) {
    const RhoPathJob job(2000, 6, 4, 9), full(30, 0, 4, 9);
    Array rho = doubleScalar(2), threads = doubleScalar(2);
    CallResult returned = engine("rhotables", {job.D2.get(), job.NN.get(), rho.get()});
    ASSERT_FALSE(returned.failed) << returned.error;
    const std::vector<double> expected = doubleValues(returned.outputs[0].get());
    for (double threadCount : {1.0, 3.0}) {
        Array T = job.tablesInPlace(rho.get(), threadCount);
        const std::vector<double> made = doubleValues(T.get());
        ASSERT_EQ(made.size(), expected.size());
        // The header up to the offset (index 5) and past the checksums
        // (index 10, which tells tables made in place).
        for (std::size_t i : {0, 1, 2, 3, 4, 6, 7, 8, 9})
            EXPECT_EQ(made[i], expected[i]) << "header value " << i;
        EXPECT_EQ(made[10], 1.0);
        const std::size_t from = std::size_t(made[5]), at = std::size_t(expected[5]);
        const std::size_t bytes = 8 * made.size() - std::max(from, at);
        EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(made.data()) + from,
                              reinterpret_cast<const char*>(expected.data()) + at, bytes),
                  0);
    }
    Array none = doubleMatrix(0, 0);
    CallResult fullSize =
        engine("rhotables", {full.D2.get(), full.NN.get(), rho.get(), threads.get(), none.get()});
    ASSERT_FALSE(fullSize.failed) << fullSize.error;
    EXPECT_EQ(doubleValues(fullSize.outputs[0].get()), std::vector<double>{0});
    Array short_ = doubleMatrix(expected.size() - 1, 1), asInt32 = int32Matrix(4, 1, {1, 2, 3, 4});
    Array one = doubleScalar(0);
    struct Case {
        const RhoPathJob* job;
        const mxArray* T;
    };
    for (const Case& c :
         {Case{&job, short_.get()}, Case{&job, asInt32.get()}, Case{&full, one.get()}}) {
        CallResult result =
            engine("rhotables", {c.job->D2.get(), c.job->NN.get(), rho.get(), threads.get(), c.T});
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.identifier, kArgumentId);
        EXPECT_NE(result.error.find("'T' must be a double matrix of"), std::string::npos)
            << result.error;
    }
}

// The in-place form, as the driver calls it: from a column on, call after
// call, each writing a prefix of what is left (at least a column, a budget
// of 0 s stopping the threads after their first), until the job's E2 is
// whole; the columns before the range stay as they were.
TEST(EngineRhoPath, CallsOfABudgetFillTheJobsE2InPlace) {
    const RhoPathJob jobs[] = {{300, 0, 9, 11}, {2000, 6, 11, 12}, {140000, 4, 6, 13, true}};
    for (const RhoPathJob& job : jobs) {
        for (double rhoValue : {0.0, 2.0, double(INFINITY)}) {
            Array rho = doubleScalar(rhoValue);
            const std::vector<double> whole = job.whole(rho.get());
            Array tables = job.tables(rho.get());
            for (double budget : {0.0, double(INFINITY)}) {
                SCOPED_TRACE(testing::Message()
                             << "n " << job.n << ", rho " << rhoValue << ", budget " << budget);
                Array E2 = doubleMatrix(job.n, job.m, std::vector<double>(job.n * job.m, -1));
                Array seconds = doubleScalar(budget), threads = doubleScalar(3);
                Array last = doubleScalar(double(job.m));
                std::size_t calls = 0;
                ASSERT_NO_FATAL_FAILURE(callUntilDone(
                    2, job.m,
                    [&](const mxArray* first) {
                        return engine("rhopath", {job.D2.get(), job.NN.get(), job.subset.get(),
                                                  rho.get(), first, last.get(), threads.get(),
                                                  tables.get(), seconds.get(), E2.get()});
                    },
                    calls));
                if (budget > 0) {
                    EXPECT_EQ(calls, 1u);
                }
                std::vector<double> expected = whole;
                std::fill(expected.begin(), expected.begin() + long(job.n), -1.0);
                EXPECT_EQ(bitsDifferenceOrBothNaN(doubleValues(E2.get()), expected), "");
            }
        }
    }
}

TEST(EngineRhoPath, RefusesAResultOrBudgetItCannotTake) {
    const RhoPathJob job(20, 3, 4, 9);
    Array rho = doubleScalar(2), one = doubleScalar(1), budget = doubleScalar(1);
    Array negative = doubleScalar(-1), none = doubleMatrix(0, 0);
    Array E2 = doubleMatrix(20, 4), narrow = doubleMatrix(20, 3), tall = doubleMatrix(21, 4);
    Array single = singleMatrix(20, 4, std::vector<float>(80));
    struct Case {
        const mxArray* budget;
        const mxArray* result;
        const char* message;
    };
    for (const Case& c :
         {Case{budget.get(), narrow.get(), "the result must be a double matrix of 20 x 4"},
          Case{budget.get(), tall.get(), "the result must be a double matrix of 20 x 4"},
          Case{budget.get(), single.get(), "the result must be a double matrix"},
          Case{negative.get(), E2.get(), "'budget' must be non-negative"}}) {
        CallResult result =
            engine("rhopath", {job.D2.get(), job.NN.get(), job.subset.get(), rho.get(), one.get(),
                               one.get(), one.get(), none.get(), c.budget, c.result});
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.identifier, kArgumentId);
        EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
        EXPECT_EQ(result.arraysCreated, 0u);
    }
    // A budget without the result is no form of the call.
    CallResult result =
        engine("rhopath", {job.D2.get(), job.NN.get(), job.subset.get(), rho.get(), one.get(),
                           one.get(), one.get(), none.get(), budget.get()});
    EXPECT_EQ(result.identifier, kUsageId);
}

TEST(EngineRhoPath, RefusesWhatTamsellConnRefuses) {
    const RhoPathJob job(20, 3, 4, 9);
    Array rho = doubleScalar(2), one = doubleScalar(1), four = doubleScalar(4);
    Array negative = doubleScalar(-1), nan = doubleScalar(NAN);
    Array outside = doubleMatrix(1, 2, {1, 20.5 + 1});
    Array column = doubleMatrix(2, 1, {1, 2});
    Array badNN = int32Matrix(3, 20, std::vector<std::int32_t>(60, 21));
    Array doubleNN = doubleMatrix(3, 20);
    Array notSquare = doubleMatrix(3, 4);
    Array empty = int32Matrix(0, 0);
    struct Case {
        int slot;
        const mxArray* value;
        const char* message;
    };
    const Case cases[] = {
        {0, notSquare.get(), "'D2' must be square"},
        {1, doubleNN.get(), "'NN' must be an int32 matrix"},
        {1, badNN.get(), "element of 'NN' out of range"},
        {2, outside.get(), "element of 'subset' out of range"},
        {2, column.get(), "'subset' must be a double row vector"},
        {3, negative.get(), "'rho' must be non-negative"},
        {3, nan.get(), "'rho' must be non-negative"},
        {4, four.get(), "'first' and 'last' must be integers"},
    };
    for (const Case& c : cases) {
        std::vector<const mxArray*> inputs{job.D2.get(), job.NN.get(), job.subset.get(), rho.get(),
                                           one.get(),    one.get(),    one.get()};
        inputs[c.slot] = c.value;
        if (c.slot == 0)
            inputs[1] = empty.get();
        CallResult result = engine("rhopath", inputs);
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.identifier, kArgumentId);
        EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
        EXPECT_EQ(result.arraysCreated, 0u);
    }
}

// Both read subset by one rule: an entry truncated toward zero is a node
// or the call is refused, and a node's column is the module's.
TEST(EngineRhoPath, TakesTheSubsetEntriesTamsellConnTakes) {
    const RhoPathJob job(20, 3, 4, 9);
    Array rho = doubleScalar(2), one = doubleScalar(1);
    for (double entry :
         {1.0, 1.9, 20.0, 20.99, 0.99, 0.0, -0.5, 21.0, double(NAN), double(INFINITY), 3e9, -3e9}) {
        SCOPED_TRACE(entry);
        Array subset = doubleMatrix(1, 1, {entry});
        CallResult whole =
            call(tamsellConn_mexFunction, 2, {job.D2.get(), job.NN.get(), subset.get(), rho.get()});
        CallResult piece = engine("rhopath", {job.D2.get(), job.NN.get(), subset.get(), rho.get(),
                                              one.get(), one.get(), one.get()});
        ASSERT_EQ(piece.failed, whole.failed) << piece.error << whole.error;
        if (!whole.failed) {
            EXPECT_EQ(bitsDifference(doubleValues(piece.outputs[0].get()),
                                     doubleValues(whole.outputs[0].get())),
                      "");
        }
    }
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
// In a child whose address space is capped above what it uses and the
// piece's E2 (1.1 GB), a piece of 1024 columns on 1024 threads, whose
// scratch (5 MB a thread) cannot be had, is the engine's out-of-memory
// error, with no matrix left behind. (The sanitizers need far more address
// space than they use, so the cap does not apply under them.)
TEST(EngineRhoPath, ThreadsWithoutTheirMemoryGiveTheOutOfMemoryError) {
    if (!addressSpaceLimitHolds())
        GTEST_SKIP() << "the address-space limit is not enforced here (as under qemu-user)";
    EXPECT_EXIT(
        {
            const RhoPathJob job(140000, 4, 1024, 10);
            Array rho = doubleScalar(2);
            const std::size_t before = liveArrays();
            rlimit cap{};
            std::FILE* status = std::fopen("/proc/self/statm", "r");
            unsigned long pages = 0;
            if (status == nullptr || std::fscanf(status, "%lu", &pages) != 1)
                std::exit(2);
            std::fclose(status);
            cap.rlim_cur = cap.rlim_max = pages * 4096ul + (1536ul << 20);
            setrlimit(RLIMIT_AS, &cap);
            CallResult result = job.piece(rho.get(), 1, 1024, 1024);
            std::exit(result.failed && result.identifier == "mexdist_engine:outOfMemory" &&
                              liveArrays() == before
                          ? 0
                          : 1);
        },
        testing::ExitedWithCode(0), "");
}
#endif
