// Every query against every point, in blocks: the point blocks stay in the
// cache while all rows of a query block pass over them. A dot product screen
// on centred coordinates, norm(q) + norm(p) - 2 q'p, keeps the candidates;
// their exact distances come from the formula, and only those enter the
// lists. The screen's bound widens the k-th exact distance by more than the
// rounding of the formula, of the centring and of the products can move a
// distance (screeningBound), so no point that belongs in a list is dropped.
#include "blocked_products.h"

#include "neighbour_heap.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MEXDIST_KNN_X86 1
#endif

namespace {

// About 128 KiB of points per block, at least one panel.
std::int64_t panelsPerBlock(std::int64_t d) {
    return std::max<std::int64_t>(1, (std::int64_t(1) << 17) / (d * kPanelWidth * 8));
}

bool plainScreenOnly = false;

int lowestBit(std::uint32_t mask) {
#if defined(__GNUC__)
    return __builtin_ctz(mask);
#else
    int bit = 0;
    while ((mask >> bit & 1) == 0)
        ++bit;
    return bit;
#endif
}

} // namespace

void usePlainScreenOnly(bool plainOnly) {
    plainScreenOnly = plainOnly;
}

// The mean only centres the screen's products; any mean keeps the screen
// sound, so the parts' running means are combined by their weights (which
// cannot overflow, as a sum might).
void startPanels(KnnIndex& index) {
    const std::int64_t d = index.d, n = index.n;
    const std::int64_t panelCount = (n + kPanelWidth - 1) / kPanelWidth;
    index.panels.reset(new double[std::size_t(panelCount * d * kPanelWidth)]);
    index.centredNorms.assign(std::size_t(panelCount * kPanelWidth), 0.0);
    index.mean.assign(std::size_t(d), 0.0);
    index.panelRound = 0;
    index.partMeans.assign(std::size_t(((n + kPanelPart - 1) / kPanelPart) * d), 0.0);
    index.largestNorm = 0;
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
        for (std::int64_t p = first; p < last; ++p) {
            for (std::int64_t i = 0; i < d; ++i)
                mean[i] += (x[p * d + i] - mean[i]) / double(p - first + 1);
        }
        return;
    }
    const double* mean = index.mean.data();
    const std::int64_t end = (last + kPanelWidth - 1) / kPanelWidth * kPanelWidth;
    for (std::int64_t p = first; p < end; ++p) {
        double* panel = index.panels.get() + (p / kPanelWidth) * d * kPanelWidth + p % kPanelWidth;
        if (p >= last) { // past the last point
            for (std::int64_t i = 0; i < d; ++i)
                panel[i * kPanelWidth] = 0;
            continue;
        }
        double norm = 0;
        for (std::int64_t i = 0; i < d; ++i) {
            const double c = x[p * d + i] - mean[i];
            panel[i * kPanelWidth] = c;
            norm += c * c;
        }
        index.centredNorms[p] = norm;
    }
}

void nextPanelRound(KnnIndex& index) {
    const std::int64_t d = index.d, n = index.n;
    if (index.panelRound++ == 0) {
        for (std::int64_t part = 0; part * kPanelPart < n; ++part) {
            const double weight = double(std::min(n - part * kPanelPart, kPanelPart)) / double(n);
            for (std::int64_t i = 0; i < d; ++i)
                index.mean[i] += weight * index.partMeans[part * d + i];
        }
        return;
    }
    // A norm that overflowed or is NaN widens every bound to +Inf.
    for (std::int64_t p = 0; p < n; ++p) {
        if (!(index.centredNorms[p] <= index.largestNorm))
            index.largestNorm = index.centredNorms[p];
    }
}

