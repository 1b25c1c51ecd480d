// "su-bricks": SU traces packed into a brick volume.
//
// The module joins the brick volume engine (open, close, read and write a
// trace) with a small packer between the trace record and the disk trace
// the engine stores: the 240-byte SU header, then the float samples.
#pragma once

#include "modules/module.h"

namespace zemio {

// Registers the "su-bricks" module.
void su_brick_init();

// Trace record -> disk trace (SU header with the record's values, then the
// samples); sets packed_size.  Never fails.
void su_brick_pack_trace(module_instance *m, trace_record *trace);
// Disk trace -> trace record, with the stored header values or the samples
// alone.  -1 with `error` set when the volume's traces are longer than a
// record can hold.
int su_brick_unpack_trace(module_instance *m, trace_record *trace, bool with_headers,
                          ErrorSlot &error);

}  // namespace zemio
