// The neighbour-list tables of a rho-path job as a host matrix of the
// caller's: made once by the rhotables operation and read in place by every
// rhopath piece of the job, so that a piece does not build them again. A
// header of doubles (a mark, n, k, rho, whether the searches are
// renumbered, the tables' offset, the checksums of the graph and of the
// tables), then the tables, aligned to 64 bytes.
#ifndef MEXDIST_ENGINE_RHO_TABLES_H
#define MEXDIST_ENGINE_RHO_TABLES_H

#include "mex_api.h"
#include "path_search.h"

#include <cstddef>
#include <cstdint>

// The parts of a table's build shared out among threads threads (the
// calling thread one of them); every part runs, on the calling thread alone
// where the team's own memory cannot be had.
class ThreadParts : public SharedPathSearch::PartRunner {
  public:
    explicit ThreadParts(int threads) : threads_(threads) {}
    void run(std::int64_t parts, const std::function<void(std::int64_t)>& body) const override;
    int threads() const override { return threads_ > 1 ? threads_ : 1; }

  private:
    int threads_;
};

struct RhoTables {
    const char* tables; // null: none to read
    bool renumbered;
};

// The tables of matrix for the graph and rho. An empty matrix gives none;
// any other matrix must hold the tables made for this graph and rho (its
// header carries the checksums of D2, NN and rho, and of the tables), or it
// is the engine's argument error. Tables a copy moved off their alignment
// are not read (none); tables the host copied are moved into huge pages
// once (those made in place are there already). Their entries are checked to lie inside the graph,
// so that no matrix can take a search outside its arrays. Every call checks
// all of this, on threads threads (the checksums' values do not depend on
// them): a matrix of the caller's may have changed since the last call.
RhoTables rhoTablesOf(const mxArray* matrix, const PathGraph& graph, double rho, int threads);

// The doubles of a matrix of the tables of (n, k): 0 for a full matrix.
std::size_t rhoTablesValues(const PathGraph& graph);

// Writes the header for the tables of (n, k) and rho at header, the start of
// rhoTablesValues doubles, and returns where the tables go (aligned to 64
// bytes). inPlace: the doubles are a zero-filled matrix of the caller's,
// whose whole huge pages of tables are given back to be faulted in afresh
// as huge pages by the fill.
char* placeRhoTables(double* header, const PathGraph& graph, double rho, bool inPlace);

// A new matrix for the tables of (n, k) and rho, its header written; the
// tables themselves go to *tables.
mxArray* createRhoTables(const PathGraph& graph, double rho, char** tables);

// Once the tables are built: marks them as searched renumbered or not, and
// writes the checksums of the graph and of the tables into the header,
// formed on threads threads.
void sealRhoTables(double* header, const PathGraph& graph, double rho, bool renumbered,
                   int threads);

#endif
