// Runs one job on several threads inside the calling process. The threads run
// plain kernels on raw arrays and never touch the host; the caller reports
// any failure from its own thread once every thread has been joined.
//
// Threads come from the system itself (POSIX threads, or CreateThread on
// Windows), not from the C++ runtime: the Windows compilers of the shipped
// files have no std::thread, and on Linux only pthread_create and
// pthread_join are imported, which bind to versions old enough for every
// supported glibc.
#ifndef MEXDIST_ENGINE_THREAD_TEAM_H
#define MEXDIST_ENGINE_THREAD_TEAM_H

#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

// Hands out the items 0..count-1 one at a time to whichever thread asks.
class WorkQueue {
  public:
    explicit WorkQueue(std::int64_t count) : count_(count) {}
    // The next item, or false once every item has been handed out.
    bool take(std::int64_t& item) {
        item = next_.fetch_add(1, std::memory_order_relaxed);
        return item < count_;
    }
    // How many items have been handed out; exact once every taker is done.
    std::int64_t handedOut() const {
        const std::int64_t next = next_.load(std::memory_order_relaxed);
        return next < count_ ? next : count_;
    }

  private:
    std::atomic<std::int64_t> next_{0};
    const std::int64_t count_;
};

// The processors this process may run on: those of its affinity mask, so
// that taskset, cpusets and job objects are honoured; at least 1.
int coresAvailable();

// Gives up the processor for a moment (a fraction of a millisecond), for a
// thread that waits for another's work.
void restBriefly();

// One started thread running body(argument).
class TeamThread {
  public:
    // False, with nothing started, when the system refuses a thread.
    bool start(void (*body)(void*), void* argument);
    // Waits for the thread to end.
    void join();

  private:
    std::uintptr_t handle_ = 0; // the Windows handle, or the POSIX thread id
    bool started_ = false;
};

// Runs work(t) for t = 0..threads-1: work(0) on the calling thread, the others
// on threads of their own, and joins every thread before it returns. A thread
// that cannot be started has its work run by the calling thread instead.
// work returns false when it could not obtain its memory, and may throw
// nothing but std::bad_alloc (taken as the same). Returns true when every
// work returned true.
template <typename Work> bool runOnThreads(int threads, const Work& work) {
    struct Task {
        const Work* work;
        std::atomic<bool>* failed;
        int t;
        static void run(void* argument) {
            const Task& task = *static_cast<const Task*>(argument);
            try {
                if (!(*task.work)(task.t))
                    task.failed->store(true);
            } catch (const std::bad_alloc&) {
                task.failed->store(true);
            }
        }
    };
    std::atomic<bool> failed{false};
    const std::size_t others = threads > 1 ? static_cast<std::size_t>(threads - 1) : 0;
    std::vector<Task> tasks;
    std::vector<TeamThread> team;
    std::vector<int> inlineTasks;
    try {
        tasks.reserve(others + 1);
        team.reserve(others);
        inlineTasks.reserve(others);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int t = 0; t <= static_cast<int>(others); ++t)
        tasks.push_back(Task{&work, &failed, t});
    for (std::size_t i = 1; i <= others; ++i) {
        team.emplace_back();
        if (!team.back().start(&Task::run, &tasks[i])) {
            team.pop_back();
            inlineTasks.push_back(static_cast<int>(i));
        }
    }
    Task::run(&tasks[0]);
    for (int i : inlineTasks)
        Task::run(&tasks[static_cast<std::size_t>(i)]);
    for (TeamThread& thread : team)
        thread.join();
    return !failed.load();
}

// Lets another thread run on this thread's processor (a thread that waits
// for others).
void yieldThread();

#endif
