// The exact neighbour search against the whole distance matrix and a stable
// sort of each row, under every method; and its bounds against the distance
// on values chosen to break them.
#include "candidate_order.h"
#include "distortion_kernel.h"
#include "exact_pairs.h"
#include "neighbour_bounds.h"
#include "neighbour_search.h"
#include "query_share.h"
#include "reference_distortion.h"
#include "same_bits.h"
#include "two_plane_floats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Answer {
    std::vector<double> idx, dist; // k by countA
};

NeighbourProblem problemOf(const Stack& A, const Stack& B, long radius, long k) {
    return {A.values.data(),
            B.values.data(),
            static_cast<std::uint32_t>(A.count),
            static_cast<std::uint32_t>(B.count),
            static_cast<std::uint32_t>(A.rows),
            static_cast<std::uint32_t>(A.cols),
            static_cast<std::int32_t>(radius),
            static_cast<std::uint32_t>(k)};
}

Answer sortedRows(const Stack& A, const Stack& B, long radius, long k) {
    std::vector<double> matrix(static_cast<std::size_t>(A.count * B.count));
    const NeighbourProblem p = problemOf(A, B, radius, k);
    distortionMatrix({p.featA, p.featB, p.countA, p.countB, p.rows, p.cols, p.radius},
                     matrix.data());
    Answer answer;
    ::sortedRows(matrix, A.count, B.count, k, answer.idx, answer.dist);
    return answer;
}

// The search over all queries, as ranges of at most rangeSize queries with one
// scratch (as a thread runs them).
Answer searched(const NeighbourProblem& problem, const NeighbourMethod& method,
                std::uint32_t rangeSize = 0, NeighbourCounts* counts = nullptr,
                std::uint32_t blockQueries = 32) {
    std::vector<std::uint8_t> flagsA(problem.countA), flagsB(problem.countB);
    if (problem.planesA != nullptr) {
        classifyPlanes(problem.planesA, problem.countA, problem.rows, problem.cols, 0,
                       problem.countA, flagsA.data());
        classifyPlanes(problem.planesB, problem.countB, problem.rows, problem.cols, 0,
                       problem.countB, flagsB.data());
    } else {
        classifyImages(problem.featA, problem.countA, problem.rows, problem.cols, 0, problem.countA,
                       flagsA.data());
        classifyImages(problem.featB, problem.countB, problem.rows, problem.cols, 0, problem.countB,
                       flagsB.data());
    }
    NeighbourScratch scratch;
    EXPECT_TRUE(scratch.reserve(problem, blockQueries));
    Answer answer;
    answer.idx.assign(std::size_t(problem.k) * problem.countA, -1.0);
    answer.dist.assign(answer.idx.size(), -1.0);
    const std::uint32_t step =
        rangeSize == 0 ? std::max<std::uint32_t>(1, problem.countA) : rangeSize;
    for (std::uint32_t first = 0; first < problem.countA; first += step) {
        const std::uint32_t last = std::min(problem.countA, first + step);
        const NeighbourOutput out{answer.idx.data() + std::size_t(problem.k) * first,
                                  answer.dist.data() + std::size_t(problem.k) * first, problem.k};
        nearestNeighbours(problem, method, flagsA.data(), flagsB.data(), first, last, scratch, out,
                          counts);
    }
    return answer;
}

::testing::AssertionResult sameAnswer(const Answer& actual, const Answer& expected) {
    if (actual.idx.size() != expected.idx.size())
        return ::testing::AssertionFailure() << "sizes differ";
    for (std::size_t i = 0; i < actual.idx.size(); ++i)
        if (actual.idx[i] != expected.idx[i] || !sameBits(actual.dist[i], expected.dist[i]))
            return ::testing::AssertionFailure()
                   << "entry " << i << ": b " << actual.idx[i] << " at " << actual.dist[i]
                   << " instead of b " << expected.idx[i] << " at " << expected.dist[i];
    return ::testing::AssertionSuccess();
}

// The methods a harness may force; each must give the same answer.
std::vector<std::pair<const char*, NeighbourMethod>> allMethods() {
    NeighbourMethod all;
    NeighbourMethod plain;
    plain.pruned = plain.abandon = plain.lanes = false;
    NeighbourMethod noTwoPlane, noAbandon, pixelBounds, noLanes, sse2, avx, energyOrder, kernelRows,
        noFallback, noMinima, floats, floatsNoLanes, floatsAvx;
    floats.floatBoundFrom = floatsNoLanes.floatBoundFrom = floatsAvx.floatBoundFrom = 1;
    floatsNoLanes.lanes = false;
    floatsAvx.widest = VectorWidth::Avx;
    noTwoPlane.twoPlaneBound = false;
    noMinima.planeMinima = false;
    noAbandon.abandon = false;
    pixelBounds.pixelBounds = true;
    noLanes.lanes = false;
    sse2.widest = VectorWidth::Sse2;
    avx.widest = VectorWidth::Avx;
    energyOrder.learnedOrder = false;
    kernelRows.fallback = NeighbourMethod::Fallback::Always;
    noFallback.fallback = NeighbourMethod::Fallback::Never;
    return {{"all", all},
            {"plain", plain},
            {"no two-plane bound", noTwoPlane},
            {"no abandoning", noAbandon},
            {"pixel bounds", pixelBounds},
            {"no lanes", noLanes},
            {"no wider than SSE2", sse2},
            {"no wider than AVX", avx},
            {"the groups in the query's energy order", energyOrder},
            {"the kernel's rows alone", kernelRows},
            {"no fallback", noFallback},
            {"no plane minima", noMinima},
            {"the float bound in every block", floats},
            {"the float bound in every block, no lanes", floatsNoLanes},
            {"the float bound in every block, no wider than AVX", floatsAvx}};
}

