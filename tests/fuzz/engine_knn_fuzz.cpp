// The engine's knn operation, through the embedded host at 1 to 4 threads,
// and both searches of its core (the blocked screen on its plain, AVX2 and
// AVX-512 kernels, query by query and by pairs), against a brute-force search by the formula: every
// pair's distance, sorted by distance and then point number; and the engine's symmetric lists of
// those against their union edge by edge.
//
// Input: d, n, k, the codes of the first and last query, a scale (a power
// of two for all points), flags (bit 0 single precision, bit 1 a scale of
// its own for each point, read before its coordinates, bit 2 200 points
// more), then the coordinates, point after point.
#include "blocked_products.h"
#include "differential.h"
#include "embedded_host.h"
#include "fuzz_reader.h"
#include "knn/brute_force_lists.h"
#include "knn_search.h"
#include "modules.h"
#include "pair_blocks.h"
#include "same_bits.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace differential {

namespace {

using namespace embedded_host;
using fuzz_reader::Reader;

// Serves twice: as the budget of the knn calls, and as the length of the filler entries in the
// expected symmetric lists.
const double kInf = std::numeric_limits<double>::infinity();
// The smallest positive double, 2^-1074; the table's multiples of it are exact.
const double kTiny = std::numeric_limits<double>::denorm_min();

// Magnitudes where the screen's rounding changes character: subnormal
// squares, the edge of the normal range, squares near overflow.
const double kValues[fuzz_reader::kTableValues] = {0,
                                                   -0.0,
                                                   1,
                                                   -1,
                                                   2,
                                                   3,
                                                   0.5,
                                                   1.5,
                                                   0x1p-537,
                                                   -0x1p-537,
                                                   0x1.8p-537,
                                                   0x1p-520,
                                                   1e-161,
                                                   -1e-161,
                                                   1e-162,
                                                   1e-160,
                                                   kTiny,
                                                   -kTiny,
                                                   2 * kTiny,
                                                   DBL_MIN,
                                                   -DBL_MIN,
                                                   0x1p-511,
                                                   0x1p-512,
                                                   0x1p-1000,
                                                   1e153,
                                                   -1e153,
                                                   1e154,
                                                   0x1p500,
                                                   0x1p511,
                                                   -0x1p511,
                                                   0x1p512,
                                                   1e300,
                                                   DBL_MAX,
                                                   -DBL_MAX,
                                                   1e8,
                                                   1e8 + 1,
                                                   -1e8,
                                                   1e-8,
                                                   0.1,
                                                   0.2,
                                                   0.3,
                                                   1.0 + DBL_EPSILON,
                                                   1 - DBL_EPSILON / 2,
                                                   4,
                                                   5,
                                                   7,
                                                   -2,
                                                   -3,
                                                   100,
                                                   -100,
                                                   1e-300,
                                                   1e-310,
                                                   -1e-310,
                                                   1e-320,
                                                   0x1p-1060,
                                                   0x1p-1070,
                                                   1e-200,
                                                   1e200,
                                                   -1e200,
                                                   1e-100,
                                                   1e100,
                                                   14.625,
                                                   -32.875};

// Compares entry by entry, k entries to a point: with k = 3, entry 7 is neighbour 1 of point 2,
// all counted from 0. Distances are compared by their bits, so 0 and -0.0 differ, and two
// distances that print alike in the message may still be different. The loop is bounded by want,
// so got must be at least as long.
std::string listsDifference(const Lists& got, const Lists& want) {
    for (std::size_t i = 0; i < want.nn.size(); ++i) {
        if (got.nn[i] != want.nn[i] || !sameBits(got.d2[i], want.d2[i]))
            return "entry " + std::to_string(i) + ": point " + std::to_string(got.nn[i]) + " at " +
                   std::to_string(got.d2[i]) + ", the formula's " + std::to_string(want.nn[i]) +
                   " at " + std::to_string(want.d2[i]);
    }
    return "";
}

// The core's index built in `parts` parts, queries in ranges of `step` (by
// pairs: the running lists finished up to each range's end), in point
// order.
template <typename T>
std::string coreFinding(const std::vector<T>& x, std::int64_t d, std::int64_t n, std::int64_t k,
                        KnnMethod method, VectorWidth screenWidth, bool byPairs, std::int64_t parts,
                        std::int64_t step, const Lists& want) {
    // Builds the index, searches it range by range, then puts the lists back into the caller's
    // order of points before comparing. The running lists are declared outside the loop because
    // the search by pairs carries them from one range to the next.
    KnnIndex index;
    KnnScratch scratch;
    KnnRunningLists running;
    PairScratch pairScratch;
    // A step that reports false ends this method with no finding. The order matters: both kinds of
    // scratch and the running lists are prepared from the built index, and the last two only for
    // the search by pairs.
    if (!buildKnnIndex(KnnPoints<T>{x.data(), d, n}, method, index, parts) ||
        !prepareKnnScratch(index, k, scratch) ||
        (byPairs &&
         (!startRunningLists(index, k, running) || !preparePairScratch(index, k, pairScratch))))
        return "";
    // Set after the build, so that it replaces whatever width the index holds by then.
    index.screenWidth = screenWidth;
    std::vector<double> d2(k * n);
    std::vector<std::int32_t> nn(k * n);
    // With n = 10 and step = 4 the ranges are 0..4, 4..8 and 8..10, ends excluded; min cuts the
    // last one short.
    for (std::int64_t first = 0; first < n; first += step) {
        const std::int64_t last = std::min(n, first + step);
        // The search writes straight into this range's own slice of d2 and nn, which starts k
        // entries per earlier query in.
        const KnnLists lists{first, last, &d2[first * k], &nn[first * k]};
        if (byPairs) {
            // The search must have reached last before the lists of first..last are copied out. It
            // is given only the end of the range, so the ranges have to follow one another upwards
            // without gaps.
            pairSearch(index, running, pairScratch, last);
            copyFinishedLists(running, lists);
        } else {
            knnSearch(index, scratch, lists);
        }
    }
    Lists got{std::vector<double>(k * n), std::vector<std::int32_t>(k * n)};
    // Place p in the index belongs to point order[p] of the input, so list p moves to that point's
    // column. Only whole lists move: the neighbour numbers in them are compared as they are, and
    // so must already be the input's numbers.
    for (std::int64_t p = 0; p < n; ++p) {
        std::copy_n(&d2[p * k], k, &got.d2[index.order[p] * k]);
        std::copy_n(&nn[p * k], k, &got.nn[index.order[p] * k]);
    }
    return listsDifference(got, want);
}

// An output matrix's values as doubles, whether double or int32.
std::vector<double> valuesOf(const mxArray* array) {
    // Every int32 is exact as a double, so one comparison serves both classes.
    if (mxGetClassID(array) != mxINT32_CLASS)
        return doubleValues(array);
    const std::size_t count = mxGetM(array) * mxGetN(array);
    const std::int32_t* data = static_cast<const std::int32_t*>(mxGetData(array));
    // Null data gives an empty vector, which a caller expecting entries then sees as a wrong size.
    return data == nullptr ? std::vector<double>() : std::vector<double>(data, data + count);
}

// The engine's lists of queries first..last (1-based), each column
// checked against the brute force of the point Q names.
std::string engineFinding(const Array& X, std::int64_t n, std::int64_t k, std::uint32_t first,
                          std::uint32_t last, const Lists& want, bool finite) {
    const std::string op = "knn";
    Array name = charMatrix(1, op.size(), std::vector<char16_t>(op.begin(), op.end()));
    Array kValue = doubleScalar(double(k)), firstValue = doubleScalar(first),
          lastValue = doubleScalar(last), budget = doubleScalar(kInf);
    // The outputs must not depend on the thread count, so each count is checked against the same
    // want.
    for (int threads = 1; threads <= 4; ++threads) {
        Array threadCount = doubleScalar(threads);
        const CallResult result = call(mexdist_engine_mexFunction, 3,
                                       {name.get(), X.get(), kValue.get(), firstValue.get(),
                                        lastValue.get(), threadCount.get(), budget.get()});
        const std::string at = "knn at " + std::to_string(threads) + " threads";
        // Points with an Inf or NaN must be refused at every thread count. want is empty in this
        // case, so the loop has to move on before anything reads it.
        if (!finite) {
            if (!result.failed)
                return at + ": points that are not finite were taken";
            continue;
        }
        if (result.failed)
            return at + " failed: " + result.error;
        const std::vector<double> d2 = valuesOf(result.outputs[0].get());
        const std::vector<double> nn = valuesOf(result.outputs[1].get());
        const std::vector<double> q = valuesOf(result.outputs[2].get());
        // One column per query of the range; last = first - 1 gives none, and all three outputs
        // must then be empty. The sizes are checked first because the loops below index by them.
        if (q.size() != std::size_t(last + 1 - first) || d2.size() != q.size() * k ||
            nn.size() != d2.size())
            return at + ": outputs of the wrong size";
        for (std::size_t j = 0; j < q.size(); ++j) {
            // Written as a negation so that a NaN fails too. It must come before the conversion to
            // an index, which is then sure to lie within want.
            if (!(q[j] >= 1 && q[j] <= double(n)))
                return at + ": column " + std::to_string(j) + " names no point";
            // The columns may come in another order than the points, so the place in want follows
            // from Q and not from j. With k = 3, j = 1 and Q = 5, u is 4 and entries 3..5 are held
            // against entries 12..14 of want.
            const std::size_t u = std::size_t(q[j]) - 1;
            for (std::int64_t r = 0; r < k; ++r) {
                const std::size_t i = j * k + r, w = u * k + r;
                // The engine counts points from 1, the brute force from 0.
                if (nn[i] != want.nn[w] + 1.0 || !sameBits(d2[i], want.d2[w]))
                    return at + ": point " + std::to_string(u + 1) + ", neighbour " +
                           std::to_string(r + 1) + " differs from the formula's";
            }
        }
    }
    return "";
}

// The symmetric lists of the formula's lists at 1 to 3 threads against
// their union edge by edge: the own list, the nodes that list the node and
// it lacks by (length, number), then (+Inf, itself).
std::string symmetricFinding(const Lists& lists, std::int64_t n, std::int64_t k) {
    // added[v] collects the nodes that list v but are missing from v's own list. The pairs hold
    // the length first, so that a plain sort orders by length and then by number.
    std::vector<std::vector<std::pair<double, std::int32_t>>> added(n);
    std::size_t width = std::size_t(k);
    // Take k = 1 and the lists 0: {1}, 1: {2}, 2: {1}. Node 1 gains 0, which it does not list;
    // nodes 1 and 2 list each other, so neither gains anything. The longest list then has 2
    // entries, which becomes the width for all nodes.
    for (std::int64_t u = 0; u < n; ++u) {
        for (std::int64_t r = 0; r < k; ++r) {
            const std::int32_t v = lists.nn[u * k + r];
            const auto own = lists.nn.begin() + v * k;
            if (std::find(own, own + k, std::int32_t(u)) == own + k)
                added[v].push_back({lists.d2[u * k + r], std::int32_t(u)});
        }
    }
    for (auto& list : added) {
        std::sort(list.begin(), list.end());
        // The result is a full matrix, so the longest list sets the height of every column; it is
        // k when no node gains any.
        width = std::max(width, std::size_t(k) + list.size());
    }
    std::vector<double> wantD2, wantNN;
    for (std::int64_t v = 0; v < n; ++v) {
        for (std::size_t r = 0; r < width; ++r) {
            // r - k is unsigned and would wrap for r below k, so own is tested first. In the
            // example above node 0 has the entries 1 and then the filler (+Inf, 0), its own
            // number.
            const bool own = r < std::size_t(k), gained = !own && r - k < added[v].size();
            wantD2.push_back(own ? lists.d2[v * k + r] : gained ? added[v][r - k].first : kInf);
            wantNN.push_back(1.0 + (own      ? lists.nn[v * k + r]
                                    : gained ? added[v][r - k].second
                                             : v));
        }
    }
    // The engine takes its neighbour numbers counted from 1, so a copy is raised and the caller's
    // lists stay as they are.
    std::vector<std::int32_t> oneBased(lists.nn.begin(), lists.nn.end());
    for (std::int32_t& v : oneBased)
        ++v;
    const Array D2 = doubleMatrix(k, n, lists.d2), NN = int32Matrix(k, n, oneBased);
    const std::string op = "symmetric";
    Array name = charMatrix(1, op.size(), std::vector<char16_t>(op.begin(), op.end()));
    for (int threads = 1; threads <= 3; ++threads) {
        Array threadCount = doubleScalar(threads);
        const CallResult result = call(mexdist_engine_mexFunction, 2,
                                       {name.get(), D2.get(), NN.get(), threadCount.get()});
        const std::string at = "symmetric at " + std::to_string(threads) + " threads";
        if (result.failed)
            return at + " failed: " + result.error;
        // The lengths are compared as a whole before the numbers, so a finding in NN means that D2
        // agreed.
        std::string found =
            labelled(at + ", D2", bitsDifference(valuesOf(result.outputs[0].get()), wantD2));
        if (found.empty())
            found =
                labelled(at + ", NN", bitsDifference(valuesOf(result.outputs[1].get()), wantNN));
        if (!found.empty())
            return found;
    }
    return "";
}

} // namespace

