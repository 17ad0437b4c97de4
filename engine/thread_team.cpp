// The system's threads and affinity mask behind thread_team.h.
#include "thread_team.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <time.h>
#endif

#include <cstddef>

namespace {

// The floating-point control state of the x87 unit (its precision and
// rounding) and of SSE. A Windows thread starts from the system's defaults,
// not from its creator's (the C runtime sets the main thread's x87 unit to
// extended precision), and the library's exp and log run on the x87 unit
// there: a thread computes as the calling thread does only in its state.
struct FloatControl {
    unsigned short x87 = 0;
    unsigned int sse = 0;
};

FloatControl currentFloatControl() {
    FloatControl control;
#if defined(__i386__) || defined(__x86_64__)
    __asm__ volatile("fnstcw %0" : "=m"(control.x87));
    __asm__ volatile("stmxcsr %0" : "=m"(control.sse));
#endif
    return control;
}

void setFloatControl(const FloatControl& control) {
#if defined(__i386__) || defined(__x86_64__)
    __asm__ volatile("fldcw %0" : : "m"(control.x87));
    __asm__ volatile("ldmxcsr %0" : : "m"(control.sse));
#else
    (void)control;
#endif
}

// What a new thread runs, and in which floating-point state; it frees this
// itself.
struct Start {
    void (*body)(void*);
    void* argument;
    FloatControl control;
};

void runStart(void* given) {
    const Start start = *static_cast<const Start*>(given);
    delete static_cast<const Start*>(given);
    setFloatControl(start.control);
    start.body(start.argument);
}

#if defined(_WIN32)
// The kernels' frames are small, but a thread gets the stack a Linux one has.
constexpr SIZE_T kStackBytes = SIZE_T(8) << 20;

DWORD WINAPI threadEntry(LPVOID given) {
    runStart(given);
    return 0;
}
#else
void* threadEntry(void* given) {
    runStart(given);
    return nullptr;
}
#endif

} // namespace

bool TeamThread::start(void (*body)(void*), void* argument) {
    Start* start = new (std::nothrow) Start{body, argument, currentFloatControl()};
    if (start == nullptr)
        return false;
#if defined(_WIN32)
    HANDLE handle = CreateThread(nullptr, kStackBytes, threadEntry, start,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    started_ = handle != nullptr;
    handle_ = reinterpret_cast<std::uintptr_t>(handle);
#else
    pthread_t thread;
    started_ = pthread_create(&thread, nullptr, threadEntry, start) == 0;
    handle_ = started_ ? static_cast<std::uintptr_t>(thread) : 0;
#endif
    if (!started_)
        delete start;
    return started_;
}

void TeamThread::join() {
    if (!started_)
        return;
#if defined(_WIN32)
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
#else
    pthread_join(static_cast<pthread_t>(handle_), nullptr);
#endif
    started_ = false;
}

void restBriefly() {
#if defined(_WIN32)
    Sleep(1);
#else
    const timespec pause{0, 200000};
    nanosleep(&pause, nullptr);
#endif
}

int coresAvailable() {
#if defined(_WIN32)
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
        return 1;
    int cores = 0;
    for (; process != 0; process &= process - 1)
        ++cores;
    return cores;
#else
    // A machine of more processors than cpu_set_t holds needs a larger mask:
    // sched_getaffinity refuses one that is too small.
    for (int processors = CPU_SETSIZE; processors <= (1 << 20); processors *= 2) {
        cpu_set_t* mask = CPU_ALLOC(processors);
        if (mask == nullptr)
            return 1;
        const std::size_t bytes = CPU_ALLOC_SIZE(processors);
        CPU_ZERO_S(bytes, mask);
        const bool read = sched_getaffinity(0, bytes, mask) == 0;
        const int cores = read ? CPU_COUNT_S(bytes, mask) : 0;
        CPU_FREE(mask);
        if (read)
            return cores > 0 ? cores : 1;
    }
    return 1;
#endif
}

void yieldThread() {
#if defined(_WIN32)
    SwitchToThread();
#else
    sched_yield();
#endif
}
