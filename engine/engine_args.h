// The argument checks and error reports of every engine operation, written
// once. A report raises the host's error with an identifier and does not
// return, so it is called only from a frame that owns nothing.
#ifndef MEXDIST_ENGINE_ENGINE_ARGS_H
#define MEXDIST_ENGINE_ENGINE_ARGS_H

#include "distortion_kernel.h"
#include "gradient_planes.h"
#include "mex_api.h"
#include "path_search.h"
#include "vector_width.h"

#include <cstddef>
#include <cstdint>

// The 32-bit host (MATLAB on 32-bit Windows): its create and text
// operations and its size rule.
#if defined(_WIN32) && !defined(_WIN64) && !defined(MEXDIST_OCTAVE)
#define MEXDIST_ENGINE_HOST32 1
#else
#define MEXDIST_ENGINE_HOST32 0
#endif

// Error identifiers: a call of the wrong form, an argument outside what the
// operation accepts, memory that could not be had.
#define MEXDIST_ENGINE_USAGE_ID "mexdist_engine:usage"
#define MEXDIST_ENGINE_ARGUMENT_ID "mexdist_engine:argument"
#define MEXDIST_ENGINE_MEMORY_ID "mexdist_engine:outOfMemory"
// A file operation the file system refused ('files').
#define MEXDIST_ENGINE_FILE_ID "mexdist_engine:file"

// The engine runs at most this many threads in one call.
constexpr int kMostThreads = 1024;

[[noreturn]] void reportUsage(const char* usage);
[[noreturn]] void reportArgument(const char* message);
[[noreturn]] void reportOutOfMemory();

// Reports the usage unless nrhs inputs and at most `outputs` outputs came.
void checkCounts(int nlhs, int outputs, int nrhs, int inputs, const char* usage);

// The text of a character matrix, null-terminated, into bytes bytes; false
// for anything else or a text that does not fit.
bool readText(const mxArray* array, char* text, std::size_t bytes);

// The first value of a double input holding at least one; otherwise reports
// that `what` must be a double value.
double firstValue(const mxArray* array, const char* what);

// The threads input: an integer from 1 to kMostThreads.
int threadCount(const mxArray* array);

// The widest vector path the kernels may take: the cap of the environment
// variable MEXDIST_VECTOR_WIDTH, read at each call; an argument error for a
// value it cannot be.
VectorWidth vectorWidthCap();

// Columns first..last (1-based, both inputs) of count columns, as a 0-based
// first column and a number of columns; an empty range is first = last + 1.
struct ColumnRange {
    std::uint32_t first;
    std::uint32_t count;
};
ColumnRange columnRange(const mxArray* first, const mxArray* last, std::uint64_t count);

// The seven inputs of brevane5 at inputs[0..6], checked as the module checks
// them (every one a double matrix, the sizes from 0 to 2^31 - 1, the stacks
// long enough), the sizes converted by the build's rule and the radius
// clamped to the image; errors name the operation op.
DistortionJob distortionInputs(const mxArray* const inputs[], const char* op);

// A set of images: a real numeric or logical array, not sparse, holding
// exactly rows * cols * count values, with sizes = {count, rows, cols} as
// distortionInputs takes them; errors name the input what and op.
ImageSet imageSetInput(const mxArray* images, const mxArray* const sizes[3], const char* what,
                       const char* op);

// The planes of a set (gradient_planes.h): a double matrix of exactly
// rows * cols * count * 2 values.
const double* planesInput(const mxArray* planes, const ImageSet& set, const char* what,
                          const char* op);

// The image form's inputs at inputs[0..6]: imagesA, imagesB (real numeric or
// logical arrays, not sparse, each holding exactly rows * cols * count
// values), countA, countB, rows, cols and radius as distortionInputs takes
// them; errors name the operation op.
struct ImageJob {
    ImageSet A, B;
    std::int32_t radius;
};
ImageJob imageInputs(const mxArray* const inputs[], const char* op);

// The graph inputs of tamsellConn as it takes them: D2 a double matrix
// with values, square without NN, else NN an int32 matrix of D2's size with
// every entry in 1..n; dimensions below 2^31. NN is null in full-matrix mode.
PathGraph graphArgs(const mxArray* D2, const mxArray* NN);

// rho: a double value of at least 0.
double rhoArg(const mxArray* rho);

// A new rows-by-cols real double matrix, by the host's create operation;
// the out-of-memory error where no memory holds it.
mxArray* createMatrix(std::size_t rows, std::size_t cols);
// The same of int32 values.
mxArray* createInt32Matrix(std::size_t rows, std::size_t cols);

// Seconds on a steady clock, for the times a piece reports.
double secondsNow();

// The piece's times into output 2, when it was asked for: the seconds spent
// preparing what every column reads, and the seconds of the whole piece.
struct PieceTimes {
    double preparation = 0, total = 0;
};
void putTimes(int nlhs, mxArray* plhs[], const PieceTimes& times);

#endif
