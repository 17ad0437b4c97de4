// libFuzzer entry of one module (FUZZ_MODULE): every input is a whole call,
// and a call that leaves the documented outcomes traps, so that libFuzzer
// keeps it as a finding.
#include "fuzz_call.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz_call::Outcome outcome = fuzz_call::runCall(FUZZ_MODULE, data, size);
    if (!outcome.finding.empty()) {
        std::fprintf(stderr, "finding in %s: %s\n", fuzz_call::moduleName(FUZZ_MODULE),
                     outcome.finding.c_str());
        __builtin_trap();
    }
    return 0;
}
