// Loads a shipped module file the way a host does, by its path, looks up its
// entry point by name and calls it on the shared cases of one module, through
// the embedded host built as the host's libraries (libmx, libmex).
//
// Usage: runner <case file> <module file> <module> <entry name>
//               [<reference module> <relative tolerance>]
// Outputs must equal the module's cases bit for bit, or, with a reference,
// lie within the tolerance of the reference module's outputs for the case of
// the same name. After every refused call the first successful case runs
// again, to show the host is still usable.
#include "case_file.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

embedded_host::EntryPoint loadEntry(const std::string& path, const std::string& entryName) {
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s (error %lu)\n", path.c_str(), GetLastError());
        return nullptr;
    }
    FARPROC entry = GetProcAddress(module, entryName.c_str());
    embedded_host::EntryPoint result;
    std::memcpy(&result, &entry, sizeof result);
    return result;
#else
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        return nullptr;
    }
    void* entry = dlsym(module, entryName.c_str());
    embedded_host::EntryPoint result;
    std::memcpy(&result, &entry, sizeof result);
    return result;
#endif
}

std::uint64_t bits(double value) {
    std::uint64_t b;
    std::memcpy(&b, &value, sizeof b);
    return b;
}

// Equal to the last bit, or within the relative tolerance (NaN matches NaN,
// an infinity only itself).
bool close(double got, double want, double tolerance) {
    if (tolerance == 0.0)
        return bits(got) == bits(want);
    if (std::isnan(want) || std::isnan(got))
        return std::isnan(want) && std::isnan(got);
    if (std::isinf(want) || std::isinf(got))
        return got == want;
    return std::fabs(got - want) <= tolerance * std::fabs(want);
}

class Runner {
  public:
    Runner(embedded_host::EntryPoint entry, std::vector<cases::Case> all)
        : entry_(entry), all_(std::move(all)) {}

    // Runs c and compares its texts with c and its outputs with expected.
    void check(const cases::Case& c, const cases::Case& expected, double tolerance) {
        const std::size_t liveBefore = embedded_host::liveArrays();
        embedded_host::CallResult result = cases::callWith(entry_, c.nlhs, c.inputs);
        ++calls_;
        if (result.failed != c.failed)
            return fail(c, result.failed ? "refused: " + result.error : "not refused");
        if (result.printed != c.printed)
            return fail(c, "printed \"" + result.printed + "\"");
        if (result.error != c.error)
            return fail(c, "error \"" + result.error + "\"");
        if (c.failed) {
            if (embedded_host::liveArrays() != liveBefore)
                return fail(c, "matrices left alive after the error report");
            return;
        }
        std::size_t given = 0;
        for (const embedded_host::Array& output : result.outputs)
            given += output ? 1 : 0;
        if (given != expected.outputs.size())
            return fail(c, "wrong number of outputs");
        for (std::size_t i = 0; i < expected.outputs.size(); ++i) {
            const cases::Matrix got = cases::fromArray(result.outputs[i].get());
            const cases::Matrix& want = expected.outputs[i];
            if (got.dims != want.dims)
                return fail(c, "output " + std::to_string(i + 1) + " has the wrong size");
            for (std::size_t e = 0; e < want.doubles.size(); ++e) {
                if (!close(got.doubles[e], want.doubles[e], tolerance)) {
                    char text[160];
                    std::snprintf(text, sizeof text, "output %zu element %zu is %.17g, not %.17g",
                                  i + 1, e, got.doubles[e], want.doubles[e]);
                    return fail(c, text);
                }
            }
        }
    }

    int run(const std::string& module, const std::string& reference, double tolerance) {
        const cases::Case* firstGood = nullptr;
        std::size_t refused = 0;
        for (const cases::Case& c : all_) {
            if (c.module != module)
                continue;
            const cases::Case* expected = &c;
            if (!reference.empty()) {
                expected = find(reference, c.name);
                if (expected == nullptr) {
                    fail(c, "no case of the reference module");
                    continue;
                }
            }
            check(c, *expected, reference.empty() ? 0.0 : tolerance);
            if (!c.failed && firstGood == nullptr)
                firstGood = &c;
            if (c.failed && firstGood != nullptr) {
                ++refused;
                check(*firstGood,
                      reference.empty() ? *firstGood : *find(reference, firstGood->name),
                      reference.empty() ? 0.0 : tolerance);
            }
        }
        if (refused == 0)
            failures_.push_back("no refused call followed a successful one for " + module);
        for (const std::string& f : failures_)
            std::fprintf(stderr, "FAIL %s\n", f.c_str());
        std::printf("%s: %zu calls, %zu refused, %zu failures\n", module.c_str(), calls_, refused,
                    failures_.size());
        return failures_.empty() && calls_ > 0 ? 0 : 1;
    }

  private:
    const cases::Case* find(const std::string& module, const std::string& name) const {
        for (const cases::Case& c : all_) {
            if (c.module == module && c.name == name)
                return &c;
        }
        return nullptr;
    }

    void fail(const cases::Case& c, const std::string& what) {
        failures_.push_back(c.module + " / " + c.name + ": " + what);
    }

    embedded_host::EntryPoint entry_;
    std::vector<cases::Case> all_;
    std::vector<std::string> failures_;
    std::size_t calls_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 7) {
        std::fprintf(stderr, "usage: runner <case file> <module file> <module> <entry name> "
                             "[<reference module> <relative tolerance>]\n");
        return 2;
    }
    try {
        std::vector<cases::Case> all = cases::readCases(argv[1]);
        embedded_host::EntryPoint entry = loadEntry(argv[2], argv[4]);
        if (entry == nullptr) {
            std::fprintf(stderr, "no entry point %s in %s\n", argv[4], argv[2]);
            return 1;
        }
        Runner runner(entry, std::move(all));
        return runner.run(argv[3], argc == 7 ? argv[5] : "", argc == 7 ? std::atof(argv[6]) : 0.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "runner: %s\n", e.what());
        return 1;
    }
}
