// Every query against every point, in blocks: the point blocks stay in the
// cache while all rows of a query block pass over them. A dot product screen
// on centred coordinates, norm(q) + norm(p) - 2 q'p with the products in
// float, keeps the candidates; their exact distances come from the formula,
// and only those enter the lists. The screen's bound widens the k-th exact
// distance by more than the rounding of the formula, of the centring, of
// the float coordinates and of the products can move a distance
// (screeningBound), so no point that belongs in a list is dropped.
#include "blocked_products.h"

#include "neighbour_heap.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

// About 128 KiB of points per block, in whole steps of the widest kernel.
std::int64_t panelsPerBlock(std::int64_t d) {
    const std::int64_t panels = (std::int64_t(1) << 17) / (d * kPanelWidth * 4);
    return std::max<std::int64_t>(kAvx512Step, panels / kAvx512Step * kAvx512Step);
}

namespace {

// The points' bounds of a screen whose pairs go to the queries' lists only.
constexpr double kNever = -std::numeric_limits<double>::infinity();
const double kQueriesOnly[kAvx512Step * kPanelWidth] = {
    kNever, kNever, kNever, kNever, kNever, kNever, kNever, kNever, kNever, kNever, kNever,
    kNever, kNever, kNever, kNever, kNever, kNever, kNever, kNever, kNever, kNever, kNever,
    kNever, kNever, kNever, kNever, kNever, kNever, kNever, kNever, kNever, kNever};

} // namespace

ScreenKernel screenKernelFor(VectorWidth widest) {
    if (widest >= VectorWidth::Avx512 && haveAvx512())
        return {screenPanelsAvx512, kAvx512Step};
    if (widest >= VectorWidth::Avx && haveAvx2Fma())
        return {screenPanelsAvx2, 1};
    return {screenPanelsPlain, 1};
}

// The mean only centres the screen's products, and the scale only keeps
// them in float's range; any mean and scale keep the screen sound, so the
// parts' running means are combined by their weights (which cannot
// overflow, as a sum might).
void startPanels(KnnIndex& index) {
    const std::int64_t d = index.d, n = index.n;
    const std::int64_t panelCount = (n + kPanelWidth - 1) / kPanelWidth;
    const std::int64_t parts = (n + kPanelPart - 1) / kPanelPart;
    index.panels.reset(new float[std::size_t(panelCount * d * kPanelWidth)]);
    index.panelNorms.assign(std::size_t(panelCount * kPanelWidth), 0.0);
    index.centredNorms.assign(std::size_t(n), 0.0);
    index.mean.assign(std::size_t(d), 0.0);
    index.partMeans.assign(std::size_t(parts * d), 0.0);
    index.partLargest.assign(std::size_t(parts), 0.0);
    index.panelRound = 0;
    index.largestNorm = index.largestPanelNorm = 0;
    index.scale = 1;
}

std::int64_t panelParts(const KnnIndex& index) {
    return index.panelRound < 2 ? (index.n + kPanelPart - 1) / kPanelPart : 0;
}

void buildPanelPart(KnnIndex& index, std::int64_t part) {
    const std::int64_t d = index.d;
    const std::int64_t first = part * kPanelPart, last = std::min(index.n, first + kPanelPart);
    const double* x = index.points;
    if (index.panelRound == 0) {
        double* mean = index.partMeans.data() + part * d;
        double largest = 0;
        for (std::int64_t p = first; p < last; ++p) {
            for (std::int64_t i = 0; i < d; ++i) {
                mean[i] += (x[p * d + i] - mean[i]) / double(p - first + 1);
                largest = std::max(largest, std::fabs(x[p * d + i]));
            }
        }
        index.partLargest[part] = largest;
        return;
    }
    const double* mean = index.mean.data();
    const double scale = index.scale;
    const std::int64_t end = (last + kPanelWidth - 1) / kPanelWidth * kPanelWidth;
    for (std::int64_t p = first; p < end; ++p) {
        float* panel = index.panels.get() + (p / kPanelWidth) * d * kPanelWidth + p % kPanelWidth;
        if (p >= last) { // past the last point
            for (std::int64_t i = 0; i < d; ++i)
                panel[i * kPanelWidth] = 0;
            continue;
        }
        double norm = 0, panelNorm = 0;
        for (std::int64_t i = 0; i < d; ++i) {
            const double c = x[p * d + i] - mean[i];
            const float f = static_cast<float>(c * scale);
            panel[i * kPanelWidth] = f;
            norm += c * c;
            panelNorm += double(f) * double(f);
        }
        index.centredNorms[p] = norm;
        index.panelNorms[p] = panelNorm;
    }
}

