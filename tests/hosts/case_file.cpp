/*
 * Stores test cases in one binary file, reads them back, and converts their matrices to and from
 * those of the embedded host. Writer and Reader handle the pieces, while writeCases and readCases
 * fix the order of the fields; each pair must mirror the other, because nothing in the file names
 * a field. Numbers are copied as raw memory, so doubles, NaN included, keep their bits. Failures
 * to open, read or write throw std::runtime_error.
 */
#include "case_file.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace cases {

namespace {

// Written and compared without its terminating null, as 16 bytes. The digit is part of the
// comparison, so a file with another one is refused.
const char kHeader[] = "MEXDIST-CASES 1\n";

// An empty list of dimensions counts as one element, and a zero dimension makes the count 0.
std::uint64_t elementCount(const std::vector<std::uint64_t>& dims) {
    std::uint64_t count = 1;
    for (std::uint64_t d : dims)
        count *= d;
    return count;
}

// Drops the result of fclose, which is why Writer has its own close. unique_ptr does not call it
// for a null pointer, so a failed fopen needs no special case.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

class Writer {
  public:
    explicit Writer(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
        if (!file_)
            throw std::runtime_error("cannot write " + path);
    }
    void bytes(const void* data, std::size_t size) {
        // Empty vectors may hand over a null pointer, so a size of 0 never reaches fwrite.
        if (size > 0 && std::fwrite(data, 1, size, file_.get()) != size)
            throw std::runtime_error("write failed");
    }
    // Callers name T explicitly, which fixes the width in the file whatever type the argument has.
    template <typename T> void value(T v) { bytes(&v, sizeof v); }
    // The length goes first, so the text may contain line breaks or null bytes.
    void text(const std::string& s) {
        value<std::uint32_t>(static_cast<std::uint32_t>(s.size()));
        bytes(s.data(), s.size());
    }
    // The number of values is not stored: the reader works it out from the dimensions, so the
    // values held must match their product or all that follows is misread.
    void matrix(const Matrix& m) {
        value<std::uint32_t>(m.classId);
        value<std::uint32_t>(static_cast<std::uint32_t>(m.dims.size()));
        for (std::uint64_t d : m.dims)
            value<std::uint64_t>(d);
        if (m.classId == mxINT32_CLASS)
            bytes(m.ints.data(), m.ints.size() * sizeof(std::int32_t));
        else if (m.classId == mxCHAR_CLASS)
            bytes(m.text.data(), m.text.size());
        else
            bytes(m.doubles.data(), m.doubles.size() * sizeof(double));
    }
    void close() {
        // Buffered data may reach the disk only here, so a full disk can first show in this
        // result. Releasing the pointer beforehand keeps the destructor from closing the file a
        // second time.
        if (std::fclose(file_.release()) != 0)
            throw std::runtime_error("write failed");
    }

  private:
    File file_;
};

class Reader {
  public:
    explicit Reader(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
        if (!file_)
            throw std::runtime_error("cannot read " + path);
    }
    void bytes(void* data, std::size_t size) {
        // A short read means the end of the file or a read error; both throw, so no caller sees a
        // partly filled value.
        if (size > 0 && std::fread(data, 1, size, file_.get()) != size)
            throw std::runtime_error("case file ends early");
    }
    template <typename T> T value() {
        T v;
        bytes(&v, sizeof v);
        return v;
    }
    std::string text() {
        std::string s(value<std::uint32_t>(), '\0');
        bytes(&s[0], s.size());
        return s;
    }
    Matrix matrix() {
        Matrix m;
        m.classId = value<std::uint32_t>();
        m.dims.resize(value<std::uint32_t>());
        for (std::uint64_t& d : m.dims)
            d = value<std::uint64_t>();
        const std::uint64_t count = elementCount(m.dims);
        if (m.classId == mxINT32_CLASS) {
            m.ints.resize(count);
            bytes(m.ints.data(), count * sizeof(std::int32_t));
        } else if (m.classId == mxDOUBLE_CLASS) {
            m.doubles.resize(count);
            bytes(m.doubles.data(), count * sizeof(double));
        } else if (m.classId == mxCHAR_CLASS) {
            m.text.resize(count);
            bytes(&m.text[0], count);
        } else {
            // The size of an element is unknown here, so the values could not even be skipped to
            // reach the next field.
            throw std::runtime_error("unknown class in case file");
        }
        return m;
    }

  private:
    File file_;
};

} // namespace

