// Both builds of the distortion module through the embedded host: refused
// calls with their exact messages, the conversions of the scalar inputs, the
// shapes a feature array may take, and the distances against the reference.
#include "embedded_host.h"
#include "modules.h"
#include "reference_distortion.h"
#include "same_bits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace embedded_host;

namespace {

// Doubles hold 2^31 exactly, and 2^31 - 0.5 too, so the tests below can stand right on the edge of
// the 32-bit signed range without rounding across it.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kTwo31 = 2147483648.0;

// One build under test. The fixture runs each test once for each entry of kModules, so a test may
// rely on nothing beyond these fields.
struct Module {
    const char* name;
    EntryPoint entry;
    // The error text of a refused call, compared character by character, final newline included.
    // What was wrong goes into the separately printed message.
    const char* usage;
    bool bitIdentical; // brevane may differ from the reference in the last bits
};

const Module kModules[] = {
    {"brevane5", brevane5_mexFunction,
     "USAGE: dist = brevane5( featA, featB, countA, countB, rows, cols, radius )\n", true},
    {"brevane", brevane_mexFunction,
     "USAGE: dist = brevane( featA, featB, countA, countB, rows, cols, radius )\n", false},
};

// googletest finds this by argument-dependent lookup, so it must stay in Module's namespace.
// Without it a failure would show the parameter as raw bytes instead of the module's name.
void PrintTo(const Module& module, std::ostream* os) {
    *os << module.name;
}

// Tests of refused calls use run and inspect the whole CallResult. The others mostly go through
// dist, which checks that the call succeeded and hands back its one matrix.
class DistortionGateway : public testing::TestWithParam<Module> {
  protected:
    CallResult run(int nlhs, const std::vector<const mxArray*>& inputs) {
        return call(GetParam().entry, nlhs, inputs);
    }

    // A successful one-output call; its dist, or an empty handle on failure.
    Array dist(const std::vector<const mxArray*>& inputs) {
        // The checks here are EXPECT, not ASSERT, because a fatal assertion can't return from a
        // function with a result. Callers therefore assert that the handle is filled before they
        // read it.
        CallResult result = run(1, inputs);
        EXPECT_FALSE(result.failed) << result.error;
        EXPECT_EQ(result.printed, "");
        EXPECT_EQ(result.arraysCreated, 1u);
        // An element of a local object isn't moved implicitly on return, so the std::move has to
        // be written out.
        return std::move(result.outputs[0]);
    }

    // dist of two stacks given as column vectors, with scalar inputs.
    Array dist(const Stack& A, const Stack& B, double radius) {
        // The handles own the host matrices while the input list holds bare pointers, so they are
        // named locals that last until the call has returned. The image size is taken from A
        // alone: B must have the same rows and cols.
        Array featA = column(A), featB = column(B);
        Array countA = doubleScalar(static_cast<double>(A.count));
        Array countB = doubleScalar(static_cast<double>(B.count));
        Array rows = doubleScalar(static_cast<double>(A.rows));
        Array cols = doubleScalar(static_cast<double>(A.cols));
        Array r = doubleScalar(radius);
        return dist({featA.get(), featB.get(), countA.get(), countB.get(), rows.get(), cols.get(),
                     r.get()});
    }

