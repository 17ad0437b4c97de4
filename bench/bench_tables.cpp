// The measurements behind the table of make bench, one case per run, so that
// the driver (run_tables.py) sees each run's memory on its own:
//
//   bench_tables info
//   bench_tables peaks
//   bench_tables graph check|time|module|memory DIR n m k rho
//   bench_tables image check|time DIR rows cols countA countB radius
//
// MEXDIST_VECTOR_WIDTH=plain|sse2|avx in the environment caps the vector
// paths, as on a processor without the wider registers: the graph cases
// search with the widest column scan within it, the image cases and the
// peaks measure the lane widths within it (sse2 at least), and where the cap
// takes a narrower path than the module would, "ours" is the kernel with
// that cap called directly (the modules read no environment).
//
// DIR holds the inputs as raw little-endian files written by the driver.
// Graph: D2.f64 (k-by-n, or n-by-n when k = 0), NN.i32 (k-by-n, 1-based, only
// when k > 0), subset.f64 (1-by-m, 1-based). Image: featA.f64, featB.f64.
//
// check runs the module and the plain reference once (and, for lists, the
// radix heap's method, counting its fallbacks), stops if they differ in any
// bit, and writes the module's outputs (E2.f64, counts.f64, dist.f64) for
// the driver's own comparisons; time and memory only measure, module times
// the module alone (for comparing two builds side by side). Figures are
// key=value lines on standard output; a failure exits 1 with a message.
#include "distortion/reference_distortion.h"
#include "distortion_kernel.h"
#include "embedded_host.h"
#include "modules.h"
#include "path_search.h"
#include "same_bits.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

using namespace embedded_host;

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "bench_tables: %s\n", message.c_str());
    std::exit(1);
}

// ---- files ----------------------------------------------------------------

void readExactly(const std::string& path, void* data, std::size_t bytes) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        fail("cannot open " + path);
    const std::size_t got = bytes == 0 ? 0 : std::fread(data, 1, bytes, file);
    const bool atEnd = std::fgetc(file) == EOF;
    std::fclose(file);
    if (got != bytes || !atEnd)
        fail(path + " does not hold exactly " + std::to_string(bytes) + " bytes");
}

void writeAll(const std::string& path, const void* data, std::size_t bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, bytes, file) != bytes || std::fclose(file) != 0)
        fail("cannot write " + path);
}

// Host matrices filled straight from a file: no second copy is ever resident,
// so the memory before a call is the inputs and nothing else.
Array doubleMatrixFromFile(const std::string& path, std::size_t rows, std::size_t cols) {
    Array array = doubleMatrix(rows, cols);
    readExactly(path, mxGetData(array.get()), rows * cols * sizeof(double));
    return array;
}

Array int32MatrixFromFile(const std::string& path, std::size_t rows, std::size_t cols) {
    Array array = int32Matrix(rows, cols);
    readExactly(path, mxGetData(array.get()), rows * cols * sizeof(std::int32_t));
    return array;
}

// ---- comparisons, timing, memory -------------------------------------------

void requireIdentical(const char* what, const double* module, const double* plain,
                      std::size_t count) {
    const std::size_t i = firstDifferentBits(module, plain, count);
    if (i == count)
        return;
    char message[256];
    std::snprintf(message, sizeof message,
                  "%s: the module and the plain reference differ at entry %zu (%.17g vs %.17g)",
                  what, i, module[i], plain[i]);
    fail(message);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best of up to kMaxRuns runs, stopping early once kBudgetSeconds are spent:
// fast cases get several runs, the slow plain loops only one.
constexpr int kMaxRuns = 9;
constexpr double kBudgetSeconds = 5.0;

struct Timing {
    double best = 0.0;
    int runs = 0;
};

// before, if given, runs untimed ahead of each run.
Timing bestOf(const std::function<void()>& run, const std::function<void()>& before = nullptr) {
    Timing timing;
    double spent = 0.0;
    while (timing.runs < kMaxRuns && (timing.runs == 0 || spent < kBudgetSeconds)) {
        if (before)
            before();
        const auto start = std::chrono::steady_clock::now();
        run();
        const double seconds = secondsSince(start);
        timing.best = timing.runs == 0 ? seconds : std::min(timing.best, seconds);
        spent += seconds;
        ++timing.runs;
    }
    return timing;
}

void printTiming(const char* name, const Timing& timing) {
    std::printf("%s_s=%.9g\n%s_runs=%d\n", name, timing.best, name, timing.runs);
}

// A field of /proc/self/status in bytes (VmRSS, VmHWM), -1 if absent.
// ru_maxrss is not used: across exec it keeps the peak of the process that
// started us (the driver), which can dwarf a small call.
long long statusBytes(const char* field) {
    FILE* file = std::fopen("/proc/self/status", "r");
    if (file == nullptr)
        return -1;
    char line[256];
    long long kilobytes = -1;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            kilobytes = std::atoll(line + length + 1);
            break;
        }
    }
    std::fclose(file);
    return kilobytes < 0 ? -1 : kilobytes * 1024;
}

