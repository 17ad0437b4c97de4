/*
 * Checks the inputs of the engine's operations and turns them into plain numbers and job structs,
 * raising the host's error at the first one that does not fit. Scalars go through firstValue.
 * Sizes are range-checked as doubles, then converted, and only then compared with the number of
 * values an array holds. The pointers in the returned structs point into the input arrays
 * themselves, so a job is usable only while those arrays live. The same error reports serve the
 * creation of output matrices.
 */
#include "engine_args.h"
#include "scalar_rules.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

void reportUsage(const char* usage) {
    // The text goes in as an argument of a fixed format, so a percent sign in it is printed and
    // not read as a conversion.
    mexErrMsgIdAndTxt(MEXDIST_ENGINE_USAGE_ID, "%s", usage);
}

void reportArgument(const char* message) {
    mexErrMsgIdAndTxt(MEXDIST_ENGINE_ARGUMENT_ID, "%s", message);
}

void reportOutOfMemory() {
    mexErrMsgIdAndTxt(MEXDIST_ENGINE_MEMORY_ID, "Out of memory.");
}

void checkCounts(int nlhs, int outputs, int nrhs, int inputs, const char* usage) {
    if (nrhs != inputs || nlhs > outputs)
        reportUsage(usage);
}

bool readText(const mxArray* array, char* text, std::size_t bytes) {
#if MEXDIST_ENGINE_HOST32
    // Both host forms return 0 only when the whole text fitted; a text that was cut short gives a
    // nonzero value and so false here.
    return mxGetString(array, text, static_cast<int>(bytes)) == 0;
#else
    return mxGetString_730(array, text, bytes) == 0;
#endif
}

double firstValue(const mxArray* array, const char* what) {
    // Emptiness is ruled out before the read below, since an empty matrix has no first element. A
    // larger matrix is accepted, and its further values are ignored.
    if (!isDoubleMatrix(array) || heldValues(array) == 0)
        mexErrMsgIdAndTxt(MEXDIST_ENGINE_ARGUMENT_ID, "'%s' must be a double value.", what);
    return *mxGetPr(array);
}

int threadCount(const mxArray* array) {
    const double threads = firstValue(array, "threads");
    // The test is written as a negated conjunction so that NaN, for which every comparison is
    // false, is refused as well. 2.5 fails the floor test, and the upper bound keeps the cast to
    // int in range.
    if (!(threads >= 1 && threads <= kMostThreads && threads == std::floor(threads)))
        mexErrMsgIdAndTxt(MEXDIST_ENGINE_ARGUMENT_ID, "'threads' must be an integer from 1 to %d.",
                          kMostThreads);
    return static_cast<int>(threads);
}

ColumnRange columnRange(const mxArray* first, const mxArray* last, std::uint64_t count) {
    const double firstColumn = firstValue(first, "first");
    const double lastColumn = firstValue(last, "last");
    // NaN differs from itself and fails here. Infinity equals its own floor and passes, so it is
    // the bounds below that stop it.
    const bool integers =
        firstColumn == std::floor(firstColumn) && lastColumn == std::floor(lastColumn);
    if (!(integers && firstColumn >= 1 && lastColumn >= firstColumn - 1 &&
          lastColumn <= static_cast<double>(count)))
        mexErrMsgIdAndTxt(MEXDIST_ENGINE_ARGUMENT_ID,
                          "'first' and 'last' must be integers with 1 <= first "
                          "<= last + 1 <= %llu + 1.",
                          static_cast<unsigned long long>(count));
    // Columns 3 to 7 become {2, 5}. The empty range first = 4, last = 3 becomes {3, 0}, which is
    // why last may be one less than first.
    return {static_cast<std::uint32_t>(firstColumn - 1),
            static_cast<std::uint32_t>(lastColumn - firstColumn + 1)};
}

namespace {

const std::size_t kLargestDimension = 2147483647; // sizes are 32-bit signed inside

// graphArgs narrows the sizes of D2 to 32-bit signed integers, so this has to be asked before
// that.
bool hasLargeDimension(const mxArray* array) {
    return mxGetM(array) > kLargestDimension || mxGetN(array) > kLargestDimension;
}

// Entries are 1-based, so n itself is valid and 0 is not. The lower bound is tested first, so the
// cast sees only positive values. An empty list passes.
bool neighboursInRange(const std::int32_t* NN, std::size_t count, std::size_t n) {
    for (std::size_t i = 0; i < count; ++i) {
        if (NN[i] < 1 || static_cast<std::size_t>(NN[i]) > n)
            return false;
    }
    return true;
}

} // namespace