// Whether every image of a stack has the two-plane structure.
bool twoPlaneStack(const Stack& stack) {
    std::vector<std::uint8_t> flags(static_cast<std::size_t>(stack.count));
    classifyImages(stack.values.data(), static_cast<std::uint32_t>(stack.count),
                   static_cast<std::uint32_t>(stack.rows), static_cast<std::uint32_t>(stack.cols),
                   0, static_cast<std::uint32_t>(stack.count), flags.data());
    return std::all_of(flags.begin(), flags.end(),
                       [](std::uint8_t f) { return (f & kImageTwoPlane) != 0; });
}

// The same problem given by the sets' planes: features 8 and 9 of a feature
// stack, one after the other, are its plane stack.
NeighbourProblem planeProblemOf(const Stack& A, const Stack& B, long radius, long k) {
    NeighbourProblem p = problemOf(A, B, radius, k);
    const std::size_t plane = std::size_t(A.rows * A.cols);
    p.planesA = p.featA + plane * p.countA * 8;
    p.planesB = p.featB + plane * p.countB * 8;
    p.featA = p.featB = nullptr;
    return p;
}

void expectExact(const Stack& A, const Stack& B, long radius, long k) {
    const Answer expected = sortedRows(A, B, radius, k);
    const bool planes = twoPlaneStack(A) && twoPlaneStack(B);
    for (const auto& method : allMethods()) {
        SCOPED_TRACE(method.first);
        EXPECT_TRUE(sameAnswer(searched(problemOf(A, B, radius, k), method.second, 3), expected));
        if (planes) {
            EXPECT_TRUE(
                sameAnswer(searched(planeProblemOf(A, B, radius, k), method.second, 3), expected))
                << "from the planes";
        }
    }
}

// Features as distortionFeatures makes them: two planes per image, and
// feature 2q + c of a pixel is plane c at its neighbour q of the 3 x 3
// context (column-major, borders replicated).
void fillContext(Stack& stack, const std::vector<double>& planes) {
    for (long t = 0; t < stack.count; ++t)
        for (long y = 0; y < stack.cols; ++y)
            for (long x = 0; x < stack.rows; ++x)
                for (int q = 0; q < 9; ++q) {
                    const long xs = std::min(std::max(x + q % 3 - 1, 0L), stack.rows - 1);
                    const long ys = std::min(std::max(y + q / 3 - 1, 0L), stack.cols - 1);
                    for (int c = 0; c < 2; ++c)
                        stack.at(x, y, t, 2 * q + c) = planes[static_cast<std::size_t>(
                            xs + stack.rows * (ys + stack.cols * (c + 2 * t)))];
                }
}

// Two planes of mixed magnitudes with a zero background (where pixels match
// exactly, as in real images) and a few repeated values.
std::vector<double> randomPlanes(long rows, long cols, long count, std::mt19937& rng) {
    std::uniform_real_distribution<double> value(-4.0, 4.0);
    std::uniform_int_distribution<int> kind(0, 9);
    std::vector<double> planes(static_cast<std::size_t>(rows * cols * 2 * count));
    for (double& v : planes) {
        const int k = kind(rng);
        v = k < 4   ? 0.0
            : k < 6 ? std::round(value(rng))
                    : value(rng) * std::ldexp(1.0, kind(rng) - 5);
    }
    return planes;
}

Stack contextStack(long rows, long cols, long count, std::mt19937& rng) {
    Stack stack(rows, cols, count);
    fillContext(stack, randomPlanes(rows, cols, count, rng));
    return stack;
}

// Image t of from into image u of to.
void copyImage(const Stack& from, long t, Stack& to, long u) {
    for (long p = 0; p < Stack::kFeatures; ++p)
        for (long y = 0; y < from.cols; ++y)
            for (long x = 0; x < from.rows; ++x)
                to.at(x, y, u, p) = from.at(x, y, t, p);
}

} // namespace

TEST(NeighbourSearch, MatchesTheSortedMatrixOnRandomImages) {
    // Unstructured features (the envelope bound) with NaN and infinities.
    forEachRandomCase({{5, 4, 7, 30, 1}, {6, 5, 5, 40, 2}, {3, 7, 4, 25, 0}, {4, 4, 3, 20, -1}}, 19,
                      [](const Stack& A, const Stack& B, long radius) {
                          for (long k : {1L, 4L, B.count})
                              expectExact(A, B, radius, k);
                      });
    // The two-plane structure, as distortionFeatures makes it.
    std::mt19937 rng(190);
    for (long radius : {-1L, 0L, 1L, 2L, 40L}) {
        SCOPED_TRACE(radius);
        const Stack A = contextStack(9, 7, 6, rng), B = contextStack(9, 7, 50, rng);
        for (long k : {1L, 3L, 10L})
            expectExact(A, B, radius, k);
    }
}

TEST(NeighbourSearch, LanesAtTheImageEdgesAndEveryWindowOrder) {
    // Columns that end inside a group of four, windows that reach past the
    // top and bottom by up to a group, the ring order of small windows and
    // the row order of larger ones; enough pairs a query for the groups to
    // be reordered several times.
    std::mt19937 rng(197);
    for (long rows : {4L, 5L, 7L, 9L, 13L})
        for (long radius : {1L, 2L, 3L, 4L, 6L}) {
            SCOPED_TRACE(testing::Message() << rows << " rows, radius " << radius);
            const long cols = 2 + rows % 4;
            const Stack A = contextStack(rows, cols, 3, rng), B = contextStack(rows, cols, 70, rng);
            for (long k : {1L, 6L})
                expectExact(A, B, radius, k);
        }
}