// Lowers the peak resident size to the current one (Linux clear_refs 5), so
// that the peak read afterwards belongs to what ran in between.
bool resetPeakResident() {
    FILE* file = std::fopen("/proc/self/clear_refs", "w");
    if (file == nullptr)
        return false;
    const bool written = std::fputs("5", file) >= 0;
    return std::fclose(file) == 0 && written;
}

// Runs call once and prints the growth of the resident size it caused.
void printMemoryOf(const std::function<void()>& call) {
    const bool reset = resetPeakResident();
    const long long before = statusBytes("VmRSS");
    const long long peakBefore = statusBytes("VmHWM");
    call();
    const long long peakAfter = statusBytes("VmHWM");
    if (before < 0 || peakAfter < 0)
        fail("cannot read VmRSS/VmHWM from /proc/self/status");
    std::printf("rss_before=%lld\npeak_before=%lld\npeak_after=%lld\npeak_reset=%d\n", before,
                peakBefore, peakAfter, reset ? 1 : 0);
    std::printf("growth_bytes=%lld\n", peakAfter - before);
}

// Calloc'd output buffers, as the host hands the module its outputs.
struct FreeDeleter {
    void operator()(double* p) const { std::free(p); }
};
using Doubles = std::unique_ptr<double[], FreeDeleter>;

Doubles zeroedDoubles(std::size_t count) {
    Doubles values(static_cast<double*>(std::calloc(count == 0 ? 1 : count, sizeof(double))));
    if (values == nullptr)
        fail("out of memory");
    return values;
}

std::int32_t intArgument(const char* text) {
    return static_cast<std::int32_t>(std::strtol(text, nullptr, 10));
}

// ---- graph cases ------------------------------------------------------------

struct GraphCase {
    std::int32_t n = 0, m = 0, k = 0;
    double rho = 0.0;
    Array D2, NN, subset, rhoScalar;
    std::vector<std::int32_t> subsetIndex; // 0-based, for the plain reference
};

GraphCase loadGraphCase(const std::string& dir, char** sizes) {
    GraphCase c;
    c.n = intArgument(sizes[0]);
    c.m = intArgument(sizes[1]);
    c.k = intArgument(sizes[2]);
    c.rho = std::strtod(sizes[3], nullptr);
    const std::size_t n = c.n;
    c.D2 = doubleMatrixFromFile(dir + "/D2.f64", c.k > 0 ? c.k : n, n);
    c.NN = c.k > 0 ? int32MatrixFromFile(dir + "/NN.i32", c.k, n) : doubleMatrix(0, 0);
    c.subset = doubleMatrixFromFile(dir + "/subset.f64", 1, c.m);
    c.rhoScalar = doubleScalar(c.rho);
    const double* subset = mxGetPr(c.subset.get());
    for (std::int32_t j = 0; j < c.m; ++j)
        c.subsetIndex.push_back(static_cast<std::int32_t>(subset[j]) - 1);
    return c;
}

// The cap of this run.
VectorWidth allowedWidth() {
    const std::optional<VectorWidth> allowed = allowedVectorWidth();
    if (!allowed)
        fail("MEXDIST_VECTOR_WIDTH names no vector width: plain, sse2, avx or avx512");
    return *allowed;
}

