// Reading one trace out of a volume: the trace's region of its tile is
// brought into the cache, and the trace copied out of it.
//
// The reader caches only the bricks a query needs (the header brick unless
// headers are not wanted, then the sample bricks up to the last sample of
// the window).  The copy takes one trace out of such a region: its header,
// then its stored samples converted back to floats.
#pragma once

#include "brick/brick_module.h"

namespace zemio {

// Copies the state's trace out of `ce` into the module's disk trace.
int copy_trace_from_cache(brick_module &bm, const cache_entry &ce, const trace_request &state,
                          ErrorSlot &error);
// The same into `destination`: the module's header (240 bytes for SU)
// followed by room for
// `state.sample_count` floats.  -1 without an error when the slot is empty;
// -1 with an error (1041) when the tile contradicts itself.
int copy_trace_to(brick_module &bm, const cache_entry &ce, const trace_request &state,
                  unsigned char *destination, ErrorSlot &error);

// Reads the trace the state names into `output`.  0 a trace; -1 without an
// error when there is none at that place (or it was left out as damaged,
// with a warning); -1 with `error` set when the volume could not be read.
// `with_headers`: the record gets the stored header values.
int brick_read_trace(brick_module &bm, trace_record *output, trace_request *state,
                     bool with_headers, ErrorSlot &error);

}  // namespace zemio