PathGraph graphArgs(const mxArray* D2, const mxArray* NN) {
    if (!isDoubleMatrix(D2) || mxGetPr(D2) == nullptr)
        reportArgument("'D2' must be a double matrix with values.");
    if (hasLargeDimension(D2) || hasLargeDimension(NN))
        reportArgument("dimensions of 'D2' and 'NN' must be below 2^31.");
    const std::size_t n = mxGetN(D2);
    // A handle, cell, struct or object in NN is never read: holding
    // elements, it selects the lists and fails their class check.
    const bool lists = holdsData(NN);
    // Without lists k stays 0 and the neighbours pointer below stays null; the two go together.
    const std::size_t k = lists ? mxGetM(D2) : 0;
    if (!lists && mxGetM(D2) != n)
        reportArgument("with no 'NN', 'D2' must be square.");
    // The class is settled here, before the data pointer is cast to int32, and the equal sizes
    // make k * n the number of entries that the range scan may read.
    if (lists && (mxGetClassID(NN) != mxINT32_CLASS || mxGetM(NN) != k || mxGetN(NN) != n))
        reportArgument("'NN' must be an int32 matrix of the size of 'D2'.");
    const std::int32_t* neighbours =
        lists ? static_cast<const std::int32_t*>(mxGetData(NN)) : nullptr;
    if (lists && !neighboursInRange(neighbours, k * n, n))
        reportArgument("element of 'NN' out of range.");
    return {static_cast<std::int32_t>(n), static_cast<std::int32_t>(k), mxGetPr(D2), neighbours};
}

double rhoArg(const mxArray* rho) {
    const double value = firstValue(rho, "rho");
    // Negated so that NaN is refused too; positive infinity passes.
    if (!(value >= 0.0))
        reportArgument("'rho' must be non-negative.");
    return value;
}

double secondsNow() {
    // The clock's starting point is arbitrary, so only the difference of two calls means anything.
    // Being steady, it does not jump when the system time is set.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void putTimes(int nlhs, mxArray* plhs[], const PieceTimes& times) {
    // The second output slot may be written only when the caller asked for it.
    if (nlhs < 2)
        return;
    plhs[1] = createMatrix(1, 2);
    mxGetPr(plhs[1])[0] = times.preparation;
    mxGetPr(plhs[1])[1] = times.total;
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer by this macro, while Clang answers through __has_feature. That
// query sits in an #if of its own, because a preprocessor without __has_feature could not parse it
// on the same line as the defined test.
#define MEXDIST_ENGINE_TRY_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEXDIST_ENGINE_TRY_BLOCKS 0
#endif
#endif
#ifndef MEXDIST_ENGINE_TRY_BLOCKS
#define MEXDIST_ENGINE_TRY_BLOCKS 1
#endif

// Whether a block of rows x cols doubles can be had now: tried and given
// back at once, so that a result no memory holds is the engine's
// out-of-memory error, not the host's own message. (AddressSanitizer
// reports such a try itself, so there only the size is checked.)
bool blockAvailable(std::size_t rows, std::size_t cols) {
    std::size_t bytes = 0;
    // The tests run from left to right, each on the product before it. With a 64-bit size_t, 2^31
    // x 2^31 values still fit as a count of 2^62, but times 8 bytes they overflow and are refused.
    if (__builtin_mul_overflow(rows, cols, &bytes) ||
        __builtin_mul_overflow(bytes, sizeof(double), &bytes) || bytes > std::size_t(PTRDIFF_MAX))
        return false;
#if MEXDIST_ENGINE_TRY_BLOCKS
    // malloc(0) may return null even when memory is plentiful, so an empty matrix tries one byte
    // instead.
    void* block = std::malloc(bytes > 0 ? bytes : 1);
    if (block == nullptr)
        return false;
    std::free(block);
#endif
    return true;
}

} // namespace

