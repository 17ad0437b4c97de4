// The image form of the engine: 'imagedistortion' pieces are bit for bit
// brevane5 on the features distortionFeatures makes from the same images
// (written here from its help text, feature by feature), and
// 'imageneighbours' pieces the stable sorted rows of that matrix, with the
// planes given or made by the piece; 'planes' gives features 9 and 10. In
// every pixel class, at the extremes of magnitude, with ties, on images of
// one row or one pixel; and what the operations refuse.
#include "embedded_host.h"
#include "engine_calls.h"
#include "modules.h"
#include "reference_distortion.h"
#include "same_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

using namespace embedded_host;

namespace {

// distortionFeatures: the Sobel gradients of the border-replicated image,
// then feature 2q-1 (Gh) and 2q (Gv) at the clamped neighbour q.
Stack featuresOf(const std::vector<double>& images, long rows, long cols, long count) {
    Stack s(rows, cols, count);
    // Replicates the border: an index one step outside comes back to the edge, so with n = 4, -1
    // gives 0 and 4 gives 3. With n = 1 each neighbour is the pixel itself, which is what lets the
    // images of one row or one pixel go through the same loops.
    const auto clampTo = [](long v, long n) { return std::min(std::max(v, 0L), n - 1); };
    for (long t = 0; t < count; ++t) {
        // Reads image t column by column, x being the row and y the column, and takes coordinates
        // outside the image. On 4 x 3 pixels I(-1, 3) is clamped to row 0, column 2 and reads
        // element 8 of the image.
        const auto I = [&](long x, long y) {
            return images[std::size_t(clampTo(x, rows) + rows * clampTo(y, cols) +
                                      rows * cols * t)];
        };
        // Both gradients are made for the whole plane before a feature is written, since the
        // features of a pixel read the gradients of its neighbours, some of them later in the loop
        // order.
        std::vector<double> gh(std::size_t(rows * cols)), gv(gh.size());
        for (long x = 0; x < rows; ++x)
            for (long y = 0; y < cols; ++y) {
                // The sum is compared bit for bit with the engine in the end, so its grouping
                // matters: differences first, then the doubled middle one, added from left to
                // right. An algebraically equal form can round differently, or overflow where this
                // one does not.
                gh[std::size_t(x + rows * y)] = (I(x - 1, y + 1) - I(x - 1, y - 1)) +
                                                2 * (I(x, y + 1) - I(x, y - 1)) +
                                                (I(x + 1, y + 1) - I(x + 1, y - 1));
                // The same operator with rows and columns exchanged: Gh takes differences between
                // columns y + 1 and y - 1, Gv between rows x + 1 and x - 1.
                gv[std::size_t(x + rows * y)] = (I(x + 1, y - 1) - I(x - 1, y - 1)) +
                                                2 * (I(x + 1, y) - I(x - 1, y)) +
                                                (I(x + 1, y + 1) - I(x - 1, y + 1));
            }
        // Features are stored from 0, so neighbour q fills channels 2q and 2q + 1. At q = 4 the
        // shift is 0 in both directions, and channels 8 and 9 are the gradients of the pixel
        // itself: features 9 and 10, counted from 1, which the 'planes' tests look for.
        for (long q = 0; q < 9; ++q)
            for (long x = 0; x < rows; ++x)
                for (long y = 0; y < cols; ++y) {
                    // q % 3 moves the row and q / 3 the column, so q = 0 is (-1, -1), q = 1 is (0,
                    // -1) and q = 3 is (-1, 0). At the border the gradient of the edge pixel is
                    // repeated; no gradient is worked out for a place outside the image.
                    const long xs = clampTo(x + q % 3 - 1, rows), ys = clampTo(y + q / 3 - 1, cols);
                    s.at(x, y, t, 2 * q) = gh[std::size_t(xs + rows * ys)];
                    s.at(x, y, t, 2 * q + 1) = gv[std::size_t(xs + rows * ys)];
                }
    }
    return s;
}

// Random pixel values a class can hold; for double, every magnitude.
std::vector<double> randomPixels(mxClassID type, std::size_t n, std::mt19937& rng) {
    std::vector<double> v(n);
    // One generator feeds all draws, so the pixels depend on the calls made before. Another shape,
    // class or draw changes the data of the cases after it, though each run of the same program
    // repeats itself.
    std::uniform_int_distribution<int> byte(0, 255), small(-3, 3), pick(0, 9);
    for (double& x : v) {
        switch (type) {
        case mxUINT8_CLASS:
            x = byte(rng);
            break;
        case mxINT8_CLASS:
            x = byte(rng) - 128;
            break;
        case mxINT16_CLASS:
            // Covers the class from end to end: -128 * 256 + 0 = -32768 and 127 * 256 + 255 =
            // 32767.
            x = (byte(rng) - 128) * 256 + byte(rng);
            break;
        case mxUINT32_CLASS:
            // Runs from 4294967295 down to 4294967295 - 255 * 16777216 = 16777215. The larger
            // values need up to 32 significant bits, which a double holds and a float does not, so
            // a path through single precision would show.
            x = 4294967295.0 - byte(rng) * 16777216.0;
            break;
        case mxINT64_CLASS:
            // The lower end is exactly -2^63 and the upper end stays below 2^63, so the conversion
            // to int64 is in range. The small term is lost to rounding in double except where the
            // byte is 128, which gives pixels from -3 to 3.
            x = std::ldexp(byte(rng) - 128, 56) + small(rng);
            break;
        case mxLOGICAL_CLASS:
            x = byte(rng) & 1;
            break;
        case mxSINGLE_CLASS:
            // The exponent is a multiple of 40 from -120 to 120. The largest value, 255.25 *
            // 2^120, is just below the float limit and the smallest, 0.25 * 2^-120, is still a
            // normal float, so the cast neither overflows nor rounds.
            x = double(float(std::ldexp(byte(rng) + 0.25, small(rng) * 40)));
            break;
        default: {
            const int kind = pick(rng);
            // About one pixel in ten is of each special kind and the other seven tenths are of
            // moderate size, so one image mixes magnitudes. Huge values stay below 2^1008, where
            // the gradient sums are still finite but a square is not.
            x = kind == 0   ? std::ldexp(1.0, -1070) * byte(rng)  // subnormal
                : kind == 1 ? std::ldexp(double(byte(rng)), 1000) // huge
                : kind == 2 ? double(small(rng))                  // ties
                            : std::ldexp(byte(rng) - 128.0, small(rng) * 8);
        }
        }
    }
    return v;
}

// The value of each pixel as the host holds it in that class, as double.
std::vector<double> asStored(mxClassID type, const std::vector<double>& v) {
    // Only single and int64 are read back through a pointer of their own type. For the other
    // classes randomPixels yields values they hold exactly, so the input is returned as it is. A
    // new class whose values can be rounded or clipped on storing needs its own case here, or the
    // reference features would come from other pixels than the engine sees.
    Array a = numericMatrix(type, v.size(), 1, v);
    std::vector<double> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const void* p = mxGetData(a.get());
        switch (type) {
        case mxSINGLE_CLASS:
            out[i] = static_cast<const float*>(p)[i];
            break;
        case mxINT64_CLASS:
            out[i] = double(static_cast<const std::int64_t*>(p)[i]);
            break;
        default:
            out[i] = v[i];
        }
    }
    return out;
}

