// mexdist_engine through the embedded host: the dispatch, every operation's
// refused calls with their identifiers, and pieces bit for bit those of one
// call of the single-threaded module at several thread counts.
#include "embedded_host.h"
#include "modules.h"
#include "reference_distortion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

using namespace embedded_host;

namespace {

const char* const kUsageId = "mexdist_engine:usage";
const char* const kArgumentId = "mexdist_engine:argument";

Array text(const std::string& value) {
    return charMatrix(1, value.size(), std::vector<char16_t>(value.begin(), value.end()));
}

CallResult engine(const std::string& op, std::vector<const mxArray*> inputs, int nlhs = 1) {
    Array name = text(op);
    inputs.insert(inputs.begin(), name.get());
    return call(mexdist_engine_mexFunction, nlhs, inputs);
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!::sameBits(a[i], b[i]))
            return false;
    return true;
}

} // namespace

TEST(Engine, RefusesAnUnknownOperation) {
    Array number = doubleScalar(1);
    for (const CallResult& result :
         {call(mexdist_engine_mexFunction, 1, {}), engine("cores ", {}), engine("Cores", {}),
          call(mexdist_engine_mexFunction, 1, {number.get()})}) {
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.identifier, kUsageId);
        EXPECT_NE(result.error.find("op one of 'cores', 'distortion', 'neighbours', 'rhopath'"),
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
struct DistortionJob {
    Stack A, B;
    long radius;
    Array featA, featB, countA, countB, rows, cols, r;

    DistortionJob(long rows_, long cols_, long countA_, long countB_, long radius_, unsigned seed)
        : A(rows_, cols_, countA_), B(rows_, cols_, countB_), radius(radius_) {
        std::mt19937 rng(seed);
        fillRandom(A, rng, true);
        fillRandom(B, rng, true);
        featA = doubleMatrix(A.values.size(), 1, A.values);
        featB = doubleMatrix(B.values.size(), 1, B.values);
        countA = doubleScalar(double(countA_));
        countB = doubleScalar(double(countB_));
        rows = doubleScalar(double(rows_));
        cols = doubleScalar(double(cols_));
        r = doubleScalar(double(radius_));
    }

    std::vector<const mxArray*> moduleInputs() const {
        return {featA.get(), featB.get(), countA.get(), countB.get(),
                rows.get(),  cols.get(),  r.get()};
    }

    std::vector<double> whole() const {
        CallResult result = call(brevane5_mexFunction, 1, moduleInputs());
        EXPECT_FALSE(result.failed) << result.error;
        return doubleValues(result.outputs[0].get());
    }

    CallResult piece(double first, double last, double threads) const {
        Array f = doubleScalar(first), l = doubleScalar(last), t = doubleScalar(threads);
        std::vector<const mxArray*> inputs = moduleInputs();
        inputs.insert(inputs.end(), {f.get(), l.get(), t.get()});
        return engine("distortion", inputs);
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
                EXPECT_TRUE(sameBits(doubleValues(result.outputs[0].get()), expected));
            }
        }
    }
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
    std::vector<const mxArray*> inputs = job.moduleInputs();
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
