// The image form of the engine: 'imagedistortion' pieces are bit for bit
// brevane5 on the features distortionFeatures makes from the same images
// (written here from its help text, feature by feature), in every pixel
// class, at the extremes of magnitude, on images of one row or one pixel;
// and what the operation refuses.
#include "embedded_host.h"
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

const char* const kArgumentId = "mexdist_engine:argument";

Array text(const std::string& s) {
    return charMatrix(1, s.size(), std::vector<char16_t>(s.begin(), s.end()));
}

// distortionFeatures: the Sobel gradients of the border-replicated image,
// then feature 2q-1 (Gh) and 2q (Gv) at the clamped neighbour q.
Stack featuresOf(const std::vector<double>& images, long rows, long cols, long count) {
    Stack s(rows, cols, count);
    const auto clampTo = [](long v, long n) { return std::min(std::max(v, 0L), n - 1); };
    for (long t = 0; t < count; ++t) {
        const auto I = [&](long x, long y) {
            return images[std::size_t(clampTo(x, rows) + rows * clampTo(y, cols) +
                                      rows * cols * t)];
        };
        std::vector<double> gh(std::size_t(rows * cols)), gv(gh.size());
        for (long x = 0; x < rows; ++x)
            for (long y = 0; y < cols; ++y) {
                gh[std::size_t(x + rows * y)] = (I(x - 1, y + 1) - I(x - 1, y - 1)) +
                                                2 * (I(x, y + 1) - I(x, y - 1)) +
                                                (I(x + 1, y + 1) - I(x + 1, y - 1));
                gv[std::size_t(x + rows * y)] = (I(x + 1, y - 1) - I(x - 1, y - 1)) +
                                                2 * (I(x + 1, y) - I(x - 1, y)) +
                                                (I(x + 1, y + 1) - I(x - 1, y + 1));
            }
        for (long q = 0; q < 9; ++q)
            for (long x = 0; x < rows; ++x)
                for (long y = 0; y < cols; ++y) {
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
            x = (byte(rng) - 128) * 256 + byte(rng);
            break;
        case mxUINT32_CLASS:
            x = 4294967295.0 - byte(rng) * 16777216.0;
            break;
        case mxINT64_CLASS:
            x = std::ldexp(byte(rng) - 128, 56) + small(rng);
            break;
        case mxLOGICAL_CLASS:
            x = byte(rng) & 1;
            break;
        case mxSINGLE_CLASS:
            x = double(float(std::ldexp(byte(rng) + 0.25, small(rng) * 40)));
            break;
        default: {
            const int kind = pick(rng);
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
    long rows, cols, countA, countB, radius;
};

} // namespace

TEST(EngineImages, DistortionPiecesAreBrevane5OnTheImagesFeatures) {
    std::mt19937 rng(30);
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
    for (const Refusal& r : {Refusal{chars.get(), three.get(), "must be real numeric or logical"},
                             Refusal{images.get(), four.get(), "must hold rows x cols x count"}}) {
        CallResult result = call(mexdist_engine_mexFunction, 1,
                                 {op.get(), r.imagesA, images.get(), two.get(), two.get(), r.rows,
                                  four.get(), one.get(), one.get(), two.get(), one.get()});
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.identifier, kArgumentId);
        EXPECT_NE(result.error.find(r.message), std::string::npos) << result.error;
        EXPECT_EQ(result.arraysCreated, 0u);
    }
}
