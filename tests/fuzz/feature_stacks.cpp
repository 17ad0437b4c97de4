#include "feature_stacks.h"

#include "distortion_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace feature_stacks {

using fuzz_reader::Reader;

namespace {

using fuzz_reader::down;
using fuzz_reader::up;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kMax = std::numeric_limits<double>::max();

// Feature values worth trying: NaN, infinities and zeros of both signs,
// values one ulp apart, squares that overflow or underflow, magnitudes whose
// sums depend on the order of the additions.
const double kFeatureValues[] = {
    0.0,
    -0.0,
    kNaN,
    -kNaN,
    kInf,
    -kInf,
    1.0,
    up(1.0),
    down(1.0),
    2.0,
    -1.0,
    -2.0,
    0.5,
    3.0,
    4.0,
    1e154,
    1.5e154, // squared: infinity
    std::sqrt(kMax),
    up(std::sqrt(kMax)),
    1e200,
    -1e200,
    kMax,
    -kMax,
    4.9e-324,
    1e-310,
    std::numeric_limits<double>::min(),
    1e-160,      // squared: subnormal
    1e-170,      // squared: 0
    67108864.0,  // 2^26
    134217728.0, // 2^27
    1.0 / 67108864.0,
    0.1,
    0.2,
    0.3,
    1e-8,
    1e8,
    1e16,
    up(2.0),
    down(2.0),
    up(0.5),
    1.0 + std::ldexp(1.0, -26),
    1.0 + std::ldexp(1.0, -27),
    1e-300,
    1e300,
    0.25,
    7.0,
    -7.0,
    1e-5,
    65536.0,
    -0.5,
    100.0,
    1e-100,
    1e100,
    kMax / 2,
    12345.678,
    -3.0,
    5.0,
    6.0,
    8.0,
    9.0,
    10.0,
    0.75,
    1.25,
    -1e-310,
};
static_assert(sizeof kFeatureValues / sizeof kFeatureValues[0] == fuzz_reader::kTableValues, "");

// The other codes: few whole numbers, and so many exact matches.
double decodeFeatureValue(Reader& in) {
    return fuzz_reader::decodeValue(in, kFeatureValues, 16);
}

// Image counts on either side of the lane groups of every width (2, 4, 8
// lanes per vector; groups of 1, 2, 4 and 8 vectors).
const std::uint32_t kGroupCounts[] = {1,  2,  3,  4,  5,  7,  8,  9,  15, 16,
                                      17, 31, 32, 33, 47, 48, 49, 63, 64, 65};
const int kGroupCountCount = sizeof kGroupCounts / sizeof kGroupCounts[0];

std::uint32_t decodeCount(Reader& in) {
    const std::uint8_t code = in.byte();
    if (code < 128)
        return code % 5;
    return kGroupCounts[(code - 128) % kGroupCountCount];
}

// From below -1 to past the image, and the ends of the range.
std::int32_t decodeRadius(Reader& in, std::uint32_t rows, std::uint32_t cols) {
    const std::uint8_t code = in.byte();
    const std::int32_t largest = std::numeric_limits<std::int32_t>::max();
    switch (code) {
    case 250:
        return std::numeric_limits<std::int32_t>::min();
    case 251:
        return largest;
    case 252:
        return largest - 3;
    case 253:
        return -1000;
    case 254:
        return 1000;
    default:
        return -2 + code % static_cast<std::int32_t>(std::max(rows, cols) + 4);
    }
}

// The band of the packed A lanes: one row (1 byte), the default, or a few
// rows (a multiple of the bytes of one row of one column and one vector).
std::size_t decodeBandBytes(Reader& in) {
    const std::uint8_t code = in.byte();
    if (code == 0)
        return 1;
    if (code == 255)
        return LaneOptions{}.bandBytes;
    return std::size_t(code) * kFeaturesPerPixel * sizeof(double) * 2;
}

// Window positions summed over all pairs of images and pixels, at most: the
// plain loops and a dozen lane runs stay well below a millisecond.
const std::uint64_t kMostWork = 12000;

std::uint64_t workOf(const Problem& p) {
    const std::uint64_t side = p.radius < 0 ? 1 : 2 * std::uint64_t(p.radius) + 1;
    const std::uint64_t window =
        std::min<std::uint64_t>(side, p.rows) * std::min<std::uint64_t>(side, p.cols);
    return std::uint64_t(p.countA) * p.countB * p.rows * p.cols *
           std::max<std::uint64_t>(window, 1);
}

// Within the work bound: the smaller set shrinks first, so that the larger
// keeps its count beside a lane group; then the image.
void shrinkToBound(Problem& p) {
    while (workOf(p) > kMostWork) {
        std::uint32_t& smaller = p.countA < p.countB ? p.countA : p.countB;
        std::uint32_t& taller = p.rows > p.cols ? p.rows : p.cols;
        if (smaller > 1)
            --smaller;
        else if (taller > 1)
            --taller;
        else
            --(p.countA > p.countB ? p.countA : p.countB);
    }
}

// One image of a set, as the edits see it.
struct Image {
    std::vector<double>* feat;
    std::uint32_t count, t;
};

// Feature f of pixel q of the image.
double& valueOf(const Image& image, std::size_t plane, std::size_t q, int f) {
    return (*image.feat)[q + plane * (image.t + std::size_t(image.count) * f)];
}

bool readImage(Reader& in, Problem& p, Image& image) {
    const bool inA = in.byte() & 1;
    const std::uint32_t count = inA ? p.countA : p.countB;
    const std::uint8_t t = in.byte();
    if (count == 0)
        return false;
    image = {inA ? &p.featA : &p.featB, count, t % count};
    return true;
}

void applyEdit(Reader& in, Problem& p) {
    const std::size_t plane = std::size_t(p.rows) * p.cols;
    const std::uint8_t op = in.byte() % 4;
    if (plane == 0) // no pixels: nothing to edit
        return;
    Image from, to;
    switch (op) {
    case 0: // a whole image copied
        if (readImage(in, p, from) && readImage(in, p, to))
            for (std::size_t q = 0; q < plane; ++q)
                for (int f = 0; f < kFeaturesPerPixel; ++f)
                    valueOf(to, plane, q, f) = valueOf(from, plane, q, f);
        return;
    case 1: { // a pixel copied within an image
        if (!readImage(in, p, to))
            return;
        const std::size_t source = in.word() % plane, target = in.word() % plane;
        for (int f = 0; f < kFeaturesPerPixel; ++f)
            valueOf(to, plane, target, f) = valueOf(to, plane, source, f);
        return;
    }
    default: { // one value set, or moved one ulp
        std::vector<double>& feat = in.byte() & 1 ? p.featA : p.featB;
        const std::size_t at = in.word();
        const double value = op == 2 ? decodeFeatureValue(in) : 0.0;
        const bool upward = in.byte() & 1;
        if (feat.empty())
            return;
        double& entry = feat[at % feat.size()];
        entry = op == 2 ? value : upward ? up(entry) : down(entry);
        return;
    }
    }
}

// The two planes the cheap bound reads: features 8 and 9, each pixel's own.
const int kOwnPlanes[2] = {8, 9};

// Makes image t's 18 features the 3 x 3 context of its two own planes:
// feature 2q + c of pixel (x, y) is plane c at (x + q % 3 - 1, y + q / 3 - 1),
// clamped to the image.
void giveTwoPlaneStructure(std::vector<double>& feat, std::uint32_t count, std::uint32_t rows,
                           std::uint32_t cols, std::uint32_t t) {
    const std::size_t plane = std::size_t(rows) * cols;
    auto at = [&](int f, std::size_t q) -> double& {
        return feat[q + plane * (t + std::size_t(count) * f)];
    };
    std::vector<double> own[2];
    for (int c = 0; c < 2; ++c)
        for (std::size_t q = 0; q < plane; ++q)
            own[c].push_back(at(kOwnPlanes[c], q));
    auto clamped = [](std::int64_t v, std::uint32_t size) {
        return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, std::int64_t(size) - 1));
    };
    for (int q = 0; q < 9; ++q)
        for (int c = 0; c < 2; ++c)
            for (std::uint32_t y = 0; y < cols; ++y)
                for (std::uint32_t x = 0; x < rows; ++x)
                    at(2 * q + c, x + std::size_t(rows) * y) =
                        own[c][clamped(std::int64_t(x) + q % 3 - 1, rows) +
                               rows * clamped(std::int64_t(y) + q / 3 - 1, cols)];
}

} // namespace

