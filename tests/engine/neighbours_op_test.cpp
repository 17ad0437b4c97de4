// mexdist_engine('neighbours', ...) through the embedded host: pieces of
// queries on several threads are the first k entries of the stable sorted
// rows of brevane5's matrix, and what the operation refuses.
#include "embedded_host.h"
#include "engine_calls.h"
#include "modules.h"
#include "reference_distortion.h"
#include "same_bits.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

using namespace embedded_host;

namespace {

// Two random stacks with repeated B images (ties).
struct NeighbourJob : FeatureJob {
    NeighbourJob(long rows_, long cols_, long countA_, long countB_, long radius_, unsigned seed)
        : FeatureJob(rows_, cols_, countA_, countB_, radius_, seed, true) {}

    CallResult neighbours(double k, double first, double last, double threads, int nlhs = 2) const {
        Array kk = doubleScalar(k), f = doubleScalar(first), l = doubleScalar(last),
              t = doubleScalar(threads);
        return engine("neighbours", inputs({kk.get(), f.get(), l.get(), t.get()}), nlhs);
    }
};

} // namespace

TEST(EngineNeighbours, PiecesAreTheSortedRowsOfOneModuleCall) {
    const NeighbourJob job(5, 4, 70, 40, 1, 19);
    CallResult whole = call(brevane5_mexFunction, 1, job.inputs());
    ASSERT_FALSE(whole.failed) << whole.error;
    const std::vector<double> matrix = doubleValues(whole.outputs[0].get());
    for (long k : {1L, 6L, 40L}) {
        std::vector<double> idx, dist;
        sortedRows(matrix, 70, 40, k, idx, dist);
        struct Range {
            long first, last;
        };
        for (const Range& range : {Range{1, 70}, Range{3, 41}, Range{70, 70}, Range{9, 8}}) {
            for (int threads : {1, 3, 8}) {
                SCOPED_TRACE(testing::Message() << "k " << k << ", queries " << range.first << ".."
                                                << range.last << ", " << threads << " threads");
                CallResult result = job.neighbours(k, range.first, range.last, threads, 3);
                ASSERT_FALSE(result.failed) << result.error;
                const std::size_t columns = std::size_t(range.last - range.first + 1);
                EXPECT_EQ(dimensions(result.outputs[0].get()),
                          (std::vector<std::size_t>{std::size_t(2 * k), columns}));
                // Each column: the k images, then their k distances.
                std::vector<double> expected;
                for (long a = range.first - 1; a < range.last; ++a) {
                    expected.insert(expected.end(), idx.begin() + k * a, idx.begin() + k * (a + 1));
                    expected.insert(expected.end(), dist.begin() + k * a,
                                    dist.begin() + k * (a + 1));
                }
                EXPECT_EQ(bitsDifference(doubleValues(result.outputs[0].get()), expected), "");
                EXPECT_EQ(doubleValues(result.outputs[1].get()).size(), 2u);
                const std::vector<double> counts = doubleValues(result.outputs[2].get());
                ASSERT_EQ(counts.size(), 3u);
                EXPECT_LE(counts[2], counts[1]);
                EXPECT_LE(counts[1], double(columns) * 40);
            }
        }
    }
}

// Where the bounds cannot pay (4k >= countB) and the queries are few for
// the threads, the kernel's rows run in tiles over ranges of the B images:
// the same bits.
TEST(EngineNeighbours, KernelRowsOverRangesOfBImagesAreTheSortedRows) {
    const NeighbourJob job(3, 2, 9, 700, 1, 23);
    CallResult whole = call(brevane5_mexFunction, 1, job.inputs());
    ASSERT_FALSE(whole.failed) << whole.error;
    const std::vector<double> matrix = doubleValues(whole.outputs[0].get());
    for (long k : {175L, 700L}) {
        std::vector<double> idx, dist;
        sortedRows(matrix, 9, 700, k, idx, dist);
        for (long first : {1L, 4L}) {
            for (int threads : {1, 4, 15}) {
                SCOPED_TRACE(testing::Message()
                             << "k " << k << ", from " << first << ", " << threads << " threads");
                CallResult result = job.neighbours(k, first, 9, threads, 3);
                ASSERT_FALSE(result.failed) << result.error;
                std::vector<double> expected;
                for (long a = first - 1; a < 9; ++a) {
                    expected.insert(expected.end(), idx.begin() + k * a, idx.begin() + k * (a + 1));
                    expected.insert(expected.end(), dist.begin() + k * a,
                                    dist.begin() + k * (a + 1));
                }
                EXPECT_EQ(bitsDifference(doubleValues(result.outputs[0].get()), expected), "");
                EXPECT_EQ(doubleValues(result.outputs[2].get())[1], double(10 - first) * 700);
            }
        }
    }
}