mxArray* createMatrix(std::size_t rows, std::size_t cols) {
    if (!blockAvailable(rows, cols))
        reportOutOfMemory();
#if MEXDIST_ENGINE_HOST32
    return mxCreateDoubleMatrix(static_cast<int>(rows), static_cast<int>(cols), mxREAL);
#else
    return mxCreateDoubleMatrix_730(rows, cols, mxREAL);
#endif
}

mxArray* createInt32Matrix(std::size_t rows, std::size_t cols) {
#if MEXDIST_ENGINE_HOST32
    return mxCreateNumericMatrix(static_cast<int>(rows), static_cast<int>(cols), mxINT32_CLASS,
                                 mxREAL);
#else
    return mxCreateNumericMatrix_730(rows, cols, mxINT32_CLASS, mxREAL);
#endif
}

namespace {

#if MEXDIST_ENGINE_HOST32
// One name for the build's size rule, so that feature stacks and image sets convert their sizes
// alike. Callers test sizeInRange first.
std::uint32_t toSize(double value) {
    return sizeRule32(value);
}
#else
std::uint32_t toSize(double value) {
    return sizeRule64(value);
}
#endif

} // namespace

DistortionJob distortionInputs(const mxArray* const inputs[], const char* op) {
    // Reads inputs[0] to inputs[6] without a count, so the caller must have checked that seven
    // came. Testing all classes first lets the error name the operation, which the messages of
    // firstValue do not.
    for (int i = 0; i < 7; ++i) {
        if (!isDoubleMatrix(inputs[i]))
            mexErrMsgIdAndTxt(MEXDIST_ENGINE_ARGUMENT_ID,
                              "%s: every input must be a double matrix.", op);
    }
    const double countA = firstValue(inputs[2], "countA");
    const double countB = firstValue(inputs[3], "countB");
    const double rows = firstValue(inputs[4], "rows");
    const double cols = firstValue(inputs[5], "cols");
    const double radius = firstValue(inputs[6], "radius");
    // This has to come before toSize, as converting a double outside the target's range is
    // undefined in C++. The radius is not tested here; it goes through its own rule and the clamp
    // below.
    if (!sizeInRange(countA) || !sizeInRange(countB) || !sizeInRange(rows) || !sizeInRange(cols))
        mexErrMsgIdAndTxt(MEXDIST_ENGINE_ARGUMENT_ID,
                          "%s: 'countA', 'countB', 'rows' and 'cols' must lie from 0 to 2^31 - 1.",
                          op);
    // The radius starts at 0 because its clamp needs the converted rows and cols.
    DistortionJob in{mxGetPr(inputs[0]),
                     mxGetPr(inputs[1]),
                     toSize(countA),
                     toSize(countB),
                     toSize(rows),
                     toSize(cols),
                     0};
    // The stacks are measured against the converted sizes, the ones the job carries, and not
    // against the doubles given.
    if (!holdsFeatureStack(heldValues(inputs[0]), in.rows, in.cols, in.countA) ||
        !holdsFeatureStack(heldValues(inputs[1]), in.rows, in.cols, in.countB))
        mexErrMsgIdAndTxt(MEXDIST_ENGINE_ARGUMENT_ID,
                          "%s: 'featA' and 'featB' must hold 18 x rows x cols x count values.", op);
    in.radius = clampRadius(radiusRule(radius), in.rows, in.cols);
    return in;
}