TEST(NeighbourSearch, KeepsTiesInIndexOrder) {
    std::mt19937 rng(191);
    // Repeated B images, some of them the queries themselves (exact matches).
    const Stack A = contextStack(6, 6, 4, rng);
    Stack B = contextStack(6, 6, 40, rng);
    for (long b = 10; b < 40; ++b)
        copyImage(B, b % 5, B, b);
    copyImage(A, 0, B, 30);
    copyImage(A, 0, B, 7);
    copyImage(A, 1, B, 20);
    for (long radius : {0L, 1L, 2L})
        for (long k : {1L, 2L, 7L, 40L})
            expectExact(A, B, radius, k);

    // Every image the same: the first k, at 0.
    Stack same(6, 6, 12);
    for (long t = 0; t < 12; ++t)
        copyImage(A, 0, same, t);
    for (long k : {1L, 12L})
        expectExact(same, same, 1, k);

    // B image 1 has the lower bound (its window spans 0) but the same
    // distance, 2, as image 0: the search meets it first, and image 0 must
    // still take its place.
    Stack query(2, 1, 1), pair(2, 1, 2);
    pair.at(0, 0, 0, 0) = 1.0;
    pair.at(1, 0, 0, 0) = 1.0;
    pair.at(0, 0, 1, 0) = 1.0;
    pair.at(1, 0, 1, 0) = -1.0;
    for (const auto& method : allMethods()) {
        SCOPED_TRACE(method.first);
        const Answer answer = searched(problemOf(query, pair, 1, 1), method.second);
        EXPECT_EQ(answer.idx, (std::vector<double>{1.0}));
        EXPECT_EQ(answer.dist, (std::vector<double>{2.0}));
    }
}

TEST(NeighbourSearch, NaNAndInfinitiesSortAsTheMatrixDoes) {
    std::mt19937 rng(192);
    const Stack base = contextStack(5, 5, 12, rng);
    Stack A = base, B = base;
    A.at(2, 2, 1, 3) = kNaN; // a query whose every distance is NaN
    A.at(0, 4, 2, 9) = kInf; // infinite distances, NaN bounds
    A.at(1, 1, 3, 0) = -kInf;
    B.at(4, 0, 0, 17) = kNaN; // B images whose every distance is NaN
    B.at(3, 3, 5, 8) = kNaN;
    B.at(1, 2, 2, 8) = kInf; // the same infinity as query 2 at one pixel: NaN there
    B.at(0, 4, 4, 9) = kInf;
    B.at(4, 4, 6, 1) = -kInf;
    for (long radius : {0L, 1L, 3L})
        for (long k : {1L, 3L, 11L, 12L})
            expectExact(A, B, radius, k);

    // In the gradients themselves, which keeps the two-plane structure: the
    // search from the planes too.
    std::vector<double> planesA = randomPlanes(5, 5, 12, rng), planesB = planesA;
    planesA[7] = kNaN;  // image 0
    planesA[60] = kInf; // image 1
    planesA[200] = -kInf;
    planesB[180] = kNaN; // image 3
    planesB[60] = kInf;  // the same infinity as query 1
    planesB[260] = kInf;
    Stack fromPlanesA(5, 5, 12), fromPlanesB(5, 5, 12);
    fillContext(fromPlanesA, planesA);
    fillContext(fromPlanesB, planesB);
    ASSERT_TRUE(twoPlaneStack(fromPlanesA) && twoPlaneStack(fromPlanesB));
    for (long radius : {0L, 1L})
        for (long k : {1L, 4L, 12L})
            expectExact(fromPlanesA, fromPlanesB, radius, k);
}

TEST(NeighbourSearch, SmallAndDegenerateShapes) {
    std::mt19937 rng(193);
    struct Shape {
        long rows, cols, countA, countB, radius, k;
    };
    for (const Shape& s : std::vector<Shape>{{1, 1, 5, 9, 1, 3}, // images of one pixel
                                             {1, 1, 3, 6, -2, 6},
                                             {1, 6, 4, 10, 2, 2}, // one row, one column
                                             {7, 1, 4, 10, 1, 4},
                                             {4, 5, 1, 12, 1, 5},  // one query
                                             {4, 5, 6, 1, 2, 1},   // one B image
                                             {3, 3, 3, 8, 100, 8}, // radius beyond the image
                                             {6, 3, 3, 8, 2147483647, 2}}) {
        SCOPED_TRACE(testing::Message() << s.rows << "x" << s.cols << " r " << s.radius);
        expectExact(contextStack(s.rows, s.cols, s.countA, rng),
                    contextStack(s.rows, s.cols, s.countB, rng), s.radius, s.k);
    }
    // Border-only images: everything inside is 0, so the pixels inside match
    // exactly and skip their windows.
    Stack A = contextStack(8, 8, 4, rng), B = contextStack(8, 8, 20, rng);
    for (Stack* stack : {&A, &B})
        for (long t = 0; t < stack->count; ++t)
            for (long p = 0; p < Stack::kFeatures; ++p)
                for (long y = 2; y < 6; ++y)
                    for (long x = 2; x < 6; ++x)
                        stack->at(x, y, t, p) = 0.0;
    expectExact(A, B, 1, 3);

    // No pixels: every distance is 0, so the first k images.
    Stack emptyA(0, 3, 2), emptyB(0, 3, 5);
    const Answer answer = searched(problemOf(emptyA, emptyB, 1, 2), NeighbourMethod{});
    EXPECT_EQ(answer.idx, (std::vector<double>{1, 2, 1, 2}));
    EXPECT_EQ(answer.dist, (std::vector<double>(4, 0.0)));
}

