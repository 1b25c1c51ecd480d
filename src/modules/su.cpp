/*
 * Reads and writes streams of SU traces behind the table of functions that su_init() registers. On
 * input, the first header is read ahead of time to recognise a SEG-Y file and is held until the
 * first trace is asked for; each header is then copied into the trace record, decoded and checked,
 * and its samples follow. The first accepted header fixes the sample count and sample type for the
 * stream. Traces that break the rules are skipped and tallied, and the tally feeds the loss report
 * and the byte-order hint. On output the record's fields go back into the header before header and
 * samples are written.
 */
#include "modules/su.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "base/byteorder.h"
#include "base/runtime.h"
#include "modules/segy_detect.h"

namespace zemio {

namespace {

trace_module su_functions;

constexpr float SU_NULL_SAMPLE = -999.25f;  // the "no value" convention of some SU writers

su_instance *su(module_instance *m) { return &as_su_instance(m); }

const field_context_t &context_of(const module_instance *m) {
  if (!m->field_context) programmer_abort("programmer error: module->field_context is NULL\n");
  return *m->field_context;
}

// A unit given in the settings decides. Without one, the interval does: 4000 is taken as time, 500
// as depth.
bool in_time(const su_settings &settings, int dt) {
  return settings.unit == vertical_unit::time ||
         (settings.unit != vertical_unit::depth && dt >= 1000);
}

// The marker that announces each trace under protocol 2 and later: 'T', then
// the inline, second and fourth values as native 4-byte integers.
constexpr size_t TRACE_MARKER_BYTES = 13;

int write_part(zemio_fh *fh, const void *data, size_t length, const char *what, ErrorSlot &error) {
  if (zemio_fh_write(fh, data, length, -1) == 0) return 0;
  set_system_error(error, "error writing trace %s: %s", what,
                   zemio_strerror(zemio_last_error()).c_str());
  return -1;
}

}  // namespace

// The pointer form of dynamic_cast yields null for an instance of another type, and for a null
// `m`, so both end in the abort.
su_instance &as_su_instance(module_instance *m) {
  auto *s = dynamic_cast<su_instance *>(m);
  if (!s) programmer_abort("Programmer error: module is not an SU stream module\n");
  return *s;
}

void su_init() {
  su_functions.name = "su";
  su_functions.brick = false;
  su_functions.create = su_new;
  su_functions.destroy = su_destroy;
  su_functions.open = su_open;
  su_functions.close = su_close;
  su_functions.get_fh = su_get_fh;
  su_functions.next_trace = su_next_trace;
  su_functions.check_input = su_check_input;
  su_functions.write_trace = su_write_trace;
  su_functions.pack_trace = su_pack_trace;
  su_functions.flush = su_flush;
  io_module_register("su", &su_functions);
}

std::unique_ptr<module_instance> su_new(const trace_module *) {
  auto m = std::make_unique<su_instance>();
  m->disk_size = SU_DISK_SIZE;
  // Allocated at full size once; header reads and packing write into it without resizing, so it
  // must keep this size until su_destroy().
  m->disk_trace.assign(SU_DISK_SIZE, 0);
  m->header_len = SU_HDR_BYTES;
  return m;
}

// Gives up the trace buffer but not the instance, which belongs to the holder of the pointer
// su_new() returned.
void su_destroy(module_instance *m) {
  m->disk_trace.clear();
  m->disk_trace.shrink_to_fit();
}

int su_open(module_instance *m, const std::string &path, int flags, ErrorSlot &error) {
  su_instance *s = su(m);
  s->path = path;
  if (s->fh) {
    print_warning("Programmer error: module already open (leaking fh).\n");
    // The old handle is kept alive here, not closed, so a pointer that su_get_fh() gave out
    // earlier does not dangle.
    s->displaced.push_back(std::move(s->fh));
  }
  fh_open_options options;
  options.buffered = true;
  options.socket_allowed = s->settings.interactive != 0;
  s->fh = zemio_fh_open(path, flags, options, error);
  if (!s->fh) return -1;
  s->input_checked = false;  // a new stream: its start is yet to be seen
  s->header_held = false;
  // Inputs are read front to back, a header and its samples at a time; one
  // large read() serves many traces.
  if ((flags & O_ACCMODE) == O_RDONLY)
    zemio_fh_enable_read_ahead(s->fh.get(), ZEMIO_READ_AHEAD_SIZE, s->settings.read_ahead_thread);
  return 0;
}

int su_close(module_instance *m, ErrorSlot &error) {
  su_instance *s = su(m);
  if (!s->fh) {
    print_warning("Programmer error: closing module that isn't open.\n");
    return 0;
  }
  // Copied now because the handle is given away on the next line and the error message still needs
  // its name.
  const std::string name = s->fh->name;
  const int rc = zemio_fh_close(std::move(s->fh));
  if (rc != 0) {
    // The last buffered traces may not have reached the file.
    set_system_error(error, "error closing file '%s': %s", name.c_str(),
                     zemio_strerror(-rc).c_str());
    return -1;
  }
  return 0;
}

zemio_fh *su_get_fh(module_instance *m) {
  su_instance *s = su(m);
  if (!s->fh) programmer_abort("Programmer error: requesting fh for module that isn't open.\n");
  return s->fh.get();
}

// Swaps the record's header to host order in place, decodes it into the record's fields and checks
// the sample count. A rejected header returns -5 with trace->ns already set, which su_next_trace()
// needs to find the end of that trace.
int su_unpack_hdr(module_instance *m, trace_record *trace, int64_t offset) {
  su_instance *s = su(m);
  const int order = s->settings.input_byte_order;
  // An order of 0 states nothing and leaves `swab` as it was. Once set here, the flag stays on for
  // the instance, and the packing functions look at it too.
  if (order != 0 && order != HOST_BYTE_ORDER) s->swab = 1;
  unsigned char *h = trace->header;
  if (s->swab) zemio_swab_structure(h, su_defn);

  const field_context_t &ctx = context_of(m);
  if (ctx[0] == 2) trace->il = su_get_i32(h, SU_INLINE);
  if (auto key = su_second_key(ctx[0])) trace->second = su_get_key(h, *key);
  if (auto key = su_fourth_key(ctx[1])) trace->fourth = su_get_key(h, *key);

  trace->trid = su_get_i16(h, SU_TRID);
  trace->ns = su_get_u16(h, SU_NS);
  trace->dt = su_get_u16(h, SU_DT);
  const int delay = su_get_i16(h, SU_DELRT);
  // The header's delay is scaled to a finer unit: 500 becomes 500000 for time and 5000 for depth.
  // su_pack_header() divides by the same factors, chosen by is_time, so a delay read here is
  // written back unchanged.
  if (in_time(s->settings, trace->dt)) {
    trace->delrt = delay * 1000;
    trace->is_time = 1;
  } else {
    trace->delrt = delay * 10;
    trace->is_time = 0;
  }

  // Tested before the first trace is recorded, so that an oversized count cannot become the one
  // that later traces are measured against.
  if (trace->ns > MAX_TRACE_SAMPLES) {
    print_warning("trace error at offset %lld: sample count too high (%d)\n",
                  static_cast<long long>(offset), trace->ns);
    return -5;
  }
  if (!s->first_seen) {
    s->first_seen = true;
    s->first_ns = trace->ns;
    s->first_trid = trace->trid;
  }
  if (trace->ns != s->first_ns) {
    print_warning("trace error at offset %lld: inconsistent sample count (%d vs %d)\n",
                  static_cast<long long>(offset), s->first_ns, trace->ns);
    return -5;
  }
  return 0;
}

// Reads the first header and keeps it in disk_trace, with its offset and read result, for
// su_next_trace() to use. A failed or short read is not reported here: it returns 0 and the held
// result surfaces with the first trace.
int su_check_input(module_instance *m, ErrorSlot &error) {
  su_instance *s = su(m);
  if (s->input_checked) return 0;
  s->input_checked = true;
  zemio_fh *fh = su_get_fh(m);
  s->held_offset = fh->position;
  s->held_result = zemio_fh_read(fh, s->disk_trace.data(), SU_HDR_BYTES, -1);
  s->header_held = true;
  if (s->held_result == 0 && looks_like_segy(s->disk_trace.data(), SU_HDR_BYTES)) {
    set_data_error(error,
                   "the input (%s) looks like a SEG-Y file, not SU traces (it starts with a "
                   "textual header); run the same command with type=segy",
                   fh->name.c_str());
    return -1;
  }
  return 0;
}

namespace {

// Goes by the type of the first accepted trace, not the current one: 100 samples take 100, 200 or
// 400 bytes.
size_t bytes_per_sample(const su_instance &s) {
  return s.first_trid == SU_TRID_CHARPACK ? 1 : s.first_trid == SU_TRID_SHORTPACK ? 2 : 4;
}

// A `want` of 0 stands for an end inside a trace header; su_losses_text() picks its wording by
// that.
void note_truncated(su_instance &s, int64_t at, uint64_t got, uint64_t want) {
  s.losses.truncated = true;
  s.losses.truncated_at = at;
  s.losses.truncated_got = got;
  s.losses.truncated_want = want;
}

// Reads past the samples of a rejected trace, whose header gives their
// count: the next trace starts right after them.  0, -1 when the stream
// ended first, or a read error; `skipped` says how many bytes were read.
int skip_samples(su_instance &s, zemio_fh *fh, trace_record *trace, size_t bytes,
                 size_t &skipped) {
  // The record's own sample array serves as scratch space, so whatever it held is lost.
  auto *scratch = reinterpret_cast<unsigned char *>(trace->samples);
  skipped = 0;
  while (skipped < bytes) {
    // The count may be over MAX_TRACE_SAMPLES, which is one reason for a rejection, so no read may
    // exceed the array's size.
    const size_t n = std::min(bytes - skipped, sizeof trace->samples);
    const int rc = zemio_fh_read(fh, scratch, n, -1);
    // The last, partial piece was consumed as well and belongs in the tally.
    if (rc == -1) skipped += fh->short_read_bytes;
    if (rc != 0) {
      s.losses.rejected_bytes += skipped;
      return rc;
    }
    skipped += n;
  }
  s.losses.rejected_bytes += skipped;
  return 0;
}

}  // namespace

// Returns 0 with a trace in the record, -1 at the end of the stream, -2 for a rejected trace that
// was skipped, after which the caller can ask for the next one, and -3 with `error` set for input
// that can't be used. Other values are read errors passed on.
int su_next_trace(module_instance *m, trace_record *trace, ErrorSlot &error) {
  su_instance *s = su(m);
  zemio_fh *fh = su_get_fh(m);
  unsigned char *disk = s->disk_trace.data();
  if (!s->input_checked && su_check_input(m, error) != 0) return -3;

  int64_t offset = fh->position;
  int rc;
  if (s->header_held) {
    s->header_held = false;
    // The handle already stands past the held header, so the trace's true start is the offset
    // saved before that read.
    offset = s->held_offset;
    rc = s->held_result;
  } else {
    rc = zemio_fh_read(fh, disk, SU_HDR_BYTES, -1);
  }
  // (A held header's read left its count behind: nothing was read since.)
  if (rc == -1 && fh->short_read_bytes > 0)
    note_truncated(*s, offset, fh->short_read_bytes, 0);
  // An end with no bytes read falls exactly between two traces: it returns -1 too, but is not
  // noted as a loss.
  if (rc != 0) return rc;
  // Saved before any swapping, since su_other_byte_order_hint() has to read the bytes in both
  // orders.
  if (s->first_header.empty()) s->first_header.assign(disk, disk + SU_HDR_BYTES);

  std::memcpy(trace->header, disk, SU_HDR_BYTES);
  if (su_unpack_hdr(m, trace, offset) != 0) {
    // The header still says how long its trace is: skipping that far
    // keeps the traces after it, where reading on from inside its samples
    // would turn them into garbage headers.
    s->losses.rejected_traces++;
    s->losses.rejected_bytes += SU_HDR_BYTES;
    // A rejected trace of 1200 4-byte samples counts as 240 + 4800 = 5040 bytes.
    const size_t bytes = static_cast<size_t>(trace->ns) * bytes_per_sample(*s);
    size_t skipped = 0;
    rc = skip_samples(*s, fh, trace, bytes, skipped);
    if (rc == -1) {
      // The samples are skipped a record's worth at a time: the stream may
      // end after several of them.
      note_truncated(*s, offset, SU_HDR_BYTES + skipped, SU_HDR_BYTES + bytes);
      return -1;
    }
    return rc == 0 ? -2 : rc;
  }

  const size_t ns = static_cast<size_t>(trace->ns);
  const size_t sample_bytes = bytes_per_sample(*s);
  // The samples go straight into the record: they are used from there.
  rc = zemio_fh_read(fh, trace->samples, ns * sample_bytes, -1);
  if (rc == -1)
    note_truncated(*s, offset, SU_HDR_BYTES + fh->short_read_bytes, SU_HDR_BYTES + ns * sample_bytes);
  if (rc != 0) return rc;
  if (s->first_trid == SU_TRID_CHARPACK) {
    set_system_error(error, "zemio does not support 1-byte CHARPACK sample data.");
    return -3;
  }
  if (s->first_trid == SU_TRID_SHORTPACK) {
    set_system_error(error, "zemio does not support 2-byte SHORTPACK sample data.");
    return -3;
  }

  // This has to come before the comparison below, which needs the floats in host order.
  if (s->swab) swab4(trace->samples, ns);
  if (s->settings.fix_invalid_samples) {
    for (size_t i = 0; i < ns; ++i)
      if (trace->samples[i] == SU_NULL_SAMPLE) store<uint32_t>(&trace->samples[i], NAN_WORD);
  }
  trace->missing = 0;
  s->packed_size = SU_HDR_BYTES + 4 * s->first_ns;
  return 0;
}

// Puts the tally into words, or returns an empty string when nothing was lost. Two rejected traces
// of 5040 bytes each give "2 input traces (10080 bytes) were rejected and skipped".
std::string su_losses_text(const su_instance &s) {
  using ull = unsigned long long;
  const su_input_losses &l = s.losses;
  std::string text;
  if (l.rejected_traces > 0)
    text = format("%llu input trace%s (%llu bytes) %s rejected and skipped",
                  static_cast<ull>(l.rejected_traces), l.rejected_traces == 1 ? "" : "s",
                  static_cast<ull>(l.rejected_bytes), l.rejected_traces == 1 ? "was" : "were");
  if (l.truncated) {
    if (!text.empty()) text += "; ";
    if (l.truncated_want == 0)
      text += format("the input ends inside a trace header at byte %lld (%llu of %d bytes)",
                     static_cast<long long>(l.truncated_at), static_cast<ull>(l.truncated_got),
                     SU_HDR_BYTES);
    else
      text += format("the input ends inside the trace at byte %lld (%llu of its %llu bytes)",
                     static_cast<long long>(l.truncated_at), static_cast<ull>(l.truncated_got),
                     static_cast<ull>(l.truncated_want));
  }
  return text;
}

// Suggests the opposite byte order when input was lost and the first header looks sounder that
// way. It needs that header in full, as it came from the stream.
std::optional<std::string> su_other_byte_order_hint(const su_instance &s) {
  const su_input_losses &l = s.losses;
  if (s.first_header.size() < SU_HDR_BYTES || (l.rejected_traces == 0 && !l.truncated))
    return std::nullopt;
  const unsigned char *h = s.first_header.data();
  const bool read_big = s.settings.input_byte_order == 4321;
  // How many of three words that real headers keep small look sound in a
  // byte order: the sample count, the interval (microseconds, or a depth
  // step) and the trace identifier.
  const auto soundness = [&](bool big) {
    // Reading in the wrong order turns small numbers into large ones: an interval of 4000 (0x0FA0)
    // becomes 40975, and a trace identifier of 1 becomes 256, so both fail their tests.
    const auto word = [&](int at) { return big ? load_u16_big(h + at) : load_u16_little(h + at); };
    const int ns = word(SU_NS);
    const int dt = word(SU_DT);
    const int trid = word(SU_TRID);
    return int{ns >= 1 && ns <= MAX_TRACE_SAMPLES} + int{dt >= 1 && dt <= 20000} +
           int{trid <= 255 || trid == SU_TRID_MISSING};
  };
  // A tie gives no hint: the other order has to score strictly higher.
  if (soundness(!read_big) <= soundness(read_big)) return std::nullopt;
  return std::string(read_big ? "little" : "big");
}

// The reverse of su_unpack_hdr(). The fields are stored into the record's own header in host order
// and the swap is applied to the copy at `destination`, so the record stays readable after
// packing.
void su_pack_header(module_instance *m, unsigned char *destination, trace_record *trace) {
  unsigned char *h = trace->header;
  const field_context_t &ctx = context_of(m);
  if (ctx[0] == 2) su_set_i32(h, SU_INLINE, trace->il);
  if (auto key = su_second_key(ctx[0])) su_set_key(h, *key, trace->second);
  if (auto key = su_fourth_key(ctx[1])) su_set_key(h, *key, trace->fourth);

  // A missing trace is marked in the header alone; trace->trid keeps its value.
  su_set_i16(h, SU_TRID, trace->missing ? SU_TRID_MISSING : trace->trid);
  su_set_u16(h, SU_NS, static_cast<uint32_t>(trace->ns));
  su_set_u16(h, SU_DT, static_cast<uint32_t>(trace->dt));
  su_set_i16(h, SU_DELRT, trace->is_time ? trace->delrt / 1000 : trace->delrt / 10);

  std::memcpy(destination, h, SU_HDR_BYTES);
  if (m->swab) zemio_swab_structure(destination, su_defn);
}

// Builds the whole trace, header then samples, in disk_trace and leaves its length in packed_size:
// 1000 samples make 4240 bytes. Nothing is written to the stream here.
void su_pack_trace(module_instance *m, trace_record *trace) {
  // The disk trace has room for MAX_TRACE_SAMPLES; anything else would
  // overrun it.
  if (trace->ns < 0 || trace->ns > MAX_TRACE_SAMPLES)
    programmer_abort("Programmer error: trace sample count %d out of range\n", trace->ns);
  unsigned char *disk = m->disk_trace.data();
  su_pack_header(m, disk, trace);
  const size_t ns = static_cast<size_t>(trace->ns);
  std::memcpy(disk + SU_HDR_BYTES, trace->samples, ns * sizeof(float));
  m->packed_size = SU_HDR_BYTES + 4 * trace->ns;
  if (m->swab) swab4(disk + SU_HDR_BYTES, ns);
}

int su_write_trace(module_instance *m, trace_record *trace, ErrorSlot &error) {
  su_instance *s = su(m);
  if (!s->fh) programmer_abort("Programmer error: requesting fh for module that isn't open.\n");
  zemio_fh *fh = s->fh.get();
  const size_t ns = static_cast<size_t>(trace->ns);
  // Without headers, a reader at protocol 2 or later gets the 13-byte marker, one letter and three
  // 4-byte values at offsets 1, 5 and 9; at lower levels the samples go out alone.
  if (s->settings.no_headers) {
    if (s->settings.interactive >= 2) {
      unsigned char marker[TRACE_MARKER_BYTES];
      marker[0] = 'T';
      store<int32_t>(marker + 1, trace->il);
      store<int32_t>(marker + 5, trace->second);
      store<int32_t>(marker + 9, trace->fourth);
      if (write_part(fh, marker, sizeof marker, "header", error) != 0) return -1;
    }
  } else {
    unsigned char *disk = m->disk_trace.data();
    su_pack_header(m, disk, trace);
    if (write_part(fh, disk, SU_HDR_BYTES, "header", error) != 0) return -1;
  }
  m->packed_size = SU_HDR_BYTES + 4 * trace->ns;
  if (trace->ns < 0 || trace->ns > MAX_TRACE_SAMPLES)
    programmer_abort("Programmer error: trace sample count %d out of range\n", trace->ns);

  // Samples leave in this machine's byte order straight from the record;
  // only an instance that swaps needs them copied first.
  const void *samples = nan_buffer;
  // A missing trace's own samples are not sent; `ns` floats from nan_buffer take their place.
  if (!trace->missing) {
    samples = trace->samples;
    if (m->swab) {
      unsigned char *disk = m->disk_trace.data() + SU_HDR_BYTES;
      // Swapping in a copy leaves the record's samples usable by the caller. The copy goes behind
      // the header's place in disk_trace.
      std::memcpy(disk, trace->samples, ns * sizeof(float));
      swab4(disk, ns);
      samples = disk;
    }
  }
  return write_part(fh, samples, ns * sizeof(float), "samples", error);
}

// Output is buffered, so a write that su_write_trace() reported as done can still fail here. With
// no open stream there is nothing to flush, and that counts as success.
int su_flush(module_instance *m, ErrorSlot &error) {
  su_instance *s = su(m);
  if (!s->fh) return 0;
  if (zemio_fh_flush(s->fh.get()) == 0) return 0;
  set_system_error(error, "error writing trace samples: %s",
                   zemio_strerror(zemio_last_error()).c_str());
  return -1;
}

}  // namespace zemio
