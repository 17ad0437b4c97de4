// Each pair once for both points. Why the screen drops nothing: a side's
// bound is screeningBound of a k-th distance among candidates it has met,
// its running k-th (its lists as the step began, or the thread's own lists
// of the step, the lower of the two); the k-th of the final list, the k
// least of all candidates, is never above that. A pair the screen drops for
// a side is farther than the bound's k-th, so farther than the final k-th,
// and no list that keeps the k least by (distance, point number) holds it.
// The distance offered to both sides is the formula's from either end bit
// for bit ((a - b)^2 = (b - a)^2 exactly, summed in the same order), and a
// list's heap keeps the same k least in any order of offers.
#include "pair_blocks.h"

#include "neighbour_heap.h"

#include <algorithm>
#include <limits>
#include <new>

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::int64_t kPairRows = kPairBlock / kQueryRow;
constexpr std::int64_t kPairPanels = kPairBlock / kPanelWidth;
static_assert(kPairBlock % kQueryRow == 0 && kPairPanels * kPanelWidth == kPairBlock &&
                  kPairPanels % kAvx512Step == 0,
              "a step takes whole rows and whole kernel steps of panels");

// Offers an entry to a list; false where it cannot enter.
bool offer(double* distances, std::int32_t* points, std::int32_t& size, std::int64_t k,
           double distance, std::int32_t point) {
    NeighbourHeap heap{distances, points, size, k};
    if (distance > heap.worst())
        return false;
    heap.offer(distance, point);
    size = static_cast<std::int32_t>(heap.size);
    return true;
}

double worstOf(const double* distances, std::int32_t size, std::int64_t k) {
    return size < k ? kInfinity : distances[0];
}

double boundAt(const KnnIndex& index, double worst, std::int64_t position) {
    return screeningBound(worst, index.centredNorms[position], index.panelNorms[position], index);
}

// The panels of the later points a part takes: whole blocks, about eight
// parts a thread.
std::int64_t partPanels(const KnnIndex& index, std::int64_t later, int threads) {
    const std::int64_t block = panelsPerBlock(index.d);
    const std::int64_t wanted = 8 * std::int64_t(std::max(threads, 1));
    const std::int64_t size = (later + wanted - 1) / wanted;
    return std::max(block, (size + block - 1) / block * block);
}

struct StepPlace {
    std::int64_t first;      // the step's first query position
    std::int64_t count;      // its queries
    std::int64_t panel;      // its first panel
    std::int64_t ownEnd;     // the end of its own panels
    std::int64_t panelCount; // of all points
};

StepPlace placeOf(const KnnIndex& index, std::int64_t step) {
    StepPlace place;
    place.first = step * kPairBlock;
    place.count = std::min(kPairBlock, index.n - place.first);
    place.panel = place.first / kPanelWidth;
    place.panelCount = (index.n + kPanelWidth - 1) / kPanelWidth;
    place.ownEnd = std::min(place.panelCount, place.panel + kPairPanels);
    return place;
}

// The exact distances of the pending pairs, four at a time, each offered to
// the query's list of the step and to the point's (the step's own lists
// where the point is of the step); the bounds of the lists that changed
// tighten. Up to three pairs wait for the next call unless `all`.
void offerPending(const KnnIndex& index, KnnRunningLists& lists, const StepPlace& place,
                  std::int64_t row, bool all, PendingPairs& pending, PairScratch& s) {
    const std::int64_t k = s.k;
    const KeptPair* pairs = pending.pairs;
    double distances[sizeof(pending.pairs) / sizeof(KeptPair)];
    const int taken = pendingDistances(index.points, index.d, place.first, pending, all, distances);
    if (taken == 0)
        return;
    auto tightenOwn = [&](std::int64_t j) {
        const double worst = worstOf(s.distances.data() + j * k, s.sizes[j], k);
        s.bounds[j] = std::min(s.stepBounds[j], boundAt(index, worst, place.first + j));
    };
    unsigned changed = 0;
    for (int i = 0; i < taken; ++i) {
        const std::int64_t j = pairs[i].j, q = place.first + j, p = pairs[i].point;
        if (offer(s.distances.data() + j * k, s.points.data() + j * k, s.sizes[j], k, distances[i],
                  std::int32_t(p)))
            changed |= 1u << (j - row * kQueryRow);
        const std::int64_t own = p - place.first;
        if (own < kPairBlock) {
            if (offer(s.distances.data() + own * k, s.points.data() + own * k, s.sizes[own], k,
                      distances[i], std::int32_t(q)))
                tightenOwn(own);
        } else if (offer(lists.distances.data() + p * k, lists.points.data() + p * k,
                         lists.sizes[p], k, distances[i], std::int32_t(q))) {
            lists.bounds[p] =
                boundAt(index, worstOf(lists.distances.data() + p * k, lists.sizes[p], k), p);
        }
    }
    for (int word = 0; word < kQueryRow; ++word) {
        if ((changed >> word & 1) != 0)
            tightenOwn(row * kQueryRow + word);
    }
    std::copy(pending.pairs + taken, pending.pairs + pending.count, pending.pairs);
    pending.count -= taken;
}

} // namespace