Matrix doubles(std::vector<std::uint64_t> dims, std::vector<double> values) {
    Matrix m;
    m.dims = std::move(dims);
    m.doubles = std::move(values);
    // Fits the values to the dimensions, padding with zeros: dimensions 2 and 3 with no values
    // give six zeros.
    m.doubles.resize(elementCount(m.dims));
    return m;
}

Matrix int32s(std::uint64_t rows, std::uint64_t cols, std::vector<std::int32_t> values) {
    Matrix m;
    m.classId = mxINT32_CLASS;
    m.dims = {rows, cols};
    m.ints = std::move(values);
    m.ints.resize(rows * cols);
    return m;
}

Matrix chars(const std::string& text) {
    Matrix m;
    m.classId = mxCHAR_CLASS;
    m.dims = {1, text.size()};
    m.text = text;
    return m;
}

// Characters widen from one byte to one char16_t each. int32 matrices use their first two
// dimensions, and at() throws if there are fewer; doubles keep all of theirs.
embedded_host::Array toArray(const Matrix& matrix) {
    if (matrix.classId == mxCHAR_CLASS)
        return embedded_host::charMatrix(
            1, matrix.text.size(), std::vector<char16_t>(matrix.text.begin(), matrix.text.end()));
    if (matrix.classId == mxINT32_CLASS)
        return embedded_host::int32Matrix(matrix.dims.at(0), matrix.dims.at(1), matrix.ints);
    std::vector<std::size_t> dims(matrix.dims.begin(), matrix.dims.end());
    return embedded_host::doubleArray(dims, matrix.doubles);
}

Matrix fromArray(const mxArray* array) {
    if (mxGetClassID(array) != mxDOUBLE_CLASS)
        throw std::runtime_error("an output that is not double");
    std::vector<std::size_t> dims = embedded_host::dimensions(array);
    std::vector<double> values = embedded_host::doubleValues(array);
    return doubles(std::vector<std::uint64_t>(dims.begin(), dims.end()), values);
}

embedded_host::CallResult callWith(embedded_host::EntryPoint entry, int nlhs,
                                   const std::vector<Matrix>& inputs) {
    // Owns the host matrices until the call has returned, since arguments holds only bare pointers
    // to them.
    std::vector<embedded_host::Array> arrays;
    std::vector<const mxArray*> arguments;
    for (const Matrix& m : inputs) {
        arrays.push_back(toArray(m));
        arguments.push_back(arrays.back().get());
    }
    return embedded_host::call(entry, nlhs, arguments);
}

void writeCases(const std::string& path, const std::vector<Case>& all) {
    Writer out(path);
    out.bytes(kHeader, std::strlen(kHeader));
    out.value<std::uint32_t>(static_cast<std::uint32_t>(all.size()));
    for (const Case& c : all) {
        out.text(c.name);
        out.text(c.module);
        out.value<std::int32_t>(c.nlhs);
        out.value<std::uint32_t>(static_cast<std::uint32_t>(c.inputs.size()));
        for (const Matrix& m : c.inputs)
            out.matrix(m);
        out.value<std::uint8_t>(c.failed ? 1 : 0);
        out.text(c.printed);
        out.text(c.error);
        out.value<std::uint32_t>(static_cast<std::uint32_t>(c.outputs.size()));
        for (const Matrix& m : c.outputs)
            out.matrix(m);
    }
    // Called explicitly because the destructor would close the file without reporting a failed
    // last write.
    out.close();
}

std::vector<Case> readCases(const std::string& path) {
    Reader in(path);
    char header[sizeof kHeader - 1];
    in.bytes(header, sizeof header);
    if (std::memcmp(header, kHeader, sizeof header) != 0)
        throw std::runtime_error(path + " is not a case file");
    // The count sizes the vector first, then each case is filled in place, in exactly the order
    // writeCases used.
    std::vector<Case> all(in.value<std::uint32_t>());
    for (Case& c : all) {
        c.name = in.text();
        c.module = in.text();
        c.nlhs = in.value<std::int32_t>();
        c.inputs.resize(in.value<std::uint32_t>());
        for (Matrix& m : c.inputs)
            m = in.matrix();
        c.failed = in.value<std::uint8_t>() != 0;
        c.printed = in.text();
        c.error = in.text();
        c.outputs.resize(in.value<std::uint32_t>());
        for (Matrix& m : c.outputs)
            m = in.matrix();
    }
    return all;
}

} // namespace cases
