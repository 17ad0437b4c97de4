// The shared cases: inputs of module calls and what the embedded host gave
// back, written once by make_cases and read by every host test (the Octave
// suite and the loading runners), so that all of them check the same calls.
//
// Little-endian binary: a header line, a case count, then per case its name,
// module, number of outputs, inputs, and the result (failed flag, printed
// text, error text, outputs). A matrix is its class, its dimensions and its
// values, column-major; classes are double, int32 and char (a row of text,
// one byte a character).
#ifndef MEXDIST_TESTS_HOSTS_CASE_FILE_H
#define MEXDIST_TESTS_HOSTS_CASE_FILE_H

#include "embedded_host.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cases {

struct Matrix {
    std::uint32_t classId = mxDOUBLE_CLASS;
    std::vector<std::uint64_t> dims;
    std::vector<double> doubles;    // double class
    std::vector<std::int32_t> ints; // int32 class
    std::string text;               // char class
};

struct Case {
    std::string name;
    std::string module;
    int nlhs = 0;
    std::vector<Matrix> inputs;
    bool failed = false;
    std::string printed;
    std::string error;
    std::vector<Matrix> outputs; // empty when failed
};

Matrix doubles(std::vector<std::uint64_t> dims, std::vector<double> values);
Matrix int32s(std::uint64_t rows, std::uint64_t cols, std::vector<std::int32_t> values);
Matrix chars(const std::string& text);

embedded_host::Array toArray(const Matrix& matrix);
Matrix fromArray(const mxArray* array);

// Calls entry through the embedded host on host matrices made from inputs;
// the inputs are destroyed again before it returns.
embedded_host::CallResult callWith(embedded_host::EntryPoint entry, int nlhs,
                                   const std::vector<Matrix>& inputs);

// Both throw std::runtime_error on a file that cannot be written or read.
void writeCases(const std::string& path, const std::vector<Case>& all);
std::vector<Case> readCases(const std::string& path);

} // namespace cases

#endif
