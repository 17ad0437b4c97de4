/*
 * Turns a string of fuzz bytes into one call of a MEX entry point, runs it on an embedded host and
 * checks what came back. runCall passes the bytes to makeCall, which decodes the inputs, calls the
 * module under a creation limit and tests the result against the texts, shapes and value ranges
 * allowed for that module. The outcome is a finding string, where empty means that no rule was
 * broken. For brevane the same bytes are run through brevane5 too, and the two results are
 * compared. CallEncoder writes the format that decodeCall reads, so the two must change together.
 */
#include "fuzz_call.h"

#include "embedded_host.h"
#include "fuzz_reader.h"
#include "modules.h"
#include "same_bits.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

using namespace embedded_host;
using fuzz_reader::Reader;

namespace fuzz_call {

namespace {

// Limits that keep every call small: an input with more elements than
// kArrayCap, or than what is left of kCallBudget, is made without data (the
// host's form of an array without a real part), and a module may create no
// matrix above kCreateLimit elements. Bounded inputs bound the searches and
// the distortion sums; the create limit bounds brevane's output, whose size
// comes from scalars.
const std::size_t kArrayCap = 4096;
// Shared by all inputs of one call, unlike kArrayCap, which limits each alone. A 64 x 64 input
// uses it up, and later inputs with any elements are then made without data.
const std::size_t kCallBudget = 4096;
// 2^22 is 4194304 elements, so an output of 2048 x 2048 may still be created and one of 2049 x
// 2048 may not.
const std::size_t kCreateLimit = std::size_t(1) << 22;
// One more than the seven inputs in brevane's usage text, so calls with too many inputs can be
// decoded as well.
const int kMaxInputs = 8;
const int kMaxOutputs = 3;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Values worth trying for every kind of input: NaN, infinities and -0, values at
// the edges of the 32- and 64-bit conversions, fractions that truncate, and
// sizes whose products overflow.
const double kPalette[] = {
    0.0,
    -0.0,
    kNaN,
    kInf,
    -kInf,
    1e300,
    -1e300,
    0.5,
    1.5,
    2.7,
    -1.0,
    -1.5,
    -0.5,
    2147483647.0,
    2147483648.0,
    2147483647.5,
    4294967297.0,
    1099511627776.0,
    9223372036854775808.0,
    -2147483648.0,
    -2147483649.0,
    4.9e-324,
    1e-300,
    1.7976931348623157e308,
    46341.0,
    65536.0,
    4096.0,
    119304648.0,
    1e9,
    -2.0,
    4294967298.0,
    0.9999999999999999,
};
const int kPaletteSize = sizeof kPalette / sizeof kPalette[0];
// The table's size is part of the input format: one more entry would shift every integer code and
// change what saved inputs mean.
static_assert(kPaletteSize == 32, "value codes 32 .. 254 are the integers 0 .. 222");
const std::uint8_t kRawValue = 255; // followed by the 8 bytes of a double

// Dimension bytes below kFirstLargeDimension are the dimension itself.
const std::uint64_t kLargeDimensions[] = {
    2147483647u, 2147483648u, 4294967296u, std::uint64_t(1) << 40, 2147483649u, 4096, 4097, 65536,
};
// The codes 248 to 255 index the eight entries above one to one. The table must keep eight
// entries, since decodeDimension indexes it unchecked and CallEncoder::input loops over eight.
const std::uint8_t kFirstLargeDimension = 248;

// One code byte gives a value, and only code 255 reads further. Code 3 is the palette's infinity,
// code 40 is 40 - 32 = 8, and code 254 is 222.
double decodeValue(Reader& in) {
    const std::uint8_t code = in.byte();
    if (code < kPaletteSize)
        return kPalette[code];
    if (code != kRawValue)
        return code - kPaletteSize;
    return in.rawDouble();
}

// Code 12 is the dimension 12; code 253 is entry 253 - 248 = 5 of the table, 4096.
std::uint64_t decodeDimension(Reader& in) {
    const std::uint8_t code = in.byte();
    if (code < kFirstLargeDimension)
        return code;
    return kLargeDimensions[code - kFirstLargeDimension];
}

// The conversions of a host: int32 rounds and saturates (NaN to 0), char
// truncates into 16 bits.
std::int32_t toInt32(double v) {
    // NaN has to go first: it fails both range tests below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<std::int32_t>::min();
    // Halves round away from zero, so 2.5 gives 3 and -1.5 gives -2. The tests above leave only
    // values whose rounded result fits, such as 2147483646.5, which becomes 2147483647.
    return static_cast<std::int32_t>(std::round(v));
}

char16_t toChar(double v) {
    // Written as a negation so that NaN gives 0 along with zeros and negative values.
    if (!(v > 0))
        return 0;
    if (v >= 65535.0)
        return 65535;
    return static_cast<char16_t>(v);
}

// Converts element by element, keeping the order. The target type is named by the caller, since it
// cannot be deduced from the arguments.
template <typename T, typename Convert>
std::vector<T> converted(const std::vector<double>& values, Convert convert) {
    std::vector<T> out;
    out.reserve(values.size());
    for (double v : values)
        out.push_back(static_cast<T>(convert(v)));
    return out;
}

// Owns the decoded inputs. The module only gets raw pointers to them, so a Call must outlive both
// the module's run and the checks that read the inputs.
struct Call {
    int nlhs = 0;
    std::vector<Array> inputs;
};

// The first byte modulo 9 is the number of inputs and the second modulo 4 the number of outputs
// asked for; the bytes 10 and 5 give one input and one output. The inputs follow in order and draw
// on one budget, so an early large input can leave later ones without data.
Call decodeCall(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    Call call;
    const int nrhs = in.byte() % (kMaxInputs + 1);
    call.nlhs = in.byte() % (kMaxOutputs + 1);
    std::size_t budget = kCallBudget;
    for (int i = 0; i < nrhs; ++i)
        call.inputs.push_back(decodeInput(in, budget));
    return call;
}

// What a module may answer: its usage text (after one of its check messages,
// or none), and the errors it reports with nothing printed.
struct Messages {
    EntryPoint entry;
    const char* usage;
    // Texts that may be printed before the usage error. At most one may appear in a call, because
    // the printed text is compared as a whole.
    std::vector<std::string> checks;
    // Errors raised without the usage text. checkResult accepts them only when nothing was
    // printed.
    std::vector<std::string> plainErrors;
};

const char* const kHostOutOfMemory = "Out of memory.";

Messages messagesOf(Module module) {
    switch (module) {
    case Module::TamsellConn:
        // The strings must match the module's own to the last character. Both out-of-memory texts
        // are needed because they differ by the final newline.
        return {tamsellConn_mexFunction,
                "USAGE: [ E2 ] = tamsell( D2, NN, subset, [rho=2] )\n",
                {"Since no 'NN' is given, 'D2' must be square.\n",
                 "'NN' must be an integer (INT32) matrix.\n",
                 "'NN' and 'D2' must be of the same size.\n",
                 "Dimensions of 'D2', 'NN' and 'subset' must be below 2^31.\n",
                 "'D2' and 'subset' must be real matrices.\n",
                 "'D2' and 'subset' must be double matrices.\n", "'subset' must be a row vector.\n",
                 "'rho' must be a real double value.\n", "'rho' must be non-negative.\n"},
                {"Element of 'subset' out of range.\n", "Element of 'NN' out of range.\n",
                 "Out of memory.\n", kHostOutOfMemory}};
    case Module::Brevane5:
    case Module::Brevane:
        break;
    }
    // The two builds share their checks and errors; only the entry point and the usage text depend
    // on the module.
    return {module == Module::Brevane ? brevane_mexFunction : brevane5_mexFunction,
            module == Module::Brevane
                ? "USAGE: dist = brevane( featA, featB, countA, countB, rows, cols, radius )\n"
                : "USAGE: dist = brevane5( featA, featB, countA, countB, rows, cols, radius )\n",
            {"All inputs must be double matrices.\n",
             "'countA', 'countB', 'rows', 'cols' and 'radius' must not be empty.\n",
             "'countA', 'countB', 'rows' and 'cols' must lie from 0 to 2^31 - 1.\n",
             "'featA' and 'featB' must hold 18 x rows x cols x count values.\n"},
            {kHostOutOfMemory}};
}

// Compares whole strings, so a known message with anything before or after it does not count as
// known.
bool contains(const std::vector<std::string>& list, const std::string& text) {
    for (const std::string& item : list)
        if (item == text)
            return true;
    return false;
}

// Writes newlines as \n so that a finding stays on one line and a missing final newline can be
// seen. Other characters are copied unchanged.
std::string quoted(const std::string& text) {
    std::ostringstream out;
    out << '"';
    for (char c : text) {
        if (c == '\n')
            out << "\\n";
        else
            out << c;
    }
    out << '"';
    return out.str();
}

std::string shape(const mxArray* array) {
    std::ostringstream out;
    const std::vector<std::size_t> dims = dimensions(array);
    for (std::size_t i = 0; i < dims.size(); ++i)
        out << (i ? "x" : "") << dims[i];
    return out.str();
}

bool hasShape(const mxArray* array, std::size_t rows, std::size_t cols) {
    // The null test must come first, as the later calls read the array. The dimensions must be
    // exactly two, so a 3-D array with the same number of elements fails.
    return array != nullptr && mxGetClassID(array) == mxDOUBLE_CLASS && !mxIsSparse(array) &&
           dimensions(array) == std::vector<std::size_t>{rows, cols};
}

// The first element of a double input, as the modules read it.
double firstValue(const mxArray* input) {
    // Needs an input that has data and at least one element. It is used only after a normal
    // return, once the module has accepted the counts and the image size.
    return *mxGetPr(input);
}

// Compared in full with what the module prints, so a change to the module's help text must be
// repeated here.
const char* const kHelp = "Calculate squared rho-path distances of a set of points to a subset on "
                          "a nearest neighbor graph.\n"
                          "Part of mexdist, written by the mexdist developers.\n";

// A normal return of tamsellConn: the help pair, or E2 n-by-m with entries
// in [0, Inf] and 0 at each source, counts n-by-1 whole numbers in [0, n],
// at least 1 at each source (its own path).
std::string checkTamsellResult(const Call& call, const CallResult& result) {
    // A missing output becomes a null pointer, which hasShape rejects. Both outputs are required
    // whatever number the call asked for.
    const mxArray* E2 = result.outputs.size() > 0 ? result.outputs[0].get() : nullptr;
    const mxArray* counts = result.outputs.size() > 1 ? result.outputs[1].get() : nullptr;
    if (call.inputs.empty()) {
        if (result.printed != kHelp)
            return "help mode printed " + quoted(result.printed);
        if (!hasShape(E2, 1, 1) || !hasShape(counts, 1, 1) || !std::isnan(*mxGetPr(E2)) ||
            !std::isnan(*mxGetPr(counts)))
            return "help mode did not return the 1x1 NaN pair";
        return "";
    }
    if (!result.printed.empty())
        return "a normal return printed " + quoted(result.printed);
    // n is the column count of D2 and m that of subset. Reading input 2 relies on the module
    // having refused any non-empty call with fewer than three inputs.
    const std::size_t n = mxGetN(call.inputs[0].get());
    const mxArray* subsetInput = call.inputs[2].get();
    const std::size_t m = mxGetN(subsetInput);
    if (!hasShape(E2, n, m))
        return "E2 is " + (E2 ? shape(E2) : std::string("missing")) + ", not " + std::to_string(n) +
               "x" + std::to_string(m);
    if (!hasShape(counts, n, 1))
        return "counts is " + (counts ? shape(counts) : std::string("missing")) + ", not " +
               std::to_string(n) + "x1";
    if (result.arraysCreated != 2)
        return "a normal return created " + std::to_string(result.arraysCreated) + " matrices";
    const double* e = mxGetPr(E2);
    for (std::size_t i = 0; i < n * m; ++i) {
        // The negated test also catches NaN, which fails every comparison; infinity passes.
        if (!(e[i] >= 0.0))
            return "E2 entry " + std::to_string(i) + " is " + std::to_string(e[i]);
    }
    const double* c = mxGetPr(counts);
    for (std::size_t i = 0; i < n; ++i) {
        if (!(c[i] >= 0.0 && c[i] <= static_cast<double>(n) && c[i] == std::floor(c[i])))
            return "count " + std::to_string(i) + " is " + std::to_string(c[i]);
    }
    const double* subset = mxGetPr(subsetInput);
    for (std::size_t j = 0; j < m; ++j) {
        // Sources are 1-based and fractions are cut off, so 2.7 means point 2, index 1. The index
        // is in range because the module must have refused any other subset before returning
        // normally.
        const std::size_t source = static_cast<std::size_t>(std::trunc(subset[j])) - 1;
        // The matrix is stored by columns: the entry for row source of column j is at source + n *
        // j. With n = 5, source index 1 and j = 2 that is entry 11.
        if (e[source + n * j] != 0.0)
            return "E2 is not 0 at source " + std::to_string(source + 1) + " of column " +
                   std::to_string(j + 1);
        if (c[source] < 1.0)
            return "source " + std::to_string(source + 1) + " has count 0";
    }
    return "";
}

// A normal return of brevane5/brevane: dist countA-by-countB, no entry
// negative, every entry +0 when the images have no pixels.
std::string checkDistortionResult(const Call& call, const CallResult& result) {
    if (!result.printed.empty())
        return "a normal return printed " + quoted(result.printed);
    // Fractions are cut off, so a count of 2.7 stands for 2 images. Negative or huge values should
    // not get here, since a normal return means that the module accepted them.
    auto size = [&](int i) {
        return static_cast<std::size_t>(std::trunc(firstValue(call.inputs[i].get())));
    };
    const std::size_t countA = size(2), countB = size(3), rows = size(4), cols = size(5);
    const mxArray* dist = result.outputs.empty() ? nullptr : result.outputs[0].get();
    if (!hasShape(dist, countA, countB))
        return "dist is " + (dist ? shape(dist) : std::string("missing")) + ", not " +
               std::to_string(countA) + "x" + std::to_string(countB);
    if (result.arraysCreated != 1)
        return "a normal return created " + std::to_string(result.arraysCreated) + " matrices";
    const double* d = mxGetPr(dist);
    for (std::size_t i = 0; i < countA * countB; ++i) {
        // NaN passes this test, and so does -0, which is not below zero.
        if (d[i] < 0.0)
            return "dist entry " + std::to_string(i) + " is negative";
        // -0 compares equal to 0, so the sign bit has to be tested separately.
        if ((rows == 0 || cols == 0) && !(d[i] == 0.0 && !std::signbit(d[i])))
            return "dist entry " + std::to_string(i) + " of images without pixels is not +0";
    }
    return "";
}

std::string checkResult(Module module, const Call& call, const CallResult& result) {
    const Messages messages = messagesOf(module);
    if (result.failed) {
        // A usage error may follow one known check message or silence, and must come before any
        // matrix is created.
        if (result.error == messages.usage) {
            if (!result.printed.empty() && !contains(messages.checks, result.printed))
                return "usage error after printing " + quoted(result.printed);
            if (result.arraysCreated != 0)
                return "a refused call created a matrix";
            return "";
        }
        if (!contains(messages.plainErrors, result.error))
            return "undocumented error " + quoted(result.error);
        if (!result.printed.empty())
            return "error " + quoted(result.error) + " after printing " + quoted(result.printed);
        // Range errors must also come before the outputs are created. Running out of memory may
        // happen later, so matrices created by then are no finding.
        const bool outOfRange = result.error.find("out of range") != std::string::npos;
        if (outOfRange && result.arraysCreated != 0)
            return "a refused call created a matrix";
        return "";
    }
    if (module == Module::TamsellConn)
        return checkTamsellResult(call, result);
    return checkDistortionResult(call, result);
}

// The call's result plus the host's live-matrix count once every input and
// output is gone.
struct Checked {
    CallResult result;
    // Empty when no rule was broken, otherwise the first broken rule found.
    std::string finding;
};

Checked makeCall(Module module, const std::uint8_t* data, std::size_t size) {
    Checked checked;
    // The count is taken relative to this start because other matrices may be alive: in runCall
    // the brevane outputs are still held while brevane5 runs.
    const std::size_t aliveBefore = liveArrays();
    {
        // The inner block destroys the inputs before the live matrices are counted. The checks
        // must stay inside it, because they read the inputs.
        Call call = decodeCall(data, size);
        std::vector<const mxArray*> inputs;
        for (const Array& input : call.inputs)
            inputs.push_back(input.get());
        // The limit is host-wide state, so the previous value is kept and put back right after the
        // call.
        const std::size_t previousLimit = setCreateLimit(kCreateLimit);
        checked.result = embedded_host::call(messagesOf(module).entry, call.nlhs, inputs);
        setCreateLimit(previousLimit);
        checked.finding = checkResult(module, call, checked.result);
    }
    // The outputs are handed back; without them nothing may stay alive.
    const std::size_t outputs = [&] {
        std::size_t held = 0;
        for (const Array& output : checked.result.outputs)
            held += output ? 1 : 0;
        return held;
    }();
    // Only looked at when nothing else was found, so that an earlier finding is not overwritten.
    // Outputs still held in the result are not counted as lost.
    if (checked.finding.empty() && liveArrays() != aliveBefore + outputs)
        checked.finding = "the call lost " + std::to_string(liveArrays() - aliveBefore - outputs) +
                          " host matrices";
    return checked;
}

bool sameBits(const mxArray* a, const mxArray* b) {
    // Two missing arrays are equal; one missing array differs from any that exists.
    if (a == nullptr || b == nullptr)
        return a == b;
    if (dimensions(a) != dimensions(b))
        return false;
    const std::vector<double> x = doubleValues(a), y = doubleValues(b);
    // Comparing bits makes equal NaNs match and tells -0 from +0, which == would do the other way
    // round. An index equal to the size means that no difference was found.
    return x.size() == y.size() && firstDifferentBits(x.data(), y.data(), x.size()) == x.size();
}

// brevane and brevane5 differ only in their usage text on this host: the
// same call must give the same outcome and the same bits.
std::string compareBuilds(const CallResult& brevane, const CallResult& brevane5) {
    if (brevane.failed != brevane5.failed || brevane.printed != brevane5.printed)
        return "brevane and brevane5 disagree: " + quoted(brevane.error) + " / " +
               quoted(brevane5.error);
    if (brevane.failed) {
        // Each build reports its own usage text, so two usage errors agree although the strings
        // differ. If only one build gives its usage text, the errors differ and are reported
        // below.
        const bool bothUsage = brevane.error == messagesOf(Module::Brevane).usage &&
                               brevane5.error == messagesOf(Module::Brevane5).usage;
        if (!bothUsage && brevane.error != brevane5.error)
            return "brevane and brevane5 report " + quoted(brevane.error) + " / " +
                   quoted(brevane5.error);
        return "";
    }
    // Both outputs exist here: runCall compares only results without findings, and
    // checkDistortionResult requires the first output of a normal return.
    if (!sameBits(brevane.outputs[0].get(), brevane5.outputs[0].get()))
        return "brevane and brevane5 return different distances";
    return "";
}

} // namespace

// Reads all bytes of an input before choosing what to build: kind, number of dimensions,
// dimensions, number of values, value codes. An early return must not move above these reads, or
// the next input would start at the wrong byte.
Array decodeInput(Reader& in, std::size_t& budget) {
    const InputKind kind = static_cast<InputKind>(in.byte() % static_cast<int>(InputKind::Count));
    const int ndims = 2 + in.byte() % 3;
    std::vector<std::size_t> dims;
    std::size_t count = 1;
    for (int i = 0; i < ndims; ++i) {
        std::size_t d = static_cast<std::size_t>(decodeDimension(in));
        std::size_t product;
        // A dimension that would overflow the element count is replaced by 1 and the count is
        // kept: for 2^40 x 2^40 x 3 the second becomes 1, leaving 3 * 2^40 elements.
        if (__builtin_mul_overflow(count, d, &product)) // beyond any host's arrays
            d = 1, product = count;
        dims.push_back(d);
        count = product;
    }
    const std::size_t explicitValues = in.byte();
    std::vector<double> pattern;
    for (std::size_t i = 0; i < explicitValues; ++i)
        pattern.push_back(decodeValue(in));

    // Classes other than double are made as matrices: dims[1] onwards
    // fold into the columns, which is all that mxGetN tells apart.
    const std::size_t rows = dims[0];
    // For 2 x 3 x 4 this gives 2 rows and 12 columns.
    std::size_t columns = 1;
    for (int i = 1; i < ndims; ++i)
        columns *= dims[i];

    if (kind == InputKind::Empty)
        return doubleMatrix(0, 0);
    // Depends on the enum's order: any kind from Function onwards is made without data, and one
    // not named here gets the unknown class.
    if (kind >= InputKind::Function) // no data, whatever its size
        return dataLessMatrix(rows, columns,
                              kind == InputKind::Function ? mxFUNCTION_CLASS
                              : kind == InputKind::Cell   ? mxCELL_CLASS
                              : kind == InputKind::Struct ? mxSTRUCT_CLASS
                                                          : mxUNKNOWN_CLASS);
    if (kind == InputKind::Sparse) // no stored values, whatever its size
        return sparseMatrix(rows, columns);
    // Too large an input keeps its class and size but has no data, and leaves the budget as it
    // was. Complex falls under double here.
    if (count > kArrayCap || count > budget) {
        const mxClassID classId = kind == InputKind::Single    ? mxSINGLE_CLASS
                                  : kind == InputKind::Int32   ? mxINT32_CLASS
                                  : kind == InputKind::Logical ? mxLOGICAL_CLASS
                                  : kind == InputKind::Char    ? mxCHAR_CLASS
                                                               : mxDOUBLE_CLASS;
        return dataLessMatrix(rows, columns, classId);
    }
    budget -= count;

    // The pattern repeats until the array is full, so three values over five elements give a, b,
    // c, a, b. Without a pattern the elements stay 0, and the loop's test avoids a remainder by
    // zero.
    std::vector<double> values(count, 0.0);
    for (std::size_t i = 0; i < count && !pattern.empty(); ++i)
        values[i] = pattern[i % pattern.size()];

    switch (kind) {
    case InputKind::Double:
        // Only this kind keeps all its dimensions; the others use the folded columns.
        return doubleArray(dims, values);
    case InputKind::Single:
        return singleMatrix(rows, columns,
                            converted<float>(values, [](double v) { return (float)v; }));
    case InputKind::Int32:
        return int32Matrix(rows, columns, converted<std::int32_t>(values, toInt32));
    case InputKind::Logical:
        return logicalMatrix(rows, columns,
                             converted<bool>(values, [](double v) { return v != 0; }));
    case InputKind::Char:
        return charMatrix(rows, columns, converted<char16_t>(values, toChar));
    case InputKind::Complex: {
        // The imaginary part: the same values, one place on.
        std::vector<double> imag(count, 0.0);
        // The last element takes the first value, so a single element has equal real and imaginary
        // parts. For count 0 the loop does not run and the remainder is never taken.
        for (std::size_t i = 0; i < count; ++i)
            imag[i] = values[(i + 1) % count];
        return complexMatrix(rows, columns, values, imag);
    }
    default:
        return doubleMatrix(0, 0);
    }
}

const char* moduleName(Module module) {
    switch (module) {
    case Module::TamsellConn:
        return "tamsellConn";
    case Module::Brevane5:
        return "brevane5";
    case Module::Brevane:
        return "brevane";
    }
    return "";
}

bool moduleByName(const std::string& name, Module* module) {
    // Goes through moduleName, so the names are spelled in one place. On an unknown name *module
    // is left unchanged.
    for (Module m : {Module::TamsellConn, Module::Brevane5, Module::Brevane}) {
        if (name == moduleName(m)) {
            *module = m;
            return true;
        }
    }
    return false;
}

Outcome runCall(Module module, const std::uint8_t* data, std::size_t size) {
    Checked checked = makeCall(module, data, size);
    Outcome outcome;
    outcome.finding = checked.finding;
    outcome.failed = checked.result.failed;
    outcome.error = checked.result.error;
    // The second run decodes the same bytes afresh, so brevane5 gets equal inputs of its own.
    // Results are compared only if both runs are free of findings; failed and error always
    // describe the module asked for.
    if (outcome.finding.empty() && module == Module::Brevane) {
        Checked other = makeCall(Module::Brevane5, data, size);
        outcome.finding =
            !other.finding.empty() ? other.finding : compareBuilds(checked.result, other.result);
    }
    return outcome;
}

// Writes the two bytes that decodeCall reads first. They survive its remainders only for nrhs up
// to 8 and nlhs up to 3: an nrhs of 9 would be read back as 0. The caller then adds nrhs inputs in
// order.
CallEncoder::CallEncoder(int nrhs, int nlhs) {
    bytes_.push_back(static_cast<std::uint8_t>(nrhs));
    bytes_.push_back(static_cast<std::uint8_t>(nlhs));
}

// Writes the fields in the order decodeInput reads them. It needs two to four dimensions, since
// the byte written is their number less 2 and is read back modulo 3.
CallEncoder& CallEncoder::input(InputKind kind, const std::vector<std::uint64_t>& dims,
                                const std::vector<double>& values) {
    bytes_.push_back(static_cast<std::uint8_t>(kind));
    bytes_.push_back(static_cast<std::uint8_t>(dims.size() - 2));
    for (std::uint64_t d : dims) {
        if (d < kFirstLargeDimension) {
            bytes_.push_back(static_cast<std::uint8_t>(d));
            continue;
        }
        std::uint8_t code = 0;
        for (std::uint8_t i = 0; i < 8; ++i)
            if (kLargeDimensions[i] == d)
                code = kFirstLargeDimension + i;
        bytes_.push_back(code); // 0 for a dimension the decoder cannot make
    }
    // The number of values is a single byte, so values past the 255th are dropped and the decoder
    // repeats the first 255 instead.
    const std::size_t written = values.size() < 255 ? values.size() : 255;
    bytes_.push_back(static_cast<std::uint8_t>(written));
    for (std::size_t i = 0; i < written; ++i)
        value(values[i]);
    return *this;
}

// Tries the one-byte codes first and falls back to nine bytes, a marker and the raw bits, so every
// double can be written exactly.
void CallEncoder::value(double v) {
    for (int i = 0; i < kPaletteSize; ++i) {
        // A comparison of bytes, because == would confuse -0 with 0 and never find NaN.
        if (std::memcmp(&kPalette[i], &v, sizeof v) == 0) {
            bytes_.push_back(static_cast<std::uint8_t>(i));
            return;
        }
    }
    // Whole numbers from 0 to 222 fit in one byte: 7 becomes 32 + 7 = 39.
    if (v >= 0 && v <= kRawValue - 1 - kPaletteSize && v == std::floor(v) && !std::signbit(v)) {
        bytes_.push_back(static_cast<std::uint8_t>(kPaletteSize + v));
        return;
    }
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof v);
    bytes_.push_back(kRawValue);
    // Lowest byte first, whatever the machine's own byte order; the reader's rawDouble has to
    // agree with this order.
    for (int i = 0; i < 8; ++i)
        bytes_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

} // namespace fuzz_call