// Whether the cap takes a narrower column scan than the module does on n nodes.
bool scanCapped(std::int32_t n) {
    return searchMethodFor(n, allowedWidth()).scan != searchMethodFor(n).scan;
}

CallResult callTamsellConn(const GraphCase& c) {
    CallResult result = call(tamsellConn_mexFunction, 2,
                             {c.D2.get(), c.NN.get(), c.subset.get(), c.rhoScalar.get()});
    if (result.failed)
        fail("tamsellConn refused the case: " + result.error);
    return result;
}

struct PathResults {
    Doubles E2, counts;
};

// pathDistancesWith on the case's inputs.
PathResults pathDistancesBy(const SearchMethod& method, const GraphCase& c,
                            SearchCounters* counters = nullptr) {
    const std::size_t n = c.n;
    PathResults out{zeroedDoubles(n * c.m), zeroedDoubles(n)};
    const std::int32_t* NN =
        c.k > 0 ? static_cast<const std::int32_t*>(mxGetData(c.NN.get())) : nullptr;
    if (!pathDistancesWith(method, pathCostRuleFor(c.rho), c.rho,
                           PathGraph{c.n, c.k, mxGetPr(c.D2.get()), NN},
                           Subset{c.m, c.subsetIndex.data()},
                           PathOutputs{out.E2.get(), out.counts.get()}, counters))
        fail("pathDistancesWith ran out of memory");
    return out;
}

PathResults plainPathDistances(const GraphCase& c) {
    return pathDistancesBy(SearchMethod{}, c);
}

// The search with the cap's column scan, called directly.
PathResults cappedPathDistances(const GraphCase& c) {
    return pathDistancesBy(searchMethodFor(c.n, allowedWidth()), c);
}

// The module's own method with the lists searched on the radix heap first.
SearchMethod radixHeapMethod(const GraphCase& c) {
    SearchMethod method = searchMethodFor(c.n);
    method.radixHeapFrom = 0;
    return method;
}

void checkGraph(const GraphCase& c, const std::string& dir) {
    const std::size_t n = c.n;
    CallResult module = callTamsellConn(c);
    PathResults plain = plainPathDistances(c);
    PathResults capped;
    const double* E2 = mxGetPr(module.outputs[0].get());
    const double* counts = mxGetPr(module.outputs[1].get());
    if (scanCapped(c.n)) {
        requireIdentical("E2 of the module", E2, plain.E2.get(), n * c.m);
        capped = cappedPathDistances(c);
        E2 = capped.E2.get();
        counts = capped.counts.get();
    }
    requireIdentical("E2", E2, plain.E2.get(), n * c.m);
    requireIdentical("counts", counts, plain.counts.get(), n);
    writeAll(dir + "/E2.f64", E2, n * c.m * sizeof(double));
    writeAll(dir + "/counts.f64", counts, n * sizeof(double));
    std::printf("identical=1\n");
    if (c.k > 0) {
        // The radix heap's method, counting the sources it searched to the
        // end and those it searched again on the binary heap.
        SearchCounters counters;
        PathResults radix = pathDistancesBy(radixHeapMethod(c), c, &counters);
        requireIdentical("E2 on the radix heap", radix.E2.get(), E2, n * c.m);
        requireIdentical("counts on the radix heap", radix.counts.get(), counts, n);
        std::printf("radix_searches=%d\nfallbacks=%d\n", counters.radixSearches,
                    counters.fallbacks);
    }
}

// Sum in eight independent chains, which the compiler keeps in vector
// registers; not inlined, so no pass can be merged with the next.
__attribute__((noinline)) double sumOfTable(const double* table, std::size_t count) {
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (int j = 0; j < 8; ++j)
            s[j] += table[i + j];
    }
    for (; i < count; ++i)
        s[0] += table[i];
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// Reading an n-by-n table of doubles once: the least a full-matrix search
// from one source can cost. The best of many passes over a table of its own,
// changed before each pass so that no sum can be reused.
constexpr int kStreamingPasses = 20;

