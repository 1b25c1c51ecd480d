// "su": streams of Seismic Unix traces.
//
// The input of write, update and analyse runs, and the output of read runs
// and of the interactive protocol.  A trace is a 240-byte header followed by
// `ns` 4-byte floats; every trace of a stream has the same sample count.
// Input is little-endian unless endian=big; output is in this machine's
// byte order.  The indexed values of a trace (inline, second, fourth) come
// from, and go to, the header fields the field context names (su_header.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/file_handle.h"
#include "modules/module.h"
#include "modules/su_header.h"

namespace zemio {

// 240-byte header plus room for the longest trace.
inline constexpr int SU_DISK_SIZE = SU_HDR_BYTES + MAX_TRACE_SAMPLES * 4;

struct su_instance : module_instance {
  int first_ns = 0;    // sample count of the first trace read; 0 until then
  int first_trid = 0;  // trace identifier of the first trace read
  zemio_fh_ptr fh;     // the open stream; empty when closed
  // Handles displaced by a second open without a close.  They stay open (a
  // reader may still hold the descriptor) and are closed, flushing whatever
  // they buffered, with the instance.
  std::vector<zemio_fh_ptr> displaced;
};

// Registers the "su" module.
void su_init();

std::unique_ptr<module_instance> su_new(const trace_module *functions);
void su_destroy(module_instance *m);
int su_open(module_instance *m, const std::string &path, int flags, ErrorSlot &error);
int su_close(module_instance *m, ErrorSlot &error);
zemio_fh *su_get_fh(module_instance *m);
// 0 a trace; -1 end of input; -2 a rejected header (the stream continues
// right after it); other negative values a read error.
int su_next_trace(module_instance *m, trace_record *trace);
// Unpacks the record's header (already copied from the stream): byte order,
// indexed values, trid/ns/dt/delrt and the vertical unit.  0, or -5 for a
// header whose sample count is too high or differs from the first trace's.
// `offset` is the stream offset of the trace, for the warnings.
int su_unpack_hdr(module_instance *m, trace_record *trace, int64_t offset);
// Puts the record's values into its header and copies it to `destination`,
// swapped when the instance swaps.
void su_pack_header(module_instance *m, unsigned char *destination, trace_record *trace);
// Packs header and samples into the disk trace.
void su_pack_trace(module_instance *m, trace_record *trace);
// Writes one trace; failures are fatal, so the result is always 0.
int su_write_trace(module_instance *m, trace_record *trace);

}  // namespace zemio