struct ImageCase {
    // Filled by position in the lists of the tests: {5, 4, 70, 9, 1} is 70 images of 5 x 4 against
    // 9, with radius 1.
    long rows, cols, countA, countB, radius;
};

} // namespace

// For each class and shape one call of brevane5 gives the whole matrix, and each piece of the
// engine is compared with the columns of its own range. The reference features come from the
// pixels as stored, so a difference points at the engine's own feature or distance work and not at
// the conversion of the input.
TEST(EngineImages, DistortionPiecesAreBrevane5OnTheImagesFeatures) {
    std::mt19937 rng(30);
    // The radius is also taken as 0 and -1, and passed unchanged to both sides, so the two must
    // agree on these values too. Each countB is at least 2, as the pieces below also start at the
    // second B image.
    const ImageCase shapes[] = {{5, 4, 70, 9, 1}, {1, 7, 3, 5, 2}, {6, 1, 4, 3, 1},
                                {1, 1, 3, 2, 1},  {3, 3, 2, 4, 0}, {4, 5, 2, 3, -1}};
    for (mxClassID type : {mxDOUBLE_CLASS, mxSINGLE_CLASS, mxUINT8_CLASS, mxINT8_CLASS,
                           mxINT16_CLASS, mxUINT32_CLASS, mxINT64_CLASS, mxLOGICAL_CLASS}) {
        for (const ImageCase& c : shapes) {
            SCOPED_TRACE(testing::Message() << "class " << type << ", " << c.rows << " x " << c.cols
                                            << ", " << c.countA << " x " << c.countB);
            const std::size_t plane = std::size_t(c.rows * c.cols);
            const std::vector<double> a = randomPixels(type, plane * c.countA, rng);
            std::vector<double> b = randomPixels(type, plane * c.countB, rng);
            // Image 1 of both sets is now the same, so their features agree to the bit and the
            // engine meets a pair with no difference at all.
            std::copy(a.begin(), a.begin() + plane, b.begin()); // an exact match
            Array imagesA = numericMatrix(type, plane, c.countA, a);
            Array imagesB = numericMatrix(type, plane, c.countB, b);
            const Stack A = featuresOf(asStored(type, a), c.rows, c.cols, c.countA);
            const Stack B = featuresOf(asStored(type, b), c.rows, c.cols, c.countB);
            Array featA = doubleMatrix(A.values.size(), 1, A.values);
            Array featB = doubleMatrix(B.values.size(), 1, B.values);
            Array countA = doubleScalar(c.countA), countB = doubleScalar(c.countB),
                  rows = doubleScalar(c.rows), cols = doubleScalar(c.cols),
                  radius = doubleScalar(c.radius);
            CallResult whole = call(brevane5_mexFunction, 1,
                                    {featA.get(), featB.get(), countA.get(), countB.get(),
                                     rows.get(), cols.get(), radius.get()});
            ASSERT_FALSE(whole.failed) << whole.error;
            const std::vector<double> matrix = doubleValues(whole.outputs[0].get());
            Array op = text("imagedistortion");
            for (long first : {1L, 2L}) {
                const long last = c.countB;
                for (double threads : {1.0, 4.0}) {
                    Array f = doubleScalar(first), l = doubleScalar(last),
                          t = doubleScalar(threads);
                    CallResult piece =
                        call(mexdist_engine_mexFunction, 2,
                             {op.get(), imagesA.get(), imagesB.get(), countA.get(), countB.get(),
                              rows.get(), cols.get(), radius.get(), f.get(), l.get(), t.get()});
                    ASSERT_FALSE(piece.failed) << piece.error;
                    // The matrix has one column of countA values per B image, and a piece covers
                    // the columns from first on. With countA = 70 and first = 2 the expected
                    // values begin at element 70.
                    const std::vector<double> expected(matrix.begin() + c.countA * (first - 1),
                                                       matrix.end());
                    EXPECT_EQ(
                        bitsDifferenceOrBothNaN(doubleValues(piece.outputs[0].get()), expected),
                        "");
                }
            }
        }
    }
}

