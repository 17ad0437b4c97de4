// The engine's argument table under fuzzing: a valid call of one operation
// (engine_call_table.h) with some of its inputs replaced by decoded values of
// every kind (handles, cells, structs and objects included), some appended
// or dropped, and any number of outputs. Every call returns or raises one of
// the engine's errors, and loses no host matrix.
//
// Input: the operation (255 for a name that is none), the outputs, the number of changes, then for
// each its position and the value (as the entry points' harnesses decode one), then how many inputs
// to drop at the end.
#include "engine_call_table.h"
#include "fuzz_call.h"
#include "fuzz_reader.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_call {

namespace {

using namespace embedded_host;
using fuzz_reader::Reader;

// Values of the inputs of one call, at most; the create limit keeps the
// outputs small.
const std::size_t kCallBudget = 4096;
const std::size_t kCreateLimit = std::size_t(1) << 22;
// Each thread's scratch is megabytes: more threads than this are not tried.
const double kMostThreads = 8;

bool tooManyThreads(const mxArray* threads) {
    if (mxGetClassID(threads) != mxDOUBLE_CLASS || mxIsSparse(threads) ||
        mxGetPr(threads) == nullptr)
        return false;
    return !(*mxGetPr(threads) <= kMostThreads);
}

} // namespace

std::string engineArgsFinding(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    std::vector<engine_calls::EngineCall> calls = engine_calls::validCalls();
    // 255: a name that is no operation; any other byte a call of the table.
    const std::uint8_t first = in.byte();
    const std::size_t chosen = first == 255 ? calls.size() : first % calls.size();
    const std::string op = chosen < calls.size() ? calls[chosen].op : "Rhopath";
    engine_calls::EngineCall& base = calls[chosen < calls.size() ? chosen : 0];
    const int nlhs = in.byte() % 5;

    std::vector<Array> decoded;
    std::vector<const mxArray*> inputs;
    for (const Array& input : base.inputs)
        inputs.push_back(input.get());
    std::size_t budget = kCallBudget;
    const int changes = in.byte() % 5;
    for (int i = 0; i < changes; ++i) {
        const std::size_t position = in.byte() % (inputs.size() + 1);
        decoded.push_back(decodeInput(in, budget));
        if (position == inputs.size())
            inputs.push_back(decoded.back().get());
        else
            inputs[position] = decoded.back().get();
    }
    const std::size_t dropped = in.byte() % 3;
    inputs.resize(inputs.size() > dropped ? inputs.size() - dropped : 0);
    if (base.threadsInput >= 0 && std::size_t(base.threadsInput) < inputs.size() &&
        tooManyThreads(inputs[base.threadsInput]))
        return "";

    const std::size_t alive = liveArrays();
    const std::size_t previousLimit = setCreateLimit(kCreateLimit);
    CallResult result = engine_calls::callEngine(op, nlhs, inputs);
    setCreateLimit(previousLimit);
    return engine_calls::outcomeFinding(result, alive);
}

} // namespace fuzz_call
