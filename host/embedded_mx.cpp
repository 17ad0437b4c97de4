// Matrix operations of the embedded host (the part a host ships as libmx).
#include "embedded_host.h"
#include "embedded_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

// Keeps each matrix as a heap record of class, dimensions and zero-filled data blocks, and serves
// both the modules' mx calls and the tests' builders from it. Both routes end in newArray, which
// counts the matrix, and destroyArray frees it and lowers the live count. A module's request
// passes through createNumeric, which applies the creation limit and reports failure with
// mexErrMsgTxt; the builders skip the limit and throw std::bad_alloc. The counters and the limit
// are unsynchronized globals, so matrices are to be created and destroyed by one thread at a time.
struct mxArray_tag {
    mxClassID classId = mxDOUBLE_CLASS;
    bool sparse = false;
    std::vector<std::size_t> dims;
    void* data = nullptr;     // null when the matrix has no elements or no real part
    void* imagData = nullptr; // the imaginary part of a complex matrix with elements
};

namespace {

// Matrices alive now and created so far, to catch modules that lose them.
std::size_t live = 0;
// Only grows; call() subtracts the value before the entry ran from the value after it.
std::size_t created = 0;
// Most elements a module may create in one matrix (setCreateLimit).
std::size_t createLimit = std::numeric_limits<std::size_t>::max();

std::size_t elementSize(mxClassID classId) {
    switch (classId) {
    case mxDOUBLE_CLASS:
    case mxINT64_CLASS:
    case mxUINT64_CLASS:
        return 8;
    case mxSINGLE_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS:
        return 4;
    case mxINT16_CLASS:
    case mxUINT16_CLASS:
    case mxCHAR_CLASS:
        return 2;
    default:
        return 1;
    }
}

// An empty list gives 1, and a zero anywhere gives 0: {2, 3, 4} holds 24 elements, {3, 0} none.
std::size_t elementCount(const std::vector<std::size_t>& dims) {
    std::size_t count = 1;
    for (std::size_t d : dims)
        count *= d;
    return count;
}

// The slot count is separate from the dimensions so that a sparse matrix can have one slot
// whatever its shape and a data-less one none. A null return means the data could not be
// allocated, and then neither counter has moved.
mxArray* newArray(mxClassID classId, const std::vector<std::size_t>& dims, std::size_t slots) {
    mxArray* array = new mxArray_tag;
    array->classId = classId;
    array->dims = dims;
    if (slots > 0) {
        // The zeros from calloc are what the create operations promise and what pads short value
        // lists.
        array->data = std::calloc(slots, elementSize(classId));
        if (array->data == nullptr) {
            // Not counted yet, so a plain delete; destroyArray would lower the live count.
            delete array;
            return nullptr;
        }
    }
    ++live;
    ++created;
    return array;
}

mxArray* createNumeric(std::size_t m, std::size_t n, mxClassID classId) {
    // A product beyond any address space is refused, like memory that runs out.
    std::size_t count = 0;
    // The overflow test comes first, so a wrapped product is never compared with the limit. With a
    // limit of 100, 10 by 10 passes and 10 by 11 is refused.
    if (__builtin_mul_overflow(m, n, &count) || count > createLimit)
        mexErrMsgTxt("Out of memory.");
    // The temporary dimension list is gone when this statement ends. That matters because the
    // report below may jump out without running destructors.
    mxArray* array = newArray(classId, {m, n}, count);
    if (array == nullptr)
        mexErrMsgTxt("Out of memory.");
    return array;
}

mxArray* createDouble(std::size_t m, std::size_t n) {
    return createNumeric(m, n, mxDOUBLE_CLASS);
}

// The 32-bit generations read their counts as signed; a negative count is
// what the host refuses.
mxArray* createNumeric32(int m, int n, mxClassID classId) {
    // Must precede the casts: -1 would turn into a huge count, and -1 by 0 would multiply to 0 and
    // pass as an empty matrix.
    if (m < 0 || n < 0)
        mexErrMsgTxt("Requested matrix dimensions are negative.");
    return createNumeric(static_cast<std::size_t>(m), static_cast<std::size_t>(n), classId);
}

mxArray* createDouble32(int m, int n) {
    return createNumeric32(m, n, mxDOUBLE_CLASS);
}

} // namespace

namespace {

// Cells, structs, function handles and objects have no data to hand out;
// a real host may end the process when asked for it (Octave aborts), and so
// does this one, so that every test and fuzzer sees a module that asks.
void* dataOf(const mxArray* array, const char* operation) {
    // The class decides, not the pointer: an empty or data-less double matrix passes and yields
    // null.
    if (!hasReadableData(array)) {
        std::fprintf(stderr, "embedded host: %s of an array of class %d, which has no data\n",
                     operation, static_cast<int>(array->classId));
        std::abort();
    }
    return array->data;
}

} // namespace

double* mxGetPr(const mxArray* array) {
    return static_cast<double*>(dataOf(array, "mxGetPr"));
}
void* mxGetData(const mxArray* array) {
    return dataOf(array, "mxGetData");
}
size_t mxGetM(const mxArray* array) {
    // Every creator stores at least two dimensions, so the first one exists.
    return array->dims[0];
}