namespace {

// The sets of one image case, as the host holds them and as features.
struct ImageSets {
    long rows, cols, countA, countB;
    // The arguments live as long as the object, because the calls take bare pointers from them.
    // The pixel arrays and the feature arrays describe the same images, so either form can be
    // handed to its own function with the same counts and sizes.
    Array imagesA, imagesB, featA, featB, countAArg, countBArg, rowsArg, colsArg;

    ImageSets(mxClassID type, const ImageCase& c, std::mt19937& rng, bool nonFinite)
        : rows(c.rows), cols(c.cols), countA(c.countA), countB(c.countB) {
        const std::size_t plane = std::size_t(rows * cols);
        std::vector<double> a = randomPixels(type, plane * countA, rng);
        std::vector<double> b = randomPixels(type, plane * countB, rng);
        // Images 3, 7, 11, 15, ... counted from 0 become copies of images 0, 1, 2, 0, ... The
        // sources all lie before the first target, so no copy is taken from a copy. Equal
        // distances then force the order among ties to be decided by position.
        for (long t = 3; t < countB; t += 4) // repeated images: ties
            std::copy(b.begin() + plane * (t % 3), b.begin() + plane * (t % 3 + 1),
                      b.begin() + plane * t);
        // Done after the repeats, so copies of B image 1 keep its former pixels and are not
        // matches of A's first image. It writes the second B image, so countB must be at least 2.
        std::copy(a.begin(), a.begin() + plane, b.begin() + plane); // an exact match
        // The guards keep the writes inside the arrays and inside the intended images: the sets
        // need A image 2 and B image 5, counted from 0, and in an image of one pixel offset 1
        // would already be the next image. The images made equal above are left finite.
        if (nonFinite && plane > 1 && countA > 2 && countB > 5) {
            a[plane + 1] = NAN;      // a query of NaN distances
            a[2 * plane] = INFINITY; // of infinite ones
            b[4 * plane + 1] = NAN;  // a B image of NaN distances
            b[5 * plane] = -INFINITY;
        }
        imagesA = numericMatrix(type, plane, countA, a);
        imagesB = numericMatrix(type, plane, countB, b);
        const Stack A = featuresOf(asStored(type, a), rows, cols, countA);
        const Stack B = featuresOf(asStored(type, b), rows, cols, countB);
        featA = doubleMatrix(A.values.size(), 1, A.values);
        featB = doubleMatrix(B.values.size(), 1, B.values);
        countAArg = doubleScalar(double(countA));
        countBArg = doubleScalar(double(countB));
        rowsArg = doubleScalar(double(rows));
        colsArg = doubleScalar(double(cols));
    }

