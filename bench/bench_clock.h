// Clocks and the machine's load for the benches that time calls themselves.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

inline double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// User and system time of the whole process, every thread included.
inline double processorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec) + 1e-6 * usage.ru_utime.tv_usec +
           double(usage.ru_stime.tv_sec) + 1e-6 * usage.ru_stime.tv_usec;
}

// The load averages over 1, 5 and 15 minutes, as one string.
inline std::string loadAverage() {
    char text[128] = {};
    if (FILE* in = std::fopen("/proc/loadavg", "r")) {
        if (std::fgets(text, sizeof text, in) == nullptr)
            text[0] = 0;
        std::fclose(in);
    }
    std::string line(text);
    return line.substr(0, line.find(' ', line.find(' ', line.find(' ') + 1) + 1));
}