// Decodes the points, computes the brute-force lists once, and holds three things against them in
// turn: the engine's knn at each thread count, the symmetric lists, and the core's searches called
// directly. The first difference ends the run.
std::string engineKnnFinding(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const std::int64_t d = 1 + in.byte() % 24;
    const std::uint8_t count = in.byte();
    const std::uint8_t kCode = in.byte();
    const std::uint8_t firstCode = in.byte(), lastCode = in.byte();
    // One byte gives exponents from -1100 to 940 in steps of 8, so squares of the coordinates can
    // underflow as well as overflow.
    const int scale = int(in.byte()) * 8 - 1100;
    const std::uint8_t flags = in.byte();
    const bool single = flags & 1, pointScales = flags & 2, many = flags & 4;
    // Many points: several blocks of the search by pairs; the coordinates
    // past the input's end are whole numbers 0..8 by their place.
    const std::int64_t n = 2 + count % 70 + (many ? 200 : 0);
    // k runs from 1 to n - 1, as a point has only n - 1 others; n is at least 2, so the modulus is
    // never 0.
    const std::int64_t k = 1 + kCode % (n - 1);
    std::vector<double> x(d * n);
    for (std::int64_t p = 0; p < n; ++p) {
        // A scale of its own moves a point by 2^-1024 to 2^1016 against the common one, which puts
        // very large and very small points into one set.
        const int pointScale = pointScales ? scale + int(in.byte()) * 8 - 1024 : scale;
        for (std::int64_t i = 0; i < d; ++i) {
            // The filled-in coordinates repeat every 9 points: under a common scale, points p and
            // p + 9 coincide when both are filled in whole, which gives zero distances and ties to
            // be broken by number.
            const double value =
                in.atEnd() ? double((p * 7 + i * 4) % 9) : fuzz_reader::decodeValue(in, kValues, 9);
            // Scaling by a power of two is exact unless the result is subnormal or overflows; an
            // overflow to Inf is one way to reach the case of points that are not finite.
            x[p * d + i] = std::ldexp(value, pointScale);
        }
    }
    std::vector<float> xSingle(x.begin(), x.end());
    // The brute force must work on the values the engine gets, so the rounded floats go back into
    // x.
    if (single)
        std::copy(xSingle.begin(), xSingle.end(), x.begin());
    // Judged after the rounding to single precision, since a finite double can be too large for a
    // float.
    const bool finite = std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });

    // first runs from 1 to n + 1 and last from first - 1 to n, so empty ranges occur. With n = 5
    // and first = 4 the modulus is 3 and last is 3, 4 or 5; with first = 6 it is 1 and last is 5,
    // an empty range.
    const std::uint32_t first = 1 + firstCode % (n + 1);
    const std::uint32_t last = first - 1 + lastCode % (n - first + 2);
    const Array X = single ? singleMatrix(d, n, xSingle) : doubleMatrix(d, n, x);
    const Lists want = finite ? bruteForce(x, d, n, k) : Lists{};
    std::string finding = engineFinding(X, n, k, first, last, want, finite);
    // Built on the formula's lists and not on the engine's, so that a finding here concerns the
    // symmetric operation alone.
    if (finding.empty() && finite)
        finding = symmetricFinding(want, n, k);
    // Points that are not finite end here: the engine has to refuse them, and there are no lists
    // to compare the core with.
    if (!finding.empty() || !finite)
        return finding;

    // The two range codes are used again, for 1 to 9 parts and steps of 1 to n queries, so these
    // vary without further input bytes.
    const std::int64_t parts = 1 + firstCode % 9, step = 1 + lastCode % n;
    const struct {
        const char* name;
        KnnMethod method;
        VectorWidth screenWidth;
        bool byPairs;
    } methods[] = {
        {"the k-d tree", KnnMethod::KdTree, VectorWidth::Avx512, false},
        {"the blocked search", KnnMethod::BlockedProducts, VectorWidth::Avx512, false},
        {"the blocked search, AVX2 screen", KnnMethod::BlockedProducts, VectorWidth::Avx, false},
        {"the blocked search, plain screen", KnnMethod::BlockedProducts, VectorWidth::Plain, false},
        {"the blocked search by pairs", KnnMethod::BlockedProducts, VectorWidth::Avx512, true},
        {"the blocked search by pairs, AVX2 screen", KnnMethod::BlockedProducts, VectorWidth::Avx,
         true},
        {"the blocked search by pairs, plain screen", KnnMethod::BlockedProducts,
         VectorWidth::Plain, true}};
    // All methods share one want, parts and step, so a finding from one of them points to that
    // method or its kernel.
    for (const auto& m : methods) {
        finding =
            single ? coreFinding(xSingle, d, n, k, m.method, m.screenWidth, m.byPairs, parts, step,
                                 want)
                   : coreFinding(x, d, n, k, m.method, m.screenWidth, m.byPairs, parts, step, want);
        // d, n and k go into the label because the message of listsDifference gives only a flat
        // entry number, which takes k to turn into a point and a neighbour.
        if (!finding.empty())
            return labelled(std::string(m.name) + ", d = " + std::to_string(d) +
                                ", n = " + std::to_string(n) + ", k = " + std::to_string(k),
                            finding);
    }
    return "";
}

} // namespace differential