namespace {

// Sparse arrays are turned away first because they report the class of their values, double or
// logical, and would pass the switch. The type is written only when the result is true.
bool pixelClassOf(const mxArray* array, PixelClass& type) {
    if (mxIsSparse(array))
        return false;
    switch (mxGetClassID(array)) {
    case mxDOUBLE_CLASS:
        type = PixelClass::Double;
        return true;
    case mxSINGLE_CLASS:
        type = PixelClass::Single;
        return true;
    case mxINT8_CLASS:
        type = PixelClass::Int8;
        return true;
    case mxUINT8_CLASS:
        type = PixelClass::Uint8;
        return true;
    case mxINT16_CLASS:
        type = PixelClass::Int16;
        return true;
    case mxUINT16_CLASS:
        type = PixelClass::Uint16;
        return true;
    case mxINT32_CLASS:
        type = PixelClass::Int32;
        return true;
    case mxUINT32_CLASS:
        type = PixelClass::Uint32;
        return true;
    case mxINT64_CLASS:
        type = PixelClass::Int64;
        return true;
    case mxUINT64_CLASS:
        type = PixelClass::Uint64;
        return true;
    case mxLOGICAL_CLASS:
        type = PixelClass::Logical;
        return true;
    default:
        return false;
    }
}

// Exactly rows * cols * count values, none of the products overflowing.
bool holdsImages(const mxArray* array, std::uint32_t rows, std::uint32_t cols,
                 std::uint32_t count) {
    // For an array of more than two dimensions mxGetN is the product of all dimensions after the
    // first, so this counts every value of a rows x cols x count array.
    const std::uint64_t held =
        mxGetData(array) == nullptr ? 0 : static_cast<std::uint64_t>(mxGetM(array)) * mxGetN(array);
    const std::uint64_t pixels = std::uint64_t(rows) * cols; // below 2^62
    // An empty set must hold nothing. Leaving here also keeps the division below from a zero
    // divisor.
    if (pixels == 0 || count == 0)
        return held == 0;
    // Dividing avoids the product with count, which could overflow. For 4 x 5 images and count 3,
    // 60 values pass; 70 leave a remainder of 10, and 80 give 4 images.
    return held % pixels == 0 && held / pixels == count;
}

} // namespace

ImageSet imageSetInput(const mxArray* images, const mxArray* const sizes[3], const char* what,
                       const char* op) {
    ImageSet set{};
    if (!pixelClassOf(images, set.type))
        mexErrMsgIdAndTxt(MEXDIST_ENGINE_ARGUMENT_ID,
                          "%s: '%s' must be a real numeric or logical array that is not sparse.",
                          op, what);
    const double count = firstValue(sizes[0], "count");
    const double rows = firstValue(sizes[1], "rows");
    const double cols = firstValue(sizes[2], "cols");
    if (!sizeInRange(count) || !sizeInRange(rows) || !sizeInRange(cols))
        mexErrMsgIdAndTxt(MEXDIST_ENGINE_ARGUMENT_ID,
                          "%s: the count, rows and cols of '%s' must lie from 0 to 2^31 - 1.", op,
                          what);
    // The right side is built in full before it is assigned, so the set.type read in it is still
    // the class found above.
    set = {mxGetData(images), set.type, toSize(count), toSize(rows), toSize(cols)};
    if (!holdsImages(images, set.rows, set.cols, set.count))
        mexErrMsgIdAndTxt(MEXDIST_ENGINE_ARGUMENT_ID,
                          "%s: '%s' must hold rows x cols x count values.", op, what);
    return set;
}

ImageJob imageInputs(const mxArray* const inputs[], const char* op) {
    // The order is count, rows, cols, as imageSetInput reads them. Both sets share inputs 4 and 5,
    // so their images have one size and the radius can be clamped by that of A alone.
    const mxArray* const sizesA[3] = {inputs[2], inputs[4], inputs[5]};
    const mxArray* const sizesB[3] = {inputs[3], inputs[4], inputs[5]};
    ImageJob in{};
    in.A = imageSetInput(inputs[0], sizesA, "imagesA", op);
    in.B = imageSetInput(inputs[1], sizesB, "imagesB", op);
    in.radius = clampRadius(radiusRule(firstValue(inputs[6], "radius")), in.A.rows, in.A.cols);
    return in;
}

const double* planesInput(const mxArray* planes, const ImageSet& set, const char* what,
                          const char* op) {
    // The cast makes the whole product 64-bit. Three images of 4 x 5 need 120 values, 60 for each
    // of the two gradients.
    const std::uint64_t wanted = 2 * std::uint64_t(set.rows) * set.cols * set.count;
    if (!isDoubleMatrix(planes) || heldValues(planes) != wanted)
        mexErrMsgIdAndTxt(MEXDIST_ENGINE_ARGUMENT_ID,
                          "%s: '%s' must be a double array of rows x cols x count x 2 values.", op,
                          what);
    return mxGetPr(planes);
}

VectorWidth vectorWidthCap() {
    // No value means that the variable holds something unknown. The report does not return, so the
    // dereference below is reached only with a width.
    const std::optional<VectorWidth> widest = allowedVectorWidth();
    if (!widest)
        reportArgument("MEXDIST_VECTOR_WIDTH must be plain, sse2, neon, avx or avx512.");
    return *widest;
}
