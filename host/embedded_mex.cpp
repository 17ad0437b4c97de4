// Extension operations of the embedded host (the part a host ships as
// libmex) and the call of a module's entry point.
//
// The error report leaves the module with longjmp, as a real host leaves it
// without unwinding: nothing in the module's frames is destroyed, which is
// why the modules report errors only from frames that own nothing.
#include "embedded_host.h"
#include "embedded_state.h"

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// On Windows the C library's longjmp unwinds the frames it leaves, running
// the module's cleanups; the compiler's own jump leaves them as the report
// must, so it is used there.
#if defined(_WIN32)
using JumpBuffer = void* [5];
#define EMBEDDED_SETJMP(buffer) __builtin_setjmp(buffer)
#define EMBEDDED_LONGJMP(buffer) __builtin_longjmp(buffer, 1)
#else
using JumpBuffer = std::jmp_buf;
#define EMBEDDED_SETJMP(buffer) setjmp(buffer)
#define EMBEDDED_LONGJMP(buffer) std::longjmp(buffer, 1)
#endif

struct CallState {
    JumpBuffer errorReturn;
    std::string printed;
    std::string error;
    std::string identifier;
};

CallState* currentCall = nullptr;

// Runs the entry; returns true when it came back through the error report.
// Kept apart from call() so that no object with a destructor lives in the
// frame that setjmp returns to twice.
bool runEntry(CallState& state, embedded_host::EntryPoint entry, int nlhs, mxArray** plhs, int nrhs,
              const mxArray** prhs) {
    if (EMBEDDED_SETJMP(state.errorReturn) != 0)
        return true;
    entry(nlhs, plhs, nrhs, prhs);
    return false;
}

std::string formatted(const char* format, std::va_list args) {
    std::va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0)
        return std::string();
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

} // namespace

int mexPrintf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    if (currentCall != nullptr)
        currentCall->printed += text;
    else
        std::fputs(text.c_str(), stdout);
    return static_cast<int>(text.size());
}

void mexErrMsgTxt(const char* message) {
    if (currentCall == nullptr) {
        std::fprintf(stderr, "error report outside a module call: %s\n", message);
        std::abort();
    }
    currentCall->error = message;
    EMBEDDED_LONGJMP(currentCall->errorReturn);
}

void mexErrMsgIdAndTxt(const char* identifier, const char* format, ...) {
    if (currentCall == nullptr) {
        std::fprintf(stderr, "error report outside a module call: %s\n", identifier);
        std::abort();
    }
    // Only the call's own strings hold the text: the jump destroys nothing
    // in this frame.
    std::va_list args;
    va_start(args, format);
    currentCall->error = formatted(format, args);
    va_end(args);
    currentCall->identifier = identifier;
    EMBEDDED_LONGJMP(currentCall->errorReturn);
}

namespace embedded_host {

CallResult call(EntryPoint entry, int nlhs, const std::vector<const mxArray*>& inputs) {
    std::vector<mxArray*> slots(static_cast<std::size_t>(nlhs > 1 ? nlhs : 1), nullptr);
    std::vector<const mxArray*> arguments = inputs;
    CallState state;
    CallState* outer = currentCall;
    currentCall = &state;
    std::size_t createdBefore = detail::arraysCreated();
    bool failed = runEntry(state, entry, nlhs, slots.data(), static_cast<int>(arguments.size()),
                           arguments.empty() ? nullptr : arguments.data());
    currentCall = outer;

    CallResult result;
    result.failed = failed;
    result.error = std::move(state.error);
    result.identifier = std::move(state.identifier);
    result.printed = std::move(state.printed);
    result.arraysCreated = detail::arraysCreated() - createdBefore;
    for (mxArray* slot : slots) {
        if (failed) {
            destroyArray(slot);
            result.outputs.emplace_back(nullptr);
        } else {
            result.outputs.emplace_back(slot);
        }
    }
    return result;
}

} // namespace embedded_host
