// libFuzzer target: arbitrary bytes as an SU stream, read trace by trace
// through the "su" module the way write, update and analyse read their
// input: the look at the start that refuses SEG-Y, then next_trace until
// the end of the stream or an error.
//
// The first input byte chooses how the stream is read:
//   bit 0     big-endian (endian=big)
//   bit 1     fix_invalid_samples
//   bit 2     a 2D line (numbered by CMP) instead of a 3D survey
//   bit 3     offsets as the fourth dimension
//   bits 5-6  the vertical unit: unspecified, time or depth
//   bits 4+7  both set: read ahead on a thread of its own (as analyse
//             does); rarer, as the thread and its buffers make a run
//             several times slower
// The rest is the stream.  Every input must end in the end of the stream or
// an error record -- never a crash, a leak, an exit or an out-of-bounds
// read -- and nothing may go missing unnoticed: every byte of a stream
// read to its end is in a trace that came back, in a trace that was
// rejected and skipped, or in a trace the stream ended inside of, and the
// losses text says so whenever anything was lost.  A trace that came back
// holds the stream's bytes: packed again, it is the bytes it was read from
// (without fix_invalid_samples, which changes samples on purpose).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/query_fields.h"
#include "base/runtime.h"
#include "brick/builtin_modules.h"
#include "modules/module.h"
#include "modules/su.h"

namespace {

using namespace zemio;

// One memory-backed file for the whole run, rewritten for every input.
int input_fd() {
  static const int fd = [] {
    const int created = memfd_create("su-stream", 0);
    if (created < 0) __builtin_trap();
    return created;
  }();
  return fd;
}

void fill_input(const uint8_t *data, size_t size) {
  const int fd = input_fd();
  if (ftruncate(fd, 0) != 0) __builtin_trap();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) __builtin_trap();
    done += static_cast<size_t>(n);
  }
}

const trace_module &su_functions() {
  static const trace_module *functions = [] {
    register_builtin_modules();
    const trace_module *found = io_module_lookup("su");
    if (!found) __builtin_trap();
    return found;
  }();
  return *functions;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = input[0];
  const uint8_t *stream = input + 1;
  const size_t stream_bytes = size - 1;
  fill_input(stream, stream_bytes);

  const bool fix_invalid = selector & 2;
  module_ptr module = zemio_module_new(&su_functions());
  su_instance &su = as_su_instance(module.get());
  su.settings.input_byte_order = selector & 1 ? 4321 : 1234;
  su.settings.fix_invalid_samples = fix_invalid;
  su.settings.read_ahead_thread = (selector & 0x90) == 0x90;
  su.settings.unit = static_cast<vertical_unit>((selector >> 5) % 3);
  field_context_t context{static_cast<int>(selector & 4 ? TRACE_CMP : TRACE_CL),
                          static_cast<int>(selector & 8 ? TRACE_OFF : 0)};
  module->field_context = &context;

  ErrorSlot error;
  const std::string path = "/proc/self/fd/" + std::to_string(input_fd());
  if (zemio_module_open(module.get(), path, O_RDONLY, error) != 0) __builtin_trap();
  if (zemio_module_check_input(module.get(), error) != 0) {
    if (!error) __builtin_trap();  // a refusal says why
    module->field_context = nullptr;
    return 0;
  }

  const std::unique_ptr<trace_record> trace = zemio_alloc_trace();
  uint64_t delivered = 0;   // bytes of the traces that came back
  bool ended = false;       // the stream was read to its end
  bool last_rejected = false;
  uint64_t last_rejected_bytes = 0;  // of the trace the stream ended inside
  int first_ns = -1;
  for (;;) {
    const uint64_t rejected_before = su.losses.rejected_traces;
    const uint64_t rejected_bytes_before = su.losses.rejected_bytes;
    const int rc = zemio_module_next_trace(module.get(), trace.get(), error);
    if (error) {
      if (rc >= 0 || rc == -1) __builtin_trap();  // an error record without a failure
      break;
    }
    if (rc == -1) {
      ended = true;
      last_rejected = su.losses.rejected_traces != rejected_before;
      last_rejected_bytes = su.losses.rejected_bytes - rejected_bytes_before;
      break;
    }
    if (rc == -2) {
      if (su.losses.rejected_traces != rejected_before + 1) __builtin_trap();
      continue;
    }
    if (rc != 0) break;  // a read error of the stream (none expected of a memfd)
    if (su.losses.rejected_traces != rejected_before) __builtin_trap();

    // Every trace has the sample count of the first, within a record.
    if (trace->ns < 0 || trace->ns > MAX_TRACE_SAMPLES) __builtin_trap();
    if (first_ns < 0) first_ns = trace->ns;
    if (trace->ns != first_ns) __builtin_trap();
    const uint64_t bytes = SU_HDR_BYTES + uint64_t{4} * static_cast<uint64_t>(trace->ns);
    const uint64_t at = delivered + su.losses.rejected_bytes;
    if (at + bytes > stream_bytes) __builtin_trap();
    if (!fix_invalid) {
      su_pack_trace(module.get(), trace.get());
      if (std::memcmp(module->disk_trace.data(), stream + at, bytes) != 0) __builtin_trap();
    }
    delivered += bytes;
  }

  const su_input_losses &lost = su.losses;
  const bool anything_lost = lost.rejected_traces > 0 || lost.truncated;
  if (su_losses_text(su).empty() == anything_lost) __builtin_trap();
  (void)su_other_byte_order_hint(su);
  if (ended) {
    // The bytes of a trace cut short inside its rejected samples are
    // already in rejected_bytes.
    const uint64_t cut = lost.truncated && !last_rejected ? lost.truncated_got : 0;
    if (delivered + lost.rejected_bytes + cut != stream_bytes) __builtin_trap();
    if (lost.truncated) {
      // A cut trace had fewer bytes than it should have had, and the text
      // says how many it had.
      const uint64_t want = lost.truncated_want ? lost.truncated_want : SU_HDR_BYTES;
      if (lost.truncated_got == 0 || lost.truncated_got >= want) __builtin_trap();
      if (last_rejected && lost.truncated_got != last_rejected_bytes) __builtin_trap();
      if (lost.truncated_at != static_cast<int64_t>(stream_bytes - lost.truncated_got))
        __builtin_trap();
    }
  }

  ErrorSlot closing;
  if (zemio_module_close(module.get(), closing) != 0) __builtin_trap();
  module->field_context = nullptr;
  return 0;
}
