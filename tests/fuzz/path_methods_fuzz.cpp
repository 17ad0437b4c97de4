// The path search's methods against the plain one on small decoded graphs
// (graphs.h).
#include "differential.h"
#include "fuzz_reader.h"
#include "graphs.h"
#include "path_search.h"
#include "same_bits.h"

#include <cstdint>
#include <string>
#include <vector>

namespace differential {

namespace {

using graphs::Graph;

// What one search leaves behind: its success flag and both output arrays, kept together so that
// two runs can be compared whole.
struct Result {
    bool done = false;
    std::vector<double> E2, counts;
};

// Each call gets buffers of its own and only reads the graph, so the plain result stays intact
// while the other methods run.
Result run(const SearchMethod& method, const Graph& g) {
    const std::int32_t m = static_cast<std::int32_t>(g.sources.size());
    Result r;
    // E2 holds n entries for each of the m sources: n = 5 with 2 sources gives 10. The -1 fill
    // gives entries that a search leaves unwritten the same value in both runs, so a method that
    // skips an entry the plain search writes shows up as a difference.
    r.E2.assign(static_cast<std::size_t>(g.n) * m, -1.0);
    r.counts.assign(static_cast<std::size_t>(g.n), -1.0);
    r.done =
        pathDistancesWith(method, g.rule, g.rho, PathGraph{g.n, g.k, g.D2.data(), g.NN.data()},
                          Subset{m, g.sources.data()}, PathOutputs{r.E2.data(), r.counts.data()});
    return r;
}

struct NamedMethod {
    std::string name;
    SearchMethod method;
};

// Every method but the plain one that applies to the graph's mode, each
// with its size threshold at 0.
std::vector<NamedMethod> fastMethods(const Graph& g) {
    std::vector<NamedMethod> methods;
    // The column scans are tried only when k is 0, and renumbering and the radix heap only
    // otherwise, hence the early return below.
    if (g.k == 0) {
        const std::pair<ColumnScan, const char*> scans[] = {{ColumnScan::Sse2, "SSE2"},
                                                            {ColumnScan::Avx, "AVX"}};
        for (const auto& [scan, name] : scans) {
            // With neither scan available the list stays empty, and the graph then yields no
            // finding.
            if (!columnScanAvailable(scan))
                continue;
            for (bool rounded : {false, true}) {
                SearchMethod method;
                method.scan = scan;
                method.roundedWeights = rounded;
                methods.push_back(
                    {std::string(name) + (rounded ? " rounded" : "") + " scan", method});
            }
        }
        return methods;
    }
    for (bool heuristic : {false, true}) {
        SearchMethod method;
        method.renumberFrom = 0;
        method.renumberOnlyLessScattered = heuristic;
        methods.push_back(
            {heuristic ? "renumbering by its heuristic" : "forced renumbering", method});
    }
    // The radix heap, searching again on the binary heap after a tie, or
    // after a given number of pops: none, half the nodes, never.
    for (std::int32_t popLimit : {0, g.n / 2, -1}) {
        // For n = 7 the limits are 0, 3 and -1; for n = 1 the first two coincide and the same
        // method runs twice.
        SearchMethod method;
        method.radixHeapFrom = 0;
        method.radixPopLimit = popLimit;
        methods.push_back(
            {"the radix heap, giving up after " +
                 (popLimit < 0 ? std::string("ties only") : std::to_string(popLimit) + " pops"),
             method});
    }
    SearchMethod both;
    both.renumberFrom = 0;
    both.renumberOnlyLessScattered = false;
    both.radixHeapFrom = 0;
    methods.push_back({"the radix heap on renumbered nodes", both});
    return methods;
}

// Empty means agreement. When both searches fail, their arrays are still compared, so they must
// match even then.
std::string compare(const std::string& name, const Result& fast, const Result& plain) {
    if (fast.done != plain.done)
        return name + (fast.done ? " ran where the plain search did not"
                                 : " failed where the plain search ran");
    // Counts are looked at only once E2 agrees, so a finding names one array.
    std::string difference = labelled("E2", bitsDifference(fast.E2, plain.E2));
    if (difference.empty())
        difference = labelled("counts", bitsDifference(fast.counts, plain.counts));
    return labelled(name, difference);
}

} // namespace

std::string pathMethodsFinding(const std::uint8_t* data, std::size_t size) {
    fuzz_reader::Reader in(data, size);
    const Graph g = graphs::decodeGraph(in);
    // The default-constructed method is the reference, so changing a default in SearchMethod
    // changes what every other method is measured against.
    const Result plain = run(SearchMethod{}, g);
    for (const NamedMethod& fast : fastMethods(g)) {
        const std::string finding = compare(fast.name, run(fast.method, g), plain);
        if (!finding.empty())
            return finding;
    }
    return "";
}

} // namespace differential