double streamingBoundSeconds(std::size_t n) {
    const std::size_t count = n * n;
    std::vector<double> table(count, 1.0);
    double best = 0.0, total = 0.0;
    for (int pass = 0; pass < kStreamingPasses; ++pass) {
        table[(pass * std::size_t(4099)) % count] += 1.0;
        const auto start = std::chrono::steady_clock::now();
        total += sumOfTable(table.data(), count);
        const double seconds = secondsSince(start);
        best = pass == 0 ? seconds : std::min(best, seconds);
    }
    if (!(total > 0.0))
        fail("the streaming pass summed nothing");
    return best;
}

void timeGraph(const GraphCase& c) {
    const Timing module = scanCapped(c.n) ? bestOf([&] { cappedPathDistances(c); })
                                          : bestOf([&] { callTamsellConn(c); });
    const Timing plain = bestOf([&] { plainPathDistances(c); });
    printTiming("module", module);
    printTiming("plain", plain);
    if (c.k > 0) {
        const SearchMethod method = radixHeapMethod(c);
        printTiming("radix", bestOf([&] { pathDistancesBy(method, c); }));
    }
    if (c.k == 0)
        std::printf("stream_s=%.9g\n", streamingBoundSeconds(c.n));
}

int runGraph(const std::string& mode, const std::string& dir, char** sizes) {
    const GraphCase c = loadGraphCase(dir, sizes);
    if (mode == "check")
        checkGraph(c, dir);
    else if (mode == "time")
        timeGraph(c);
    else if (mode == "module")
        printTiming("module", bestOf([&] { callTamsellConn(c); }));
    else if (mode == "memory")
        printMemoryOf([&] { callTamsellConn(c); });
    else
        fail("unknown graph mode " + mode);
    return 0;
}

// ---- image cases ------------------------------------------------------------

struct ImageCase {
    std::uint32_t rows = 0, cols = 0, countA = 0, countB = 0;
    std::int32_t radius = 0;
    Array featA, featB, countAScalar, countBScalar, rowsScalar, colsScalar, radiusScalar;
};

ImageCase loadImageCase(const std::string& dir, char** sizes) {
    ImageCase c;
    c.rows = intArgument(sizes[0]);
    c.cols = intArgument(sizes[1]);
    c.countA = intArgument(sizes[2]);
    c.countB = intArgument(sizes[3]);
    c.radius = intArgument(sizes[4]);
    const std::size_t pixels = std::size_t(c.rows) * c.cols;
    c.featA = doubleMatrixFromFile(dir + "/featA.f64", pixels * c.countA * kFeaturesPerPixel, 1);
    c.featB = doubleMatrixFromFile(dir + "/featB.f64", pixels * c.countB * kFeaturesPerPixel, 1);
    c.countAScalar = doubleScalar(c.countA);
    c.countBScalar = doubleScalar(c.countB);
    c.rowsScalar = doubleScalar(c.rows);
    c.colsScalar = doubleScalar(c.cols);
    c.radiusScalar = doubleScalar(c.radius);
    return c;
}

// The lane widths this run measures: those the processor has within the
// cap, widest first.
struct Width {
    LaneWidth width;
    const char* name;
};
const Width kWidths[] = {{LaneWidth::Avx512, vectorWidthName(VectorWidth::Avx512)},
                         {LaneWidth::Avx, vectorWidthName(VectorWidth::Avx)},
                         {LaneWidth::Sse2, vectorWidthName(VectorWidth::Sse2)}};

std::vector<Width> measuredWidths() {
    const VectorWidth allowed = allowedWidth();
    std::vector<Width> widths;
    for (std::size_t i = 0; i < sizeof kWidths / sizeof kWidths[0]; ++i) {
        const VectorWidth width = static_cast<VectorWidth>(3 - i);
        if (width <= allowed && laneKernelAvailable(kWidths[i].width))
            widths.push_back(kWidths[i]);
    }
    return widths;
}

// The lane widths of the image cases and the peaks, of which there must be one.
std::vector<Width> imageWidths() {
    const std::vector<Width> widths = measuredWidths();
    if (widths.empty())
        fail("MEXDIST_VECTOR_WIDTH leaves the image cases no lane width to measure");
    return widths;
}

