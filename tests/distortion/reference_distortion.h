// Test support for the distortion modules: feature stacks built value by
// value, and an independent reference of the distance matrix written as the
// straight loops of its definition (it shares no code with the kernel).
#ifndef MEXDIST_TESTS_REFERENCE_DISTORTION_H
#define MEXDIST_TESTS_REFERENCE_DISTORTION_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

struct Stack {
    static const int kFeatures = 18;
    long rows, cols, count;
    std::vector<double> values;

    Stack(long rows_, long cols_, long count_)
        : rows(rows_), cols(cols_), count(count_),
          values(static_cast<std::size_t>(rows_ * cols_ * count_ * kFeatures), 0.0) {}

    // Feature p of pixel (x, y) of image t.
    double& at(long x, long y, long t, long p) {
        return values[static_cast<std::size_t>(x + rows * y + rows * cols * (t + count * p))];
    }
    double at(long x, long y, long t, long p) const {
        return values[static_cast<std::size_t>(x + rows * y + rows * cols * (t + count * p))];
    }
};

// countA-by-countB distances, column-major. The window is walked over every
// position from x - radius to x + radius (and the same for y), so keep the
// radius small.
std::vector<double> referenceDistances(const Stack& A, const Stack& B, long radius);

// The first k entries of a stable ascending sort of each row of a
// countA-by-countB matrix (column-major), NaN after every number: the 1-based
// columns into idx and the entries into dist, k per row, row after row.
void sortedRows(const std::vector<double>& matrix, long countA, long countB, long k,
                std::vector<double>& idx, std::vector<double>& dist);

// Values of mixed magnitude, so that a change of summation order shows in
// the last bits, a share of zeros, pixels that match exactly across images
// and, when asked, a few NaN and infinities.
void fillRandom(Stack& stack, std::mt19937& rng, bool nonFinite);

// The sizes of one random case.
struct RandomShape {
    long rows, cols, countA, countB, radius;
};

// Calls check(A, B, radius) for every shape twice, first with finite values
// and then with a few NaN and infinities, under a trace naming the case.
template <typename Check>
void forEachRandomCase(const std::vector<RandomShape>& shapes, unsigned seed, Check check) {
    std::mt19937 rng(seed);
    for (const RandomShape& s : shapes) {
        for (bool nonFinite : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << s.rows << "x" << s.cols << ", " << s.countA << " by " << s.countB
                         << ", radius " << s.radius << (nonFinite ? ", with NaN and Inf" : ""));
            Stack A(s.rows, s.cols, s.countA), B(s.rows, s.cols, s.countB);
            fillRandom(A, rng, nonFinite);
            fillRandom(B, rng, nonFinite);
            check(A, B, s.radius);
        }
    }
}

#endif