    // brevane5 on the two sets' features.
    CallResult wholeMatrix(const Array& radius) const {
        return call(brevane5_mexFunction, 1,
                    {featA.get(), featB.get(), countAArg.get(), countBArg.get(), rowsArg.get(),
                     colsArg.get(), radius.get()});
    }

    // The range counts images from 1 and includes both ends; first = last + 1 asks for no image.
    // It runs on 3 threads, and the tests then compare the result with planes that were not made
    // by threads or use it as input.
    CallResult planes(const Array& images, const Array& count, long first, long last) const {
        Array op = text("planes"), f = doubleScalar(double(first)), l = doubleScalar(double(last)),
              t = doubleScalar(3);
        return call(mexdist_engine_mexFunction, 1,
                    {op.get(), images.get(), count.get(), rowsArg.get(), colsArg.get(), f.get(),
                     l.get(), t.get()});
    }
};

} // namespace

TEST(EngineImages, PlanesAreFeatures9And10) {
    std::mt19937 rng(31);
    for (mxClassID type : {mxDOUBLE_CLASS, mxUINT8_CLASS, mxLOGICAL_CLASS}) {
        const ImageSets sets(type, {4, 3, 9, 6, 1}, rng, false);
        const std::vector<double> feat = doubleValues(sets.featA.get());
        const std::size_t plane = 12;
        // The third start gives an empty range, 10 to 9, for which n is 0 and a matrix of 12 x 0
        // is expected rather than an error.
        for (long first : {1L, 4L, 10L}) {
            const long last = 9;
            CallResult result = sets.planes(sets.imagesA, sets.countAArg, first, last);
            ASSERT_FALSE(result.failed) << result.error;
            const std::size_t n = std::size_t(last - first + 1);
            EXPECT_EQ(dimensions(result.outputs[0].get()),
                      (std::vector<std::size_t>{plane, 2 * n}));
            std::vector<double> expected;
            // Gh of all images in the range comes first, then Gv. The features hold 9 images of 12
            // pixels per channel, so for first = 4 and c = 1 the copy runs from 12 * (3 + 81) =
            // 1008 to 12 * (9 + 81) = 1080, which is 6 images.
            for (int c = 0; c < 2; ++c)
                expected.insert(expected.end(), feat.begin() + plane * (first - 1 + 9 * (8 + c)),
                                feat.begin() + plane * (last + 9 * (8 + c)));
            EXPECT_EQ(bitsDifference(doubleValues(result.outputs[0].get()), expected), "");
        }
    }
}