// Whether the cap takes the images a narrower way than the module does,
// whose lanes are the widest the processor has.
bool widestCapped() {
    const std::vector<Width> widths = measuredWidths();
    for (const Width& w : kWidths) {
        if (laneKernelAvailable(w.width))
            return widths.empty() || widths.front().width != w.width;
    }
    return false;
}

CallResult callBrevane5(const ImageCase& c) {
    CallResult result =
        call(brevane5_mexFunction, 1,
             {c.featA.get(), c.featB.get(), c.countAScalar.get(), c.countBScalar.get(),
              c.rowsScalar.get(), c.colsScalar.get(), c.radiusScalar.get()});
    if (result.failed)
        fail("brevane5 refused the case: " + result.error);
    return result;
}

DistortionJob jobOf(const ImageCase& c) {
    return {mxGetPr(c.featA.get()),
            mxGetPr(c.featB.get()),
            c.countA,
            c.countB,
            c.rows,
            c.cols,
            c.radius};
}

Doubles plainDistortion(const ImageCase& c) {
    Doubles dist = zeroedDoubles(std::size_t(c.countA) * c.countB);
    distortionMatrixPlain(jobOf(c), dist.get());
    return dist;
}

// The features of a stack regrouped pixel by pixel: element p of pixel i of
// image t at (t * pixels + i) * 18 + p.
std::vector<double> pixelMajor(const double* feat, std::size_t count, std::size_t pixels) {
    std::vector<double> grouped(count * pixels * kFeaturesPerPixel);
    for (std::size_t p = 0; p < kFeaturesPerPixel; ++p)
        for (std::size_t t = 0; t < count; ++t)
            for (std::size_t i = 0; i < pixels; ++i)
                grouped[(t * pixels + i) * kFeaturesPerPixel + p] =
                    feat[i + pixels * (t + count * p)];
    return grouped;
}

// In-image positions of the window of half-width radius around each pixel.
std::vector<std::uint32_t> windowSizes(const ImageCase& c) {
    std::vector<std::uint32_t> sizes(std::size_t(c.rows) * c.cols, 0);
    if (c.radius < 0)
        return sizes;
    const std::int64_t r = c.radius;
    for (std::int64_t y = 0; y < c.cols; ++y) {
        const std::int64_t width =
            std::min<std::int64_t>(y + r, c.cols - 1) - std::max<std::int64_t>(y - r, 0) + 1;
        for (std::int64_t x = 0; x < c.rows; ++x) {
            const std::int64_t height =
                std::min<std::int64_t>(x + r, c.rows - 1) - std::max<std::int64_t>(x - r, 0) + 1;
            sizes[x + c.rows * y] = static_cast<std::uint32_t>(width * height);
        }
    }
    return sizes;
}

struct VisitCount {
    std::uint64_t positions = 0;    // feature distances formed, 54 flops each
    std::uint64_t exactMatches = 0; // pixels whose own position matched exactly
};

// Counts the positions the search visits: for every pair and pixel the own
// position and, unless that distance is exactly 0, the whole clipped window.
VisitCount countVisits(const ImageCase& c) {
    const std::size_t pixels = std::size_t(c.rows) * c.cols;
    const std::vector<double> A = pixelMajor(mxGetPr(c.featA.get()), c.countA, pixels);
    const std::vector<double> B = pixelMajor(mxGetPr(c.featB.get()), c.countB, pixels);
    const std::vector<std::uint32_t> window = windowSizes(c);
    VisitCount visits;
    for (std::size_t b = 0; b < c.countB; ++b) {
        for (std::size_t a = 0; a < c.countA; ++a) {
            const double* pa = &A[a * pixels * kFeaturesPerPixel];
            const double* pb = &B[b * pixels * kFeaturesPerPixel];
            for (std::size_t i = 0; i < pixels; ++i) {
                double d = 0.0;
                for (int p = 0; p < kFeaturesPerPixel; ++p) {
                    const double diff =
                        pa[i * kFeaturesPerPixel + p] - pb[i * kFeaturesPerPixel + p];
                    d += diff * diff;
                }
                visits.positions += 1;
                if (d == 0.0)
                    ++visits.exactMatches;
                else
                    visits.positions += window[i];
            }
        }
    }
    return visits;
}

