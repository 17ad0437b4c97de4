// Writes the shared cases: a fixed set of calls of every module, run once
// through the embedded host, whose results the host tests must reproduce.
// Usage: make_cases <output file>
#include "case_file.h"
#include "modules.h"

#include <cstdio>
#include <exception>
#include <limits>
#include <random>
#include <stdexcept>

using cases::Case;
using cases::chars;
using cases::doubles;
using cases::int32s;
using cases::Matrix;

namespace {

// An infinity plays two parts below: as an entry of a squared-length matrix it marks a missing
// edge, and as rho it gives the minimax case.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Matrix scalar(double value) {
    return doubles({1, 1}, {value});
}
// A 0 x 0 matrix takes the place of the neighbour lists when the lengths form a full matrix, and
// of a feature stack that holds no pixels.
Matrix empty() {
    return doubles({0, 0}, {});
}

// Runs the call through the embedded host and records what it gave back.
Case run(const std::string& module, const std::string& name, int nlhs,
         const std::vector<Matrix>& inputs) {
    // A name that matches none of the three tests falls through to brevane, so a further module
    // needs its own branch here.
    embedded_host::EntryPoint entry = module == "tamsellConn"      ? tamsellConn_mexFunction
                                      : module == "brevane5"       ? brevane5_mexFunction
                                      : module == "mexdist_engine" ? mexdist_engine_mexFunction
                                                                   : brevane_mexFunction;
    embedded_host::CallResult result = cases::callWith(entry, nlhs, inputs);
    Case c;
    c.name = name;
    c.module = module;
    c.nlhs = nlhs;
    c.inputs = inputs;
    c.failed = result.failed;
    c.printed = result.printed;
    c.error = result.error;
    // A refused call is recorded by its flag and texts alone, with no outputs; the runner likewise
    // stops before comparing outputs when a case failed.
    if (!result.failed) {
        for (const embedded_host::Array& output : result.outputs) {
            // Slots the module left null are skipped, so the recorded number of outputs is the
            // number actually given, which is what the runner counts too.
            if (output)
                c.outputs.push_back(cases::fromArray(output.get()));
        }
    }
    return c;
}

// A full matrix of squared distances with a zero diagonal and some missing edges.
Matrix randomFullGraph(std::mt19937_64& random, std::uint64_t n) {
    std::uniform_real_distribution<double> length(0.0, 3.0);
    std::bernoulli_distribution missing(0.3);
    std::vector<double> values(n * n);
    for (std::uint64_t u = 0; u < n; ++u) {
        for (std::uint64_t r = 0; r < n; ++r) {
            const double l = length(random);
            // Column u, row r, stored column after column: with n = 40, row 2 of column 1 is entry
            // 42. A drawn length of 1.5 is stored as 2.25. The entries (r, u) and (u, r) are drawn
            // separately, so the graph is directed.
            values[r + n * u] = r == u ? 0.0 : missing(random) ? kInf : l * l;
        }
    }
    return doubles({n, n}, values);
}

Matrix randomRow(std::mt19937_64& random, std::uint64_t m, std::uint64_t n) {
    // Node numbers are 1-based and both ends are included, so n must be at least 1. Nothing keeps
    // the same node from being drawn twice.
    std::uniform_int_distribution<std::uint64_t> node(1, n);
    std::vector<double> values(m);
    for (double& v : values)
        v = static_cast<double>(node(random));
    return doubles({1, m}, values);
}

