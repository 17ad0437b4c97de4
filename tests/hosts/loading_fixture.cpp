// A shared object built as a Linux module file must not be: the default
// exp and log versions of glibc 2.29, the shared C++ runtime, a library path.
#include <cmath>
#include <string>

extern "C" double fixtureValue(double x) {
    return std::exp(x) + std::log(x) + static_cast<double>(std::string(32, 'x').size());
}
