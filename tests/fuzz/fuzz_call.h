// One fuzzed call of a module through the embedded host: the bytes decode
// into the numbers of inputs and outputs and every input (class, dimensions,
// values), the call is made, and what came back is checked against the
// documented outcomes. Shared by the libFuzzer harnesses and the replay test.
#ifndef MEXDIST_TESTS_FUZZ_FUZZ_CALL_H
#define MEXDIST_TESTS_FUZZ_FUZZ_CALL_H

#include "embedded_host.h"
#include "fuzz_reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_call {

enum class Module { TamsellConn, Brevane5, Brevane };

const char* moduleName(Module module);
// False when name is none of the modules.
bool moduleByName(const std::string& name, Module* module);

struct Outcome {
    std::string finding; // empty when the call behaved as documented
    bool failed = false; // the module raised the error report
    std::string error;   // its text
};

// Decodes data into a call of module, makes it and checks it.
Outcome runCall(Module module, const std::uint8_t* data, std::size_t size);

// The classes an input can be decoded into.
enum class InputKind : std::uint8_t {
    Double,
    Single,
    Int32,
    Logical,
    Char,
    Sparse,
    Complex,
    Empty,
    Function, // the classes without data to hand out
    Cell,
    Struct,
    Object,
    Count
};

// Decodes one input (its kind, dimensions and values) as the entry points'
// harnesses do; budget is what is left of the values one call may hold.
embedded_host::Array decodeInput(fuzz_reader::Reader& in, std::size_t& budget);

// The engine's argument table: a valid call of one operation with inputs
// replaced, appended or dropped (engine_args_fuzz.cpp); what went wrong, or
// empty.
std::string engineArgsFinding(const std::uint8_t* data, std::size_t size);

// Builds the bytes of a call, for the seed corpus. values are repeated to
// fill the input (as the decoder does); at most 255 of them are written.
class CallEncoder {
  public:
    CallEncoder(int nrhs, int nlhs);
    CallEncoder& input(InputKind kind, const std::vector<std::uint64_t>& dims,
                       const std::vector<double>& values = {});
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  private:
    void value(double v);
    std::vector<std::uint8_t> bytes_;
};

} // namespace fuzz_call

#endif