void addTamsellConn(std::vector<Case>& all) {
    const std::string module = "tamsellConn";
    // Four points on a line at 0, 1, 2 and 4, no edge between the ends.
    const Matrix D2 = doubles({4, 4}, {0, 1, 4, kInf, 1, 0, 1, 9, 4, 1, 0, 4, kInf, 9, 4, 0});
    // Nodes 1 and 4 are the ends, at 0 and 4. Their own entry is infinite, so a finite path
    // between them has to pass through node 2 or 3.
    const Matrix subset = doubles({1, 2}, {1, 4});
    all.push_back(run(module, "line, additive", 2, {D2, empty(), subset, scalar(0)}));
    all.push_back(run(module, "line, minimax", 2, {D2, empty(), subset, scalar(kInf)}));
    all.push_back(run(module, "line, exponential", 2, {D2, empty(), subset, scalar(0.5)}));
    all.push_back(run(module, "line, rho left out", 2, {D2, empty(), subset}));
    all.push_back(run(module, "help mode", 2, {}));
    // Node 5 is one past the last of the four nodes.
    all.push_back(run(module, "refused: subset out of range", 2,
                      {D2, empty(), doubles({1, 2}, {1, 5}), scalar(0)}));
    all.push_back(run(module, "refused: negative rho", 2, {D2, empty(), subset, scalar(-1)}));
    all.push_back(run(module, "refused: one output", 1, {D2, empty(), subset, scalar(0)}));

    // NaN, negative and infinite entries pass into the search unchanged.
    const Matrix odd = doubles({3, 3}, {0, kNaN, -1, 2, 0, kInf, -1, 5, 0});
    all.push_back(run(module, "unusual entries, additive", 2,
                      {odd, empty(), doubles({1, 3}, {1, 2, 3}), scalar(0)}));
    // The source 2.7 records how the module turns a fractional node number into a node.
    all.push_back(run(module, "unusual entries, exponential", 2,
                      {odd, empty(), doubles({1, 3}, {3, 2.7, 1}), scalar(2)}));

    // The seed fixes the generator, but the distributions may draw differently under another C++
    // library. The cases stay usable there because each one stores its inputs beside its results.
    // All draws here share one sequence, so an added draw changes every random input after it.
    std::mt19937_64 random(20240611);
    const std::uint64_t n = 40;
    const Matrix full = randomFullGraph(random, n);
    Matrix sources = randomRow(random, 6, n);
    sources.doubles[5] = sources.doubles[1]; // a repeated source
    const double rhos[] = {0.0, kInf, 0.7, 9.0};
    for (double rho : rhos) {
        // The runner finds a reference case by module and name, so names must differ within a
        // module. std::to_string keeps six decimals, so two values of rho that agree that far
        // would get the same name.
        all.push_back(run(module, "random full graph, rho " + std::to_string(rho), 2,
                          {full, empty(), sources, scalar(rho)}));
    }

    // Neighbour lists: k neighbours per node, some of them repeated.
    const std::uint64_t listNodes = 90, k = 7;
    std::uniform_int_distribution<std::int32_t> neighbour(1, static_cast<std::int32_t>(listNodes));
    std::uniform_real_distribution<double> length(0.0, 2.0);
    std::vector<std::int32_t> NN(k * listNodes);
    std::vector<double> lists(k * listNodes);
    // Entry j of node u is at j + k * u in both arrays, so lists[i] is the squared length of the
    // edge to NN[i]. A node may also draw itself as a neighbour.
    for (std::size_t i = 0; i < NN.size(); ++i) {
        NN[i] = neighbour(random);
        const double l = length(random);
        lists[i] = l * l;
    }
    const Matrix listD2 = doubles({k, listNodes}, lists);
    const Matrix listNN = int32s(k, listNodes, NN);
    const Matrix listSources = randomRow(random, 4, listNodes);
    for (double rho : rhos) {
        all.push_back(run(module, "random neighbour lists, rho " + std::to_string(rho), 2,
                          {listD2, listNN, listSources, scalar(rho)}));
    }
    all.push_back(
        run(module, "random neighbour lists, rho left out", 2, {listD2, listNN, listSources}));
}

// Feature stacks of count images of rows x cols pixels with values in
// [-1, 1]; image 0 of B copies image 0 of A at some pixels, so that exact
// matches skip their window.
void randomFeatures(std::mt19937_64& random, std::uint64_t rows, std::uint64_t cols,
                    std::uint64_t countA, std::uint64_t countB, std::vector<double>& A,
                    std::vector<double>& B) {
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    const std::uint64_t pixels = rows * cols;
    // The 18 features are the slowest index: feature p of pixel q in image i is at q + pixels * (i
    // + count * p). Five by four pixels and three images take 18 * 20 * 3 = 1080 entries.
    A.resize(18 * pixels * countA);
    B.resize(18 * pixels * countB);
    for (double& v : A)
        v = value(random);
    for (double& v : B)
        v = value(random);
    // Every third pixel gets all 18 features copied, so its distance is exactly zero. The strides
    // differ because the stacks hold different numbers of images: with 20 pixels, 3 images of A
    // and 2 of B, feature 1 of pixel 0 is entry 60 in A but 40 in B. Both counts must be at least
    // 1, or the indices leave the arrays.
    for (std::uint64_t q = 0; q < pixels; q += 3) {
        for (std::uint64_t p = 0; p < 18; ++p)
            B[q + pixels * countB * p] = A[q + pixels * countA * p];
    }
}