TEST(NeighbourSearch, PrunesAndAbandons) {
    std::mt19937 rng(194);
    // Queries near one B image each: the bound of that one is low, and the
    // others' bounds exceed its distance. Their second and third nearest are
    // far, and most exact distances started for them are abandoned. The same
    // images scaled by 2^-530 have subnormal distances and bounds, which
    // must order the candidates as well.
    const long countB = 300;
    std::vector<double> planes = randomPlanes(10, 10, countB, rng);
    std::vector<double> near(planes.begin(), planes.begin() + 8 * 2 * 100);
    for (double& v : near)
        v += v == 0.0 ? 0.0 : 0.01;
    NeighbourMethod bounded; // the bounds' work, whether or not it pays here
    bounded.fallback = NeighbourMethod::Fallback::Never;
    for (double scale : {1.0, std::ldexp(1.0, -530)}) {
        SCOPED_TRACE(scale);
        Stack B(10, 10, countB), A(10, 10, 8);
        std::vector<double> scaledB = planes, scaledA = near;
        for (double& v : scaledB)
            v *= scale;
        for (double& v : scaledA)
            v *= scale;
        fillContext(B, scaledB);
        fillContext(A, scaledA);
        for (long k : {1L, 3L}) {
            NeighbourCounts counts;
            const Answer answer = searched(problemOf(A, B, 1, k), bounded, 0, &counts);
            EXPECT_TRUE(sameAnswer(answer, sortedRows(A, B, 1, k)));
            EXPECT_EQ(counts.bounded, 8u * countB);
            if (k == 1) {
                EXPECT_LT(counts.started, 8u * countB / 10);
            } else {
                EXPECT_LT(counts.completed, counts.started / 10);
                // A good part of them on their plane minima alone, where the
                // lanes take the minima (not the 128-bit ones), and in the
                // plain loops on every processor.
                if (exactWidth(bounded.widest) != VectorWidth::Sse2) {
                    EXPECT_GT(counts.minimaAbandoned, counts.started / 10);
                }
                NeighbourMethod plainLoops = bounded;
                plainLoops.lanes = false;
                NeighbourCounts plainCounts;
                EXPECT_TRUE(sameAnswer(searched(problemOf(A, B, 1, k), plainLoops, 0, &plainCounts),
                                       answer));
                EXPECT_GT(plainCounts.minimaAbandoned, plainCounts.started / 10);
            }
        }
    }
}

TEST(NeighbourSearch, StopsAtTiesItCannotWin) {
    // Every distance 0 (features too small for their squares to be more than
    // 0): the first k images, and the search stops after them, at the first
    // bound equal to the k-th distance with a larger index.
    std::mt19937 rng(198);
    std::vector<double> planes = randomPlanes(6, 6, 50, rng);
    for (double& v : planes)
        v *= std::ldexp(1.0, -1060);
    Stack A(6, 6, 3), B(6, 6, 50);
    fillContext(B, planes);
    fillContext(A, std::vector<double>(planes.begin(), planes.begin() + 3 * 2 * 36));
    NeighbourMethod bounded;
    bounded.fallback = NeighbourMethod::Fallback::Never;
    for (long k : {1L, 4L}) {
        NeighbourCounts counts;
        const Answer answer = searched(problemOf(A, B, 1, k), bounded, 0, &counts);
        EXPECT_TRUE(sameAnswer(answer, sortedRows(A, B, 1, k)));
        EXPECT_EQ(counts.started, 3u * k);
    }
}

TEST(NeighbourSearch, FallsBackToTheKernelWhereTheBoundsDoNotPay) {
    std::mt19937 rng(197);
    // Blocks of 4 queries: random ones (no near neighbours: the first of
    // them finds that the bounds do not pay), then copies of B images moved
    // a little (the next block's first query, alone, finds that they do),
    // a random one before three copies (it falls back alone: the next query
    // does not), then random ones again.
    const long countB = 120;
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> planes(8 * 8 * 2 * countB), queries(8 * 8 * 2 * 16);
    for (double& v : planes)
        v = uniform(rng);
    for (double& v : queries)
        v = uniform(rng);
    Stack B(8, 8, countB);
    fillContext(B, planes);
    for (std::size_t i = 0; i < 4 * 2 * 64; ++i)
        queries[4 * 2 * 64 + i] = planes[i] + 0.01;
    for (std::size_t i = 2 * 64; i < 4 * 2 * 64; ++i)
        queries[8 * 2 * 64 + i] = planes[4 * 2 * 64 + i] + 0.01;
    Stack A(8, 8, 16);
    fillContext(A, queries);
    for (long radius : {1L, 2L}) {
        for (long k : {1L, 5L, 30L}) {
            SCOPED_TRACE(testing::Message() << "radius " << radius << ", k " << k);
            NeighbourCounts counts, fromPlanes;
            const Answer answer =
                searched(problemOf(A, B, radius, k), NeighbourMethod{}, 0, &counts, 4);
            EXPECT_TRUE(sameAnswer(answer, sortedRows(A, B, radius, k)));
            // From the planes: the same bounds, so the same decisions.
            EXPECT_TRUE(sameAnswer(
                searched(planeProblemOf(A, B, radius, k), NeighbourMethod{}, 0, &fromPlanes, 4),
                answer));
            EXPECT_EQ(fromPlanes.kernelRows, counts.kernelRows);
            EXPECT_EQ(fromPlanes.started, counts.started);
            // k = 30 cannot leave out three quarters of the pairs: every
            // row from the kernel. At k = 1 the random blocks' rows, all
            // but a query or two that finish first; at k = 5 the copies'
            // other neighbours are as far as the random ones'.
            if (k == 30) {
                EXPECT_EQ(counts.kernelRows, 16u * countB);
            } else if (k == 1) {
                EXPECT_GE(counts.kernelRows, 6u * countB);
                EXPECT_LE(counts.kernelRows, 9u * countB);
            } else {
                EXPECT_GE(counts.kernelRows, 6u * countB);
            }
        }
    }
}

