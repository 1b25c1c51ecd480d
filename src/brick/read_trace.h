// Copying one trace out of a cached tile region.
//
// The reader caches only the bricks a query needs (the header brick unless
// headers are not wanted, then the sample bricks up to the last sample of
// the window).  These functions take one trace out of such a region:
// its header, then its stored samples converted back to floats.
#pragma once

#include "brick/brick_module.h"

namespace zemio {

// Copies the state's trace out of `ce` into the module's disk trace.
int copy_trace_from_cache(brick_module &bm, const cache_entry &ce, const trace_request &state,
                          ErrorSlot &error);
// The same into `destination`: a 240-byte SU header followed by room for
// `state.sample_count` floats.  -1 without an error when the slot is empty;
// -1 with an error (1041) when the tile contradicts itself.
int _copy_trace_from_cache(brick_module &bm, const cache_entry &ce, const trace_request &state,
                           unsigned char *destination, ErrorSlot &error);

}  // namespace zemio
