// The gateway of tamsellConn through the embedded host: the order of the
// checks, their exact messages, help mode, and that refused calls hand back
// no output.
#include "embedded_host.h"
#include "modules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace embedded_host;

namespace {

// The error of a refused call, except when an entry of 'subset' or 'NN' is out of range: then that
// message is the error and nothing is printed. Where another check names its reason, the reason is
// printed and this text is still the error.
const char* const kUsage = "USAGE: [ E2 ] = tamsell( D2, NN, subset, [rho=2] )\n";
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The inputs are bare pointers, so the Array owners in the calling test must outlive the call. The
// number of outputs asked for is passed separately because it is itself one of the things checked.
CallResult tamsell(int nlhs, const std::vector<const mxArray*>& inputs) {
    return call(tamsellConn_mexFunction, nlhs, inputs);
}

// A valid three-node full matrix, reused by the cases below.
Array threeNodeD2() {
    // Squared distances of three points at 0, 1 and 2 on a line: 1 between neighbours, 2 * 2 = 4
    // between the ends. The matrix is symmetric, so reading it by rows or by columns gives the
    // same values.
    return doubleMatrix(3, 3, {0, 1, 4, 1, 0, 1, 4, 1, 0});
}

// `run` holds the call back until the loop over the cases, after the live arrays have been
// counted. Both texts are compared whole, so an empty `printed` demands that nothing is printed.
struct Refusal {
    const char* name;
    std::function<CallResult()> run;
    const char* printed;
    const char* error;
};

// Demands that no array was created, so outputs may be made only after the last check has passed,
// the scans of the entries of 'subset' and 'NN' included.
void expectRefused(const CallResult& result, const char* printed, const char* error) {
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(result.printed, printed);
    EXPECT_EQ(result.error, error);
    EXPECT_EQ(result.arraysCreated, 0u) << "a refused call must create no output";
}

} // namespace