    static Array column(const Stack& s) { return doubleMatrix(s.values.size(), 1, s.values); }
};

// Equal up to the last bits: both NaN, the same infinity, or close relative
// to their size.
bool closeInLastBits(double a, double b) {
    // NaN compares unequal to itself, so it is settled first: a NaN on one side only is a
    // mismatch.
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    // Infinities must not reach the relative test: two equal ones would differ by NaN and fail,
    // and an infinite b would give an infinite tolerance that any finite a meets.
    if (std::isinf(a) || std::isinf(b))
        return a == b;
    // The tolerance scales with b, the expected value: b = 1000 allows a difference of 1e-9, and b
    // = 0 demands that a is 0 as well, of either sign.
    return std::fabs(a - b) <= 1e-12 * std::fabs(b);
}

// The two-pixel images of the asymmetry example, as both sets: feature 0 is
// (0, 1) in image 0 and (1, 1) in image 1; rows 2, cols 1.
Stack twoPixelImages() {
    // The other 17 features stay equal in both images, so feature 0 alone decides. The 0 in image
    // 0 has no equal in image 1, which costs 1; both 1s of image 1 find the 1 of image 0 within
    // radius 1, which costs 0.
    Stack s(2, 1, 2);
    s.at(1, 0, 0, 0) = 1.0;
    s.at(0, 0, 1, 0) = 1.0;
    s.at(1, 0, 1, 0) = 1.0;
    return s;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(BothBuilds, DistortionGateway, testing::ValuesIn(kModules),
                         [](const testing::TestParamInfo<Module>& info) {
                             // googletest accepts only letters, digits and underscores in these
                             // suffixes and wants each one unique, which both module names
                             // satisfy. A new entry in kModules must keep to that.
                             return std::string(info.param.name);
                         });

// A refused call must fail with the usage text, print the message for its first failing check and
// create no matrix. Cases with two defects pin the order in which the checks run.
TEST_P(DistortionGateway, RefusesCallsOutsideTheSupportedRange) {
    // The valid call: one image in each set, 2-by-1 pixels, radius 1.
    Array feat = doubleMatrix(36, 1);
    // The valid sizes are rows 2, cols 1 and one image a set, so a stack needs 18 x 2 x 1 x 1 = 36
    // values: feat just suffices, and shortFeat with 35 is the nearest miss.
    Array one = doubleScalar(1), two = doubleScalar(2);
    Array shortFeat = doubleMatrix(35, 1);
    // These two have nonzero dimensions but no data behind them. As a scalar input such a matrix
    // counts as empty, and as a feature stack it counts as too short.
    Array noRealPart = dataLessMatrix(36, 1, mxDOUBLE_CLASS);
    Array noData = dataLessMatrix(1, 1, mxDOUBLE_CLASS);
    Array emptyFeat = doubleMatrix(0, 0);
    Array singleFeat = singleMatrix(36, 1);
    Array int32One = int32Matrix(1, 1, {1});
    Array logicalOne = logicalMatrix(1, 1, {true});
    Array sparseFeat = sparseMatrix(36, 1);
    Array sparseOne = sparseMatrix(1, 1);
    Array empty = doubleMatrix(0, 0), emptyRow = doubleMatrix(1, 0);
    Array nan = doubleScalar(kNaN), inf = doubleScalar(kInf), minusInf = doubleScalar(-kInf);
    Array minusOne = doubleScalar(-1), minusOneHalf = doubleScalar(-1.5);
    // 2^32 + 5 would become 5 if cut to 32 bits. A count of 5 needs 180 values, so the call would
    // then print the short-stack message instead of the size one, and the case would fail.
    Array two31 = doubleScalar(kTwo31), two32plus5 = doubleScalar(4294967301.0);

    const char* usage = GetParam().usage;
    const char* notDouble = "All inputs must be double matrices.\n";
    const char* emptyScalar =
        "'countA', 'countB', 'rows', 'cols' and 'radius' must not be empty.\n";
    const char* badSize = "'countA', 'countB', 'rows' and 'cols' must lie from 0 to 2^31 - 1.\n";
    const char* shortStack = "'featA' and 'featB' must hold 18 x rows x cols x count values.\n";

    // Only the printed text varies from case to case; the error is always the module's usage. An
    // empty printed text stands for a wrong number of inputs or outputs, which is refused without
    // an explanation.
    struct Refusal {
        const char* name;
        std::vector<const mxArray*> inputs;
        int nlhs;
        const char* printed;
    };
    // Short names keep each row of the table readable in the order of the usage text: featA,
    // featB, countA, countB, rows, cols, radius. The handles above keep owning the matrices.
    const mxArray *f = feat.get(), *o = one.get(), *t = two.get();
    // The order of checks that the rows fix is: number of arguments, then class, then empty
    // scalars, then size range, then stack length. Six inputs with a single featA print nothing,
    // for example, and a NaN countA beside an empty radius reports the empty one.
    const Refusal cases[] = {
        {"no inputs", {}, 1, ""},
        {"six inputs", {f, f, o, o, t, o}, 1, ""},
        {"six inputs, one not double", {singleFeat.get(), f, o, o, t, o}, 1, ""},
        {"two outputs", {f, f, o, o, t, o, o}, 2, ""},
        {"single featA", {singleFeat.get(), f, o, o, t, o, o}, 1, notDouble},
        {"sparse featB", {f, sparseFeat.get(), o, o, t, o, o}, 1, notDouble},
        {"int32 countB", {f, f, o, int32One.get(), t, o, o}, 1, notDouble},
        {"sparse rows", {f, f, o, o, sparseOne.get(), o, o}, 1, notDouble},
        {"logical radius", {f, f, o, o, t, o, logicalOne.get()}, 1, notDouble},
        {"not double before empty", {f, f, empty.get(), o, t, o, logicalOne.get()}, 1, notDouble},
        {"empty countA", {f, f, empty.get(), o, t, o, o}, 1, emptyScalar},
        {"empty radius", {f, f, o, o, t, o, emptyRow.get()}, 1, emptyScalar},
        {"cols without data", {f, f, o, o, t, noData.get(), o}, 1, emptyScalar},
        {"empty before NaN", {f, f, nan.get(), o, t, o, empty.get()}, 1, emptyScalar},
        {"countA NaN", {f, f, nan.get(), o, t, o, o}, 1, badSize},
        {"countB infinite", {f, f, o, inf.get(), t, o, o}, 1, badSize},
        {"rows minus infinity", {f, f, o, o, minusInf.get(), o, o}, 1, badSize},
        {"cols -1", {f, f, o, o, t, minusOne.get(), o}, 1, badSize},
        {"rows -1.5", {f, f, o, o, minusOneHalf.get(), o, o}, 1, badSize},
        {"countA 2^31", {f, f, two31.get(), o, t, o, o}, 1, badSize},
        {"countB 2^32 + 5", {f, f, o, two32plus5.get(), t, o, o}, 1, badSize},
        {"bad size before short", {shortFeat.get(), f, o, o, t, two31.get(), o}, 1, badSize},
        {"featA one value short", {shortFeat.get(), f, o, o, t, o, o}, 1, shortStack},
        {"featB one value short", {f, shortFeat.get(), o, o, t, o, o}, 1, shortStack},
        {"featA without data", {noRealPart.get(), f, o, o, t, o, o}, 1, shortStack},
        {"featB empty", {f, emptyFeat.get(), o, o, t, o, o}, 1, shortStack},
        {"featB short for two images", {f, f, o, t, t, o, o}, 1, shortStack},
    };
    // Counted once the inputs exist, and these live to the end of the test, so a difference after
    // the loop can only come from the refused calls.
    const std::size_t alive = liveArrays();
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        CallResult result = run(refusal.nlhs, refusal.inputs);
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.printed, refusal.printed);
        EXPECT_EQ(result.error, usage);
        EXPECT_EQ(result.arraysCreated, 0u) << "a refused call must create no output";
    }
    EXPECT_EQ(liveArrays(), alive) << "a refused call left a host matrix behind";
}

