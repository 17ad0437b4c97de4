// What the engine's tests share: its error identifiers, a call of one of its
// operations by name, and two random feature stacks as brevane5's inputs.
#ifndef MEXDIST_TESTS_ENGINE_CALLS_H
#define MEXDIST_TESTS_ENGINE_CALLS_H

#include "embedded_host.h"
#include "modules.h"
#include "reference_distortion.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

const char* const kUsageId = "mexdist_engine:usage";
const char* const kArgumentId = "mexdist_engine:argument";

inline embedded_host::Array text(const std::string& value) {
    return embedded_host::charMatrix(1, value.size(),
                                     std::vector<char16_t>(value.begin(), value.end()));
}

// mexdist_engine(op, inputs...).
inline embedded_host::CallResult engine(const std::string& op, std::vector<const mxArray*> inputs,
                                        int nlhs = 1) {
    embedded_host::Array name = text(op);
    inputs.insert(inputs.begin(), name.get());
    return embedded_host::call(mexdist_engine_mexFunction, nlhs, inputs);
}

// Calls of a time budget as a driver makes them, from column next until
// column last is done: callFrom(first) makes one call, first its input of
// the column it starts at; each must succeed and write at least one column,
// and no more than are left. calls counts them.
template <typename CallFrom>
void callUntilDone(std::size_t next, std::size_t last, CallFrom callFrom, std::size_t& calls) {
    calls = 0;
    while (next <= last) {
        embedded_host::Array first = embedded_host::doubleScalar(double(next));
        const embedded_host::CallResult result = callFrom(first.get());
        ASSERT_FALSE(result.failed) << result.error;
        const double done = embedded_host::doubleValues(result.outputs[0].get())[0];
        ASSERT_GE(done, 1);
        ASSERT_LE(next + std::size_t(done) - 1, last);
        next += std::size_t(done);
        ++calls;
    }
}

// Two random stacks (NaN and infinities included) and the scalar inputs of
// brevane5; with repeatedB, every seventh B image from the sixth on repeats
// one of the first five (ties).
struct FeatureJob {
    Stack A, B;
    embedded_host::Array featA, featB, countA, countB, rows, cols, radius;

    FeatureJob(long rows_, long cols_, long countA_, long countB_, long radius_, unsigned seed,
               bool repeatedB = false)
        : A(rows_, cols_, countA_), B(rows_, cols_, countB_) {
        using namespace embedded_host;
        std::mt19937 rng(seed);
        fillRandom(A, rng, true);
        fillRandom(B, rng, true);
        for (long t = 5; repeatedB && t < countB_; t += 7)
            for (long i = 0; i < rows_ * cols_; ++i)
                for (long p = 0; p < Stack::kFeatures; ++p)
                    B.at(i % rows_, i / rows_, t, p) = B.at(i % rows_, i / rows_, t % 5, p);
        featA = doubleMatrix(A.values.size(), 1, A.values);
        featB = doubleMatrix(B.values.size(), 1, B.values);
        countA = doubleScalar(double(countA_));
        countB = doubleScalar(double(countB_));
        rows = doubleScalar(double(rows_));
        cols = doubleScalar(double(cols_));
        radius = doubleScalar(double(radius_));
    }

    // brevane5's seven inputs, then more.
    std::vector<const mxArray*> inputs(const std::vector<const mxArray*>& more = {}) const {
        std::vector<const mxArray*> all{featA.get(), featB.get(), countA.get(), countB.get(),
                                        rows.get(),  cols.get(),  radius.get()};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
};

#endif
