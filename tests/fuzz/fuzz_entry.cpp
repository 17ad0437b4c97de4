// libFuzzer entry of one harness (FUZZ_HARNESS, its name): an input that
// shows a fault traps, so that libFuzzer keeps it as a finding.
#include "harnesses.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz_harness::Harness* const harness = fuzz_harness::harnessByName(FUZZ_HARNESS);
    if (harness == nullptr)
        std::abort();
    const std::string finding = harness->finding(data, size);
    if (!finding.empty()) {
        std::fprintf(stderr, "finding in %s: %s\n", harness->name, finding.c_str());
        __builtin_trap();
    }
    return 0;
}