// Each case puts one bad argument, or a wrong number of inputs or outputs, into an otherwise
// well-formed call, so that the expected message points to one check.
TEST(TamsellConnGateway, RefusesEachBadCallWithItsMessage) {
    Array d2 = threeNodeD2();
    Array noNN = doubleMatrix(0, 0);
    Array subset = doubleMatrix(1, 2, {1, 3});
    Array rho = doubleScalar(1.0);
    // Has the size and the entries of a proper neighbour list for three nodes, so only its class
    // can be refused.
    Array nnDouble = doubleMatrix(2, 3, {2, 3, 1, 3, 1, 2});
    // Two neighbours for each of three nodes, one column per node: node 1 lists nodes 2 and 3 at
    // squared distances 1 and 4. It is not square, so it needs an 'NN' beside it.
    Array d2Lists = doubleMatrix(2, 3, {1, 4, 1, 1, 4, 1});
    // One row against the two of `d2Lists`, with equal columns; `nnNarrow` has equal rows but two
    // columns against three. A mismatch in either dimension alone must be enough.
    Array nnShort = int32Matrix(1, 3, {2, 1, 1});
    Array nnNarrow = int32Matrix(2, 2, {2, 3, 1, 3});
    // Node numbers run from 1 to 3, so the 4 here is one too many. The 0 in `nnZero` would turn
    // into -1 as a zero-based index.
    Array nnBad = int32Matrix(2, 3, {2, 3, 1, 4, 1, 2});
    Array nnZero = int32Matrix(2, 3, {2, 3, 0, 3, 1, 2});
    Array nonSquare = doubleMatrix(2, 3);
    Array empty = doubleMatrix(0, 0);
    // 1-by-0 still has the shape of a row, so what is refused here is that it is empty.
    Array emptyRow = doubleMatrix(1, 0);
    Array column = doubleMatrix(2, 1, {1, 2});
    // 2^31 is one more than a signed 32-bit integer can hold. The matrix also lacks data, yet the
    // message expected is the one about dimensions, so that check has to come before the one for
    // real data.
    Array wide = dataLessMatrix(1, std::size_t(1) << 31, mxDOUBLE_CLASS);
    // Square, so that without an 'NN' the squareness check passes and the size is what gets
    // refused.
    Array huge = dataLessMatrix(std::size_t(1) << 31, std::size_t(1) << 31, mxDOUBLE_CLASS);
    Array noRealPart = dataLessMatrix(3, 3, mxDOUBLE_CLASS);
    Array singleD2 = singleMatrix(3, 3, {0, 1, 4, 1, 0, 1, 4, 1, 0});
    Array int32Subset = int32Matrix(1, 2, {1, 3});
    Array sparseD2 = sparseMatrix(3, 3);
    Array logicalSubset = logicalMatrix(1, 1, {true});
    Array negativeRho = doubleScalar(-1.0);
    Array nanRho = doubleScalar(kNaN);
    Array emptyRho = doubleMatrix(0, 0);
    Array singleRho = singleMatrix(1, 1, {1.0f});
    Array sparseRho = sparseMatrix(1, 1);

    // The closure copies the list of pointers, not the matrices, so the arrays above must live
    // until the whole table has run.
    auto with = [&](std::vector<const mxArray*> inputs, int nlhs = 2) {
        return [inputs, nlhs] { return tamsell(nlhs, inputs); };
    };
    auto subsetOf = [](std::vector<double> values) {
        return doubleMatrix(1, values.size(), values);
    };
    // 4294967298 is 2^32 + 2: cut to 32 bits it would become 2, a valid node, so the range must be
    // checked before the value is narrowed. NaN compares false with everything, so asking only
    // whether a value is below 1 or above n would let it through. `late` is bad only in its last
    // element, so the scan must reach the end.
    Array zero = subsetOf({0}), negative = subsetOf({-3}), past = subsetOf({4}),
          nan = subsetOf({kNaN}), beyond = subsetOf({4294967298.0}), late = subsetOf({1, 2, 4});

    const Refusal cases[] = {
        {"one output", with({d2.get(), noNN.get(), subset.get()}, 1), "", kUsage},
        {"three outputs", with({d2.get(), noNN.get(), subset.get()}, 3), "", kUsage},
        {"one input", with({d2.get()}), "", kUsage},
        {"two inputs", with({d2.get(), noNN.get()}), "", kUsage},
        {"five inputs", with({d2.get(), noNN.get(), subset.get(), rho.get(), rho.get()}), "",
         kUsage},
        {"not square", with({nonSquare.get(), noNN.get(), subset.get()}),
         "Since no 'NN' is given, 'D2' must be square.\n", kUsage},
        {"NN of class double", with({d2Lists.get(), nnDouble.get(), subset.get()}),
         "'NN' must be an integer (INT32) matrix.\n", kUsage},
        {"NN rows differ", with({d2Lists.get(), nnShort.get(), subset.get()}),
         "'NN' and 'D2' must be of the same size.\n", kUsage},
        {"NN columns differ", with({d2Lists.get(), nnNarrow.get(), subset.get()}),
         "'NN' and 'D2' must be of the same size.\n", kUsage},
        {"subset too wide", with({d2.get(), noNN.get(), wide.get()}),
         "Dimensions of 'D2', 'NN' and 'subset' must be below 2^31.\n", kUsage},
        {"D2 too large", with({huge.get(), noNN.get(), subset.get()}),
         "Dimensions of 'D2', 'NN' and 'subset' must be below 2^31.\n", kUsage},
        {"empty D2", with({empty.get(), noNN.get(), subset.get()}),
         "'D2' and 'subset' must be real matrices.\n", kUsage},
        {"empty subset", with({d2.get(), noNN.get(), emptyRow.get()}),
         "'D2' and 'subset' must be real matrices.\n", kUsage},
        {"D2 without real part", with({noRealPart.get(), noNN.get(), subset.get()}),
         "'D2' and 'subset' must be real matrices.\n", kUsage},
        {"single D2", with({singleD2.get(), noNN.get(), subset.get()}),
         "'D2' and 'subset' must be double matrices.\n", kUsage},
        {"sparse D2", with({sparseD2.get(), noNN.get(), subset.get()}),
         "'D2' and 'subset' must be double matrices.\n", kUsage},
        {"int32 subset", with({d2.get(), noNN.get(), int32Subset.get()}),
         "'D2' and 'subset' must be double matrices.\n", kUsage},
        {"logical subset", with({d2.get(), noNN.get(), logicalSubset.get()}),
         "'D2' and 'subset' must be double matrices.\n", kUsage},
        {"column subset", with({d2.get(), noNN.get(), column.get()}),
         "'subset' must be a row vector.\n", kUsage},
        {"empty rho", with({d2.get(), noNN.get(), subset.get(), emptyRho.get()}),
         "'rho' must be a real double value.\n", kUsage},
        {"single rho", with({d2.get(), noNN.get(), subset.get(), singleRho.get()}),
         "'rho' must be a real double value.\n", kUsage},
        {"sparse rho", with({d2.get(), noNN.get(), subset.get(), sparseRho.get()}),
         "'rho' must be a real double value.\n", kUsage},
        {"negative rho", with({d2.get(), noNN.get(), subset.get(), negativeRho.get()}),
         "'rho' must be non-negative.\n", kUsage},
        {"NaN rho", with({d2.get(), noNN.get(), subset.get(), nanRho.get()}),
         "'rho' must be non-negative.\n", kUsage},
        {"subset 0", with({d2.get(), noNN.get(), zero.get()}), "",
         "Element of 'subset' out of range.\n"},
        {"subset -3", with({d2.get(), noNN.get(), negative.get()}), "",
         "Element of 'subset' out of range.\n"},
        {"subset n+1", with({d2.get(), noNN.get(), past.get()}), "",
         "Element of 'subset' out of range.\n"},
        {"subset NaN", with({d2.get(), noNN.get(), nan.get()}), "",
         "Element of 'subset' out of range.\n"},
        {"subset beyond 32 bits", with({d2.get(), noNN.get(), beyond.get()}), "",
         "Element of 'subset' out of range.\n"},
        {"last subset element bad", with({d2.get(), noNN.get(), late.get()}), "",
         "Element of 'subset' out of range.\n"},
        {"NN entry n+1", with({d2Lists.get(), nnBad.get(), subset.get()}), "",
         "Element of 'NN' out of range.\n"},
        {"NN entry 0", with({d2Lists.get(), nnZero.get(), subset.get()}), "",
         "Element of 'NN' out of range.\n"},
    };
    // Counted once the fixtures exist, so that they cancel out of the comparison after the loop.
    // Each result is a temporary that dies with its statement and does not add to the later count.
    const std::size_t alive = liveArrays();
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        expectRefused(refusal.run(), refusal.printed, refusal.error);
    }
    EXPECT_EQ(liveArrays(), alive) << "a refused call left a host matrix behind";
}

