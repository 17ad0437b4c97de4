/*
 * Computes a horizontal and a vertical gradient for each pixel of a range of images, and builds 18
 * features a pixel by copying those two planes under nine one-pixel shifts. Pixels lie column by
 * column, and at the border the nearest edge pixel stands in for a missing neighbour. A stack
 * holds the horizontal planes of all its images first and the vertical ones after them, so writer
 * and reader must agree on the stack's image count. The threaded form cuts the range into parts
 * that write to separate planes.
 */
#include "gradient_planes.h"
#include "thread_team.h"

#include <algorithm>

namespace {

// Converting before any subtraction keeps unsigned pixels from wrapping: 3 - 5 is -2 here, not a
// huge uint32. 64-bit integers beyond 2^53 may be rounded.
template <typename T> double valueOf(const T* pixels, std::size_t i) {
    return static_cast<double>(pixels[i]);
}

template <typename T>
void planesOf(const T* pixels, std::uint32_t rows, std::uint32_t cols, std::uint32_t first,
              std::uint32_t n, double* planes, std::uint32_t stackCount) {
    const std::size_t plane = std::size_t(rows) * cols;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Only the source is offset by first; the image at first goes to slot 0 of planes, so
        // callers pass planes already moved to the right slot.
        const T* image = pixels + plane * (first + std::size_t(i));
        double* gh = planes + plane * i;
        // With stackCount 10, image 2 has its horizontal plane at slot 2 and its vertical one at
        // slot 12. stackCount may exceed n, which lets several calls fill one stack.
        double* gv = planes + plane * (stackCount + std::size_t(i));
        const auto at = [&](std::size_t x, std::size_t y) { return valueOf(image, x + rows * y); };
        for (std::size_t y = 0; y < cols; ++y) {
            // At a border the missing neighbour becomes the pixel itself. With a single column l
            // and r are equal, and the horizontal gradient is 0.
            const std::size_t l = y > 0 ? y - 1 : 0, r = y + 1 < cols ? y + 1 : y;
            for (std::size_t x = 0; x < rows; ++x) {
                const std::size_t u = x > 0 ? x - 1 : 0, d = x + 1 < rows ? x + 1 : x;
                // Differences across columns, weighted 1, 2, 1 over three rows. An image rising by
                // 1 a column gives 2 + 4 + 2 = 8 inside and 4 in its first and last column. The
                // parentheses fix the order of the additions, on which the rounding depends.
                gh[x + rows * y] =
                    ((at(u, r) - at(u, l)) + 2.0 * (at(x, r) - at(x, l))) + (at(d, r) - at(d, l));
                gv[x + rows * y] =
                    ((at(d, l) - at(u, l)) + 2.0 * (at(d, y) - at(u, y))) + (at(d, r) - at(u, r));
            }
        }
    }
}

} // namespace

void gradientPlanes(const ImageSet& set, std::uint32_t first, std::uint32_t n, double* planes,
                    std::uint32_t stackCount) {
    // The type is chosen once a call, so the pixel loops run without a branch on it. The casts
    // rely on set.type matching the array behind set.pixels.
    switch (set.type) {
#define MEXDIST_PLANES_OF(kind, type)                                                              \
    case PixelClass::kind:                                                                         \
        planesOf(static_cast<const type*>(set.pixels), set.rows, set.cols, first, n, planes,       \
                 stackCount);                                                                      \
        break;
        MEXDIST_PLANES_OF(Double, double)
        MEXDIST_PLANES_OF(Single, float)
        MEXDIST_PLANES_OF(Int8, std::int8_t)
        MEXDIST_PLANES_OF(Uint8, std::uint8_t)
        MEXDIST_PLANES_OF(Int16, std::int16_t)
        MEXDIST_PLANES_OF(Uint16, std::uint16_t)
        MEXDIST_PLANES_OF(Int32, std::int32_t)
        MEXDIST_PLANES_OF(Uint32, std::uint32_t)
        MEXDIST_PLANES_OF(Int64, std::int64_t)
        MEXDIST_PLANES_OF(Uint64, std::uint64_t)
        MEXDIST_PLANES_OF(Logical, std::uint8_t) // 0 or 1 a byte
#undef MEXDIST_PLANES_OF
    }
}

void featuresFromPlanes(const double* planes, std::uint32_t count, std::uint32_t rows,
                        std::uint32_t cols, std::uint32_t first, std::uint32_t n,
                        double* features) {
    const std::size_t plane = std::size_t(rows) * cols;
    for (int q = 0; q < 9; ++q) {
        // q walks the 3 x 3 neighbourhood, dx fastest: q = 5 gives dx = 1, dy = 0.
        const std::int64_t dx = q % 3 - 1, dy = q / 3 - 1;
        for (int c = 0; c < 2; ++c) {
            for (std::uint32_t i = 0; i < n; ++i) {
                const double* from =
                    planes + plane * (first + std::size_t(i) + std::size_t(count) * c);
                // The output counts images from 0 and keeps the n images of one feature together.
                // With n = 4, image 2 at q = 5, c = 1 is feature 11 and goes to slot 2 + 4 * 11 =
                // 46.
                double* to = features + plane * (i + std::size_t(n) * (2 * q + c));
                for (std::int64_t y = 0; y < cols; ++y) {
                    // Signed arithmetic lets y + dy reach -1 before it is clamped to the first
                    // column.
                    const std::int64_t ys =
                        std::min<std::int64_t>(std::max<std::int64_t>(y + dy, 0), cols - 1);
                    for (std::int64_t x = 0; x < rows; ++x) {
                        const std::int64_t xs =
                            std::min<std::int64_t>(std::max<std::int64_t>(x + dx, 0), rows - 1);
                        to[x + rows * y] = from[xs + rows * ys];
                    }
                }
            }
        }
    }
}

bool gradientPlanesOnThreads(const ImageSet& set, std::uint32_t first, std::uint32_t n,
                             double* planes, std::uint32_t stackCount, int threads) {
    const std::size_t plane = std::size_t(set.rows) * set.cols;
    // Leaving here also keeps parts from being 0, by which the ranges below are divided.
    if (plane == 0 || n == 0)
        return true;
    // Up to eight parts a thread even out the load, but no more than there are images, so no part
    // is empty: 4 threads make 32 parts of 100 images and 10 of 10.
    const std::uint32_t parts =
        std::min<std::uint32_t>(n, 8u * static_cast<std::uint32_t>(threads));
    WorkQueue queue(parts);
    return runOnThreads(std::min<int>(threads, static_cast<int>(parts)), [&](int) {
        for (std::int64_t part; queue.take(part);) {
            // Each part ends where the next begins, so no image is missed or done twice: with 10
            // images in 8 parts, part 3 covers images 3 and 4. The product is taken in 64 bits
            // before the division.
            const std::uint32_t from = static_cast<std::uint32_t>(std::uint64_t(n) * part / parts);
            const std::uint32_t to =
                static_cast<std::uint32_t>(std::uint64_t(n) * (part + 1) / parts);
            // The output moves on by from while stackCount stays that of the whole stack, so the
            // vertical planes land at stackCount + from.
            gradientPlanes(set, first + from, to - from, planes + plane * from, stackCount);
        }
        return true;
    });
}