// Why no point of a list is screened out. With u = 2^-53 and the smallest
// subnormal t, every product and sum of the formula, of the centring, the
// norms and the screen is off by at most u relative and, for a product that
// lands below the normal range, t/2 absolute (a sum or difference is exact
// there). So for a point whose formula distance is at most kth, the exact
// distance of the centred points is below (sqrt(kth (1 + 2(d + 2)u) + dt) +
// 2u sqrt(Nq + Np))^2, and the screened distance exceeds that by at most
// 3(d + 2)u (Nq + Np) + 4dt, Nq and Np the centred squared norms. The slack
// below holds the relative part several times over (d < 2^24), and its
// absolute part, 64(d + 2)t, the underflow of all of them and of the bound's
// own steps. Norms above 2^1000 could make the screen's sums overflow:
// there every point is kept.
double screeningBound(double kth, double queryNorm, const KnnIndex& index) {
    const double unit = DBL_EPSILON;
    const double d = double(index.d);
    const double infinity = std::numeric_limits<double>::infinity();
    if (!(index.largestNorm <= std::ldexp(1.0, 1000)))
        return infinity;
    const double slack = 32 * (d + 2) * unit * (queryNorm + index.largestNorm) +
                         64 * (d + 2) * std::numeric_limits<double>::denorm_min();
    const double reach = std::sqrt(kth * (1 + 4 * (d + 2) * unit)) + std::sqrt(slack);
    const double bound = reach * reach + slack;
    return std::isnan(bound) ? infinity : bound;
}

std::uint32_t screenPanelPlain(const ScreenRow& row, const double* panel, const double* norms) {
    double dot[kQueryRow][kPanelWidth] = {};
    for (std::int64_t i = 0; i < row.d; ++i) {
        for (int j = 0; j < kQueryRow; ++j) {
            for (int l = 0; l < kPanelWidth; ++l)
                dot[j][l] += row.queries[i * kQueryRow + j] * panel[i * kPanelWidth + l];
        }
    }
    std::uint32_t mask = 0;
    for (int j = 0; j < kQueryRow; ++j) {
        for (int l = 0; l < kPanelWidth; ++l) {
            const double screened = (row.queryNorms[j] + norms[l]) - 2 * dot[j][l];
            if (!(screened > row.bounds[j]))
                mask |= std::uint32_t(1) << (j * kPanelWidth + l);
        }
    }
    return mask;
}

#if defined(MEXDIST_KNN_X86)
bool haveAvx2Fma() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// The eight sums stay in registers: a row of four queries against the two
// halves of the panel.
__attribute__((target("avx2,fma"))) inline __m256d screenedHalf(__m256d queryNorm, __m256d norms,
                                                                __m256d dot) {
    return _mm256_sub_pd(_mm256_add_pd(queryNorm, norms), _mm256_add_pd(dot, dot));
}

__attribute__((target("avx2,fma"))) inline std::uint32_t
keptBits(const ScreenRow& row, int j, const double* norms, __m256d low, __m256d high) {
    const __m256d queryNorm = _mm256_broadcast_sd(row.queryNorms + j);
    const __m256d bound = _mm256_broadcast_sd(row.bounds + j);
    // Not above the bound, NaN included.
    const __m256d keepLow =
        _mm256_cmp_pd(screenedHalf(queryNorm, _mm256_loadu_pd(norms), low), bound, _CMP_NGT_UQ);
    const __m256d keepHigh = _mm256_cmp_pd(
        screenedHalf(queryNorm, _mm256_loadu_pd(norms + 4), high), bound, _CMP_NGT_UQ);
    const int bits = _mm256_movemask_pd(keepLow) | _mm256_movemask_pd(keepHigh) << 4;
    return std::uint32_t(bits) << (j * kPanelWidth);
}

__attribute__((target("avx2,fma"))) std::uint32_t
screenPanelAvx2(const ScreenRow& row, const double* panel, const double* norms) {
    __m256d low0 = _mm256_setzero_pd(), high0 = low0, low1 = low0, high1 = low0;
    __m256d low2 = low0, high2 = low0, low3 = low0, high3 = low0;
    const double* q = row.queries;
    const std::int64_t d = row.d;
    for (std::int64_t i = 0; i < d; ++i, q += kQueryRow, panel += kPanelWidth) {
        const __m256d low = _mm256_loadu_pd(panel);
        const __m256d high = _mm256_loadu_pd(panel + 4);
        __m256d c = _mm256_broadcast_sd(q);
        low0 = _mm256_fmadd_pd(c, low, low0);
        high0 = _mm256_fmadd_pd(c, high, high0);
        c = _mm256_broadcast_sd(q + 1);
        low1 = _mm256_fmadd_pd(c, low, low1);
        high1 = _mm256_fmadd_pd(c, high, high1);
        c = _mm256_broadcast_sd(q + 2);
        low2 = _mm256_fmadd_pd(c, low, low2);
        high2 = _mm256_fmadd_pd(c, high, high2);
        c = _mm256_broadcast_sd(q + 3);
        low3 = _mm256_fmadd_pd(c, low, low3);
        high3 = _mm256_fmadd_pd(c, high, high3);
    }
    return keptBits(row, 0, norms, low0, high0) | keptBits(row, 1, norms, low1, high1) |
           keptBits(row, 2, norms, low2, high2) | keptBits(row, 3, norms, low3, high3);
}
#else
bool haveAvx2Fma() {
    return false;
}
std::uint32_t screenPanelAvx2(const ScreenRow& row, const double* panel, const double* norms) {
    return screenPanelPlain(row, panel, norms);
}
#endif

