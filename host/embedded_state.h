// Bookkeeping shared by the two halves of the embedded host.
#ifndef MEXDIST_HOST_EMBEDDED_STATE_H
#define MEXDIST_HOST_EMBEDDED_STATE_H

#include "mex_api.h"

namespace embedded_host {

void destroyArray(mxArray* array);

namespace detail {
void arrayCreated();
void arrayDestroyed();
} // namespace detail

} // namespace embedded_host

#endif
