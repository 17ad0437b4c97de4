// exp and log as the Linux module files import them (their first x86-64
// versions, GLIBC_2.2.5) against the versions a program gets by default
// (GLIBC_2.29 and later), bit for bit, on every kind of argument the modules
// pass: exp of rho * sqrt(d), which is -0, +0 or above, +Inf or NaN, and log
// of x + 1 for a path cost x of 0 or above, so 1 or above, +Inf or NaN.
// Random bit patterns over those ranges, dense runs where the results
// change fastest, and the arguments of the transforms themselves.
#include "path_search.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <dlfcn.h>

namespace {

using MathFunction = double (*)(double);

std::uint64_t bits(double value) {
    std::uint64_t b;
    std::memcpy(&b, &value, sizeof b);
    return b;
}

double fromBits(std::uint64_t b) {
    double value;
    std::memcpy(&value, &b, sizeof value);
    return value;
}

MathFunction version(void* libm, const char* name, const char* tag) {
    void* address = dlvsym(libm, name, tag);
    MathFunction f = nullptr;
    std::memcpy(&f, &address, sizeof f);
    return f;
}

struct Comparison {
    const char* name;
    MathFunction imported, current;
    long long arguments = 0, differences = 0;

    void check(double x) {
        ++arguments;
        const double a = imported(x), b = current(x);
        if (bits(a) != bits(b) && differences++ < 5)
            std::printf("%s(%a): %a (GLIBC_2.2.5) but %a\n", name, x, a, b);
    }
};

} // namespace

int main() {
    void* libm = dlopen("libm.so.6", RTLD_NOW);
    if (libm == nullptr) {
        std::printf("cannot open libm.so.6: %s\n", dlerror());
        return 1;
    }
    Comparison exp{"exp", version(libm, "exp", "GLIBC_2.2.5"), version(libm, "exp", "GLIBC_2.29")};
    Comparison log{"log", version(libm, "log", "GLIBC_2.2.5"), version(libm, "log", "GLIBC_2.29")};
    if (!exp.imported || !exp.current || !log.imported || !log.current) {
        std::printf("libm lacks one of the versions GLIBC_2.2.5 and GLIBC_2.29\n");
        return 1;
    }

    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::uint64_t infBits = bits(inf), oneBits = bits(1.0);
    for (double x : {0.0, -0.0, inf, nan, -nan, std::sqrt(-1.0), 1.0, 709.782712893384,
                     std::nextafter(709.782712893384, inf), 745.1332191019412, 1e-300, 4.9e-324})
        exp.check(x);
    for (double x : {1.0, std::nextafter(1.0, 2.0), inf, nan, -nan, std::sqrt(-1.0), 2.0,
                     std::numeric_limits<double>::max()})
        log.check(x);

    std::mt19937_64 random(2029);
    const long kSamples = 4000000;
    // Every double from +0 to +Inf, by uniform bit patterns; log from 1 up.
    std::uniform_int_distribution<std::uint64_t> toInf(0, infBits), fromOne(oneBits, infBits);
    // Where exp stays finite, and log just above 1, uniformly in value.
    std::uniform_real_distribution<double> finiteExp(0.0, 710.0), nearOne(0.0, 1e-3);
    for (long i = 0; i < kSamples; ++i) {
        exp.check(fromBits(toInf(random)));
        exp.check(finiteExp(random));
        log.check(fromBits(fromOne(random)));
        log.check(1.0 + nearOne(random));
    }

    // The modules' own arguments: edge weights exp(rho sqrt(d)) - 1 for
    // squared lengths d and the rho of a call, then the final transform's
    // log(x + 1) of path costs, sums of such weights.
    const double rhos[] = {1e-300, 1e-8, 0.01, 0.7, 2.0, 9.0, 100.0, 800.0};
    std::uniform_real_distribution<double> squared(0.0, 4.0), count(1.0, 1000.0);
    for (double rho : rhos) {
        for (long i = 0; i < kSamples / 8; ++i) {
            const double d = squared(random);
            const double weight = edgeWeight(PathCostRule::Exponential, rho, d);
            exp.check(rho * std::sqrt(d));
            log.check(weight * count(random) + 1.0);
            log.check(weight + 1.0);
        }
    }

    int status = 0;
    for (const Comparison* c : {&exp, &log}) {
        std::printf("%s: %lld arguments, %lld differ\n", c->name, c->arguments, c->differences);
        status |= c->differences != 0;
    }
    return status;
}
