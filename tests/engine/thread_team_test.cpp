// The thread team: every work runs once, on as many threads as asked, and
// is joined before runOnThreads returns; a failing work fails the team.
#include "thread_team.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sched.h>
#endif

// Runs lambdas through runOnThreads and counts in atomics how often each one ran, reading the
// counts right after the call returns, so that a missing join shows as a low count. The same
// counting checks a WorkQueue drained by eight threads at once. The last test compares
// coresAvailable with the affinity mask, first as found and then narrowed to one processor.
TEST(ThreadTeam, RunsEveryWorkOnceAndJoinsBeforeReturning) {
    for (int threads : {1, 2, 3, 8, 40}) {
        SCOPED_TRACE(threads);
        std::vector<std::atomic<int>> runs(static_cast<std::size_t>(threads));
        std::atomic<int> finished{0};
        const bool ok = runOnThreads(threads, [&](int t) {
            // Late finishers show a return before the join.
            std::this_thread::sleep_for(std::chrono::milliseconds(t == threads - 1 ? 20 : 0));
            // The work number indexes runs directly, so the team must number its works 0 to
            // threads - 1.
            runs[static_cast<std::size_t>(t)].fetch_add(1);
            finished.fetch_add(1);
            return true;
        });
        EXPECT_TRUE(ok);
        EXPECT_EQ(finished.load(), threads);
        for (const auto& count : runs)
            EXPECT_EQ(count.load(), 1);
    }
}

TEST(ThreadTeam, AWorkWithoutItsMemoryFailsTheTeam) {
    for (int failing : {0, 2}) {
        std::atomic<int> finished{0};
        const bool ok = runOnThreads(4, [&](int t) {
            // Counted before the failure, so the failing work is part of the 4 expected below.
            finished.fetch_add(1);
            // Work 0 fails by returning false, work 2 by throwing; both must come back as a false
            // result.
            if (t == failing && failing == 2)
                throw std::bad_alloc();
            return t != failing;
        });
        EXPECT_FALSE(ok) << "failing work " << failing;
        EXPECT_EQ(finished.load(), 4);
    }
}

TEST(ThreadTeam, TheQueueHandsOutEveryItemOnce) {
    const std::int64_t items = 10000;
    WorkQueue queue(items);
    std::vector<std::atomic<int>> taken(static_cast<std::size_t>(items));
    runOnThreads(8, [&](int) {
        // item has no value until take succeeds, so it is read only inside the loop.
        for (std::int64_t item; queue.take(item);)
            taken[static_cast<std::size_t>(item)].fetch_add(1);
        return true;
    });
    for (const auto& count : taken)
        ASSERT_EQ(count.load(), 1);
}

TEST(ThreadTeam, CoresAreThoseOfTheAffinityMask) {
#if !defined(_WIN32)
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    EXPECT_EQ(coresAvailable(), CPU_COUNT(&mask));
    // One processor of the mask only, as taskset gives.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int pinned = coresAvailable();
    // Restored before the check, so later tests in this process do not stay pinned.
    sched_setaffinity(0, sizeof mask, &mask);
    EXPECT_EQ(pinned, 1);
#else
    EXPECT_GE(coresAvailable(), 1);
#endif
}
