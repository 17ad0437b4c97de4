// Bookkeeping shared by the two halves of the embedded host.
#ifndef MEXDIST_HOST_EMBEDDED_STATE_H
#define MEXDIST_HOST_EMBEDDED_STATE_H

#include "embedded_host.h"

#include <cstddef>

namespace embedded_host {

EMBEDDED_HOST_API void destroyArray(mxArray* array);

namespace detail {
// Number of host matrices created so far; kept by the matrix half, read by
// the call.
EMBEDDED_HOST_API std::size_t arraysCreated();
} // namespace detail

} // namespace embedded_host

#endif