void blockedSearch(const KnnIndex& index, KnnScratch& scratch, const KnnLists& lists) {
    const std::int64_t k = scratch.k, first = lists.first, last = lists.last;
    double* d2 = lists.d2;
    std::int32_t* nn = lists.nn;
    const std::int64_t d = index.d;
    const std::int64_t n = index.n;
    const std::int64_t panelCount = (n + kPanelWidth - 1) / kPanelWidth;
    const std::int64_t blockPanels = panelsPerBlock(d);
    const double* points = index.points;
    auto screen = (haveAvx2Fma() && !plainScreenOnly) ? screenPanelAvx2 : screenPanelPlain;
    double* queryPanels = scratch.queryPanels.data();
    double* bounds = scratch.bounds.data();
    double queryNorms[kQueryBlock];

    for (std::int64_t blockFirst = first; blockFirst < last; blockFirst += kQueryBlock) {
        const std::int64_t count = std::min(kQueryBlock, last - blockFirst);
        const std::int64_t rows = (count + kQueryRow - 1) / kQueryRow;
        // Rows past the last query repeat it; their bits are ignored.
        for (std::int64_t j = 0; j < rows * kQueryRow; ++j) {
            const std::int64_t q = blockFirst + std::min(j, count - 1);
            const double* source =
                index.panels.get() + (q / kPanelWidth) * d * kPanelWidth + q % kPanelWidth;
            double* target = queryPanels + (j / kQueryRow) * d * kQueryRow + j % kQueryRow;
            for (std::int64_t i = 0; i < d; ++i)
                target[i * kQueryRow] = source[i * kPanelWidth];
            queryNorms[j] = index.centredNorms[q];
            bounds[j] = j < count ? std::numeric_limits<double>::infinity()
                                  : -std::numeric_limits<double>::infinity();
            scratch.heapSizes[j] = 0;
        }
        for (std::int64_t blockStart = 0; blockStart < panelCount; blockStart += blockPanels) {
            const std::int64_t blockEnd = std::min(panelCount, blockStart + blockPanels);
            for (std::int64_t r = 0; r < rows; ++r) {
                const ScreenRow row{queryPanels + r * d * kQueryRow, queryNorms + r * kQueryRow,
                                    bounds + r * kQueryRow, d};
                for (std::int64_t panel = blockStart; panel < blockEnd; ++panel) {
                    std::uint32_t mask = screen(row, index.panels.get() + panel * d * kPanelWidth,
                                                index.centredNorms.data() + panel * kPanelWidth);
                    while (mask != 0) {
                        const int bit = lowestBit(mask);
                        mask &= mask - 1;
                        const std::int64_t j = r * kQueryRow + bit / kPanelWidth;
                        const std::int64_t q = blockFirst + j;
                        const std::int64_t p = panel * kPanelWidth + bit % kPanelWidth;
                        if (j >= count || p >= n || p == q)
                            continue;
                        NeighbourHeap heap{scratch.heapDistances.data() + j * k,
                                           scratch.heapPoints.data() + j * k, scratch.heapSizes[j],
                                           k};
                        const double distance = squaredDistance(points + q * d, points + p * d, d);
                        if (distance > heap.worst())
                            continue;
                        heap.offer(distance, static_cast<std::int32_t>(p));
                        scratch.heapSizes[j] = static_cast<std::int32_t>(heap.size);
                        bounds[j] = screeningBound(heap.worst(), queryNorms[j], index);
                    }
                }
            }
        }
        for (std::int64_t j = 0; j < count; ++j) {
            NeighbourHeap heap{scratch.heapDistances.data() + j * k,
                               scratch.heapPoints.data() + j * k, scratch.heapSizes[j], k};
            heap.drainInto(d2 + (blockFirst - first + j) * k, nn + (blockFirst - first + j) * k);
        }
    }
}
