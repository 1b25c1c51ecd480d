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
#include <optional>
#include <string>
#include <vector>

#include "base/file_handle.h"
#include "index/tile_index.h"
#include "modules/module.h"
#include "modules/su_header.h"

namespace zemio {

// 240-byte header plus room for the longest trace.
inline constexpr int SU_DISK_SIZE = SU_HDR_BYTES + MAX_TRACE_SAMPLES * 4;

// How a run uses an SU stream; set before the instance is opened (the
// vertical unit may change until the first trace is read).
struct su_settings {
  // Reading.
  int input_byte_order = 1234;  // 1234 little-endian, 4321 big-endian
  // The unit the traces are in; unspecified: an interval of 1000 or more
  // is time, anything less depth.
  vertical_unit unit = vertical_unit::unspecified;
  bool fix_invalid_samples = false;  // -999.25 samples are read as NaN
  // A regular file is read ahead on a thread of its own.  Off where the
  // second core is busy anyway (the tile writer of a plain write): every
  // byte the thread reads must cross to the core that parses it.
  bool read_ahead_thread = true;
  // Writing.
  bool no_headers = false;  // samples only
  // Interactive protocol of the output (0 none): from protocol 2 on, every
  // trace is announced by a marker, and only interactive outputs may be
  // "socket:PORT".
  int interactive = 0;
};

// What reading a stream left out, for the run to report: nothing a stream
// held may be lost without the user hearing how much.
struct su_input_losses {
  uint64_t rejected_traces = 0;  // headers refused; their traces skipped
  uint64_t rejected_bytes = 0;   // bytes of those traces, headers included
  // The stream ended inside a trace (or inside a rejected trace's
  // samples): where it began, how many of its bytes were there, and how
  // many it should have had (0 when even its header was cut).
  bool truncated = false;
  int64_t truncated_at = 0;
  uint64_t truncated_got = 0;
  uint64_t truncated_want = 0;
};

struct su_instance : module_instance {
  su_settings settings;
  int first_ns = 0;    // sample count of the first trace read; 0 until then
  int first_trid = 0;  // trace identifier of the first trace read
  // The first trace was read: its sample count (which may be 0) and
  // identifier hold for the rest of the stream.
  bool first_seen = false;
  // The first header is read ahead by su_check_input and held in the disk
  // trace until next_trace takes it, with the result of its read and the
  // offset it was read at.
  bool input_checked = false;
  bool header_held = false;
  int held_result = 0;
  int64_t held_offset = 0;
  su_input_losses losses;
  // The stream's first header as it came, before any swap: enough to tell
  // whether the stream reads better in the other byte order.
  std::vector<unsigned char> first_header;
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
// The SU instance behind a module instance (which must be one).
su_instance &as_su_instance(module_instance *m);

// Reads the first header ahead and refuses a stream that starts like a
// SEG-Y file (a textual header where the first trace header should be),
// which read as SU would give nothing but rejected traces, or worse,
// traces of garbage.  0, or -1 with `error` set.  Done by the first
// su_next_trace when nobody asked before.
int su_check_input(module_instance *m, ErrorSlot &error);
// 0 a trace; -1 end of input; -2 a rejected header (the stream continues
// right after it); other negative values a read error -- with `error` set
// when the stream cannot be read on (samples packed in a form this program
// does not read).
// 0 a trace; -1 end of input (also when the stream ended inside a trace:
// `losses` then says so); -2 a rejected header, whose samples were skipped
// by the sample count it gives, so that the stream goes on at the next
// trace; other negative values a read error -- with `error` set when the
// stream cannot be read on (samples packed in a form this program does not
// read).
int su_next_trace(module_instance *m, trace_record *trace, ErrorSlot &error);
// What the stream lost, in words ("" when nothing): the rejected traces
// and their bytes, and a trace the stream ended inside.
std::string su_losses_text(const su_instance &s);
// When the stream lost traces and its first header reads as a sound SU
// header in the other byte order: the `endian=` value that would read it.
std::optional<std::string> su_other_byte_order_hint(const su_instance &s);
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
// Writes one trace.  0, or -1 with `error` set when the output failed.
// Output goes through the handle's buffer: a writer that has finished a
// unit the reader waits for (a query's traces) calls su_flush.
int su_write_trace(module_instance *m, trace_record *trace, ErrorSlot &error);
// Hands the buffered traces to the system.  0, or -1 with `error` set
// ("error writing trace samples: ...") when they could not be written.
int su_flush(module_instance *m, ErrorSlot &error);

}  // namespace zemio