void addDistortion(std::vector<Case>& all, const std::string& module) {
    // The asymmetric example: two pixels, feature 0 is 0 and 1 in A, 1 and 1 in B.
    std::vector<double> a(36, 0.0), b(36, 0.0);
    // With one image of two pixels, entries 0 and 1 are feature 0. Pixel 0 of A then differs from
    // both pixels of B, while both pixels of B equal pixel 1 of A, so nearest matches cost
    // something in one direction and nothing in the other.
    a[1] = 1;
    b[0] = b[1] = 1;
    const Matrix one = scalar(1), two = scalar(2);
    all.push_back(run(module, "two pixels, A against B", 1,
                      {doubles({36, 1}, a), doubles({36, 1}, b), one, one, two, one, one}));
    all.push_back(run(module, "two pixels, B against A", 1,
                      {doubles({36, 1}, b), doubles({36, 1}, a), one, one, two, one, one}));

    // The seed is set anew on each call, so brevane5 and brevane get identical inputs under
    // identical names, and the runner can hold one against the other.
    std::mt19937_64 random(7031);
    const std::uint64_t rows = 5, cols = 4, countA = 3, countB = 2;
    std::vector<double> A, B;
    randomFeatures(random, rows, cols, countA, countB, A, B);
    const Matrix featA = doubles({A.size(), 1}, A), featB = doubles({B.size(), 1}, B);
    const Matrix sizes[] = {scalar(countA), scalar(countB), scalar(rows), scalar(cols)};
    // The radii cover a negative, a fractional and a NaN value, and 100 exceeds both sides of the
    // 5 x 4 images.
    const double radii[] = {-1, 0, 1, 2, 3.9, 100, kNaN};
    for (double radius : radii) {
        all.push_back(run(module, "random images, radius " + std::to_string(radius), 1,
                          {featA, featB, sizes[0], sizes[1], sizes[2], sizes[3], scalar(radius)}));
    }
    all.push_back(run(module, "random images as 4-D arrays", 1,
                      {doubles({rows, cols, countA, 18}, A), doubles({rows, cols, countB, 18}, B),
                       sizes[0], sizes[1], sizes[2], sizes[3], scalar(2)}));
    // The values keep their order and only the dimensions change, here to 18 x 60 and 18 x 40. The
    // first count is a fractional 1 x 2 matrix and the radius is fractional, to record how the
    // module reads such arguments.
    all.push_back(
        run(module, "random images as 18-row matrices", 1,
            {doubles({18, rows * cols * countA}, A), doubles({18, rows * cols * countB}, B),
             doubles({1, 2}, {2.7, 9}), sizes[1], sizes[2], sizes[3], scalar(1.9)}));
    all.push_back(run(module, "refused: six inputs", 1,
                      {featA, featB, sizes[0], sizes[1], sizes[2], sizes[3]}));
    // The dimensions declare 1079 entries where three images of 20 pixels need 1080.
    all.push_back(run(
        module, "refused: short featA", 1,
        {doubles({A.size() - 1, 1}, A), featB, sizes[0], sizes[1], sizes[2], sizes[3], scalar(1)}));
    // The value 3 is the right count; what sets this call apart is the int32 class.
    all.push_back(run(module, "refused: int32 count", 1,
                      {featA, featB, int32s(1, 1, {3}), sizes[1], sizes[2], sizes[3], scalar(1)}));

    // A NaN in one image pair and an infinity in image 1 of B.
    std::vector<double> A2 = A, B2 = B;
    // Entry 7 is feature 0 of pixel 7 in image 0 of A; entry 20 + 3 = 23 below is feature 0 of
    // pixel 3 in image 1 of B.
    A2[7] = kNaN;
    B2[rows * cols + 3] = kInf;
    all.push_back(run(module, "NaN and infinite features", 1,
                      {doubles({A2.size(), 1}, A2), doubles({B2.size(), 1}, B2), sizes[0], sizes[1],
                       sizes[2], sizes[3], scalar(1)}));
    all.push_back(run(module, "no images of A", 1,
                      {empty(), featB, scalar(0), sizes[1], sizes[2], sizes[3], scalar(1)}));
    all.push_back(run(module, "images without pixels", 1,
                      {empty(), empty(), sizes[0], sizes[1], scalar(0), sizes[3], scalar(1)}));

    // A bigger call, for the arithmetic of the builds.
    std::vector<double> A3, B3;
    randomFeatures(random, 12, 9, 4, 5, A3, B3);
    all.push_back(run(module, "larger images, radius 3", 1,
                      {doubles({A3.size(), 1}, A3), doubles({B3.size(), 1}, B3), scalar(4),
                       scalar(5), scalar(12), scalar(9), scalar(3)}));
}