// Folds all dimensions after the first into the column count: 2 by 3 by 4 reads as 2 by 12, and
// rows times columns is still the element count.
size_t mxGetN(const mxArray* array) {
    std::size_t n = 1;
    for (std::size_t i = 1; i < array->dims.size(); ++i)
        n *= array->dims[i];
    return n;
}

mxClassID mxGetClassID(const mxArray* array) {
    return array->classId;
}
bool mxIsSparse(const mxArray* array) {
    return array->sparse;
}
double mxGetInf(void) {
    return std::numeric_limits<double>::infinity();
}
double mxGetNaN(void) {
    return std::numeric_limits<double>::quiet_NaN();
}

namespace {

// Characters are kept as 16-bit units; each is taken as one byte of text.
int copyText(const mxArray* array, char* text, std::size_t length) {
    // A zero length must leave here, since length - 1 below would wrap and there is no room for
    // the terminator.
    if (array->classId != mxCHAR_CLASS || length == 0)
        return 1;
    const std::size_t count = elementCount(array->dims);
    const char16_t* chars = static_cast<const char16_t*>(array->data);
    // One byte is kept for the terminator. With length 4, three characters fit and return 0; of
    // four, the first three are copied, terminated, and 1 is returned.
    const std::size_t copied = count < length ? count : length - 1;
    // Characters go out in storage order, down the columns: rows "ab" and "cd" give "acbd".
    for (std::size_t i = 0; i < copied; ++i)
        text[i] = static_cast<char>(chars[i]);
    text[copied] = '\0';
    return copied == count ? 0 : 1;
}

} // namespace

