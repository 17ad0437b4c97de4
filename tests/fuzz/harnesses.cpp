/*
 * Maps each harness name to a plain function that takes the input bytes and returns a finding, so
 * callers can run a module call or a differential check the same way.
 */
#include "harnesses.h"

#include "differential.h"
#include "fuzz_call.h"

namespace fuzz_harness {

namespace {

// The module is a template argument so that each instantiation fits the table's bare function
// pointer, which can carry no state.
template <fuzz_call::Module module>
std::string callFinding(const std::uint8_t* data, std::size_t size) {
    return fuzz_call::runCall(module, data, size).finding;
}

} // namespace

const std::vector<Harness>& harnesses() {
    // Built on the first call and kept until exit, so pointers from harnessByName stay valid.
    static const std::vector<Harness> all{
        {"tamsellConn", callFinding<fuzz_call::Module::TamsellConn>},
        {"brevane5", callFinding<fuzz_call::Module::Brevane5>},
        {"brevane", callFinding<fuzz_call::Module::Brevane>},
        {"path_methods", differential::pathMethodsFinding},
        {"distortion_methods", differential::distortionMethodsFinding},
        {"neighbour_search", differential::neighbourSearchFinding},
        {"engine_threads", differential::engineThreadsFinding},
        {"engine_knn", differential::engineKnnFinding},
        {"engine_args", fuzz_call::engineArgsFinding},
        {"neighbour_planes", differential::neighbourPlanesFinding},
    };
    return all;
}

const Harness* harnessByName(const std::string& name) {
    for (const Harness& harness : harnesses())
        if (name == harness.name)
            return &harness;
    return nullptr;
}

} // namespace fuzz_harness