// The expected rows come from sorting the full brevane5 matrix, once for each k, and each piece is
// compared with its slice of them. Starts, thread counts and the source of the planes must not
// change a bit.
TEST(EngineImages, NeighbourPiecesAreTheSortedRowsOnTheImagesFeatures) {
    std::mt19937 rng(32);
    const ImageCase shapes[] = {
        {6, 5, 20, 40, 1}, {1, 7, 5, 12, 2}, {5, 1, 4, 9, 1}, {1, 1, 4, 6, 1},
        {4, 4, 6, 10, 0},  {3, 2, 6, 700, 1}}; // k = countB: the kernel's rows over ranges of the B
                                               // images
    for (mxClassID type : {mxUINT8_CLASS, mxDOUBLE_CLASS, mxSINGLE_CLASS, mxINT16_CLASS}) {
        for (const ImageCase& c : shapes) {
            SCOPED_TRACE(testing::Message() << "class " << type << ", " << c.rows << " x " << c.cols
                                            << ", " << c.countA << " x " << c.countB);
            // Only the double sets take NaN and infinite pixels; the integer classes could not
            // store them.
            const ImageSets sets(type, c, rng, type == mxDOUBLE_CLASS);
            Array radius = doubleScalar(double(c.radius));
            CallResult whole = sets.wholeMatrix(radius);
            ASSERT_FALSE(whole.failed) << whole.error;
            // The planes cover the whole sets even though some pieces start at query 3, since a
            // piece is given the same full planes whatever its range.
            CallResult planesA = sets.planes(sets.imagesA, sets.countAArg, 1, c.countA);
            CallResult planesB = sets.planes(sets.imagesB, sets.countBArg, 1, c.countB);
            ASSERT_FALSE(planesA.failed || planesB.failed);
            Array op = text("imageneighbours");
            // With k = countB each row is sorted to its end, so the places of NaN and infinite
            // distances are compared as well, which a small k can leave out.
            for (long k : {1L, 3L, c.countB}) {
                std::vector<double> idx, dist;
                sortedRows(doubleValues(whole.outputs[0].get()), c.countA, c.countB, k, idx, dist);
                for (long first : {1L, 3L}) {
                    for (bool given : {false, true}) {
                        for (double threads : {1.0, 4.0}) {
                            // Here the range runs over the A images, the queries, while for
                            // 'imagedistortion' it runs over the B images.
                            Array kk = doubleScalar(double(k)), f = doubleScalar(double(first)),
                                  l = doubleScalar(double(c.countA)), t = doubleScalar(threads);
                            std::vector<const mxArray*> inputs{op.get(),
                                                               sets.imagesA.get(),
                                                               sets.imagesB.get(),
                                                               sets.countAArg.get(),
                                                               sets.countBArg.get(),
                                                               sets.rowsArg.get(),
                                                               sets.colsArg.get(),
                                                               radius.get(),
                                                               kk.get(),
                                                               f.get(),
                                                               l.get(),
                                                               t.get()};
                            if (given)
                                inputs.insert(inputs.end(),
                                              {planesA.outputs[0].get(), planesB.outputs[0].get()});
                            CallResult piece = call(mexdist_engine_mexFunction, 3, inputs);
                            ASSERT_FALSE(piece.failed) << piece.error;
                            std::vector<double> expected;
                            // Each query has a column of 2k values, its k indices followed by its
                            // k distances. With k = 3 and first = 3 the first column is idx 6 to 8
                            // and then dist 6 to 8.
                            for (long a = first - 1; a < c.countA; ++a) {
                                expected.insert(expected.end(), idx.begin() + k * a,
                                                idx.begin() + k * (a + 1));
                                expected.insert(expected.end(), dist.begin() + k * a,
                                                dist.begin() + k * (a + 1));
                            }
                            EXPECT_EQ(bitsDifferenceOrBothNaN(doubleValues(piece.outputs[0].get()),
                                                              expected),
                                      "")
                                << "k " << k << ", from " << first << ", planes given " << given
                                << ", " << threads << " threads";
                        }
                    }
                }
            }
        }
    }
}