int mxGetString_730(const mxArray* array, char* text, size_t length) {
    return copyText(array, text, length);
}
int mxGetString(const mxArray* array, char* text, int length) {
    // A negative length becomes 0, which is refused without touching the buffer.
    return copyText(array, text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// The complexity argument is not used here or in the other create operations; the new matrix has a
// real part only.
mxArray* mxCreateDoubleMatrix_730(size_t m, size_t n, mxComplexity) {
    return createDouble(m, n);
}
mxArray* mxCreateDoubleMatrix_700(int m, int n, mxComplexity) {
    return createDouble32(m, n);
}
mxArray* mxCreateDoubleMatrix(int m, int n, mxComplexity) {
    return createDouble32(m, n);
}
mxArray* mxCreateNumericMatrix_730(size_t m, size_t n, mxClassID classId, mxComplexity) {
    return createNumeric(m, n, classId);
}
mxArray* mxCreateNumericMatrix(int m, int n, mxClassID classId, mxComplexity) {
    return createNumeric32(m, n, classId);
}

namespace embedded_host {

// Null is accepted because call() passes its unfilled slots here after an error report.
void destroyArray(mxArray* array) {
    if (array == nullptr)
        return;
    std::free(array->data);
    std::free(array->imagData);
    delete array;
    --live;
}

std::size_t liveArrays() {
    return live;
}

// The limit holds for each matrix by itself, not for their total. The returned value lets a caller
// restore the earlier limit.
std::size_t setCreateLimit(std::size_t elements) {
    const std::size_t previous = createLimit;
    createLimit = elements;
    return previous;
}

namespace detail {
std::size_t arraysCreated() {
    return created;
}
} // namespace detail

void ArrayDeleter::operator()(mxArray* array) const {
    destroyArray(array);
}

namespace {

// T must be as wide as elementSize says for the class, since values are written through a T
// pointer. Surplus values are ignored: {1, 2, 3} in a 2 by 2 matrix gives columns (1, 2) and (3,
// 0).
template <typename T>
Array filledMatrix(mxClassID classId, const std::vector<std::size_t>& dims,
                   const std::vector<T>& values) {
    std::size_t count = elementCount(dims);
    mxArray* array = newArray(classId, dims, count);
    if (array == nullptr)
        throw std::bad_alloc();
    T* data = static_cast<T*>(array->data);
    for (std::size_t i = 0; i < count && i < values.size(); ++i)
        data[i] = values[i];
    return Array(array);
}

} // namespace

Array doubleMatrix(std::size_t rows, std::size_t cols, const std::vector<double>& values) {
    return filledMatrix(mxDOUBLE_CLASS, {rows, cols}, values);
}

Array doubleArray(const std::vector<std::size_t>& dims, const std::vector<double>& values) {
    // Pads with ones to keep at least two dimensions: {5} becomes 5 by 1, an empty list 1 by 1.
    std::vector<std::size_t> shape = dims;
    while (shape.size() < 2)
        shape.push_back(1);
    return filledMatrix(mxDOUBLE_CLASS, shape, values);
}

Array doubleScalar(double value) {
    return doubleMatrix(1, 1, {value});
}

Array int32Matrix(std::size_t rows, std::size_t cols, const std::vector<std::int32_t>& values) {
    return filledMatrix(mxINT32_CLASS, {rows, cols}, values);
}

Array singleMatrix(std::size_t rows, std::size_t cols, const std::vector<float>& values) {
    return filledMatrix(mxSINGLE_CLASS, {rows, cols}, values);
}

Array logicalMatrix(std::size_t rows, std::size_t cols, const std::vector<bool>& values) {
    // std::vector<bool> may pack its bits, while a logical element here is one byte.
    std::vector<std::uint8_t> bytes(values.begin(), values.end());
    return filledMatrix(mxLOGICAL_CLASS, {rows, cols}, bytes);
}

Array uint8Matrix(std::size_t rows, std::size_t cols, const std::vector<std::uint8_t>& values) {
    return filledMatrix(mxUINT8_CLASS, {rows, cols}, values);
}

// The values are converted before filling, so that the element type matches the class. Fractions
// are cut towards zero, 2.7 to 2 and -2.7 to -2; a value outside an integer class's range has no
// defined result.
Array numericMatrix(mxClassID classId, std::size_t rows, std::size_t cols,
                    const std::vector<double>& values) {
    switch (classId) {
    case mxSINGLE_CLASS:
        return filledMatrix(classId, {rows, cols},
                            std::vector<float>(values.begin(), values.end()));
    case mxINT8_CLASS:
        return filledMatrix(classId, {rows, cols},
                            std::vector<std::int8_t>(values.begin(), values.end()));
    case mxUINT8_CLASS:
        return filledMatrix(classId, {rows, cols},
                            std::vector<std::uint8_t>(values.begin(), values.end()));
    case mxINT16_CLASS:
        return filledMatrix(classId, {rows, cols},
                            std::vector<std::int16_t>(values.begin(), values.end()));
    case mxUINT16_CLASS:
        return filledMatrix(classId, {rows, cols},
                            std::vector<std::uint16_t>(values.begin(), values.end()));
    case mxINT32_CLASS:
        return filledMatrix(classId, {rows, cols},
                            std::vector<std::int32_t>(values.begin(), values.end()));
    case mxUINT32_CLASS:
        return filledMatrix(classId, {rows, cols},
                            std::vector<std::uint32_t>(values.begin(), values.end()));
    case mxINT64_CLASS:
        return filledMatrix(classId, {rows, cols},
                            std::vector<std::int64_t>(values.begin(), values.end()));
    case mxUINT64_CLASS:
        return filledMatrix(classId, {rows, cols},
                            std::vector<std::uint64_t>(values.begin(), values.end()));
    case mxLOGICAL_CLASS: {
        std::vector<std::uint8_t> bytes;
        // Compared with zero rather than cast, since a cast would turn 0.5 into 0. NaN counts as
        // 1.
        for (double v : values)
            bytes.push_back(v != 0.0);
        return filledMatrix(classId, {rows, cols}, bytes);
    }
    // Classes not listed above, mxDOUBLE_CLASS among them, give a double matrix.
    default:
        return filledMatrix(mxDOUBLE_CLASS, {rows, cols}, values);
    }
}

Array charMatrix(std::size_t rows, std::size_t cols, const std::vector<char16_t>& values) {
    return filledMatrix(mxCHAR_CLASS, {rows, cols}, values);
}

Array complexMatrix(std::size_t rows, std::size_t cols, const std::vector<double>& real,
                    const std::vector<double>& imag) {
    // Already owned here, so the throw below also frees the real part.
    Array array = doubleMatrix(rows, cols, real);
    // Without elements neither part has data, as with mxGetPr.
    const std::size_t count = rows * cols;
    if (count == 0)
        return array;
    array->imagData = std::calloc(count, sizeof(double));
    if (array->imagData == nullptr)
        throw std::bad_alloc();
    double* data = static_cast<double*>(array->imagData);
    for (std::size_t i = 0; i < count && i < imag.size(); ++i)
        data[i] = imag[i];
    return array;
}

Array sparseMatrix(std::size_t rows, std::size_t cols) {
    // The block is one double whatever the shape, so the pointer is not null even for 0 by 0. Code
    // must test mxIsSparse before indexing by rows and columns.
    mxArray* array = newArray(mxDOUBLE_CLASS, {rows, cols}, 1);
    if (array == nullptr)
        throw std::bad_alloc();
    array->sparse = true;
    return Array(array);
}

Array dataLessMatrix(std::size_t rows, std::size_t cols, mxClassID classId) {
    mxArray* array = newArray(classId, {rows, cols}, 0);
    if (array == nullptr)
        throw std::bad_alloc();
    return Array(array);
}

// The class alone makes dataOf abort; the 1-by-1 shape makes holdsData count the value as present.
Array foreignValue(mxClassID classId) {
    return dataLessMatrix(1, 1, classId);
}

// Returns a copy of the real part. Another class, an empty matrix and a data-less one all give an
// empty list; dimensions() tells the last two apart.
std::vector<double> doubleValues(const mxArray* array) {
    std::size_t count = elementCount(array->dims);
    if (array->classId != mxDOUBLE_CLASS || array->data == nullptr)
        return {};
    const double* data = static_cast<const double*>(array->data);
    return std::vector<double>(data, data + count);
}

std::vector<std::size_t> dimensions(const mxArray* array) {
    return array->dims;
}

} // namespace embedded_host
