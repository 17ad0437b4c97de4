// The threaded engine against one call of the single-threaded modules, all
// through the embedded host: columns first..last of brevane5's distances and
// of tamsellConn's E2, at 1 to 8 threads.
//
// Input: the operation, the column range, then a feature-stack problem
// (feature_stacks.h) or a graph (graphs.h).
#include "differential.h"
#include "embedded_host.h"
#include "feature_stacks.h"
#include "fuzz_reader.h"
#include "graphs.h"
#include "modules.h"
#include "same_bits.h"

#include <cstdint>
#include <string>
#include <vector>

namespace differential {

namespace {

using namespace embedded_host;
using fuzz_reader::Reader;

const int kMostThreads = 8;

Array text(const std::string& value) {
    return charMatrix(1, value.size(), std::vector<char16_t>(value.begin(), value.end()));
}

// Columns first..last (1-based; last = first - 1 is none) of count, from two
// codes.
struct Columns {
    std::uint32_t first, last;
};
Columns decodeColumns(std::uint8_t firstCode, std::uint8_t lastCode, std::uint32_t count) {
    const std::uint32_t first = 1 + firstCode % (count + 1);
    return {first, first - 1 + lastCode % (count - first + 2)};
}

// Columns first..last of a rows-row matrix.
std::vector<double> columnsOf(const std::vector<double>& matrix, std::size_t rows,
                              const Columns& columns) {
    return std::vector<double>(matrix.begin() + rows * (columns.first - 1),
                               matrix.begin() + rows * columns.last);
}

// The engine's op on inputs followed by first, last and each thread count,
// against the expected columns, by the given difference.
using Difference = std::string (*)(const std::vector<double>&, const std::vector<double>&);
std::string compareThreads(const std::string& op, std::vector<const mxArray*> inputs,
                           const Columns& columns, const std::vector<double>& expected,
                           Difference difference) {
    Array name = text(op);
    Array first = doubleScalar(columns.first), last = doubleScalar(columns.last);
    inputs.insert(inputs.begin(), name.get());
    inputs.push_back(first.get());
    inputs.push_back(last.get());
    for (int threads = 1; threads <= kMostThreads; ++threads) {
        Array threadCount = doubleScalar(threads);
        inputs.push_back(threadCount.get());
        const CallResult result = call(mexdist_engine_mexFunction, 1, inputs);
        inputs.pop_back();
        const std::string at = op + " at " + std::to_string(threads) + " threads";
        if (result.failed)
            return at + " failed: " + result.error;
        const std::string found =
            labelled(at, difference(doubleValues(result.outputs[0].get()), expected));
        if (!found.empty())
            return found;
    }
    return "";
}

std::string distortionFinding(Reader& in, std::uint8_t firstCode, std::uint8_t lastCode) {
    const feature_stacks::Problem p = feature_stacks::decodeProblem(in);
    Array featA = doubleMatrix(p.featA.size(), 1, p.featA);
    Array featB = doubleMatrix(p.featB.size(), 1, p.featB);
    Array countA = doubleScalar(p.countA), countB = doubleScalar(p.countB);
    Array rows = doubleScalar(p.rows), cols = doubleScalar(p.cols);
    Array radius = doubleScalar(p.radius);
    const std::vector<const mxArray*> inputs{featA.get(), featB.get(), countA.get(), countB.get(),
                                             rows.get(),  cols.get(),  radius.get()};
    const CallResult whole = call(brevane5_mexFunction, 1, inputs);
    if (whole.failed)
        return "brevane5 failed: " + whole.error;
    const Columns columns = decodeColumns(firstCode, lastCode, p.countB);
    return compareThreads("distortion", inputs, columns,
                          columnsOf(doubleValues(whole.outputs[0].get()), p.countA, columns),
                          bitsDifferenceOrBothNaN);
}

std::string rhopathFinding(Reader& in, std::uint8_t firstCode, std::uint8_t lastCode) {
    const graphs::Graph g = graphs::decodeGraph(in);
    const std::size_t n = static_cast<std::size_t>(g.n);
    const std::size_t m = g.sources.size();
    Array D2 = g.k == 0 ? doubleMatrix(n, n, g.D2) : doubleMatrix(g.k, n, g.D2);
    Array NN = g.k == 0 ? doubleMatrix(0, 0) : int32Matrix(g.k, n, g.NN);
    std::vector<double> subsetValues;
    for (std::int32_t s : g.sources)
        subsetValues.push_back(s + 1.0);
    Array subset = doubleMatrix(1, m, subsetValues);
    Array rho = doubleScalar(g.rho);
    const std::vector<const mxArray*> inputs{D2.get(), NN.get(), subset.get(), rho.get()};
    const CallResult whole = call(tamsellConn_mexFunction, 2, inputs);
    if (whole.failed)
        return "tamsellConn failed: " + whole.error;
    const Columns columns = decodeColumns(firstCode, lastCode, static_cast<std::uint32_t>(m));
    return compareThreads("rhopath", inputs, columns,
                          columnsOf(doubleValues(whole.outputs[0].get()), n, columns),
                          bitsDifference<sameBits>);
}

} // namespace

std::string engineThreadsFinding(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const std::uint8_t op = in.byte();
    const std::uint8_t firstCode = in.byte(), lastCode = in.byte();
    if (op % 2 == 0)
        return distortionFinding(in, firstCode, lastCode);
    return rhopathFinding(in, firstCode, lastCode);
}

} // namespace differential
