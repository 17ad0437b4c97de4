// The distortion kernel's lane paths against its plain loops on small
// decoded feature stacks (feature_stacks.h).
#include "differential.h"
#include "distortion_kernel.h"
#include "feature_stacks.h"
#include "fuzz_reader.h"
#include "same_bits.h"

#include <string>
#include <vector>

namespace differential {

namespace {

using feature_stacks::emptyResult;
using feature_stacks::plainDistances;
using feature_stacks::Problem;
using fuzz_reader::Reader;

// Each call writes into a result of its own from emptyResult, so nothing carries over from one set
// of options to the next.
std::vector<double> laneDistances(const LaneOptions& options, const Problem& p) {
    std::vector<double> result = emptyResult(p);
    distortionMatrixLanes(options, feature_stacks::jobOf(p), result.data());
    return result;
}

// The entry without LaneOptions: the caller picks neither width, layout nor band here.
std::vector<double> defaultDistances(const Problem& p) {
    std::vector<double> result = emptyResult(p);
    distortionMatrix(feature_stacks::jobOf(p), result.data());
    return result;
}

// The name travels with the options so that a finding tells which width, layout and band differed.
struct NamedOptions {
    std::string name;
    LaneOptions options;
};

// Every available width in every layout; the packed A lanes with the
// default band, the decoded one and one row per band.
std::vector<NamedOptions> laneMethods(const Problem& p) {
    const std::pair<LaneWidth, const char*> widths[] = {
        {LaneWidth::Sse2, "SSE2"}, {LaneWidth::Avx, "AVX"}, {LaneWidth::Avx512, "AVX-512"}};
    // Read from a default LaneOptions, so these cases follow the kernel's default if it changes.
    const std::size_t defaultBand = LaneOptions{}.bandBytes;
    const std::pair<LaneLayout, std::size_t> layouts[] = {{LaneLayout::Chosen, defaultBand},
                                                          {LaneLayout::Chosen, p.bandBytes},
                                                          {LaneLayout::PackedA, defaultBand},
                                                          {LaneLayout::PackedA, p.bandBytes},
                                                          {LaneLayout::PackedA, 1},
                                                          {LaneLayout::PackedB, defaultBand},
                                                          {LaneLayout::UnpackedA, defaultBand}};
    // Parallel to layouts, entry by entry. The loop below is bounded by layouts alone, so a layout
    // added there needs its name here at the same place, or the index runs past this array.
    const char* layoutNames[] = {"chosen",   "chosen",   "packed A",  "packed A",
                                 "packed A", "packed B", "unpacked A"};
    std::vector<NamedOptions> methods;
    for (const auto& [width, widthName] : widths) {
        // Calling a width the machine lacks is avoided here, so the list holds seven methods for
        // each available width and is empty if there is none.
        if (!laneKernelAvailable(width))
            continue;
        for (std::size_t i = 0; i < sizeof layouts / sizeof layouts[0]; ++i)
            methods.push_back({std::string(widthName) + " lanes, " + layoutNames[i] + ", band of " +
                                   std::to_string(layouts[i].second) + " bytes",
                               LaneOptions{width, layouts[i].first, layouts[i].second}});
    }
    return methods;
}

} // namespace

// Solves the problem once by the plain loops and holds every other result against that one
// reference, the default entry first.
std::string distortionMethodsFinding(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const Problem p = feature_stacks::decodeProblem(in);
    const std::vector<double> plain = plainDistances(p);
    std::string finding =
        labelled("distortionMatrix: dist", bitsDifferenceOrBothNaN(defaultDistances(p), plain));
    // labelled gives an empty string on agreement, so finding stays empty until the first
    // difference, which ends the loop and is the one reported.
    for (const NamedOptions& lanes : laneMethods(p)) {
        if (!finding.empty())
            break;
        finding = labelled(lanes.name + ": dist",
                           bitsDifferenceOrBothNaN(laneDistances(lanes.options, p), plain));
    }
    return finding;
}

} // namespace differential
