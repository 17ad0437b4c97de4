// Every fuzz harness by name: the three entry points, called through the
// embedded host, and the differential checks of the fast paths. The libFuzzer
// programs, the replay test and run_fuzzers.sh share these names, which are
// also the directories of their seeds and regression inputs.
#ifndef MEXDIST_TESTS_FUZZ_HARNESSES_H
#define MEXDIST_TESTS_FUZZ_HARNESSES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_harness {

struct Harness {
    const char* name;
    // What the input shows wrong; empty when nothing.
    std::string (*finding)(const std::uint8_t* data, std::size_t size);
};

const std::vector<Harness>& harnesses();
// Null when name is none of them.
const Harness* harnessByName(const std::string& name);

} // namespace fuzz_harness

#endif