TEST(NeighbourSearch, QueriesSearchedByHelpersGiveTheSameLists) {
    // Blocks of 8 queries offered to a second thread: their bounds in parts
    // of the B images, then their queries. B images in clusters of 5 near copies; queries near a
    // cluster (the search) among random ones (rows from the kernel, alone or for the rest of a
    // block), both forms.
    std::mt19937 rng(211);
    const long countB = 90, countA = 40;
    const std::size_t image = 7 * 6 * 2;
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> centres(image * countB / 5), planes(image * countB),
        queries(image * countA);
    for (double& v : centres)
        v = uniform(rng);
    for (std::size_t i = 0; i < planes.size(); ++i)
        planes[i] = centres[i / image / 5 * image + i % image] + 0.01 * uniform(rng);
    for (std::size_t i = 0; i < queries.size(); ++i)
        queries[i] = (i / image) % 5 < 3 ? centres[(i / image) % (countB / 5) * image + i % image] +
                                               0.01 * uniform(rng)
                                         : uniform(rng);
    Stack A(7, 6, countA), B(7, 6, countB);
    fillContext(A, queries);
    fillContext(B, planes);
    for (long k : {1L, 4L}) {
        const Answer expected = sortedRows(A, B, 1, k);
        for (const NeighbourProblem& p : {problemOf(A, B, 1, k), planeProblemOf(A, B, 1, k)}) {
            SCOPED_TRACE(testing::Message() << "k " << k << (p.planesA ? ", planes" : ""));
            std::vector<std::uint8_t> flagsA(p.countA), flagsB(p.countB);
            classifyImages(A.values.data(), p.countA, p.rows, p.cols, 0, p.countA, flagsA.data());
            classifyImages(B.values.data(), p.countB, p.rows, p.cols, 0, p.countB, flagsB.data());
            // With no fallback each query's work depends on its keys alone:
            // the same pairs bounded and started as on one thread.
            NeighbourMethod noFallback;
            noFallback.fallback = NeighbourMethod::Fallback::Never;
            for (const NeighbourMethod& method : {NeighbourMethod{}, noFallback}) {
                const bool fallback = method.fallback == NeighbourMethod::Fallback::Measured;
                SCOPED_TRACE(fallback ? "fallback" : "no fallback");
                NeighbourCounts alone;
                searched(p, method, 0, &alone, 8);
                // Until the helper has taken parts and queries (the threads
                // may not meet).
                bool helped = false;
                for (int attempt = 0; attempt < 50 && !helped; ++attempt) {
                    NeighbourScratch owner, helper;
                    ASSERT_TRUE(owner.reserve(p, 8) && helper.reserve(p, 8));
                    Answer answer;
                    answer.idx.assign(std::size_t(p.k) * p.countA, -1.0);
                    answer.dist.assign(answer.idx.size(), -1.0);
                    QueryShare share;
                    share.holdOpen();
                    NeighbourCounts counts, helperCounts;
                    std::thread helping([&] {
                        for (;;) {
                            const bool took =
                                helpNeighbours(p, method, flagsA.data(), flagsB.data(), share,
                                               helper, &helperCounts);
                            if (!took && !share.open())
                                break;
                        }
                    });
                    nearestNeighbours(p, method, flagsA.data(), flagsB.data(), 0, p.countA, owner,
                                      {answer.idx.data(), answer.dist.data(), p.k}, &counts,
                                      &share);
                    share.close();
                    helping.join();
                    EXPECT_TRUE(sameAnswer(answer, expected));
                    if (!fallback) {
                        EXPECT_EQ(counts.bounded + helperCounts.bounded, alone.bounded);
                        EXPECT_EQ(counts.started + helperCounts.started, alone.started);
                        EXPECT_EQ(counts.completed + helperCounts.completed, alone.completed);
                    }
                    helped = helperCounts.bounded > 0 && helperCounts.started > 0;
                }
                EXPECT_TRUE(helped);
            }
        }
    }
}

TEST(NeighbourSearch, KernelRowsFromPlanesExpandInRunsAndChunks) {
    // Images whose features take more than a few of the expansion's bytes:
    // 31 x 31 takes the B images 16 at a time, 43 x 43 the queries and the
    // B images 15 at a time; every row from the kernel, and from the planes
    // the rows of the features, bit for bit, NaN included.
    std::mt19937 rng(311);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (long side : {31L, 43L}) {
        const long countA = 17, countB = 40;
        std::vector<double> planesA(side * side * 2 * countA), planesB(side * side * 2 * countB);
        for (double& v : planesA)
            v = uniform(rng);
        for (double& v : planesB)
            v = uniform(rng);
        planesB[side * side * 30 + 5] = kNaN;
        Stack A(side, side, countA), B(side, side, countB);
        fillContext(A, planesA);
        fillContext(B, planesB);
        SCOPED_TRACE(testing::Message() << side << " x " << side);
        NeighbourMethod kernel;
        kernel.fallback = NeighbourMethod::Fallback::Always;
        const Answer expected = sortedRows(A, B, 1, 3);
        EXPECT_TRUE(sameAnswer(searched(planeProblemOf(A, B, 1, 3), kernel, 0), expected));
        EXPECT_TRUE(sameAnswer(searched(planeProblemOf(A, B, 1, 3), kernel, 7), expected));
    }
}