TEST(EngineImages, RefusesWhatIsNoImageSet) {
    Array op = text("imagedistortion");
    Array images = numericMatrix(mxUINT8_CLASS, 12, 2, {});
    Array two = doubleScalar(2), three = doubleScalar(3), four = doubleScalar(4),
          one = doubleScalar(1);
    Array chars = text("abc");
    struct Refusal {
        const mxArray* imagesA;
        const mxArray* rows;
        const char* message;
    };
    // The second case claims 4 x 4 x 2 = 32 pixels where the array has 24. The other arguments
    // fit, so the message tells which check refused the call.
    for (const Refusal& r :
         {Refusal{chars.get(), three.get(), "must be a real numeric or logical array"},
          Refusal{images.get(), four.get(), "must hold rows x cols x count"}}) {
        CallResult result = call(mexdist_engine_mexFunction, 1,
                                 {op.get(), r.imagesA, images.get(), two.get(), two.get(), r.rows,
                                  four.get(), one.get(), one.get(), two.get(), one.get()});
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.identifier, kArgumentId);
        EXPECT_NE(result.error.find(r.message), std::string::npos) << result.error;
        EXPECT_EQ(result.arraysCreated, 0u);
    }
    // Planes that are not those of the sets.
    Array neighbours = text("imageneighbours");
    // One value short of the 48 that two images of 3 x 4 need for Gh and Gv. Both plane arguments
    // are short and the message must name 'planesA'.
    Array shortPlanes = doubleMatrix(12 * 2 * 2 - 1, 1);
    CallResult result = call(mexdist_engine_mexFunction, 1,
                             {neighbours.get(), images.get(), images.get(), two.get(), two.get(),
                              three.get(), four.get(), one.get(), one.get(), one.get(), two.get(),
                              one.get(), shortPlanes.get(), shortPlanes.get()});
    EXPECT_EQ(result.identifier, kArgumentId);
    EXPECT_NE(result.error.find("'planesA' must be a double array of rows x cols x count x 2"),
              std::string::npos)
        << result.error;
}

// The in-place form, as the driver calls it: call after call from a B image
// on, each writing whole runs (a budget of 0 s stops the threads at the end
// of the run they are in), until the job's dist is whole, bit for bit
// brevane5 on the features; the columns before the range stay as they
// were. A result of another size is refused before any work.
TEST(EngineImages, CallsOfABudgetFillTheJobsDistInPlace) {
    std::mt19937 rng(31);
    // Both countB must stay larger than what one call writes with no time left, even on 3 threads,
    // because the test expects more than one call for the budget of 0.
    const ImageCase shapes[] = {{4, 3, 70, 300, 1}, {1, 5, 3, 40, 2}};
    Array op = text("imagedistortion");
    for (mxClassID type : {mxDOUBLE_CLASS, mxUINT8_CLASS}) {
        for (const ImageCase& c : shapes) {
            const ImageSets sets(type, c, rng, false);
            Array radius = doubleScalar(double(c.radius));
            CallResult whole = sets.wholeMatrix(radius);
            ASSERT_FALSE(whole.failed) << whole.error;
            const std::size_t countA = std::size_t(c.countA), countB = std::size_t(c.countB);
            for (double budget : {0.0, double(INFINITY)}) {
                for (double threads : {1.0, 3.0}) {
                    SCOPED_TRACE(testing::Message()
                                 << "class " << type << ", " << countA << " by " << countB
                                 << ", budget " << budget << ", " << threads << " threads");
                    // Filled with -1 so that columns a call should leave alone can be told from
                    // written ones. The calls begin at B image 2, so column 1 must still be -1 at
                    // the end.
                    Array dist =
                        doubleMatrix(countA, countB, std::vector<double>(countA * countB, -1));
                    Array seconds = doubleScalar(budget), t = doubleScalar(threads);
                    Array last = doubleScalar(double(countB));
                    std::size_t calls = 0;
                    // A fatal failure inside the helper ends the helper alone; this wrapper ends
                    // the test as well, so that a half-filled dist is not compared.
                    ASSERT_NO_FATAL_FAILURE(callUntilDone(
                        2, countB,
                        [&](const mxArray* first) {
                            return call(mexdist_engine_mexFunction, 2,
                                        {op.get(), sets.imagesA.get(), sets.imagesB.get(),
                                         sets.countAArg.get(), sets.countBArg.get(),
                                         sets.rowsArg.get(), sets.colsArg.get(), radius.get(),
                                         first, last.get(), t.get(), seconds.get(), dist.get()});
                        },
                        calls));
                    // Checks both directions: a budget of 0 must need several calls, and an
                    // infinite one must finish the range in a single call.
                    EXPECT_EQ(calls > 1, budget == 0);
                    std::vector<double> expected = doubleValues(whole.outputs[0].get());
                    std::fill(expected.begin(), expected.begin() + long(countA), -1.0);
                    EXPECT_EQ(bitsDifferenceOrBothNaN(doubleValues(dist.get()), expected), "");
                }
            }
            // One column short of the job. The call asks for B image 1 alone, which would fit, so
            // the refusal shows that the size is judged against the whole set and not against the
            // range.
            Array narrow = doubleMatrix(countA, countB - 1), budget = doubleScalar(1),
                  one = doubleScalar(1), t = doubleScalar(2);
            CallResult refused =
                call(mexdist_engine_mexFunction, 2,
                     {op.get(), sets.imagesA.get(), sets.imagesB.get(), sets.countAArg.get(),
                      sets.countBArg.get(), sets.rowsArg.get(), sets.colsArg.get(), radius.get(),
                      one.get(), one.get(), t.get(), budget.get(), narrow.get()});
            EXPECT_EQ(refused.identifier, kArgumentId);
            EXPECT_NE(refused.error.find("imagedistortion: the result must be a double matrix"),
                      std::string::npos)
                << refused.error;
            EXPECT_EQ(refused.arraysCreated, 0u);
        }
    }
}

