// The embedded host: an implementation of the host operations in mex_api.h,
// so that every module runs and is tested without MATLAB, plus a small C++
// API to build inputs, call an entry point and collect what it left behind.
#ifndef MEXDIST_HOST_EMBEDDED_HOST_H
#define MEXDIST_HOST_EMBEDDED_HOST_H

#include "mex_api.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Built as the host's DLLs (libmx, libmex), the test API is exported beside
// the host operations; elsewhere the default visibility does the same.
#if defined(_WIN32) && defined(MEXDIST_BUILDING_HOST)
#define EMBEDDED_HOST_API __declspec(dllexport)
#elif defined(_WIN32)
#define EMBEDDED_HOST_API
#else
#define EMBEDDED_HOST_API __attribute__((visibility("default")))
#endif

namespace embedded_host {

using EntryPoint = void (*)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

struct ArrayDeleter {
    EMBEDDED_HOST_API void operator()(mxArray* array) const;
};
using Array = std::unique_ptr<mxArray, ArrayDeleter>;

// Column-major matrices; a value list shorter than rows * cols is zero padded.
// A matrix with no elements has a null data pointer, as in the host.
EMBEDDED_HOST_API Array doubleMatrix(std::size_t rows, std::size_t cols,
                                     const std::vector<double>& values = {});
EMBEDDED_HOST_API Array doubleArray(const std::vector<std::size_t>& dims,
                                    const std::vector<double>& values);
EMBEDDED_HOST_API Array doubleScalar(double value);
EMBEDDED_HOST_API Array int32Matrix(std::size_t rows, std::size_t cols,
                                    const std::vector<std::int32_t>& values = {});
EMBEDDED_HOST_API Array singleMatrix(std::size_t rows, std::size_t cols,
                                     const std::vector<float>& values = {});
EMBEDDED_HOST_API Array logicalMatrix(std::size_t rows, std::size_t cols,
                                      const std::vector<bool>& values = {});
EMBEDDED_HOST_API Array uint8Matrix(std::size_t rows, std::size_t cols,
                                    const std::vector<std::uint8_t>& values = {});
// A matrix of any numeric or logical class, each value converted to it as
// a static_cast does (logical: nonzero is 1).
EMBEDDED_HOST_API Array numericMatrix(mxClassID classId, std::size_t rows, std::size_t cols,
                                      const std::vector<double>& values);
// Characters, 16 bits each, as the host keeps them.
EMBEDDED_HOST_API Array charMatrix(std::size_t rows, std::size_t cols,
                                   const std::vector<char16_t>& values = {});
// A complex double matrix: its real part (mxGetPr) and its imaginary part.
EMBEDDED_HOST_API Array complexMatrix(std::size_t rows, std::size_t cols,
                                      const std::vector<double>& real,
                                      const std::vector<double>& imag);
// A sparse double matrix with no stored non-zeros (its value block is still allocated).
EMBEDDED_HOST_API Array sparseMatrix(std::size_t rows, std::size_t cols);
// A matrix whose real data pointer is null although it has elements, such as
// a host array without a real part.
EMBEDDED_HOST_API Array dataLessMatrix(std::size_t rows, std::size_t cols, mxClassID classId);
// A 1-by-1 value of a class without data to hand out (mxCELL_CLASS,
// mxSTRUCT_CLASS, mxFUNCTION_CLASS, mxUNKNOWN_CLASS for an object): asking
// for its data ends the process, as a real host may.
EMBEDDED_HOST_API Array foreignValue(mxClassID classId);

EMBEDDED_HOST_API std::vector<double> doubleValues(const mxArray* array);
EMBEDDED_HOST_API std::vector<std::size_t> dimensions(const mxArray* array);

struct CallResult {
    bool failed = false;           // the module raised the error report
    std::string error;             // the error text, when failed
    std::string identifier;        // its identifier, when reported with one
    std::string printed;           // everything printed with mexPrintf
    std::vector<Array> outputs;    // output slots; null where nothing was put
    std::size_t arraysCreated = 0; // host matrices created during the call
};

// Calls entry with nlhs output slots (at least one, as the host gives) and
// the inputs; matrices left in the slots are handed over, and on an error
// report they are destroyed, as the host does.
EMBEDDED_HOST_API CallResult call(EntryPoint entry, int nlhs,
                                  const std::vector<const mxArray*>& inputs);

// Number of host matrices currently alive: catches modules that lose them.
EMBEDDED_HOST_API std::size_t liveArrays();

// Most elements a matrix created by a module may have; beyond it creation
// reports "Out of memory." as a host whose memory has run out does. Keeps
// fuzzed calls from allocating what the machine has not got. Returns the
// previous limit; the default is no limit.
EMBEDDED_HOST_API std::size_t setCreateLimit(std::size_t elements);

} // namespace embedded_host

#endif