TEST(NeighbourBounds, CandidateKeysOrderAsTheBoundsAndStayBelowThem) {
    // Across every magnitude, subnormal ones and the edges of the ranges
    // included: keys ascend with the bounds, a key never stands for more
    // than its bound and for no less than its first 21 bits, and bounds of
    // 21 bits or fewer come back exactly.
    std::vector<double> bounds = {0.0,
                                  std::ldexp(1.0, -1074),
                                  std::ldexp(3.0, -1074),
                                  std::ldexp(1.0, -1060),
                                  std::ldexp(1.0, -1060) + std::ldexp(1.0, -1074),
                                  std::ldexp(0x1FFFFF, -1074),
                                  std::ldexp(0x3FFFFF, -1074),
                                  DBL_MIN - std::ldexp(1.0, -1074),
                                  DBL_MIN,
                                  1.0,
                                  1.0 + std::ldexp(1.0, -20),
                                  1.0 + std::ldexp(1.0, -21),
                                  DBL_MAX,
                                  kInf};
    std::mt19937 rng(199);
    std::uniform_int_distribution<int> exponent(-1100, 1030);
    std::uniform_real_distribution<double> fraction(1.0, 2.0);
    for (int i = 0; i < 2000; ++i)
        bounds.push_back(std::ldexp(fraction(rng), exponent(rng)));
    std::sort(bounds.begin(), bounds.end());
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        const double x = bounds[i];
        const std::uint32_t key = boundKey(x);
        const double back = boundOfKey(key);
        EXPECT_LE(back, x) << x;
        if (std::isfinite(x)) {
            EXPECT_GE(back, x * (1.0 - std::ldexp(1.0, -20))) << x;
        }
        if (x == std::ldexp(0x1FFFFF, -1074) || x == 1.0 + std::ldexp(1.0, -20) || x == DBL_MIN ||
            x == kInf || x == 0.0) {
            EXPECT_EQ(back, x) << x;
        }
        if (i > 0) {
            EXPECT_LE(boundKey(bounds[i - 1]), key) << bounds[i - 1] << " and " << x;
        }
        EXPECT_LT(key, kNaNImageKey);
    }
    EXPECT_EQ(boundKey(kNaN), 0u);
    EXPECT_EQ(boundKey(-0.0), 0u);
}

TEST(NeighbourBounds, StayBelowTheDistanceOnAdversarialValues) {
    std::mt19937 rng(195);
    std::uniform_int_distribution<int> scale(0, 4);
    std::uniform_real_distribution<double> ordinary(0.5, 1.5);
    // At radius 0 the two-plane bound and the plane minima are reorderings
    // of the distance's own terms: on values of one magnitude, without their
    // safety factor, they come out above the distance for about half the
    // pairs. Then huge, tiny and
    // ordinary magnitudes and signed zeros, at every radius.
    // The float bound on values of one magnitude at radius 0 likewise, and
    // across the magnitudes it takes.
    for (int magnitudes : {0, 1, 2}) {
        const bool mixed = magnitudes == 1;
        std::size_t inFloats = 0; // pairs whose float bound is not the double one
        for (long radius : {0L, 1L, 2L}) {
            SCOPED_TRACE(testing::Message()
                         << "radius " << radius << ", magnitudes " << magnitudes);
            const long rows = 6, cols = 5, count = 40;
            std::vector<double> planes = randomPlanes(rows, cols, count, rng);
            for (double& v : planes) {
                const double factors[] = {1.0, 1e150, 1e-160, 1e300, -0.0};
                const double floatFactors[] = {1.0, 0x1p29, 0x1p-99, 1e-10, -0.0};
                if (magnitudes == 0)
                    v = ordinary(rng);
                else if (mixed)
                    v = factors[scale(rng)] == 0.0 ? (v == 0.0 ? -0.0 : v)
                                                   : v * factors[scale(rng)];
                else
                    v = v == 0.0 ? v : ordinary(rng) * floatFactors[scale(rng)];
            }
            Stack A(rows, cols, count / 2), B(rows, cols, count / 2);
            fillContext(A, std::vector<double>(planes.begin(), planes.begin() + planes.size() / 2));
            fillContext(B, std::vector<double>(planes.begin() + planes.size() / 2, planes.end()));
            const NeighbourProblem p = problemOf(A, B, radius, 1);
            std::vector<std::uint8_t> flags(static_cast<std::size_t>(A.count));
            classifyImages(A.values.data(), p.countA, p.rows, p.cols, 0, p.countA, flags.data());
            EXPECT_EQ(flags[0], kImageTwoPlane);
            for (std::uint32_t a = 0; a < p.countA; ++a)
                for (std::uint32_t b = 0; b < p.countB; ++b) {
                    const double d = distortionDistance(
                        {p.featA, p.featB, p.countA, p.countB, p.rows, p.cols, p.radius}, a, b);
                    if (std::isnan(d))
                        continue;
                    const double full = envelopeBound(p, a, b);
                    EXPECT_FALSE(full > d) << a << ", " << b << ": " << full << " above " << d;
                    for (VectorWidth w :
                         {VectorWidth::Plain, VectorWidth::Avx, VectorWidth::Avx512}) {
                        const double cheap = twoPlaneBound(p, a, b, w);
                        EXPECT_FALSE(cheap > d) << a << ", " << b << " at width " << int(w) << ": "
                                                << cheap << " above " << d;
                        const double floats = twoPlaneBound(p, a, b, w, true);
                        EXPECT_FALSE(floats > d) << a << ", " << b << " at width " << int(w)
                                                 << ": in floats " << floats << " above " << d;
                        inFloats += !sameBits(floats, cheap);
                    }
                    for (VectorWidth w : {VectorWidth::Plain, VectorWidth::Sse2, VectorWidth::Avx,
                                          VectorWidth::Avx512}) {
                        const PlaneMinimaBounds minima = planeMinimaBounds(p, a, b, w);
                        EXPECT_FALSE(minima.weighted > d || minima.perPixel > d)
                            << a << ", " << b << " at width " << int(w) << ": minima "
                            << minima.weighted << " and " << minima.perPixel << " above " << d;
                    }
                }
            for (long k : {1L, 5L})
                expectExact(A, B, radius, k);
        }
        // (the float bound taken where the values allow, and only there)
        if (mixed) {
            EXPECT_EQ(inFloats, 0u);
        } else {
            EXPECT_GT(inFloats, 0u);
        }
    }
}