// The neighbour search's in-place form on the job's planes, or on planes
// each call makes itself (two empty planes), as the driver calls it: calls
// from a query on, each writing a prefix of what is left, until the job's
// found is whole, bit for bit the one piece of before.
TEST(EngineImages, NeighbourCallsOfABudgetFillTheJobsFoundInPlace) {
    std::mt19937 rng(33);
    const ImageCase c{4, 3, 70, 30, 1};
    const ImageSets sets(mxUINT8_CLASS, c, rng, false);
    Array op = text("imageneighbours"), radius = doubleScalar(1), kk = doubleScalar(3),
          one = doubleScalar(1), last = doubleScalar(70);
    CallResult planesA = sets.planes(sets.imagesA, sets.countAArg, 1, c.countA);
    CallResult planesB = sets.planes(sets.imagesB, sets.countBArg, 1, c.countB);
    ASSERT_FALSE(planesA.failed || planesB.failed);
    CallResult piece = call(mexdist_engine_mexFunction, 1,
                            {op.get(), sets.imagesA.get(), sets.imagesB.get(), sets.countAArg.get(),
                             sets.countBArg.get(), sets.rowsArg.get(), sets.colsArg.get(),
                             radius.get(), kk.get(), one.get(), last.get(), one.get()});
    ASSERT_FALSE(piece.failed) << piece.error;
    std::vector<double> expected = doubleValues(piece.outputs[0].get());
    // The first 6 values are query 1, 3 indices and 3 distances. The calls start at query 2, so
    // this column must keep its filling.
    std::fill(expected.begin(), expected.begin() + 6, -1.0);
    // The budget and the result follow the planes by position, so a caller without planes still
    // has to pass something in their two places.
    Array none = doubleMatrix(0, 0);
    for (double budget : {0.0, double(INFINITY)}) {
        for (double threads : {1.0, 3.0}) {
            for (bool own : {false, true}) {
                SCOPED_TRACE(testing::Message() << "budget " << budget << ", " << threads
                                                << " threads" << (own ? ", own planes" : ""));
                mxArray* givenA = own ? none.get() : planesA.outputs[0].get();
                mxArray* givenB = own ? none.get() : planesB.outputs[0].get();
                Array found = doubleMatrix(6, 70, std::vector<double>(6 * 70, -1));
                Array seconds = doubleScalar(budget), t = doubleScalar(threads);
                // The first output is the number of queries done, and the next call starts right
                // after them: from 2, a call that does 5 leads to 7. At least 1 per call keeps the
                // loop from running forever, and 71 is the highest next start, one past the last
                // query.
                for (std::size_t next = 2; next <= 70;) {
                    Array first = doubleScalar(double(next));
                    CallResult result =
                        call(mexdist_engine_mexFunction, 2,
                             {op.get(), sets.imagesA.get(), sets.imagesB.get(),
                              sets.countAArg.get(), sets.countBArg.get(), sets.rowsArg.get(),
                              sets.colsArg.get(), radius.get(), kk.get(), first.get(), last.get(),
                              t.get(), givenA, givenB, seconds.get(), found.get()});
                    ASSERT_FALSE(result.failed) << result.error;
                    const double done = doubleValues(result.outputs[0].get())[0];
                    ASSERT_GE(done, 1);
                    next += std::size_t(done);
                    ASSERT_LE(next, 71u);
                }
                EXPECT_EQ(bitsDifferenceOrBothNaN(doubleValues(found.get()), expected), "");
            }
        }
    }
    Array narrow = doubleMatrix(6, 69), budget = doubleScalar(1);
    CallResult refused =
        call(mexdist_engine_mexFunction, 2,
             {op.get(), sets.imagesA.get(), sets.imagesB.get(), sets.countAArg.get(),
              sets.countBArg.get(), sets.rowsArg.get(), sets.colsArg.get(), radius.get(), kk.get(),
              one.get(), one.get(), one.get(), planesA.outputs[0].get(), planesB.outputs[0].get(),
              budget.get(), narrow.get()});
    EXPECT_EQ(refused.identifier, kArgumentId);
    EXPECT_NE(refused.error.find("imageneighbours: the result must be a double matrix of 6 x 70"),
              std::string::npos)
        << refused.error;
    EXPECT_EQ(refused.arraysCreated, 0u);
}

