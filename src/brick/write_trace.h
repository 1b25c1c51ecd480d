// Writing one trace into a volume: where it goes, the problem traces, and
// the conversion of its samples into the bricks of its tile.
#pragma once

#include <cstddef>
#include <cstdint>
#include "base/error.h"
#include "brick/brick_module.h"
#include "modules/module.h"

namespace zemio {

// Write operation of the brick modules.  0, also for traces kept as
// problem traces; -1 with `error` set when the trace refused the write
// (invalid=strict, a sample count or interval unlike the volume's) or the
// volume failed (see above).
int brick_write_trace(module_instance *m, trace_record *trace, ErrorSlot &error);

// Where a trace's samples go in a tile, and in which form; fixed for a
// volume once its first trace set the sample count.
struct slice_layout {
  int version = 0;
  int32_t ns = 0;  // samples per trace
  int32_t samples_per_brick = 0;
  int32_t sample_bytes = 0;
  size_t hdr_brick_bytes = 0;
  size_t ns_brick_bytes = 0;
  size_t slice_bytes = 0;
  bool swab = false;
};
slice_layout slice_layout_of(const brick_module &bm);
// Converts one trace's float samples into its slices of every sample brick
// of a tile buffer (slot `index`).  With `slots_unfilled` a short last
// chunk leaves the rest of its slice as a new tile has it.  Safe on any
// thread: it touches nothing but those slices.
void store_trace_samples(const slice_layout &layout, unsigned char *tile, size_t index,
                         const unsigned char *samples, bool slots_unfilled);

}  // namespace zemio
