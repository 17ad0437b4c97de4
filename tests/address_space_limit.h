// Whether a limit on the address space refuses allocations beyond it, for
// the tests that cap it to make allocations fail: a child limited to 64 MB
// more than it holds asks for 1 GB. qemu-user, for one, accepts the limit
// but does not enforce it.
#ifndef MEXDIST_TESTS_ADDRESS_SPACE_LIMIT_H
#define MEXDIST_TESTS_ADDRESS_SPACE_LIMIT_H

#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

inline bool addressSpaceLimitHolds() {
    const pid_t child = fork();
    if (child == 0) {
        unsigned long pages = 0;
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1)
            _exit(1);
        std::fclose(statm);
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = pages * 4096ul + (64ul << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(1);
        void* block = std::malloc(std::size_t(1) << 30);
        _exit(block == nullptr ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

#endif