void nextPanelRound(KnnIndex& index) {
    const std::int64_t d = index.d, n = index.n;
    if (index.panelRound++ == 0) {
        double largest = 0;
        for (std::int64_t part = 0; part * kPanelPart < n; ++part) {
            const double weight = double(std::min(n - part * kPanelPart, kPanelPart)) / double(n);
            for (std::int64_t i = 0; i < d; ++i)
                index.mean[i] += weight * index.partMeans[part * d + i];
            largest = std::max(largest, index.partLargest[part]);
        }
        // Centred coordinates are at most twice the largest; times the scale
        // at most 1, so no float product or sum of the screen overflows.
        if (largest > 0 && largest <= DBL_MAX / 4)
            index.scale = std::ldexp(1.0, -(std::ilogb(2 * largest) + 1));
        return;
    }
    // A norm that overflowed or is NaN widens every bound to +Inf.
    for (std::int64_t p = 0; p < n; ++p) {
        if (!(index.centredNorms[p] <= index.largestNorm))
            index.largestNorm = index.centredNorms[p];
        if (!(index.panelNorms[p] <= index.largestPanelNorm))
            index.largestPanelNorm = index.panelNorms[p];
    }
}

// Why no point of a list is screened out. Every product and sum of the
// formula, the centring and the norms is off by at most u = 2^-53 relative
// and, for a product that lands below the normal range, t/2 absolute, t the
// smallest subnormal (a sum or difference is exact there). So for a point
// whose formula distance is at most kth, the centred points lie within
// sqrt(kth (1 + 2(d + 2)u) + dt) + 2u sqrt(Nq + Np) of each other, Nq and
// Np their squared norms: below `centred`, whose `slack` holds the second
// term and the dt. Times the scale s (a power of two) and rounded to float,
// with v = 2^-24 and f the smallest float subnormal, the panel points a and
// b lie within s centred + 2v sqrt(A + B) + sqrt(d) f, A and B their
// squared norms: below `reach`. The screened distance exceeds |a - b|^2 by
// at most the float rounding of the products, (1.07 dv)(A + B) + 2df while
// dv <= 1/16, and the double rounding of the norms and of the screen's sum,
// about (d + 4)u (A + B): below `panelSlack`. The factors are several times
// what each term needs, which also covers the rounding of the bound's own
// steps. Centred norms above 2^1000 could overflow the double sums, and
// beyond 2^20 coordinates the float sums' bound grows: there every point is
// kept.
double screeningBound(double kth, double queryNorm, double panelNorm, const KnnIndex& index) {
    const double d = double(index.d);
    const double infinity = std::numeric_limits<double>::infinity();
    if (!(index.largestNorm <= std::ldexp(1.0, 1000)) || d > std::ldexp(1.0, 20))
        return infinity;
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double tinyFloat = double(std::numeric_limits<float>::denorm_min());
    const double slack =
        32 * (d + 2) * DBL_EPSILON * (queryNorm + index.largestNorm) + 64 * (d + 2) * tiny;
    const double centred = std::sqrt(kth * (1 + 4 * (d + 2) * DBL_EPSILON)) + std::sqrt(slack);
    const double panelNorms = panelNorm + index.largestPanelNorm;
    const double reach = index.scale * centred + 8 * double(FLT_EPSILON) * std::sqrt(panelNorms) +
                         4 * std::sqrt(d) * tinyFloat;
    const double panelSlack =
        4 * (d + 2) * double(FLT_EPSILON) * panelNorms + 64 * (d + 2) * tinyFloat;
    const double bound = reach * reach + panelSlack;
    return std::isnan(bound) ? infinity : bound;
}

