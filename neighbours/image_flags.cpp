// What the neighbour search may rely on per image: any NaN, and the
// structure of the two-plane bound.
#include "distortion_kernel.h" // kFeaturesPerPixel
#include "neighbour_bounds.h"
#include "neighbour_search.h"

#include <algorithm>
#include <cstring>

namespace {

// Whether every feature 2q + c of the image is plane c (feature 8 + c) at
// neighbour q of the 3 x 3 context, bit for bit: a column at a time, its
// inner run in one comparison.
bool twoPlaneStructure(const BoundGeometry& g, const double* feat, std::uint32_t count,
                       std::uint32_t t) {
    const std::size_t rows = g.rows;
    const std::size_t bytes = sizeof(double);
    for (int q = 0; q < 9; ++q) {
        const int dx = q % 3 - 1, dy = q / 3 - 1;
        for (int c = 0; c < 2; ++c) {
            const double* feature = imageFeatures(feat, count, g.plane, t, 2 * q + c);
            const double* own = imageFeatures(feat, count, g.plane, t, kOwnPlaneH + c);
            for (std::int64_t y = 0; y < g.cols; ++y) {
                const std::int64_t ys =
                    std::min<std::int64_t>(std::max<std::int64_t>(y + dy, 0), g.cols - 1);
                const double* f = feature + rows * y;
                const double* o = own + rows * ys;
                bool same;
                if (dx == 0)
                    same = std::memcmp(f, o, rows * bytes) == 0;
                else if (rows == 1)
                    same = std::memcmp(f, o, bytes) == 0;
                else if (dx < 0) // f[0] = o[0], f[x] = o[x - 1]
                    same = std::memcmp(f, o, bytes) == 0 &&
                           std::memcmp(f + 1, o, (rows - 1) * bytes) == 0;
                else // f[x] = o[x + 1], f[rows - 1] = o[rows - 1]
                    same = std::memcmp(f, o + 1, (rows - 1) * bytes) == 0 &&
                           std::memcmp(f + rows - 1, o + rows - 1, bytes) == 0;
                if (!same)
                    return false;
            }
        }
    }
    return true;
}

bool holdsNaN(const double* values, std::size_t n) {
    bool nan = false;
    for (std::size_t i = 0; i < n; ++i)
        nan |= values[i] != values[i];
    return nan;
}

} // namespace

void classifyPlanes(const double* planes, std::uint32_t count, std::uint32_t rows,
                    std::uint32_t cols, std::uint32_t first, std::uint32_t last,
                    std::uint8_t* flags) {
    const std::size_t plane = std::size_t(rows) * cols;
    for (std::uint32_t t = first; t < last; ++t) {
        std::uint8_t flag = kImageTwoPlane;
        for (int c = 0; c < 2 && plane > 0; ++c)
            if (holdsNaN(imageFeatures(planes, count, plane, t, c), plane))
                flag |= kImageHasNaN;
        flags[t] = plane > 0 ? flag : 0;
    }
}

void classifyImages(const double* feat, std::uint32_t count, std::uint32_t rows, std::uint32_t cols,
                    std::uint32_t first, std::uint32_t last, std::uint8_t* flags) {
    const BoundGeometry g = boundGeometry(rows, cols, 0);
    for (std::uint32_t t = first; t < last; ++t) {
        std::uint8_t flag = 0;
        if (g.plane > 0) {
            for (int f = 0; f < kFeaturesPerPixel && !(flag & kImageHasNaN); ++f)
                if (holdsNaN(imageFeatures(feat, count, g.plane, t, f), g.plane))
                    flag |= kImageHasNaN;
            if (twoPlaneStructure(g, feat, count, t))
                flag |= kImageTwoPlane;
        }
        flags[t] = flag;
    }
}