TEST(NeighbourBounds, FloatBoundRoundsOutwardWithinItsRange) {
    // Floats, the midpoints between them, the range's edges; every value
    // held between its two floats, tightly, at every width; the envelope's
    // lows rounded down and highs up.
    const BoundGeometry g = boundGeometry(5, 3, 1); // 15 pixels of 16, floats of 16
    std::mt19937 rng(201);
    std::uniform_int_distribution<int> exponent(-100, 29);
    std::uniform_real_distribution<double> fraction(1.0, 2.0);
    std::vector<double> values = {
        0.0,    -0.0,    1.0,      1.0 + 0x1p-24, -(1.0 + 0x1p-24), 1.0 + 0x1p-23,
        0x1p30, -0x1p30, 0x1p-100, -0x1p-100,     0x1p-100 * 1.5,   -0x1p-99 * (1.0 + 0x1p-52),
        0.1,    -1e-30};
    while (values.size() % 30 != 0 || values.size() < 600)
        values.push_back((rng() % 2 ? -1.0 : 1.0) * std::ldexp(fraction(rng), exponent(rng)));
    for (VectorWidth w : {VectorWidth::Plain, VectorWidth::Avx, VectorWidth::Avx512}) {
        for (std::size_t from = 0; from < values.size(); from += 30) {
            std::vector<double> query(2 * g.planePadded, 0.0), envelope(4 * g.planePadded, 0.0);
            for (int c = 0; c < 2; ++c)
                for (std::size_t i = 0; i < g.plane; ++i) {
                    query[g.planePadded * c + i] = values[from + 15 * c + i];
                    envelope[g.planePadded * 2 * c + i] = values[from + 15 * c + i];
                    envelope[g.planePadded * (2 * c + 1) + i] = values[from + 15 * (1 - c) + i];
                }
            std::vector<float> q(4 * floatPadded(g), -1.0f), e(4 * floatPadded(g), -1.0f);
            ASSERT_TRUE(floatQueryPlanes(g, query.data(), w, q.data()));
            ASSERT_TRUE(floatEnvelope(g, envelope.data(), w, e.data()));
            for (int c = 0; c < 2; ++c)
                for (std::size_t i = 0; i < floatPadded(g); ++i) {
                    const double a = i < g.plane ? query[g.planePadded * c + i] : 0.0;
                    const double lo = q[floatPadded(g) * 2 * c + i];
                    const double hi = q[floatPadded(g) * (2 * c + 1) + i];
                    EXPECT_TRUE(lo <= a && a <= hi && hi - lo <= std::fabs(a) * 0x1p-20 + 0x1p-145)
                        << a << " held as " << lo << " .. " << hi << " at width " << int(w);
                }
            for (int i = 0; i < 4; ++i)
                for (std::size_t j = 0; j < floatPadded(g); ++j) { // 0 beyond the plane
                    const double x = j < g.plane ? envelope[g.planePadded * i + j] : 0.0;
                    const double f = e[floatPadded(g) * i + j];
                    EXPECT_TRUE(i % 2 == 0 ? f <= x : f >= x) << x << " as " << f;
                }
        }
        // Outside the range: in one pixel of one plane, the rest ordinary.
        for (double outside : {0x1p30 * (1.0 + 0x1p-52), -0x1p31, 0x1p-101, -0x1p-120, 0x1p-1074,
                               kInf, -kInf, kNaN}) {
            for (std::size_t at : {std::size_t(0), g.planePadded + 14}) {
                std::vector<double> query(2 * g.planePadded, 0.5);
                query[at] = outside;
                std::vector<float> q(4 * floatPadded(g));
                EXPECT_FALSE(floatQueryPlanes(g, query.data(), w, q.data()))
                    << outside << " at " << at << ", width " << int(w);
                std::vector<double> envelope(4 * g.planePadded, 0.5);
                envelope[at + 2 * g.planePadded] = outside;
                EXPECT_FALSE(floatEnvelope(g, envelope.data(), w, q.data()))
                    << outside << " at " << at << ", width " << int(w);
            }
        }
    }
}

