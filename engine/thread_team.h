// Runs one job on several threads inside the calling process. The threads run
// plain kernels on raw arrays and never touch the host; the caller reports
// any failure from its own thread once every thread has been joined.
#ifndef MEXDIST_ENGINE_THREAD_TEAM_H
#define MEXDIST_ENGINE_THREAD_TEAM_H

#include <atomic>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>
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

  private:
    std::atomic<std::int64_t> next_{0};
    const std::int64_t count_;
};

// Runs work(t) for t = 0..threads-1: work(0) on the calling thread, the others
// on threads of their own, and joins every thread before it returns. A thread
// that cannot be started has its work run by the calling thread instead.
// work returns false when it could not obtain its memory, and may throw
// nothing but std::bad_alloc (taken as the same). Returns true when every
// work returned true.
template <typename Work> bool runOnThreads(int threads, const Work& work) {
    std::atomic<bool> failed{false};
    auto run = [&](int t) {
        try {
            if (!work(t))
                failed.store(true);
        } catch (const std::bad_alloc&) {
            failed.store(true);
        }
    };
    std::vector<std::thread> team;
    std::vector<int> inline_;
    try {
        team.reserve(threads > 1 ? threads - 1 : 0);
        inline_.reserve(threads > 1 ? threads - 1 : 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int t = 1; t < threads; ++t) {
        try {
            team.emplace_back(run, t);
        } catch (const std::system_error&) {
            inline_.push_back(t);
        }
    }
    run(0);
    for (int t : inline_)
        run(t);
    for (std::thread& thread : team)
        thread.join();
    return !failed.load();
}

#endif