Doubles laneDistortion(const ImageCase& c, LaneWidth width) {
    Doubles dist = zeroedDoubles(std::size_t(c.countA) * c.countB);
    distortionMatrixLanes(LaneOptions{width}, jobOf(c), dist.get());
    return dist;
}

// The kernel with the cap's lanes, called directly.
Doubles cappedDistortion(const ImageCase& c) {
    Doubles dist = zeroedDoubles(std::size_t(c.countA) * c.countB);
    distortionMatrixUpTo(allowedWidth(), jobOf(c), dist.get());
    return dist;
}

void checkImages(const ImageCase& c, const std::string& dir) {
    const std::size_t count = std::size_t(c.countA) * c.countB;
    CallResult module = callBrevane5(c);
    Doubles plain = plainDistortion(c);
    const double* dist = mxGetPr(module.outputs[0].get());
    requireIdentical("dist", dist, plain.get(), count);
    for (const Width& w : imageWidths())
        requireIdentical((std::string("dist of the ") + w.name + " lanes").c_str(),
                         laneDistortion(c, w.width).get(), plain.get(), count);
    writeAll(dir + "/dist.f64", dist, count * sizeof(double));
    const VisitCount visits = countVisits(c);
    std::printf("identical=1\npositions=%llu\nexact_matches=%llu\n",
                static_cast<unsigned long long>(visits.positions),
                static_cast<unsigned long long>(visits.exactMatches));
}

// ---- op-mix peaks -------------------------------------------------------------

typedef double Sse2Vector __attribute__((vector_size(16)));
typedef double AvxVector __attribute__((vector_size(32)));
typedef double Avx512Vector __attribute__((vector_size(64)));

constexpr int kPeakSums = 8;
constexpr int kPeakFeatures = 18;

// The lane kernel's op mix without its walk: for each of 18 features, one
// B value against kPeakSums vectors of A values (from the first-level
// cache), subtracted, squared and added to kPeakSums independent sums, no
// fused multiply-add. The empty asm makes every round load its operands
// again, as the kernel does, instead of hoisting them out of the loop.
template <typename Vector>
__attribute__((always_inline)) inline double opMixRounds(const double* a, const double* b,
                                                         std::uint64_t rounds) {
    Vector sum[kPeakSums] = {};
    for (std::uint64_t r = 0; r < rounds; ++r) {
        const Vector* pa = reinterpret_cast<const Vector*>(a);
        const double* pb = b;
        asm volatile("" : "+r"(pa), "+r"(pb));
        for (int p = 0; p < kPeakFeatures; ++p) {
            for (int k = 0; k < kPeakSums; ++k) {
                const Vector diff = pa[p * kPeakSums + k] - pb[p];
                sum[k] = sum[k] + diff * diff;
            }
        }
    }
    double total = 0.0;
    for (int k = 0; k < kPeakSums; ++k)
        for (std::size_t l = 0; l < sizeof(Vector) / sizeof(double); ++l)
            total += sum[k][l];
    return total;
}

__attribute__((noinline)) double sse2OpMix(const double* a, const double* b, std::uint64_t r) {
    return opMixRounds<Sse2Vector>(a, b, r);
}
__attribute__((noinline, target("avx"))) double avxOpMix(const double* a, const double* b,
                                                         std::uint64_t r) {
    return opMixRounds<AvxVector>(a, b, r);
}
__attribute__((noinline, target("avx512f"))) double avx512OpMix(const double* a, const double* b,
                                                                std::uint64_t r) {
    return opMixRounds<Avx512Vector>(a, b, r);
}

