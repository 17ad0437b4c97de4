// The blocked search of every point of a job, each pair of points screened
// and measured once for both of them. Step s takes the block of queries s
// against itself and every later point: a pair the screen keeps for either
// side gets its exact distance once, offered to both points' lists, each
// side screened by the bound of its own running k-th. After step s the
// lists of block s have met every point and are final, so the finished
// lists are a prefix of the positions and a job's calls go on where the last
// one stopped.
//
// Threads: the parts of a step (its own panels, then ranges of the later
// ones) go to any threads, each part's points' lists written by its thread
// alone; the offers to the step's own queries go to each thread's lists,
// merged after all parts are done. Knows nothing of the host.
#ifndef MEXDIST_KNN_PAIR_BLOCKS_H
#define MEXDIST_KNN_PAIR_BLOCKS_H

#include "blocked_products.h"

// Queries of a step: whole panels and whole rows.
constexpr std::int64_t kPairBlock = 192;

// Every point's list through the job: a heap of up to k (distance, point)
// entries, k per position, and the bound of its screen (a panel's width of
// them per panel: -Inf past the last point). Positions below `finished`
// hold their final lists in ascending order.
struct KnnRunningLists {
    std::int64_t k = 0;
    std::vector<double> distances;
    std::vector<std::int32_t> points;
    std::vector<std::int32_t> sizes;
    std::vector<double> bounds;
    std::int64_t finished = 0;
};

// Obtains the lists' memory, empty; false when it runs out.
bool startRunningLists(const KnnIndex& index, std::int64_t k, KnnRunningLists& lists);

// A thread's lists and memory for the steps: the step's queries in rows,
// their own lists and bounds.
struct PairScratch {
    std::int64_t k = 0;
    std::vector<float> queryPanels;
    std::vector<double> queryNorms;
    std::vector<double> distances;
    std::vector<std::int32_t> points;
    std::vector<std::int32_t> sizes;
    std::vector<double> stepBounds; // the lists' bounds as the step began
    std::vector<double> bounds;
};
bool preparePairScratch(const KnnIndex& index, std::int64_t k, PairScratch& scratch);

// The step that finishes the next lists, and the number of steps.
inline std::int64_t nextPairStep(const KnnRunningLists& lists) {
    return lists.finished / kPairBlock;
}
inline std::int64_t pairSteps(const KnnIndex& index) {
    return (index.n + kPairBlock - 1) / kPairBlock;
}

// A step on `threads` threads: its parts (part 0 the step's own panels);
// each thread begins with beginPairStep and takes any parts; once all are
// done, the step's queries are merged, in ranges on any threads
// (mergePairStep of queries [first, last) of the step, from the `count`
// scratches of the threads that took parts), and endPairStep finishes it on
// one thread.
std::int64_t pairStepParts(const KnnIndex& index, std::int64_t step, int threads);
void beginPairStep(const KnnIndex& index, const KnnRunningLists& lists, std::int64_t step,
                   PairScratch& scratch);
void pairStepPart(const KnnIndex& index, KnnRunningLists& lists, std::int64_t step,
                  std::int64_t part, int threads, PairScratch& scratch);
void mergePairStep(const KnnIndex& index, KnnRunningLists& lists, std::int64_t step,
                   const PairScratch* const* scratch, int count, std::int64_t first,
                   std::int64_t last);
void endPairStep(const KnnIndex& index, KnnRunningLists& lists, std::int64_t step);

// The steps on the calling thread until the lists of positions below
// `last` are final.
void pairSearch(const KnnIndex& index, KnnRunningLists& lists, PairScratch& scratch,
                std::int64_t last);

// The final lists of positions [lists.first, lists.last) into lists' columns.
void copyFinishedLists(const KnnRunningLists& running, const KnnLists& lists);

#endif