// A function handle, cell, struct or object has no data to hand out (the
// embedded host, like Octave, ends the process when asked): in every
// position it meets that position's class check, and nothing is read.
TEST(TamsellConnGateway, RefusesValuesWithoutDataAtTheirPositionsCheck) {
    // All four inputs are valid in their places, so the foreign value that replaces one of them is
    // the only fault in the call.
    Array d2 = threeNodeD2();
    Array noNN = doubleMatrix(0, 0);
    Array subset = doubleMatrix(1, 2, {1, 3});
    Array rho = doubleScalar(1.0);
    const char* const doubles = "'D2' and 'subset' must be double matrices.\n";
    struct Position {
        int slot;
        const char* printed;
    };
    const Position positions[] = {
        {0, doubles},
        {1, "'NN' must be an integer (INT32) matrix.\n"},
        {2, doubles},
        {3, "'rho' must be a real double value.\n"},
    };
    for (mxClassID classId : {mxFUNCTION_CLASS, mxCELL_CLASS, mxSTRUCT_CLASS, mxUNKNOWN_CLASS}) {
        Array foreign = foreignValue(classId);
        for (const Position& position : positions) {
            SCOPED_TRACE(testing::Message()
                         << "class " << classId << " as input " << position.slot + 1);
            // Built afresh for each position; otherwise the foreign value of the round before
            // would stay in its slot and trip the earlier check.
            std::vector<const mxArray*> inputs{d2.get(), noNN.get(), subset.get(), rho.get()};
            inputs[position.slot] = foreign.get();
            expectRefused(tamsell(2, inputs), position.printed, kUsage);
        }
    }
}

