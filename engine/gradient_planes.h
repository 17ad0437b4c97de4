// Images as the drivers' image form takes them, and the two gradient planes
// and the 18 features that distortionFeatures makes from them, bit for bit.
//
// A set of count images of rows-by-cols pixels is held as the host holds it:
// column by column, image after image, in any real numeric or logical class.
// Its plane stack holds two doubles per pixel: plane c (0: Gh, the Sobel
// derivative across columns; 1: Gv, across rows) of image t at pixel (x, y)
// is planes[(x + rows * y) + rows * cols * (t + count * c)], the layout of a
// feature stack of two features. Feature 2q + c of a pixel is plane c at the
// pixel's neighbour q of its 3 x 3 context (dx = q % 3 - 1 along the rows,
// dy = q / 3 - 1 along the columns), borders replicated. Plain functions of
// no state, using no host operation.
#ifndef MEXDIST_ENGINE_GRADIENT_PLANES_H
#define MEXDIST_ENGINE_GRADIENT_PLANES_H

#include <cstddef>
#include <cstdint>

enum class PixelClass {
    Double,
    Single,
    Int8,
    Uint8,
    Int16,
    Uint16,
    Int32,
    Uint32,
    Int64,
    Uint64,
    Logical
};

struct ImageSet {
    const void* pixels;
    PixelClass type;
    std::uint32_t count, rows, cols;
};

// Planes of images first .. first + n - 1 of the set, into a plane stack of
// stackCount images from the image at planes on (Gh of the i-th at
// planes[rows * cols * i], Gv at planes[rows * cols * (stackCount + i)]).
// Each value is converted to double and the gradients are summed
// in distortionFeatures' order:
//   Gh = ((I(u, r) - I(u, l)) + 2 (I(x, r) - I(x, l))) + (I(d, r) - I(d, l))
//   Gv = ((I(d, l) - I(u, l)) + 2 (I(d, y) - I(u, y))) + (I(d, r) - I(u, r))
// with u, d the rows above and below x and l, r the columns left and right
// of y, clamped to the image.
void gradientPlanes(const ImageSet& set, std::uint32_t first, std::uint32_t n, double* planes,
                    std::uint32_t stackCount);

// The same on threads threads, in parts as they come free; false when a
// thread's memory could not be had.
bool gradientPlanesOnThreads(const ImageSet& set, std::uint32_t first, std::uint32_t n,
                             double* planes, std::uint32_t stackCount, int threads);

// Into a plane stack of the n images alone.
inline bool gradientPlanesOnThreads(const ImageSet& set, std::uint32_t first, std::uint32_t n,
                                    double* planes, int threads) {
    return gradientPlanesOnThreads(set, first, n, planes, n, threads);
}

// The 18 features of images first .. first + n - 1 of a plane stack of count
// images, into a feature stack of n images.
void featuresFromPlanes(const double* planes, std::uint32_t count, std::uint32_t rows,
                        std::uint32_t cols, std::uint32_t first, std::uint32_t n, double* features);

#endif