bool startRunningLists(const KnnIndex& index, std::int64_t k, KnnRunningLists& lists) {
    const std::int64_t n = index.n;
    const std::int64_t padded = (n + kPanelWidth - 1) / kPanelWidth * kPanelWidth;
    try {
        lists.k = k;
        lists.distances.assign(std::size_t(n * k), 0.0);
        lists.points.assign(std::size_t(n * k), 0);
        lists.sizes.assign(std::size_t(n), 0);
        lists.bounds.assign(std::size_t(padded), -kInfinity);
        std::fill(lists.bounds.begin(), lists.bounds.begin() + n, kInfinity);
        lists.finished = 0;
    } catch (const std::bad_alloc&) {
        lists = KnnRunningLists();
        return false;
    }
    return true;
}

bool preparePairScratch(const KnnIndex& index, std::int64_t k, PairScratch& scratch) {
    try {
        scratch.k = k;
        scratch.queryPanels.resize(std::size_t(kPairBlock * index.d));
        scratch.queryNorms.resize(kPairBlock);
        scratch.distances.resize(std::size_t(kPairBlock * k));
        scratch.points.resize(std::size_t(kPairBlock * k));
        scratch.sizes.resize(kPairBlock);
        scratch.stepBounds.resize(kPairBlock);
        scratch.bounds.resize(kPairBlock);
    } catch (const std::bad_alloc&) {
        scratch = PairScratch();
        return false;
    }
    return true;
}

std::int64_t pairStepParts(const KnnIndex& index, std::int64_t step, int threads) {
    const StepPlace place = placeOf(index, step);
    const std::int64_t later = place.panelCount - place.ownEnd;
    if (later <= 0)
        return 1;
    const std::int64_t size = partPanels(index, later, threads);
    return 1 + (later + size - 1) / size;
}

void beginPairStep(const KnnIndex& index, const KnnRunningLists& lists, std::int64_t step,
                   PairScratch& s) {
    const StepPlace place = placeOf(index, step);
    const std::int64_t d = index.d;
    // Rows past the last query repeat it, and places past it keep nothing.
    for (std::int64_t j = 0; j < kPairBlock; ++j) {
        const std::int64_t q = place.first + std::min(j, place.count - 1);
        const float* source =
            index.panels.get() + (q / kPanelWidth) * d * kPanelWidth + q % kPanelWidth;
        float* target = s.queryPanels.data() + (j / kQueryRow) * d * kQueryRow + j % kQueryRow;
        for (std::int64_t i = 0; i < d; ++i)
            target[i * kQueryRow] = source[i * kPanelWidth];
        s.queryNorms[j] = index.panelNorms[q];
        s.stepBounds[j] = j < place.count ? lists.bounds[q] : -kInfinity;
        s.bounds[j] = s.stepBounds[j];
        s.sizes[j] = 0;
    }
}

