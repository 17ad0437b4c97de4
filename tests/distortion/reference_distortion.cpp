/*
 * Builds the expected distance matrix with plain nested loops, ranks matrix rows, and fills stacks
 * with random values. The kernel tests compare bits, so the order of additions in
 * referenceDistances is part of the expected result: features within a pixel, then y inside x.
 * sortedRows reads the same column-major layout that referenceDistances writes. The only state
 * carried between calls is the generator passed to fillRandom.
 */
#include "reference_distortion.h"

#include <algorithm>
#include <cmath>
#include <limits>

std::vector<double> referenceDistances(const Stack& A, const Stack& B, long radius) {
    std::vector<double> result(static_cast<std::size_t>(A.count * B.count));
    for (long b = 0; b < B.count; ++b) {
        for (long a = 0; a < A.count; ++a) {
            double sum = 0.0;
            for (long x = 0; x < A.rows; ++x) {
                for (long y = 0; y < A.cols; ++y) {
                    double d = 0.0;
                    for (long p = 0; p < Stack::kFeatures; ++p) {
                        double diff = A.at(x, y, a, p) - B.at(x, y, b, p);
                        d = d + diff * diff;
                    }
                    // No sum of squares is below zero, so an exact match skips the window. The
                    // negated test lets a NaN d in, but t < NaN is false, so that NaN reaches the
                    // sum.
                    if (!(d == 0.0)) {
                        // Empty for a negative radius: x = 2 with radius -1 runs from 3 to 1, and
                        // d stays the same-position distance.
                        for (long xs = x - radius; xs <= x + radius; ++xs) {
                            for (long ys = y - radius; ys <= y + radius; ++ys) {
                                if (xs < 0 || xs >= A.rows || ys < 0 || ys >= A.cols)
                                    continue;
                                double t = 0.0;
                                for (long p = 0; p < Stack::kFeatures; ++p) {
                                    double diff = A.at(x, y, a, p) - B.at(xs, ys, b, p);
                                    t = t + diff * diff;
                                }
                                // A NaN t fails this test, so a NaN elsewhere in the window never
                                // replaces d.
                                if (t < d)
                                    d = t;
                            }
                        }
                    }
                    sum = sum + d;
                }
            }
            result[static_cast<std::size_t>(a + A.count * b)] = sum;
        }
    }
    return result;
}

void sortedRows(const std::vector<double>& matrix, long countA, long countB, long k,
                std::vector<double>& idx, std::vector<double>& dist) {
    idx.clear();
    dist.clear();
    for (long a = 0; a < countA; ++a) {
        std::vector<long> order(static_cast<std::size_t>(countB));
        for (long b = 0; b < countB; ++b)
            order[static_cast<std::size_t>(b)] = b;
        auto at = [&](long b) { return matrix[static_cast<std::size_t>(a + countA * b)]; };
        // Two NaN entries compare as equivalent, which keeps the ordering strict and leaves them,
        // like equal distances, in column order.
        std::stable_sort(order.begin(), order.end(), [&](long i, long j) {
            return !std::isnan(at(i)) && (std::isnan(at(j)) || at(i) < at(j));
        });
        // Needs k <= countB, since order holds one element per column.
        for (long i = 0; i < k; ++i) {
            idx.push_back(static_cast<double>(order[static_cast<std::size_t>(i)] + 1));
            dist.push_back(at(order[static_cast<std::size_t>(i)]));
        }
    }
}

void fillRandom(Stack& stack, std::mt19937& rng, bool nonFinite) {
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-20, 20);
    std::uniform_int_distribution<int> kind(0, 9999);
    const double inf = std::numeric_limits<double>::infinity();
    for (long t = 0; t < stack.count; ++t) {
        for (long y = 0; y < stack.cols; ++y) {
            for (long x = 0; x < stack.rows; ++x) {
                // A third of the pixels come from a palette of four shared by
                // every stack, so that pixels of different images match exactly.
                const int pixelKind = kind(rng);
                for (long p = 0; p < Stack::kFeatures; ++p) {
                    double& v = stack.at(x, y, t, p);
                    // Drawn even for palette pixels, which ignore it; skipping the draw would
                    // shift every later value of the seed. A palette pixel with pixelKind 6 has 6
                    // % 4 = 2, so its feature 3 is 0.5 + 3 = 3.5.
                    const int k = kind(rng);
                    if (pixelKind < 3333)
                        v = 0.25 * (pixelKind % 4) + static_cast<double>(p);
                    else if (k < 1500)
                        v = 0.0;
                    else if (nonFinite && k < 1503)
                        v = std::numeric_limits<double>::quiet_NaN();
                    else if (nonFinite && k < 1506)
                        v = inf;
                    else if (nonFinite && k < 1509)
                        v = -inf;
                    else
                        v = std::ldexp(mantissa(rng), exponent(rng));
                }
            }
        }
    }
}