Problem decodeProblem(Reader& in) {
    Problem p;
    p.rows = in.byte() % 9;
    p.cols = in.byte() % 9;
    p.countA = decodeCount(in);
    p.countB = decodeCount(in);
    p.radius = decodeRadius(in, p.rows, p.cols);
    p.bandBytes = decodeBandBytes(in);
    shrinkToBound(p);
    const std::size_t plane = std::size_t(p.rows) * p.cols * kFeaturesPerPixel;
    p.featA.resize(plane * p.countA);
    p.featB.resize(plane * p.countB);
    std::vector<double> pattern(1 + in.byte());
    for (double& value : pattern)
        value = decodeFeatureValue(in);
    const std::size_t offsetB = in.word();
    for (std::size_t i = 0; i < p.featA.size(); ++i)
        p.featA[i] = pattern[i % pattern.size()];
    for (std::size_t i = 0; i < p.featB.size(); ++i)
        p.featB[i] = pattern[(i + offsetB) % pattern.size()];
    while (!in.atEnd())
        applyEdit(in, p);
    return p;
}

DistortionJob jobOf(const Problem& p) {
    return {p.featA.data(), p.featB.data(), p.countA, p.countB, p.rows, p.cols, p.radius};
}

std::vector<double> emptyResult(const Problem& p) {
    return std::vector<double>(std::size_t(p.countA) * p.countB, -1.0);
}

std::vector<double> plainDistances(const Problem& p) {
    std::vector<double> result = emptyResult(p);
    distortionMatrixPlain(jobOf(p), result.data());
    return result;
}

void giveTwoPlaneStructures(Problem& p, std::uint8_t maskA, std::uint8_t maskB) {
    for (std::uint32_t a = 0; a < p.countA; ++a)
        if (maskA >> a % 8 & 1)
            giveTwoPlaneStructure(p.featA, p.countA, p.rows, p.cols, a);
    for (std::uint32_t b = 0; b < p.countB; ++b)
        if (maskB >> b % 8 & 1)
            giveTwoPlaneStructure(p.featB, p.countB, p.rows, p.cols, b);
}

Neighbours plainNeighbours(const Problem& p, std::uint32_t k) {
    const std::vector<double> matrix = plainDistances(p);
    Neighbours n;
    std::vector<std::uint32_t> order(p.countB);
    for (std::uint32_t a = 0; a < p.countA; ++a) {
        auto distance = [&](std::uint32_t b) { return matrix[a + std::size_t(p.countA) * b]; };
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
            return !std::isnan(distance(x)) &&
                   (std::isnan(distance(y)) || distance(x) < distance(y));
        });
        for (std::uint32_t i = 0; i < k; ++i) {
            n.idx.push_back(order[i] + 1.0);
            n.dist.push_back(distance(order[i]));
        }
    }
    return n;
}

} // namespace feature_stacks
