// The neighbour-list tables of a rho-path job as a host matrix of the
// caller's: made once by the rhotables operation and read in place by every
// rhopath piece of the job, so that a piece does not build them again. A
// header of doubles (a mark, n, k, rho, whether the searches are
// renumbered, the tables' offset), then the tables, aligned to 64 bytes.
#ifndef MEXDIST_ENGINE_RHO_TABLES_H
#define MEXDIST_ENGINE_RHO_TABLES_H

#include "mex_api.h"
#include "path_search.h"

#include <cstddef>
#include <cstdint>

struct RhoTables {
    const char* tables; // null: none to read
    bool renumbered;
};

// The tables of matrix for the graph (n, k) and rho, when it holds tables
// made for them at an address it still has (a copied matrix may not keep
// the alignment); otherwise none. Their entries are checked to lie inside
// the graph, so that no matrix can take a search outside its arrays.
RhoTables rhoTablesOf(const mxArray* matrix, const PathGraph& graph, double rho);

// A new matrix for the tables of (n, k) and rho, its header written; the
// tables themselves go to *tables.
mxArray* createRhoTables(const PathGraph& graph, double rho, char** tables);

// Marks the tables as searched renumbered or not.
void setRenumbered(mxArray* matrix, bool renumbered);

#endif