void pairStepPart(const KnnIndex& index, KnnRunningLists& lists, std::int64_t step,
                  std::int64_t part, int threads, PairScratch& s) {
    const StepPlace place = placeOf(index, step);
    const std::int64_t d = index.d, n = index.n;
    std::int64_t from = place.panel, to = place.ownEnd;
    if (part > 0) {
        const std::int64_t size = partPanels(index, place.panelCount - place.ownEnd, threads);
        from = place.ownEnd + (part - 1) * size;
        to = std::min(place.panelCount, from + size);
    }
    const std::int64_t blockPanels = panelsPerBlock(d);
    const ScreenKernel kernel = screenKernelFor(index.screenWidth);
    const std::int64_t rows = (place.count + kQueryRow - 1) / kQueryRow;
    PendingPairs pending[kPairRows];
    for (std::int64_t blockStart = from; blockStart < to; blockStart += blockPanels) {
        const std::int64_t blockEnd = std::min(to, blockStart + blockPanels);
        for (std::int64_t r = 0; r < rows; ++r) {
            const ScreenRow row{s.queryPanels.data() + r * d * kQueryRow,
                                s.queryNorms.data() + r * kQueryRow,
                                s.bounds.data() + r * kQueryRow, d};
            for (std::int64_t panel = blockStart; panel < blockEnd; panel += kernel.step) {
                const int panels = int(std::min<std::int64_t>(kernel.step, blockEnd - panel));
                // The step's own points are screened by the thread's bounds of them.
                const double* pointBounds =
                    part == 0 ? s.bounds.data() + (panel - place.panel) * kPanelWidth
                              : lists.bounds.data() + panel * kPanelWidth;
                KeptBits kept[kAvx512Step];
                kernel.screen(row, index.panels.get() + panel * d * kPanelWidth,
                              index.panelNorms.data() + panel * kPanelWidth, pointBounds, panels,
                              kept);
                PendingPairs& rowPending = pending[r];
                for (int c = 0; c < panels; ++c) {
                    for (int word = 0; word < kQueryRow; ++word) {
                        const std::int64_t j = r * kQueryRow + word, q = place.first + j;
                        if (j >= place.count)
                            break;
                        for (std::uint16_t bits = kept[c][word]; bits != 0;
                             bits = std::uint16_t(bits & (bits - 1))) {
                            const std::int64_t p = (panel + c) * kPanelWidth + lowestBit(bits);
                            if (p < n && p > q)
                                rowPending.pairs[rowPending.count++] = {std::int32_t(j),
                                                                        std::int32_t(p)};
                        }
                    }
                }
                offerPending(index, lists, place, r, false, rowPending, s);
            }
        }
    }
    // The part's points are this thread's only until the part ends.
    for (std::int64_t r = 0; r < rows; ++r)
        offerPending(index, lists, place, r, true, pending[r], s);
}

void mergePairStep(const KnnIndex& index, KnnRunningLists& lists, std::int64_t step,
                   const PairScratch* const* scratch, int count, std::int64_t first,
                   std::int64_t last) {
    const StepPlace place = placeOf(index, step);
    const std::int64_t k = lists.k;
    for (std::int64_t j = first; j < std::min(last, place.count); ++j) {
        const std::int64_t q = place.first + j;
        double* distances = lists.distances.data() + q * k;
        std::int32_t* points = lists.points.data() + q * k;
        for (int t = 0; t < count; ++t) {
            const PairScratch& s = *scratch[t];
            for (std::int32_t e = 0; e < s.sizes[j]; ++e)
                offer(distances, points, lists.sizes[q], k, s.distances[j * k + e],
                      s.points[j * k + e]);
        }
        NeighbourHeap{distances, points, lists.sizes[q], k}.sortInPlace();
    }
}

void endPairStep(const KnnIndex& index, KnnRunningLists& lists, std::int64_t step) {
    const StepPlace place = placeOf(index, step);
    lists.finished = place.first + place.count;
}

void pairSearch(const KnnIndex& index, KnnRunningLists& lists, PairScratch& scratch,
                std::int64_t last) {
    while (lists.finished < last) {
        const std::int64_t step = nextPairStep(lists);
        beginPairStep(index, lists, step, scratch);
        const std::int64_t parts = pairStepParts(index, step, 1);
        for (std::int64_t part = 0; part < parts; ++part)
            pairStepPart(index, lists, step, part, 1, scratch);
        const PairScratch* const merged[] = {&scratch};
        mergePairStep(index, lists, step, merged, 1, 0, kPairBlock);
        endPairStep(index, lists, step);
    }
}

void copyFinishedLists(const KnnRunningLists& running, const KnnLists& lists) {
    const std::int64_t k = running.k;
    for (std::int64_t p = lists.first; p < lists.last; ++p) {
        std::copy_n(running.distances.data() + p * k, k, lists.d2 + (p - lists.first) * k);
        std::copy_n(running.points.data() + p * k, k, lists.nn + (p - lists.first) * k);
    }
}