TEST(EngineNeighbours, RefusesAKOutsideOneToCountB) {
    const NeighbourJob job(3, 3, 4, 5, 1, 20);
    for (double k : {0.0, 6.0, 1.5, -1.0, double(NAN)}) {
        CallResult result = job.neighbours(k, 1, 4, 2);
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.identifier, kArgumentId);
        EXPECT_NE(result.error.find("'k' must be an integer from 1 to countB = 5"),
                  std::string::npos)
            << result.error;
        EXPECT_EQ(result.arraysCreated, 0u);
    }
    CallResult range = job.neighbours(2, 0, 4, 2);
    EXPECT_EQ(range.identifier, kArgumentId);
    EXPECT_NE(range.error.find("'first' and 'last'"), std::string::npos) << range.error;
    EXPECT_EQ(job.neighbours(2, 1, 4, 2, 4).identifier, kUsageId);
    // The stacks as brevane5 checks them.
    Array shortA = doubleMatrix(18 * 9 * 4 - 1, 1);
    Array one = doubleScalar(1);
    std::vector<const mxArray*> inputs = job.inputs({one.get(), one.get(), one.get(), one.get()});
    inputs[0] = shortA.get();
    CallResult result = engine("neighbours", inputs, 2);
    EXPECT_EQ(result.identifier, kArgumentId);
    EXPECT_NE(result.error.find("neighbours: 'featA' and 'featB' must hold"), std::string::npos)
        << result.error;
}

// The width switch narrows the search's lanes and the kernel's rows of its
// fallback without changing a bit.
TEST(EngineNeighbours, EveryWidthCapGivesTheSameBits) {
    const NeighbourJob job(5, 4, 70, 40, 1, 19);
    unsetenv("MEXDIST_VECTOR_WIDTH");
    for (long k : {1L, 12L}) { // k = 12: the kernel's rows
        const CallResult widest = job.neighbours(k, 1, 70, 3);
        ASSERT_FALSE(widest.failed) << widest.error;
        for (const char* cap : {"plain", "sse2", "avx"}) {
            SCOPED_TRACE(testing::Message() << cap << ", k " << k);
            setenv("MEXDIST_VECTOR_WIDTH", cap, 1);
            const CallResult capped = job.neighbours(k, 1, 70, 3);
            unsetenv("MEXDIST_VECTOR_WIDTH");
            ASSERT_FALSE(capped.failed) << capped.error;
            EXPECT_EQ(bitsDifferenceOrBothNaN(doubleValues(capped.outputs[0].get()),
                                              doubleValues(widest.outputs[0].get())),
                      "");
        }
    }
}

// The in-place form, as the driver calls it: call after call from a query
// on, each writing a prefix of what is left (a budget of 0 s stops the
// threads after the block or round they are in), until the job's found is
// whole: bit for bit the one piece of before, on the bounds' search (k = 6)
// and on the kernel's rows (4k >= countB); the columns before the range stay
// as they were. A result of another size, or a negative budget, is refused
// before any work.
TEST(EngineNeighbours, CallsOfABudgetFillTheJobsFoundInPlace) {
    const NeighbourJob job(4, 3, 70, 40, 1, 29);
    for (long k : {6L, 10L}) {
        CallResult piece = job.neighbours(double(k), 1, 70, 1);
        ASSERT_FALSE(piece.failed) << piece.error;
        const std::size_t rows = std::size_t(2 * k);
        std::vector<double> expected = doubleValues(piece.outputs[0].get());
        std::fill(expected.begin(), expected.begin() + long(rows), -1.0);
        Array kk = doubleScalar(double(k)), last = doubleScalar(70);
        for (double budget : {0.0, double(INFINITY)}) {
            for (double threads : {1.0, 3.0}) {
                SCOPED_TRACE(testing::Message() << "k " << k << ", budget " << budget << ", "
                                                << threads << " threads");
                Array found = doubleMatrix(rows, 70, std::vector<double>(rows * 70, -1));
                Array seconds = doubleScalar(budget), t = doubleScalar(threads);
                std::size_t calls = 0;
                ASSERT_NO_FATAL_FAILURE(callUntilDone(
                    2, 70,
                    [&](const mxArray* first) {
                        return engine("neighbours",
                                      job.inputs({kk.get(), first, last.get(), t.get(),
                                                  seconds.get(), found.get()}),
                                      3);
                    },
                    calls));
                if (threads == 1) {
                    EXPECT_EQ(calls > 1, budget == 0);
                }
                EXPECT_EQ(bitsDifference(doubleValues(found.get()), expected), "");
            }
        }
    }
    Array kk = doubleScalar(2), one = doubleScalar(1), t = doubleScalar(2),
          budget = doubleScalar(1), negative = doubleScalar(-1), narrow = doubleMatrix(4, 69),
          right = doubleMatrix(4, 70);
    struct Case {
        const mxArray* budget;
        const mxArray* found;
        const char* message;
    };
    for (const Case& c : {Case{budget.get(), narrow.get(),
                               "neighbours: the result must be a double matrix of 4 x 70"},
                          Case{negative.get(), right.get(), "'budget' must be non-negative"}}) {
        CallResult refused =
            engine("neighbours",
                   job.inputs({kk.get(), one.get(), one.get(), t.get(), c.budget, c.found}), 3);
        EXPECT_EQ(refused.identifier, kArgumentId);
        EXPECT_NE(refused.error.find(c.message), std::string::npos) << refused.error;
        EXPECT_EQ(refused.arraysCreated, 0u);
    }
}
