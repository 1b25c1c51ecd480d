/*
 * Reads and writes streams of big-endian USP traces through a function table registered as "usp".
 * Opening for reading loads the line header, whose sample count, interval and delay then apply to
 * every trace usp_next_trace returns. For output, usp_set_vol_header must hand over a line header
 * before the first usp_write_trace, which completes it from that trace and writes it ahead of the
 * samples. Headers and samples are in machine byte order in memory and are swapped only on their
 * way from or to the file.
 */
#include "modules/usp.h"

#include <fcntl.h>

#include <cmath>
#include <cstring>

#include "base/byteorder.h"
#include "base/runtime.h"

namespace zemio {

namespace {

trace_module usp_functions;

// USP files are big-endian.
constexpr bool HOST_IS_LITTLE_ENDIAN = HOST_BYTE_ORDER == 1234;

std::unique_ptr<module_instance> usp_new(const trace_module *) {
  auto m = std::make_unique<usp_instance>();
  m->disk_size = USP_DISK_SIZE;
  m->disk_trace.assign(USP_DISK_SIZE, 0);
  m->header_len = USP_TRACE_HEADER_BYTES;
  return m;
}

// `dt` is the line header interval times 1000, so with the unit unspecified an interval of 1 gives
// 1000 and counts as time, while 0 counts as depth. An explicit unit overrides this test.
bool in_time(const usp_settings &settings, int dt) {
  return settings.unit == vertical_unit::time ||
         (settings.unit != vertical_unit::depth && dt > 999);
}

}  // namespace

usp_instance &as_usp_instance(module_instance *m) {
  auto *u = dynamic_cast<usp_instance *>(m);
  if (!u) programmer_abort("Programmer error: module is not a USP stream module\n");
  return *u;
}

// Runs from usp_set_vol_header once the new line header is stored, and its result becomes that
// function's result. The printed value has the same scale as trace->dt: an interval of 4 is shown
// as 4000.
int usp_instance::line_header_changed(ErrorSlot &) {
  print_notice("dt: %d\n", usp_i32(line_header.data(), USP_INTERVAL) * 1000);
  return 0;
}

void usp_init() {
  usp_functions.name = "usp";
  usp_functions.brick = false;
  usp_functions.create = usp_new;
  usp_functions.open = usp_open;
  usp_functions.close = usp_close;
  usp_functions.next_trace = usp_next_trace;
  usp_functions.write_trace = usp_write_trace;
  io_module_register("usp", &usp_functions);
}

int usp_open(module_instance *m, const std::string &path, int flags, ErrorSlot &error) {
  usp_instance &u = as_usp_instance(m);
  u.path = path;
  if (u.fh) {
    print_warning("Programmer error: module already open (leaking fh).\n");
    zemio_fh_close(std::move(u.fh));
  }
  u.swab = HOST_IS_LITTLE_ENDIAN ? 1 : 0;
  fh_open_options options;
  options.buffered = true;
  u.fh = zemio_fh_open(path, flags, options, error);
  if (!u.fh) return -1;
  // Write-only output has no headers to read; they go out with the first trace. In other modes the
  // headers must be consumed here, because usp_next_trace expects the stream to stand at a trace
  // header.
  if ((flags & O_ACCMODE) == O_WRONLY) return 0;
  if (usp_read_headers(u.fh.get(), u.swab != 0, u.line_header, u.extra, error) != 0) {
    zemio_fh_close(std::move(u.fh));
    return -1;
  }
  u.line_header_set = true;
  return 0;
}

int usp_close(module_instance *m, ErrorSlot &error) {
  usp_instance &u = as_usp_instance(m);
  if (!u.fh) {
    print_warning("Programmer error: closing module that isn't open.\n");
    return 0;
  }
  // The name is copied first because the handle is given up to the close, and the error message
  // still needs it.
  const std::string name = u.fh->name;
  const int rc = zemio_fh_close(std::move(u.fh));
  if (rc != 0) {
    set_system_error(error, "error closing file '%s': %s", name.c_str(),
                     zemio_strerror(-rc).c_str());
    return -1;
  }
  return 0;
}

int usp_next_trace(module_instance *m, trace_record *trace, ErrorSlot &error) {
  usp_instance &u = as_usp_instance(m);
  if (!u.fh) {
    set_data_error(error, "Programmer error: reading a USP module that isn't open");
    return -2;
  }
  const unsigned char *line = u.line_header.data();
  const int ns = usp_i32(line, USP_NS);
  unsigned char *h = trace->header;
  // Dead traces, with StaCor 30000 or more, are passed over. Their samples are still read, since
  // the next trace header starts right behind them. The length comes from the line header, not
  // from the trace. A failed header read returns its own code, which is how the end of input
  // reaches the caller, whereas a failure inside the samples is an error.
  do {
    const int rc = zemio_fh_read(u.fh.get(), u.disk_trace.data(), USP_TRACE_HEADER_BYTES, -1);
    if (rc != 0) return rc;
    std::memcpy(h, u.disk_trace.data(), USP_TRACE_HEADER_BYTES);
    if (u.swab) zemio_swab_structure(h, usp_defn());
    unsigned char *samples = u.disk_trace.data() + USP_TRACE_HEADER_BYTES;
    if (zemio_fh_read(u.fh.get(), samples, static_cast<size_t>(ns) * 4, -1) != 0) {
      set_system_error(error, "Failed reading USP trace samples.");
      return -2;
    }
  } while (usp_i16(h, USP_STA_COR) > USP_DEAD_TRACE - 1);

  trace->missing = 0;
  trace->il = usp_i32(h, USP_DP_PT_LT);
  trace->second = usp_i32(h, USP_DP_PT_LN);
  trace->fourth = usp_i16(h, USP_FOURTH);
  if (trace->il == 0 || trace->second == 0) {
    set_data_error(error,
                   "Inline (DpPtLt=%d) or crossline (DpPtLn=%d) value is zero, but StaCor isn't "
                   "30000. Perhaps the inline or crossline are in different headers?",
                   trace->il, trace->second);
    return -2;
  }
  trace->ns = ns;
  trace->dt = usp_i32(line, USP_INTERVAL) * 1000;
  // The delay is scaled by 1000 for time and by 10 for depth, then cut to a whole number: 0.5
  // becomes 500 in time, 12.5 becomes 125 in depth. usp_write_trace divides by the same factors,
  // so both places must change together.
  const float delay = usp_f32(line, USP_DELAY);
  if (in_time(u.settings, trace->dt)) {
    trace->delrt = static_cast<int>(delay * 1000);
    trace->is_time = 1;
  } else {
    trace->delrt = static_cast<int>(delay * 10);
    trace->is_time = 0;
  }
  if (verbose()) {
    print_plain("\n********************************\nusp Trace Header\n"
                "********************************\n");
    print_plain("size: %d\n", usp_i32(h, USP_SIZE));
    print_plain("il  : %u\n", static_cast<unsigned>(trace->il));
    print_plain("cl  : %u\n", static_cast<unsigned>(trace->second));
    print_plain("off : %u\n", static_cast<unsigned>(trace->fourth));
  }
  std::memcpy(trace->samples, u.disk_trace.data() + USP_TRACE_HEADER_BYTES,
              static_cast<size_t>(ns) * 4);
  // Samples are swapped only now, in the caller's record, so no work is spent on the dead traces
  // skipped above.
  if (u.swab) swab4(trace->samples, static_cast<size_t>(ns));
  u.packed_size = ns * 4 + USP_TRACE_HEADER_BYTES;
  return 0;
}

int usp_write_trace(module_instance *m, trace_record *trace, ErrorSlot &error) {
  usp_instance &u = as_usp_instance(m);
  if (!u.line_header_set) {
    set_data_error(error, "Programmer error: USP line header not set before traces are written.");
    return -1;
  }
  if (!u.fh) {
    set_data_error(error, "Programmer error: writing a USP module that isn't open");
    return -1;
  }
  // Checked before anything is written, because this count goes into the line header and sizes the
  // copies below.
  if (trace->ns < 0 || trace->ns > MAX_TRACE_SAMPLES) {
    set_data_error(error, "trace error: sample count too high (%d)", trace->ns);
    return -1;
  }
  unsigned char *line = u.line_header.data();
  // The first trace fixes delay, interval and sample count for the whole stream, replacing what
  // the handed-over line header held. A dt of 4000 is stored as interval 4. The flag is set only
  // after the headers were written, so a failure leaves it false.
  if (!u.wrote_headers) {
    usp_set_f32(line, USP_DELAY,
                trace->is_time ? trace->delrt / 1000.0f : trace->delrt / 10.0f);
    usp_set_i32(line, USP_INTERVAL, trace->dt / 1000);
    usp_set_i32(line, USP_NS, trace->ns);
    if (usp_write_headers(u.fh.get(), u.swab != 0, u.line_header, u.extra, error) != 0) return -1;
    u.wrote_headers = true;
  }
  const int ns = usp_i32(line, USP_NS);
  // A reader takes one sample count from the line header for all traces, so a trace of another
  // length would shift everything after it.
  if (trace->ns != ns) {
    set_data_error(error, "ns changed (old: %d, new: %d)", ns, trace->ns);
    return -1;
  }
  unsigned char *h = trace->header;
  // Marks the location as dead, which makes usp_next_trace skip it on reading back. This changes
  // the caller's record: its samples are overwritten too.
  if (trace->missing) {
    usp_set_i16(h, USP_STA_COR, USP_DEAD_TRACE);
    std::memcpy(trace->samples, nan_buffer, static_cast<size_t>(ns) * 4);
  }
  usp_set_i32(h, USP_SIZE, ns * 4 + 256);
  usp_set_i32(h, USP_DP_PT_LT, trace->il);
  usp_set_i32(h, USP_DP_PT_LN, trace->second);
  usp_set_i16(h, USP_FOURTH, static_cast<int16_t>(trace->fourth));

  // Swapping is done on the copy in the disk buffer, so the caller's header and samples keep
  // machine byte order.
  unsigned char *disk = u.disk_trace.data();
  std::memcpy(disk, h, USP_TRACE_HEADER_BYTES);
  if (u.swab) zemio_swab_structure(disk, usp_defn());
  std::memcpy(disk + USP_TRACE_HEADER_BYTES, trace->samples, static_cast<size_t>(ns) * 4);
  if (u.swab) swab4(disk + USP_TRACE_HEADER_BYTES, static_cast<size_t>(ns));
  u.packed_size = ns * 4 + USP_TRACE_HEADER_BYTES;
  if (zemio_fh_write(u.fh.get(), disk, static_cast<size_t>(u.packed_size), -1) != 0) {
    set_system_error(error, "error writing trace: %s", zemio_strerror(zemio_last_error()).c_str());
    return -1;
  }
  return 0;
}

}  // namespace zemio