// The expected values fix the direction as well as the storage order: with the two sets swapped,
// or the result stored by rows, the 1 would come second instead of third.
TEST_P(DistortionGateway, WorkedCall) {
    const Stack images = twoPixelImages();
    Array result = dist(images, images, 1);
    ASSERT_TRUE(result);
    EXPECT_EQ(dimensions(result.get()), (std::vector<std::size_t>{2, 2}));
    // Column-major: dist(1, 2) = 1, every other entry 0.
    EXPECT_EQ(doubleValues(result.get()), (std::vector<double>{0, 0, 1, 0}));
}

TEST_P(DistortionGateway, ScalarInputsCountByTheirFirstElementTruncated) {
    const Stack images = twoPixelImages();
    Array feat = column(images);
    Array two = doubleScalar(2), one = doubleScalar(1);
    Array twoPointSeven = doubleScalar(2.7), pointNine = doubleScalar(0.9);
    Array twoThenFive = doubleMatrix(1, 2, {2, 5});
    Array rowsPlus = doubleScalar(2.5), colsMinus = doubleScalar(1.2);
    // Its class is int32, which is refused among the first seven inputs, so this case also shows
    // that the class check stops there.
    Array extra = int32Matrix(1, 1, {7}); // inputs after the seventh are not read
    const mxArray* f = feat.get();

    struct Case {
        const char* name;
        std::vector<const mxArray*> inputs;
        std::vector<std::size_t> dims;
        std::vector<double> values;
    };
    const Case cases[] = {
        {"countA 2.7",
         {f, f, twoPointSeven.get(), two.get(), two.get(), one.get(), one.get()},
         {2, 2},
         {0, 0, 1, 0}},
        {"countB 0.9",
         {f, f, two.get(), pointNine.get(), two.get(), one.get(), one.get()},
         {2, 0},
         {}},
        {"countA 0.9",
         {f, f, pointNine.get(), two.get(), two.get(), one.get(), one.get()},
         {0, 2},
         {}},
        {"countB [2 5]",
         {f, f, two.get(), twoThenFive.get(), two.get(), one.get(), one.get()},
         {2, 2},
         {0, 0, 1, 0}},
        {"rows 2.5, cols 1.2",
         {f, f, two.get(), two.get(), rowsPlus.get(), colsMinus.get(), one.get()},
         {2, 2},
         {0, 0, 1, 0}},
        {"an eighth input",
         {f, f, two.get(), two.get(), two.get(), one.get(), one.get(), extra.get()},
         {2, 2},
         {0, 0, 1, 0}},
        // More values than the sizes need: only the first are read.
        {"one image of each set",
         {f, f, one.get(), one.get(), two.get(), one.get(), one.get()},
         {1, 1},
         {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Array result = dist(c.inputs);
        ASSERT_TRUE(result);
        // The dimensions are compared apart from the values, since 2-by-0 and 0-by-2 results both
        // have an empty value list.
        EXPECT_EQ(dimensions(result.get()), c.dims);
        EXPECT_EQ(doubleValues(result.get()), c.values);
    }

    // No output requested: dist is still created and filled in slot 1.
    CallResult quiet = run(0, {f, f, two.get(), two.get(), two.get(), one.get(), one.get()});
    ASSERT_FALSE(quiet.failed) << quiet.error;
    ASSERT_TRUE(quiet.outputs[0]);
    EXPECT_EQ(doubleValues(quiet.outputs[0].get()), (std::vector<double>{0, 0, 1, 0}));
}

TEST_P(DistortionGateway, EmptyImagesAndEmptySets) {
    Array none = doubleMatrix(0, 0);
    Array zero = doubleScalar(0), three = doubleScalar(3), one = doubleScalar(1);
    // Truncation makes this 2147483647, the largest size allowed; rounding up would give 2^31 and
    // a refusal.
    Array widest = doubleScalar(kTwo31 - 0.5); // 2^31 - 1 columns, but no image to hold
    Array farRadius = doubleScalar(kTwo31 - 1);
    const mxArray* e = none.get();

    // No pixels: every entry +0. No images: nothing to read, whatever the image size.
    Array zeros = dist({e, e, three.get(), one.get(), zero.get(), three.get(), one.get()});
    ASSERT_TRUE(zeros);
    EXPECT_EQ(dimensions(zeros.get()), (std::vector<std::size_t>{3, 1}));
    // An ordinary comparison would take -0 for 0, hence the comparison of bits.
    for (double entry : doubleValues(zeros.get()))
        EXPECT_TRUE(sameBits(entry, 0.0));

    // 18 x (2^31 - 1)^2 is about 8.3e19, beyond 64 bits, before the count of 0 brings the needed
    // length down to 0. The length check has to let the empty stacks through all the same.
    Array noImages =
        dist({e, e, zero.get(), zero.get(), widest.get(), widest.get(), farRadius.get()});
    ASSERT_TRUE(noImages);
    EXPECT_EQ(dimensions(noImages.get()), (std::vector<std::size_t>{0, 0}));
}

// Images are 5 by 4, so pixels lie at most 4 apart along an axis and any radius from 4 up must
// give the whole-image result. Negative, non-finite and too large radii (2^31 and beyond) aren't
// refused as sizes are: they act as radius 0.
TEST_P(DistortionGateway, RadiusConversion) {
    std::mt19937 rng(21);
    Stack A(5, 4, 3), B(5, 4, 2);
    fillRandom(A, rng, false);
    fillRandom(B, rng, false);
    const std::vector<double> plain = referenceDistances(A, B, 0);
    const std::vector<double> one = referenceDistances(A, B, 1);
    const std::vector<double> whole = referenceDistances(A, B, 4);
    // If two of the expected results were equal, a radius converted to the wrong one of them would
    // go unnoticed.
    ASSERT_NE(plain, one);
    ASSERT_NE(one, whole);

    struct Case {
        double radius;
        // A reference, so the three vectors above must outlive the table.
        const std::vector<double>& expected;
    };
    // The last two radii probe 32-bit sums of index and radius: from the last row, 4 + (2^31 - 5)
    // is exactly the largest int, while 2^31 - 1 already overflows from index 1 on.
    const Case cases[] = {
        {0, plain},    {-1, plain},    {-0.5, plain},   {-kTwo31, plain},    {kNaN, plain},
        {kInf, plain}, {-kInf, plain}, {kTwo31, plain}, {1e300, plain},      {1.9, one},
        {4, whole},    {5, whole},     {1000, whole},   {kTwo31 - 5, whole}, {kTwo31 - 1, whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.radius);
        Array result = dist(A, B, c.radius);
        ASSERT_TRUE(result);
        const std::vector<double> values = doubleValues(result.get());
        ASSERT_EQ(values.size(), c.expected.size());
        for (std::size_t i = 0; i < values.size(); ++i)
            EXPECT_TRUE(closeInLastBits(values[i], c.expected[i])) << i;
    }
}

// Only the number of values and their column-major order may matter, not the dimensions. A's 18 x
// 12 x 2 = 432 values go in as 432-by-1, 1-by-432, 18-by-24 and 3-by-4-by-2-by-18.
TEST_P(DistortionGateway, AnyShapeWithTheSameOrderServes) {
    std::mt19937 rng(22);
    Stack A(3, 4, 2), B(3, 4, 3);
    fillRandom(A, rng, false);
    fillRandom(B, rng, false);
    const std::size_t pixels = 3 * 4;
    Array countA = doubleScalar(2), countB = doubleScalar(3);
    Array rows = doubleScalar(3), cols = doubleScalar(4), radius = doubleScalar(1);

    // The lambdas differ in type, so std::function lets one vector hold them. Each must pass the
    // values on unchanged and in order, or the comparison of results means nothing.
    const std::vector<std::function<Array(const Stack&)>> shapes = {
        [](const Stack& s) { return doubleMatrix(s.values.size(), 1, s.values); },
        [](const Stack& s) { return doubleMatrix(1, s.values.size(), s.values); },
        [&](const Stack& s) { return doubleMatrix(18, pixels * s.count, s.values); },
        [](const Stack& s) {
            return doubleArray({3, 4, static_cast<std::size_t>(s.count), 18}, s.values);
        },
    };
    std::vector<std::vector<double>> results;
    for (const auto& shape : shapes) {
        Array featA = shape(A), featB = shape(B);
        Array result = dist({featA.get(), featB.get(), countA.get(), countB.get(), rows.get(),
                             cols.get(), radius.get()});
        ASSERT_TRUE(result);
        EXPECT_EQ(dimensions(result.get()), (std::vector<std::size_t>{2, 3}));
        results.push_back(doubleValues(result.get()));
    }
    // Exact equality is right even for the build with a tolerance against the reference, since
    // here the same module gets the same values each time.
    for (std::size_t i = 1; i < results.size(); ++i)
        EXPECT_EQ(results[i], results[0]) << "shape " << i;
}

TEST_P(DistortionGateway, MatchesTheReference) {
    const std::vector<RandomShape> shapes{{1, 1, 3, 2, 2}, {3, 2, 4, 5, 1}, {6, 5, 9, 4, 2},
                                          {7, 3, 2, 8, 0}, {4, 9, 5, 5, 3}, {5, 5, 17, 3, 1},
                                          {4, 6, 33, 2, 2}};
    const bool bitIdentical = GetParam().bitIdentical;
    // The seed is fixed, so both builds start from the same random state. An ASSERT in this lambda
    // leaves only the lambda, that is the current case.
    forEachRandomCase(shapes, 23, [&](const Stack& A, const Stack& B, long radius) {
        const std::vector<double> expected = referenceDistances(A, B, radius);
        Array result = dist(A, B, static_cast<double>(radius));
        ASSERT_TRUE(result);
        const std::vector<double> values = doubleValues(result.get());
        // Checked before the loop, which indexes both vectors by the same i.
        ASSERT_EQ(values.size(), expected.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            // brevane5 must reproduce the reference bit for bit, where even the sign of a zero
            // counts; brevane may be off by 1e-12 relative to the expected value.
            if (bitIdentical)
                EXPECT_TRUE(sameBits(values[i], expected[i]))
                    << i << ": " << values[i] << " instead of " << expected[i];
            else
                EXPECT_TRUE(closeInLastBits(values[i], expected[i]))
                    << i << ": " << values[i] << " instead of " << expected[i];
        }
    });
}