void screenPanelsPlain(const ScreenRow& row, const float* panels, const double* norms,
                       const double* pointBounds, int count, KeptBits* kept) {
    for (int c = 0; c < count; ++c) {
        const float* panel = panels + c * row.d * kPanelWidth;
        float dot[kQueryRow][kPanelWidth] = {};
        for (std::int64_t i = 0; i < row.d; ++i) {
            for (int j = 0; j < kQueryRow; ++j) {
                for (int l = 0; l < kPanelWidth; ++l)
                    dot[j][l] += row.queries[i * kQueryRow + j] * panel[i * kPanelWidth + l];
            }
        }
        for (int j = 0; j < kQueryRow; ++j) {
            kept[c][j] = 0;
            for (int l = 0; l < kPanelWidth; ++l) {
                const double product = dot[j][l];
                const double screened =
                    (row.queryNorms[j] + norms[c * kPanelWidth + l]) - (product + product);
                if (!(screened > row.bounds[j]) || !(screened > pointBounds[c * kPanelWidth + l]))
                    kept[c][j] = std::uint16_t(kept[c][j] | 1u << l);
            }
        }
    }
}

namespace {

// The points that one screen call (a row of queries against `panels` panels
// from `firstPanel`) kept, added to the pending pairs.
void collectKept(const KnnIndex& index, std::int64_t row, std::int64_t count,
                 std::int64_t blockFirst, std::int64_t firstPanel, int panels, const KeptBits* kept,
                 PendingPairs& pending) {
    for (int c = 0; c < panels; ++c) {
        for (int word = 0; word < kQueryRow; ++word) {
            const std::int64_t j = row * kQueryRow + word, q = blockFirst + j;
            if (j >= count)
                break;
            for (std::uint16_t bits = kept[c][word]; bits != 0;
                 bits = std::uint16_t(bits & (bits - 1))) {
                const std::int64_t p = (firstPanel + c) * kPanelWidth + lowestBit(bits);
                if (p < index.n && p != q)
                    pending.pairs[pending.count++] = {std::int32_t(j), std::int32_t(p)};
            }
        }
    }
}

// The exact distances of the pending pairs, four pairs at a time, each
// summed in its own order as squaredDistance sums it (one sum alone waits on
// its additions, so up to three wait for the next call unless `all`), offered
// to the queries' heaps; the heaps keep the k least by (distance, point
// number) in any order of offers. The bounds of the queries whose heaps
// changed tighten.
void offerPending(const KnnIndex& index, KnnScratch& scratch, std::int64_t row,
                  std::int64_t blockFirst, bool all, PendingPairs& pending) {
    const std::int64_t k = scratch.k;
    const KeptPair* pairs = pending.pairs;
    double distances[sizeof(pending.pairs) / sizeof(KeptPair)];
    const int taken = pendingDistances(index.points, index.d, blockFirst, pending, all, distances);
    if (taken == 0)
        return;
    unsigned changed = 0;
    for (int i = 0; i < taken; ++i) {
        const std::int64_t j = pairs[i].j;
        NeighbourHeap heap{scratch.heapDistances.data() + j * k, scratch.heapPoints.data() + j * k,
                           scratch.heapSizes[j], k};
        if (distances[i] > heap.worst())
            continue;
        heap.offer(distances[i], pairs[i].point);
        scratch.heapSizes[j] = static_cast<std::int32_t>(heap.size);
        changed |= 1u << (j - row * kQueryRow);
    }
    for (int word = 0; word < kQueryRow; ++word) {
        if ((changed >> word & 1) == 0)
            continue;
        const std::int64_t j = row * kQueryRow + word, q = blockFirst + j;
        const double worst = scratch.heapSizes[j] < k ? std::numeric_limits<double>::infinity()
                                                      : scratch.heapDistances[j * k];
        scratch.bounds[j] =
            screeningBound(worst, index.centredNorms[q], index.panelNorms[q], index);
    }
    std::copy(pending.pairs + taken, pending.pairs + pending.count, pending.pairs);
    pending.count -= taken;
}

} // namespace