// GFLOP/s of one run of the op mix of the given width, of about 0.15 s,
// counting 3 flops per lane, feature and sum.
double opMixGflops(LaneWidth width) {
    alignas(64) static double a[kPeakFeatures * kPeakSums * 8];
    double b[kPeakFeatures];
    for (std::size_t i = 0; i < sizeof a / sizeof a[0]; ++i)
        a[i] = 0.001 * static_cast<double>(i);
    for (int p = 0; p < kPeakFeatures; ++p)
        b[p] = p;
    double (*opMix)(const double*, const double*, std::uint64_t) =
        width == LaneWidth::Avx512 ? avx512OpMix
        : width == LaneWidth::Avx  ? avxOpMix
                                   : sse2OpMix;
    const int lanes = width == LaneWidth::Avx512 ? 8 : width == LaneWidth::Avx ? 4 : 2;
    const std::uint64_t rounds = 8000000 / lanes;
    const auto start = std::chrono::steady_clock::now();
    const double check = opMix(a, b, rounds);
    const double seconds = secondsSince(start);
    if (!(check > 0.0))
        fail("the op mix summed nothing");
    return 3.0 * lanes * kPeakFeatures * kPeakSums * static_cast<double>(rounds) / seconds / 1e9;
}

// The best of 5 runs of the op mix at each width measured.
int printPeaks() {
    for (const Width& w : imageWidths()) {
        double best = 0.0;
        for (int run = 0; run < 5; ++run)
            best = std::max(best, opMixGflops(w.width));
        std::printf("peak_%s=%.6g\n", w.name, best);
    }
    return 0;
}

// The module (or, capped, the widest lanes measured), each width's lanes and
// the plain loops. Ahead of every run of a width's lanes, untimed, one run
// of that width's op mix: its best is the peak the lanes are measured
// against, taken under the same conditions.
void timeImages(const ImageCase& c) {
    const std::vector<Width> widths = imageWidths();
    std::vector<double> peaks(widths.size(), 0.0);
    auto peakOf = [&](std::size_t i) {
        return [&, i] { peaks[i] = std::max(peaks[i], opMixGflops(widths[i].width)); };
    };
    if (widestCapped())
        printTiming("module", bestOf([&] { cappedDistortion(c); }, peakOf(0)));
    else
        printTiming("module", bestOf([&] { callBrevane5(c); }, peakOf(0)));
    for (std::size_t i = 0; i < widths.size(); ++i)
        printTiming((std::string("lanes_") + widths[i].name).c_str(),
                    bestOf([&] { laneDistortion(c, widths[i].width); }, peakOf(i)));
    for (std::size_t i = 0; i < widths.size(); ++i)
        std::printf("peak_%s=%.6g\n", widths[i].name, peaks[i]);
    printTiming("plain", bestOf([&] { plainDistortion(c); }));
}

int runImages(const std::string& mode, const std::string& dir, char** sizes) {
    const ImageCase c = loadImageCase(dir, sizes);
    if (mode == "check")
        checkImages(c, dir);
    else if (mode == "time")
        timeImages(c);
    else
        fail("unknown image mode " + mode);
    return 0;
}

// The build and the kernels this processor gets.
int printInfo() {
    std::printf("compiler=%s %s\n",
#if defined(__clang__)
                "clang",
#else
                "gcc",
#endif
                __VERSION__);
    const ColumnScan scan = searchMethodFor(1, allowedWidth()).scan;
    std::printf("column_scan=%s%s\n",
                scan == ColumnScan::Avx    ? "avx"
                : scan == ColumnScan::Sse2 ? "sse2"
                                           : "plain",
                scanCapped(1) ? " (capped by MEXDIST_VECTOR_WIDTH)" : "");
    const std::vector<Width> widths = measuredWidths();
    std::printf("lane_kernel=%s%s\n", widths.empty() ? "plain" : widths.front().name,
                widestCapped() ? " (capped by MEXDIST_VECTOR_WIDTH)" : "");
    return 0;
}

void usage() {
    fail("usage: bench_tables info | peaks | graph check|time|memory DIR n m k rho"
         " | image check|time DIR rows cols countA countB radius");
}

} // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "info" && argc == 2)
        return printInfo();
    if (what == "peaks" && argc == 2)
        return printPeaks();
    if (what == "graph" && argc == 8)
        return runGraph(argv[2], argv[3], argv + 4);
    if (what == "image" && argc == 9)
        return runImages(argv[2], argv[3], argv + 4);
    usage();
}
