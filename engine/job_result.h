// The whole result of a job, made by the driver and handed to each of its
// calls, which write their columns straight into it. A piece returned as a
// matrix of its own is copied by the host on return and again into the
// result: at a column a thread, that is twice the piece in memory and a
// serial copy after every call, while the threads wait.
#ifndef MEXDIST_ENGINE_JOB_RESULT_H
#define MEXDIST_ENGINE_JOB_RESULT_H

#include "engine_args.h" // secondsNow
#include "mex_api.h"
#include "thread_team.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

// The data of result, which must be a full double matrix of exactly rows x
// columns; otherwise an argument error that names `op`. The driver passes
// a real matrix that it alone holds, so that the writes reach it and no
// other value.
double* jobResultArg(const mxArray* result, std::size_t rows, std::size_t columns, const char* op);

// The data of planes, the job's plane stack of the whole set (a double
// array of rows x cols x count x 2 values), for a call to write into; the
// same argument error as for planes read.
double* jobPlanesArg(const mxArray* planes, const ImageSet& set, const char* op);

// The budget input: seconds, at least 0 (+Inf: no limit).
double budgetArg(const mxArray* budget, const char* op);

// done, the number of columns a call wrote, as its first output.
void putColumnsDone(mxArray* plhs[], std::size_t done);

// Under a budget, B images in a run at most: the threads stop at the end of
// a run, so a tile of a run is what the last of them may still have to do;
// runs of 32 cost 5 % more than one block on one thread (each tile packs
// its A images and takes its scratch), runs of 128 nothing measurable.
constexpr std::uint32_t kLongestBudgetRun = 128;

// Work handed out in order, in runs of tilesPerRun tiles; once time is up
// only the rest of the run begun, so that the tiles done are whole runs and
// the columns done a prefix.
class TileQueue {
  public:
    TileQueue(std::uint64_t tiles, std::uint64_t tilesPerRun)
        : tiles_(tiles), tilesPerRun_(tilesPerRun) {}
    std::uint64_t tiles() const { return tiles_; }
    bool take(std::uint64_t& tile, bool timeUp) {
        std::uint64_t next = next_.load(std::memory_order_relaxed);
        do {
            if (next >= tiles_ || (timeUp && next % tilesPerRun_ == 0))
                return false;
        } while (!next_.compare_exchange_weak(next, next + 1, std::memory_order_relaxed));
        tile = next;
        return true;
    }
    // Runs handed out whole; exact once every taker is done.
    std::uint64_t runsTaken() const {
        return (std::min(next_.load(std::memory_order_relaxed), tiles_) + tilesPerRun_ - 1) /
               tilesPerRun_;
    }

  private:
    std::atomic<std::uint64_t> next_{0};
    const std::uint64_t tiles_, tilesPerRun_;
};

// The tiles of a distortion piece: tilesA tiles of A images by runs of its
// countB B images, about kTilesPerThread a thread and, under a budget, runs
// of at most kLongestBudgetRun images; B runs outer, so that tiles taken
// together share their B images.
class DistortionTiles {
  public:
    // Enough tiles a thread for the threads to finish together when the
    // machine is shared, few enough that the kernel's packing of each
    // tile's A images stays small.
    static constexpr std::uint32_t kTilesPerThread = 8;

    // Tile tileA of the A images over B images firstB .. endB - 1.
    struct Tile {
        std::uint32_t tileA, firstB, endB;
    };

    DistortionTiles(std::uint32_t tilesA, std::uint32_t countB, int threads, bool budgeted)
        : tilesA_(tilesA), countB_(countB), runsB_(runsFor(tilesA, countB, threads, budgeted)),
          queue_(std::uint64_t(tilesA) * runsB_, tilesA) {}
    std::uint64_t count() const { return queue_.tiles(); }
    bool take(Tile& tile, bool timeUp) {
        std::uint64_t index;
        if (!queue_.take(index, timeUp))
            return false;
        const std::uint64_t run = index / tilesA_;
        tile.tileA = static_cast<std::uint32_t>(index % tilesA_);
        tile.firstB = static_cast<std::uint32_t>(std::uint64_t(countB_) * run / runsB_);
        tile.endB = static_cast<std::uint32_t>(std::uint64_t(countB_) * (run + 1) / runsB_);
        return true;
    }
    // Every tile on the threads, each thread with a Scratch of its own:
    // work(scratch, tile) for each tile taken, until all are taken or, once
    // budget seconds have passed since start, the run begun is done. False
    // where the team could not be had.
    template <typename Scratch, typename Work>
    bool runOnTeam(int threads, double start, double budget, const Work& work) {
        std::atomic<bool> timeUp{false};
        return runOnThreads(static_cast<int>(std::min<std::uint64_t>(threads, count())), [&](int) {
            Scratch scratch;
            for (Tile tile; take(tile, timeUp.load(std::memory_order_relaxed));) {
                work(scratch, tile);
                if (secondsNow() - start > budget)
                    timeUp.store(true, std::memory_order_relaxed);
            }
            return true;
        });
    }
    // The B images of the runs handed out whole; exact once every taker is
    // done.
    std::uint32_t columnsDone() const {
        return runsB_ == 0 ? countB_
                           : static_cast<std::uint32_t>(std::uint64_t(countB_) *
                                                        queue_.runsTaken() / runsB_);
    }

  private:
    static std::uint32_t runsFor(std::uint32_t tilesA, std::uint32_t countB, int threads,
                                 bool budgeted) {
        if (tilesA == 0)
            return 0;
        const std::uint64_t wanted = std::uint64_t(kTilesPerThread) * threads;
        std::uint32_t runs = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(countB, (wanted + tilesA - 1) / tilesA));
        if (budgeted)
            runs = std::max(runs, (countB + kLongestBudgetRun - 1) / kLongestBudgetRun);
        return runs;
    }

    const std::uint32_t tilesA_, countB_, runsB_;
    TileQueue queue_;
};

#endif