void blockedSearch(const KnnIndex& index, KnnScratch& scratch, const KnnLists& lists) {
    const std::int64_t k = scratch.k, first = lists.first, last = lists.last;
    double* d2 = lists.d2;
    std::int32_t* nn = lists.nn;
    const std::int64_t d = index.d;
    const std::int64_t n = index.n;
    const std::int64_t panelCount = (n + kPanelWidth - 1) / kPanelWidth;
    const std::int64_t blockPanels = panelsPerBlock(d);
    const ScreenKernel kernel = screenKernelFor(index.screenWidth);
    float* queryPanels = scratch.queryPanels.data();
    double* bounds = scratch.bounds.data();
    double queryNorms[kQueryBlock];

    for (std::int64_t blockFirst = first; blockFirst < last; blockFirst += kQueryBlock) {
        const std::int64_t count = std::min(kQueryBlock, last - blockFirst);
        const std::int64_t rows = (count + kQueryRow - 1) / kQueryRow;
        // Rows past the last query repeat it; their bits are ignored.
        for (std::int64_t j = 0; j < rows * kQueryRow; ++j) {
            const std::int64_t q = blockFirst + std::min(j, count - 1);
            const float* source =
                index.panels.get() + (q / kPanelWidth) * d * kPanelWidth + q % kPanelWidth;
            float* target = queryPanels + (j / kQueryRow) * d * kQueryRow + j % kQueryRow;
            for (std::int64_t i = 0; i < d; ++i)
                target[i * kQueryRow] = source[i * kPanelWidth];
            queryNorms[j] = index.panelNorms[q];
            bounds[j] = j < count ? std::numeric_limits<double>::infinity()
                                  : -std::numeric_limits<double>::infinity();
            scratch.heapSizes[j] = 0;
        }
        PendingPairs pending[kQueryBlock / kQueryRow];
        for (std::int64_t blockStart = 0; blockStart < panelCount; blockStart += blockPanels) {
            const std::int64_t blockEnd = std::min(panelCount, blockStart + blockPanels);
            for (std::int64_t r = 0; r < rows; ++r) {
                const ScreenRow row{queryPanels + r * d * kQueryRow, queryNorms + r * kQueryRow,
                                    bounds + r * kQueryRow, d};
                for (std::int64_t panel = blockStart; panel < blockEnd; panel += kernel.step) {
                    const int panels = int(std::min<std::int64_t>(kernel.step, blockEnd - panel));
                    KeptBits kept[kAvx512Step];
                    kernel.screen(row, index.panels.get() + panel * d * kPanelWidth,
                                  index.panelNorms.data() + panel * kPanelWidth, kQueriesOnly,
                                  panels, kept);
                    collectKept(index, r, count, blockFirst, panel, panels, kept, pending[r]);
                    offerPending(index, scratch, r, blockFirst, false, pending[r]);
                }
            }
        }
        for (std::int64_t r = 0; r < rows; ++r)
            offerPending(index, scratch, r, blockFirst, true, pending[r]);
        for (std::int64_t j = 0; j < count; ++j) {
            NeighbourHeap heap{scratch.heapDistances.data() + j * k,
                               scratch.heapPoints.data() + j * k, scratch.heapSizes[j], k};
            heap.drainInto(d2 + (blockFirst - first + j) * k, nn + (blockFirst - first + j) * k);
        }
    }
}

int pendingDistances(const double* points, std::int64_t d, std::int64_t firstQuery,
                     const PendingPairs& pending, bool all,
                     double (&distances)[sizeof(PendingPairs::pairs) / sizeof(KeptPair)]) {
    const KeptPair* pairs = pending.pairs;
    const int taken = all ? pending.count : pending.count / 4 * 4;
    auto query = [&](int i) { return points + (firstQuery + pairs[i].j) * d; };
    auto point = [&](int i) { return points + std::int64_t(pairs[i].point) * d; };
    int i = 0;
    for (; i + 4 <= taken; i += 4)
        squaredDistancesOfPairs4(query(i), point(i), query(i + 1), point(i + 1), query(i + 2),
                                 point(i + 2), query(i + 3), point(i + 3), d, distances + i);
    for (; i < taken; ++i)
        distances[i] = squaredDistance(query(i), point(i), d);
    return taken;
}
