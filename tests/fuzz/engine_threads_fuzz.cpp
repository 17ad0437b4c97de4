// The threaded engine at 1 to 8 threads, through the embedded host, against
// one call of the single-threaded modules (columns first..last of brevane5's
// distances and of tamsellConn's E2) and against the plain k nearest
// neighbours (of A images first..last).
//
// Input: the operation, the column range, then a feature-stack problem
// (feature_stacks.h; for the neighbours, k and which images are two-plane
// first) or a graph (graphs.h).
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

// How two results differ, or "" where they do not.
using Difference = std::string (*)(const std::vector<double>&, const std::vector<double>&);

// The engine's in-place form of op on inputs followed by first, last, a
// thread count, extra (the inputs before the budget) and a budget of 0 s,
// call after call from first on into a job's matrix of rows x count, whose
// columns first..last must then be the expected ones.
std::string compareInPlace(const std::string& op, std::vector<const mxArray*> inputs,
                           std::vector<const mxArray*> extra, std::size_t rows, std::size_t count,
                           const Columns& columns, const std::vector<double>& expected,
                           Difference difference) {
    if (rows == 0)
        return "";
    Array name = text(op), last = doubleScalar(columns.last), budget = doubleScalar(0);
    inputs.insert(inputs.begin(), name.get());
    for (int threads : {1, 3}) {
        Array job = doubleMatrix(rows, count, std::vector<double>(rows * count, -1));
        Array threadCount = doubleScalar(threads);
        for (std::uint32_t next = columns.first; next <= columns.last;) {
            Array first = doubleScalar(next);
            std::vector<const mxArray*> callInputs = inputs;
            callInputs.insert(callInputs.end(), {first.get(), last.get(), threadCount.get()});
            callInputs.insert(callInputs.end(), extra.begin(), extra.end());
            callInputs.insert(callInputs.end(), {budget.get(), job.get()});
            const CallResult result = call(mexdist_engine_mexFunction, 1, callInputs);
            const std::string at = op + " in place at " + std::to_string(threads) + " threads";
            if (result.failed)
                return at + " failed: " + result.error;
            const double done = doubleValues(result.outputs[0].get())[0];
            if (!(done >= 1 && next + done - 1 <= columns.last))
                return at + ": " + std::to_string(done) + " columns done from " +
                       std::to_string(next);
            next += static_cast<std::uint32_t>(done);
        }
        const std::string found =
            labelled(op + " in place at " + std::to_string(threads) + " threads",
                     difference(columnsOf(doubleValues(job.get()), rows, columns), expected));
        if (!found.empty())
            return found;
    }
    return "";
}

// The engine's op on inputs followed by first, last and each thread count,
// against the expected columns, by the given difference.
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

// The seven inputs of brevane5 for a problem, as host matrices.
struct DistortionInputs {
    Array featA, featB, countA, countB, rows, cols, radius;
    explicit DistortionInputs(const feature_stacks::Problem& p)
        : featA(doubleMatrix(p.featA.size(), 1, p.featA)),
          featB(doubleMatrix(p.featB.size(), 1, p.featB)), countA(doubleScalar(p.countA)),
          countB(doubleScalar(p.countB)), rows(doubleScalar(p.rows)), cols(doubleScalar(p.cols)),
          radius(doubleScalar(p.radius)) {}
    std::vector<const mxArray*> list() const {
        return {featA.get(), featB.get(), countA.get(), countB.get(),
                rows.get(),  cols.get(),  radius.get()};
    }
};

std::string distortionFinding(Reader& in, std::uint8_t firstCode, std::uint8_t lastCode) {
    const feature_stacks::Problem p = feature_stacks::decodeProblem(in);
    const DistortionInputs distortionInputs(p);
    const std::vector<const mxArray*> inputs = distortionInputs.list();
    const CallResult whole = call(brevane5_mexFunction, 1, inputs);
    if (whole.failed)
        return "brevane5 failed: " + whole.error;
    const Columns columns = decodeColumns(firstCode, lastCode, p.countB);
    const std::vector<double> expected =
        columnsOf(doubleValues(whole.outputs[0].get()), p.countA, columns);
    const std::string found =
        compareThreads("distortion", inputs, columns, expected, bitsDifferenceOrBothNaN);
    if (!found.empty())
        return found;
    return compareInPlace("distortion", inputs, {}, p.countA, p.countB, columns, expected,
                          bitsDifferenceOrBothNaN);
}

std::string neighboursFinding(Reader& in, std::uint8_t firstCode, std::uint8_t lastCode) {
    const std::uint8_t kCode = in.byte(), twoPlaneMask = in.byte();
    feature_stacks::Problem p = feature_stacks::decodeProblem(in);
    if (p.countB == 0)
        return ""; // no k is valid
    feature_stacks::giveTwoPlaneStructures(p, twoPlaneMask, twoPlaneMask);
    const std::uint32_t k = 1 + kCode % p.countB;
    const feature_stacks::Neighbours plain = feature_stacks::plainNeighbours(p, k);
    // A column per A image: its k images, then their k distances.
    std::vector<double> found;
    const Columns columns = decodeColumns(firstCode, lastCode, p.countA);
    for (std::uint32_t a = columns.first - 1; a < columns.last; ++a) {
        found.insert(found.end(), plain.idx.begin() + std::size_t(k) * a,
                     plain.idx.begin() + std::size_t(k) * (a + 1));
        found.insert(found.end(), plain.dist.begin() + std::size_t(k) * a,
                     plain.dist.begin() + std::size_t(k) * (a + 1));
    }
    const DistortionInputs distortionInputs(p);
    std::vector<const mxArray*> inputs = distortionInputs.list();
    Array kValue = doubleScalar(k);
    inputs.push_back(kValue.get());
    return compareThreads("neighbours", inputs, columns, found, bitsDifferenceOrBothNaN);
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
    const std::vector<double> expected =
        columnsOf(doubleValues(whole.outputs[0].get()), n, columns);
    const std::string found =
        compareThreads("rhopath", inputs, columns, expected, bitsDifference<sameBits>);
    if (!found.empty())
        return found;
    Array noTables = doubleMatrix(0, 0);
    return compareInPlace("rhopath", inputs, {noTables.get()}, n, m, columns, expected,
                          bitsDifference<sameBits>);
}

} // namespace

std::string engineThreadsFinding(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const std::uint8_t op = in.byte();
    const std::uint8_t firstCode = in.byte(), lastCode = in.byte();
    switch (op % 3) {
    case 0:
        return distortionFinding(in, firstCode, lastCode);
    case 1:
        return rhopathFinding(in, firstCode, lastCode);
    default:
        return neighboursFinding(in, firstCode, lastCode);
    }
}

} // namespace differential