// The planes made in place, as the driver makes them for a job: each call
// writes its images' Gh and Gv at their places in the whole set's stack and
// nothing else, and the calls together give the bits of the planes made as
// a matrix. A stack of another size is refused before any work.
TEST(EngineImages, PlanesInPlaceAreWrittenAtTheirImagesPlaces) {
    std::mt19937 rng(34);
    // The 2 B images are not used for the planes here, but the constructor needs at least that
    // many for its exact match.
    const ImageCase c{4, 3, 9, 2, 1};
    const std::size_t plane = 12, count = 9;
    Array op = text("planes");
    for (mxClassID type : {mxDOUBLE_CLASS, mxUINT8_CLASS}) {
        const ImageSets sets(type, c, rng, type == mxDOUBLE_CLASS);
        CallResult whole = sets.planes(sets.imagesA, sets.countAArg, 1, long(count));
        ASSERT_FALSE(whole.failed) << whole.error;
        const std::vector<double> expected = doubleValues(whole.outputs[0].get());
        for (double threads : {1.0, 3.0}) {
            SCOPED_TRACE(testing::Message() << "class " << type << ", " << threads << " threads");
            Array stack =
                doubleMatrix(plane, 2 * count, std::vector<double>(2 * plane * count, -1));
            Array t = doubleScalar(threads);
            // A model of what the stack should hold so far. It is updated with each call's images
            // and compared after that call, so a write outside the range shows at the call that
            // made it.
            std::vector<double> written(2 * plane * count, -1);
            // The ranges cover images 1 to 9 once each, out of order, so a call cannot pass by
            // writing from the start of the stack or by going on from the last call.
            for (auto [first, last] : {std::pair{4L, 7L}, {1L, 3L}, {8L, 9L}}) {
                Array f = doubleScalar(double(first)), l = doubleScalar(double(last));
                CallResult result =
                    call(mexdist_engine_mexFunction, 2,
                         {op.get(), sets.imagesA.get(), sets.countAArg.get(), sets.rowsArg.get(),
                          sets.colsArg.get(), f.get(), l.get(), t.get(), stack.get()});
                ASSERT_FALSE(result.failed) << result.error;
                EXPECT_EQ(doubleValues(result.outputs[0].get())[0], double(last - first + 1));
                // The two halves of the stack are Gh and Gv of all 9 images. Images 4 to 7 go to
                // elements 36 to 83 and again to 144 to 191.
                for (std::size_t part : {std::size_t(0), count})
                    std::copy(expected.begin() + long(plane * (part + first - 1)),
                              expected.begin() + long(plane * (part + last)),
                              written.begin() + long(plane * (part + first - 1)));
                EXPECT_EQ(bitsDifferenceOrBothNaN(doubleValues(stack.get()), written), "")
                    << "images " << first << " to " << last;
            }
        }
    }
    const ImageSets sets(mxUINT8_CLASS, c, rng, false);
    // One value short of the 216 for the whole set, while the call asks for image 1 alone: here
    // too the size is checked against the set.
    Array shortStack = doubleMatrix(2 * plane * count - 1, 1), one = doubleScalar(1);
    CallResult refused =
        call(mexdist_engine_mexFunction, 2,
             {op.get(), sets.imagesA.get(), sets.countAArg.get(), sets.rowsArg.get(),
              sets.colsArg.get(), one.get(), one.get(), one.get(), shortStack.get()});
    EXPECT_EQ(refused.identifier, kArgumentId);
    EXPECT_NE(
        refused.error.find("planes: 'planes' must be a double array of rows x cols x count x 2"),
        std::string::npos)
        << refused.error;
    EXPECT_EQ(refused.arraysCreated, 0u);
}