TEST(TamsellConnGateway, ReportsOnlyTheFirstFailingCheck) {
    // Several faults at once: 'D2' is not square, 'subset' is a column with entries out of range,
    // and 'rho' is negative. Only the squareness message may appear.
    Array nonSquare = doubleMatrix(2, 3);
    Array noNN = doubleMatrix(0, 0);
    Array column = doubleMatrix(2, 1, {0, 9});
    Array negativeRho = doubleScalar(-1);
    expectRefused(tamsell(2, {nonSquare.get(), noNN.get(), column.get(), negativeRho.get()}),
                  "Since no 'NN' is given, 'D2' must be square.\n", kUsage);

    // 0-by-0 passes as square, so the next fault shows: the check for real matrices comes before
    // those on the shape of 'subset' and the sign of 'rho'.
    Array empty = doubleMatrix(0, 0);
    expectRefused(tamsell(2, {empty.get(), noNN.get(), column.get(), negativeRho.get()}),
                  "'D2' and 'subset' must be real matrices.\n", kUsage);

    Array d2 = threeNodeD2();
    // Node 7 of 3 is out of range, but 'rho' is refused first: the entries of 'subset' are looked
    // at only after the checks on 'rho'.
    Array outOfRange = doubleMatrix(1, 1, {7});
    expectRefused(tamsell(2, {d2.get(), noNN.get(), outOfRange.get(), negativeRho.get()}),
                  "'rho' must be non-negative.\n", kUsage);
    expectRefused(tamsell(1, {}), "", kUsage);
}

TEST(TamsellConnGateway, HelpModeNeedsTwoOutputs) {
    // No inputs and exactly two outputs select help mode, which prints the description and
    // succeeds instead of raising the usage error.
    CallResult help = tamsell(2, {});
    ASSERT_FALSE(help.failed);
    EXPECT_EQ(help.printed,
              "Calculate squared rho-path distances of a set of points to a subset on "
              "a nearest neighbor graph.\n"
              "Part of mexdist, written by the mexdist developers.\n");
    ASSERT_EQ(help.outputs.size(), 2u);
    // Help mode still has to fill both outputs, each with a single NaN. The assertion on the
    // handle stops the test before an empty one is read.
    for (const Array& output : help.outputs) {
        ASSERT_TRUE(output);
        EXPECT_EQ(dimensions(output.get()), (std::vector<std::size_t>{1, 1}));
        EXPECT_TRUE(std::isnan(doubleValues(output.get())[0]));
    }
    // Without inputs, any other number of outputs is an ordinary refusal, zero outputs included.
    for (int nlhs : {0, 1, 3}) {
        SCOPED_TRACE(nlhs);
        expectRefused(tamsell(nlhs, {}), "", kUsage);
    }
}

TEST(TamsellConnGateway, AcceptsWhatTheChecksAllow) {
    Array d2 = threeNodeD2();
    Array noNN = int32Matrix(0, 3); // empty of any class selects full-matrix mode
    Array one = doubleMatrix(1, 1, {1});
    // The leading 0 is the smallest 'rho' allowed; the -5 behind it would be refused as negative
    // if it were looked at.
    Array ignoredRhoTail = doubleMatrix(1, 2, {0, -5}); // only the first element is read
    // The null entry stands for a call that leaves 'rho' out; the loop never passes it on as an
    // input.
    const std::vector<const mxArray*> rhoInputs{nullptr, ignoredRhoTail.get()};
    for (const mxArray* rho : rhoInputs) {
        std::vector<const mxArray*> inputs{d2.get(), noNN.get(), one.get()};
        if (rho != nullptr)
            inputs.push_back(rho);
        CallResult result = tamsell(2, inputs);
        // Must stop the test on failure, since the lines below index the outputs.
        ASSERT_FALSE(result.failed) << result.error;
        EXPECT_EQ(result.printed, "");
        // Three nodes by one element of 'subset'.
        EXPECT_EQ(dimensions(result.outputs[0].get()), (std::vector<std::size_t>{3, 1}));
        EXPECT_EQ(dimensions(result.outputs[1].get()), (std::vector<std::size_t>{3, 1}));
    }
}