// The engine's pieces on several threads (the loading tests run its shipped
// files, threads and all), then calls it refuses. Its core count differs
// from machine to machine and is left out.
void addEngine(std::vector<Case>& all) {
    const std::string module = "mexdist_engine";
    std::mt19937_64 random(1877);
    const std::uint64_t rows = 5, cols = 4, countA = 70, countB = 9;
    std::vector<double> A, B;
    randomFeatures(random, rows, cols, countA, countB, A, B);
    // The first input names the operation. Each call appends the first column, the last column and
    // the thread count, in that order.
    const std::vector<Matrix> distortion{chars("distortion"),
                                         doubles({A.size(), 1}, A),
                                         doubles({B.size(), 1}, B),
                                         scalar(countA),
                                         scalar(countB),
                                         scalar(rows),
                                         scalar(cols),
                                         scalar(2)};
    // The inputs are the same but for the thread count, and columns 2 to 8 are seven, which three
    // threads cannot share evenly.
    for (double threads : {1.0, 3.0}) {
        std::vector<Matrix> inputs = distortion;
        inputs.insert(inputs.end(), {scalar(2), scalar(8), scalar(threads)});
        all.push_back(run(module, "distortion columns 2 to 8, threads " + std::to_string(threads),
                          1, inputs));
    }

    std::uniform_int_distribution<std::int32_t> node(1, 300);
    std::uniform_real_distribution<double> length(0.0, 2.0);
    std::vector<double> listD2(5 * 300);
    std::vector<std::int32_t> listNN(5 * 300);
    for (double& d : listD2)
        d = length(random);
    for (std::int32_t& v : listNN)
        v = node(random);
    // The list has a fractional node number and repeats node 1, and the column range below ends at
    // 6, the number of sources.
    const Matrix sources = doubles({1, 6}, {1, 50, 51.5, 300, 7, 1});
    // No exponential rule: the Windows C library's exp differs from glibc's
    // in the last bit for some arguments, and these cases are compared bit
    // for bit across systems.
    for (double rho : {0.0, kInf}) {
        all.push_back(run(module, "rhopath lists columns 2 to 6, rho " + std::to_string(rho), 1,
                          {chars("rhopath"), doubles({5, 300}, listD2), int32s(5, 300, listNN),
                           sources, scalar(rho), scalar(2), scalar(6), scalar(3)}));
    }
    std::vector<double> fullD2(40 * 40);
    // The first draw falls below 0.5 for about a quarter of the entries, which become missing
    // edges; the others draw again for their value. The diagonal is treated like any other entry,
    // unlike in randomFullGraph.
    for (double& d : fullD2)
        d = length(random) < 0.5 ? kInf : length(random);
    all.push_back(run(module, "rhopath full matrix, 2 threads", 1,
                      {chars("rhopath"), doubles({40, 40}, fullD2), empty(),
                       doubles({1, 3}, {1, 20, 40}), scalar(0), scalar(1), scalar(3), scalar(2)}));

    all.push_back(run(module, "refused: an unknown operation", 1, {chars("nothing")}));
    std::vector<Matrix> outside = distortion;
    // Column 10 is one past the nine images of B.
    outside.insert(outside.end(), {scalar(2), scalar(10), scalar(2)});
    all.push_back(run(module, "refused: columns past the last", 1, outside));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_cases <output file>\n");
        return 2;
    }
    try {
        std::vector<Case> all;
        // The runner repeats a module's first successful case after each refused one, and fails if
        // it never could. Each module therefore needs a successful case ahead of a refused one.
        addTamsellConn(all);
        addDistortion(all, "brevane5");
        addDistortion(all, "brevane");
        addEngine(all);
        // Checked before writing, so a run that leaves matrices alive ends with status 1 and
        // writes no cases.
        if (embedded_host::liveArrays() != 0)
            throw std::runtime_error("host matrices left alive");
        cases::writeCases(argv[1], all);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_cases: %s\n", e.what());
        return 1;
    }
    return 0;
}
