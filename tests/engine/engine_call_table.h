// Valid calls of every engine operation on small inputs, and the outcomes
// any call of the engine may have: shared by the argument table test and
// the engine's argument fuzzer, which replace the inputs of these calls
// one position at a time with values of every kind.
#ifndef MEXDIST_TESTS_ENGINE_ENGINE_CALL_TABLE_H
#define MEXDIST_TESTS_ENGINE_ENGINE_CALL_TABLE_H

#include "embedded_host.h"

#include <string>
#include <vector>

namespace engine_calls {

struct EngineCall {
    std::string op;
    int nlhs;
    std::vector<embedded_host::Array> inputs; // after the operation's name
    int threadsInput;                         // the position of threads, -1 for none
};

// One valid call of each operation ('rhopath' with and without its tables).
std::vector<EngineCall> validCalls();

// mexdist_engine(op, inputs...) with nlhs outputs.
embedded_host::CallResult callEngine(const std::string& op, int nlhs,
                                     const std::vector<const mxArray*>& inputs);

// What is wrong with the outcome of a call: an error without one of the
// engine's identifiers (the host's own "Out of memory." apart), outputs
// left by a refused call, or host matrices lost; empty when nothing.
// aliveBefore: the host's live matrices before the call.
std::string outcomeFinding(const embedded_host::CallResult& result, std::size_t aliveBefore);

} // namespace engine_calls

#endif