TEST(NeighbourBounds, FloatSumsStayBelowTheExactSumOfTheirGaps) {
    // The float sums round up about as often as down: without their factor,
    // about half of these come out above the exact sum of the same gaps
    // (their differences and squares exact in a double, their sum nearly
    // so). Four queries at a time give each query's own sum's bits.
    const BoundGeometry g = boundGeometry(28, 28, 1);
    const std::size_t n = floatPadded(g);
    std::mt19937 rng(202);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    for (VectorWidth w : {VectorWidth::Plain, VectorWidth::Avx, VectorWidth::Avx512})
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<float> queries(kTwoPlaneQueries * 4 * n, 0.0f), envelope(4 * n, 0.0f);
            const auto interval = [&](float* lo, float* hi) {
                const float x = value(rng), y = value(rng);
                *lo = std::min(x, y);
                *hi = std::max(x, y);
            };
            for (std::size_t i = 0; i < g.plane; ++i)
                for (int c = 0; c < 2; ++c) {
                    interval(&envelope[(2 * c) * n + i], &envelope[(2 * c + 1) * n + i]);
                    for (int q = 0; q < kTwoPlaneQueries; ++q) {
                        float* query = queries.data() + 4 * n * q;
                        interval(&query[(2 * c) * n + i], &query[(2 * c + 1) * n + i]);
                    }
                }
            const float* each[kTwoPlaneQueries];
            for (int q = 0; q < kTwoPlaneQueries; ++q)
                each[q] = queries.data() + 4 * n * q;
            double sums[kTwoPlaneQueries];
            twoPlaneFloatSums(g, each, envelope.data(), w, sums);
            for (int q = 0; q < kTwoPlaneQueries; ++q) {
                double exact = 0.0;
                for (std::size_t i = 0; i < g.plane; ++i)
                    for (int c = 0; c < 2; ++c) {
                        const double gap = std::max(
                            {double(envelope[2 * c * n + i]) - each[q][(2 * c + 1) * n + i],
                             double(each[q][2 * c * n + i]) - envelope[(2 * c + 1) * n + i], 0.0});
                        exact += 9.0 * gap * gap;
                    }
                EXPECT_TRUE(sameBits(sums[q], twoPlaneFloatSum(g, each[q], envelope.data(), w)));
                const double bound = floatSumBound(g, sums[q]);
                EXPECT_LE(bound, exact) << "width " << int(w) << ", trial " << trial;
                EXPECT_GE(bound, exact * 0.998) << "width " << int(w) << ", trial " << trial;
            }
        }
}

TEST(NeighbourBounds, EnvelopesAreEachWindowsSmallestAndLargestValue) {
    // Columns shorter than, as long as and longer than twice the reach, so
    // that both ways of taking the columns' windows are met; ties and
    // signed zeros among the values.
    std::mt19937 rng(199);
    std::uniform_int_distribution<int> value(-3, 3);
    for (std::uint32_t rows : {1u, 2u, 3u, 5u, 8u, 11u, 28u})
        for (std::uint32_t cols : {1u, 2u, 4u, 7u})
            for (std::int32_t radius : {-1, 0, 1, 2, 3, 5}) {
                SCOPED_TRACE(testing::Message() << rows << " x " << cols << ", radius " << radius);
                const BoundGeometry g = boundGeometry(rows, cols, radius);
                std::vector<double> values(g.plane), lo(g.plane), hi(g.plane), tmp(2 * g.plane);
                for (double& v : values)
                    v = value(rng) == 0 ? -0.0 : value(rng) * 0.5;
                const std::int64_t r = std::max(radius, 0);
                for (VectorWidth w : {VectorWidth::Plain, VectorWidth::Avx, VectorWidth::Avx512}) {
                    planeEnvelope(g, values.data(), lo.data(), hi.data(), tmp.data(), w);
                    for (std::int64_t y = 0; y < cols; ++y)
                        for (std::int64_t x = 0; x < rows; ++x) {
                            double l = kInf, h = -kInf;
                            for (std::int64_t yw = std::max<std::int64_t>(0, y - r);
                                 yw <= std::min<std::int64_t>(cols - 1, y + r); ++yw)
                                for (std::int64_t xw = std::max<std::int64_t>(0, x - r);
                                     xw <= std::min<std::int64_t>(rows - 1, x + r); ++xw) {
                                    l = std::min(l, values[xw + rows * yw]);
                                    h = std::max(h, values[xw + rows * yw]);
                                }
                            EXPECT_EQ(lo[x + rows * y], l)
                                << x << ", " << y << " at width " << int(w);
                            EXPECT_EQ(hi[x + rows * y], h)
                                << x << ", " << y << " at width " << int(w);
                        }
                }
            }
}

TEST(NeighbourBounds, TwoPlaneStructureIsCheckedOnEveryValue) {
    std::mt19937 rng(196);
    Stack A = contextStack(6, 6, 3, rng), B = contextStack(6, 6, 30, rng);
    // One feature of one pixel of B image 4 and of query 2 no longer the
    // context of its planes: B image 4 now matches query 0 better than the
    // planes would say.
    B.at(2, 3, 4, 0) = A.at(2, 3, 0, 0);
    A.at(5, 0, 2, 17) += 1.0;
    std::vector<std::uint8_t> flagsA(3), flagsB(30);
    classifyImages(A.values.data(), 3, 6, 6, 0, 3, flagsA.data());
    classifyImages(B.values.data(), 30, 6, 6, 0, 30, flagsB.data());
    EXPECT_EQ(flagsA, (std::vector<std::uint8_t>{kImageTwoPlane, kImageTwoPlane, 0}));
    for (std::uint32_t b = 0; b < 30; ++b)
        EXPECT_EQ(flagsB[b], b == 4 ? 0 : kImageTwoPlane) << b;
    for (long radius : {0L, 1L})
        expectExact(A, B, radius, 5);
}
