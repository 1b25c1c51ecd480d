/*
 * Layers the USP trace format over the brick engine as the module "usp-bricks". Values shared by
 * all traces, such as the sample count and interval, live in a line header kept in a side file
 * next to the bricks; it must be set before traces are written, and a read-only open loads it
 * back. Packing and unpacking move a trace between its record and the module's disk_trace buffer,
 * while opening, writing and closing rest on the brick functions. Before a query runs, its items
 * are put in order and its trace and record counts are stored in the line header.
 */
#include "jni/usp_bricks.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/byteorder.h"
#include "base/query_fields.h"
#include "base/runtime.h"
#include "brick/open_close.h"
#include "brick/write_trace.h"

namespace zemio {

namespace {

trace_module usp_brick_functions;

// The buffer is allocated once at USP_DISK_SIZE bytes, and both pack and unpack work in it, so an
// instance holds one packed trace at a time.
std::unique_ptr<module_instance> usp_brick_new(const trace_module *) {
  auto bm = std::make_unique<usp_brick_module>();
  bm->disk_size = USP_DISK_SIZE;
  bm->disk_trace.assign(USP_DISK_SIZE, 0);
  bm->header_len = USP_TRACE_HEADER_BYTES;
  bm->hdr.data_format = USP_BRICK_DATA_FORMAT;
  return bm;
}

void usp_brick_destroy(module_instance *m) { brick_release_statistics(as_brick_module(m)); }

int32_t line_ns(const usp_brick_module &u) { return usp_i32(u.line_header.data(), USP_NS); }
int32_t line_dt(const usp_brick_module &u) {
  return usp_i32(u.line_header.data(), USP_INTERVAL) * 1000;
}

// Fields whose values make a fourth dimension of a USP output.
bool is_usp_fourth_field(uint32_t field) {
  switch (field) {
    case TRACE_OFF: case TRACE_FREQ: case TRACE_REAL: case TRACE_CHANNEL: case TRACE_VEL:
    case TRACE_SEMB: case TRACE_SHOT: case TRACE_ROTATIONANGLE: case TRACE_CDPIDX: case TRACE_P:
      return true;
    default:
      return false;
  }
}

// Vertical items pick samples, not traces, so the query counts below leave them out.
bool is_vertical(uint32_t field) { return field == TRACE_TIME || field == TRACE_DEPTH; }

// Values a range visits; a range without a step visits its start only.
double values_in(const query_range &r) {
  if (r.increment == 0) return 1;
  // Counts both ends: 10 to 20 by 2 gives trunc(5) + 1 = 6, and 10 to 21 by 2 gives trunc(5.5) + 1
  // = 6 too.
  return std::trunc((r.end - r.start) / r.increment) + 1;
}

}  // namespace

usp_brick_module &as_usp_brick_module(module_instance *m) {
  auto *u = dynamic_cast<usp_brick_module *>(m);
  if (!u) programmer_abort("Programmer error: module is not a USP brick volume module\n");
  return *u;
}

std::string usp_side_file_name(const std::string &directory,
                               const std::optional<std::string> &line_name) {
  // Without a line name the side file is "3dvolume.usp" in the given directory.
  return directory + "/" + (line_name ? *line_name : std::string("3dvolume")) + ".usp";
}

// Rewrites the whole side file from the line header and `extra` in memory, truncating what was
// there.
int usp_brick_module::line_header_changed(ErrorSlot &error) {
  const std::string name = usp_side_file_name(volume_path, settings.line_name);
  zemio_fh_ptr fh = zemio_fh_open(name, O_RDWR | O_CREAT | O_TRUNC, {}, error);
  if (!fh) return -1;
  const int written = usp_write_headers(fh.get(), swab != 0, line_header, extra, error);
  // Closed before either result is tested, so a failed write doesn't leave the file open; the
  // write's error is then the one reported. A failed close yields a negative error number, hence
  // the sign change for the message.
  const int closed = zemio_fh_close(std::move(fh));
  if (written != 0) return -1;
  if (closed != 0) {
    set_system_error(error, "error closing %s: %s", name.c_str(), zemio_strerror(-closed).c_str());
    return -1;
  }
  return 0;
}

void usp_brick_init() {
  usp_brick_functions.name = "usp-bricks";
  usp_brick_functions.brick = true;
  usp_brick_functions.create = usp_brick_new;
  usp_brick_functions.destroy = usp_brick_destroy;
  usp_brick_functions.open = usp_brick_open;
  usp_brick_functions.close = brick_close;
  usp_brick_functions.write_trace = usp_brick_write_trace;
  usp_brick_functions.pack_trace = usp_brick_pack_trace;
  usp_brick_functions.unpack_trace = usp_brick_unpack_trace;
  usp_brick_functions.flush = brick_empty_cache;
  // The table is registered by address, which stays valid because it has static storage.
  io_module_register("usp-bricks", &usp_brick_functions);
}

int usp_brick_open(module_instance *m, const std::string &path, int flags, ErrorSlot &error) {
  usp_brick_module &u = as_usp_brick_module(m);
  u.path = path;
  // 16-bit samples make longer bricks; 8- and 32-bit ones keep 10 samples.
  if (u.settings.samples_per_brick == 0)
    u.settings.samples_per_brick = u.settings.sample_bits == 16 ? 32 : 10;
  // The brick length is settled before this call; a nonzero value from the caller is kept. Only a
  // successful read-only open goes on to the side file, so in other modes the line header is left
  // for the caller to set.
  const int rc = brick_open(m, path, flags, error);
  if (rc != 0 || (flags & O_ACCMODE) != O_RDONLY) return rc;

  const std::string name = usp_side_file_name(u.volume_path, u.settings.line_name);
  zemio_fh_ptr fh = zemio_fh_open(name, O_RDONLY, {}, error);
  if (!fh) return -1;
  const int read = usp_read_headers(fh.get(), u.swab != 0, u.line_header, u.extra, error);
  zemio_fh_close(std::move(fh));
  if (read != 0) return -1;
  u.line_header_set = true;
  print_notice("brick dt: %d\n", usp_i32(u.line_header.data(), USP_INTERVAL));
  print_notice("hdr dt: %d\n", static_cast<int>(u.hdr.trace_dt));
  return 0;
}

int usp_brick_write_trace(module_instance *m, trace_record *trace, ErrorSlot &error) {
  usp_brick_module &u = as_usp_brick_module(m);
  if (!u.line_header_set) {
    set_data_error(error, "Programmer error: USP line header not set before traces are written.");
    return -1;
  }
  // Unpacking gives every trace the line header's sample count and interval, so a trace with
  // different ones could not be read back as written and is refused here.
  if (trace->ns != line_ns(u)) {
    set_data_error(error, "ns changed (old: %d, new: %d)", line_ns(u), trace->ns);
    return -1;
  }
  if (trace->dt != line_dt(u)) {
    set_data_error(error, "dt changed (old: %d, new: %d)", line_dt(u), trace->dt);
    return -1;
  }
  return brick_write_trace(m, trace, error);
}

void usp_brick_pack_trace(module_instance *m, trace_record *trace) {
  // A negative count becomes 0 instead of turning into a huge size in the copy below. With 1000
  // samples, packed_size is 4000 plus the trace header.
  const int ns = std::clamp(trace->ns, 0, MAX_TRACE_SAMPLES);
  unsigned char *h = trace->header;
  usp_set_i32(h, USP_DP_PT_LT, trace->il);
  usp_set_i32(h, USP_DP_PT_LN, trace->second);
  usp_set_i16(h, USP_FOURTH, static_cast<int16_t>(trace->fourth));
  usp_set_i32(h, USP_SIZE, ns * 4 + USP_TRACE_HEADER_BYTES);
  unsigned char *disk = m->disk_trace.data();
  std::memcpy(disk, h, USP_TRACE_HEADER_BYTES);
  // Only the disk copy is swapped, after the fields were set, so the caller's header stays in
  // native byte order. The samples are copied as they are.
  if (m->swab) zemio_swab_structure(disk, usp_defn());
  std::memcpy(disk + USP_TRACE_HEADER_BYTES, trace->samples, static_cast<size_t>(ns) * 4);
  m->packed_size = ns * 4 + USP_TRACE_HEADER_BYTES;
}

int usp_brick_unpack_trace(module_instance *m, trace_record *trace, bool with_headers,
                           ErrorSlot &error) {
  usp_brick_module &u = as_usp_brick_module(m);
  const unsigned char *disk = m->disk_trace.data();
  // Without headers, the record's position, count and interval keep their old values and only the
  // samples are replaced.
  if (with_headers) {
    unsigned char *h = trace->header;
    std::memcpy(h, disk, USP_TRACE_HEADER_BYTES);
    if (m->swab) zemio_swab_structure(h, usp_defn());
    trace->il = usp_i32(h, USP_DP_PT_LT);
    trace->second = usp_i32(h, USP_DP_PT_LN);
    trace->fourth = usp_i16(h, USP_FOURTH);
    trace->ns = line_ns(u);
    trace->dt = line_dt(u);
    const float delay = usp_f32(u.line_header.data(), USP_DELAY);
    trace->is_time = trace->dt > 999 ? 1 : 0;
    // An interval of 2 gives a dt of 2000, above 999, so a delay of 1.5 becomes 1500; an interval
    // of 0 would use the factor 10 and give 15.
    trace->delrt = static_cast<int>(delay * (trace->is_time ? 1000 : 10));
  }
  // The copy length comes from the volume header, so it is checked against the record's capacity
  // first. On failure the header fields may already be filled in.
  if (u.hdr.trace_ns > static_cast<uint32_t>(MAX_TRACE_SAMPLES)) {
    set_data_error(error, "trace error: sample count too high (%d)",
                   static_cast<int>(u.hdr.trace_ns));
    return -1;
  }
  std::memcpy(trace->samples, disk + USP_TRACE_HEADER_BYTES,
              static_cast<size_t>(u.hdr.trace_ns) * 4);
  return 0;
}

// Returns 1 when the query is accepted and -1 when not. The query is changed in place, and may
// already be reordered when a later test refuses it.
int usp_brick_check_query(module_instance *m, query &q, ErrorSlot &error) {
  usp_brick_module &u = as_usp_brick_module(m);
  const idx_hdr &h = u.hdr;
  // A second fourth-dimension item would be moved behind the first for
  // ever: at most one is put last.
  int fourth_items = 0;
  for (const query_item &item : q.items) fourth_items += is_usp_fourth_field(item.field) ? 1 : 0;
  if (fourth_items > 1) {
    set_survey_rule_error(error, "A USP query may hold one 4th dimension field, not %d",
                          fourth_items);
    return -1;
  }
  // Stops short of the last item, which needs no move; writing the bound as i + 1 also keeps an
  // empty list from wrapping the unsigned size.
  for (size_t i = 0; i + 1 < q.items.size(); ++i) {
    if (!is_usp_fourth_field(q.items[i].field)) continue;
    print_warning(
        "When reading a 4D USP volume, the 4th dimension field (if supplied) must be last in the "
        "sort order. I'll fix it for you.\n");
    // Moves item i to the end and keeps the order of the rest: inline, offset, crossline becomes
    // inline, crossline, offset.
    std::rotate(q.items.begin() + static_cast<std::ptrdiff_t>(i),
                q.items.begin() + static_cast<std::ptrdiff_t>(i) + 1, q.items.end());
    break;
  }
  int64_t num_trc = h.max_bin_count;
  if (h.fourth_field == 0) num_trc *= h.max_bin_count;
  int64_t num_rec = 0;
  bool first = true;
  for (const query_item &item : q.items) {
    if (is_vertical(item.field)) continue;
    if (first) {
      if (item.ranges.size() != 1) {
        set_survey_rule_error(error,
                              "The first element of a USP query should have a single range.  ie, "
                              "inline:10-20 is OK, but not inline:10-20,80-100");
        return -1;
      }
      // The first item that isn't vertical, taken after the reordering, sets the record count;
      // later ones multiply the trace count. With max_bin_count 1, inline 10-20 by 1 and crossline
      // 1-100 by 1 give 11 records and 100 traces.
      num_rec = static_cast<int64_t>(values_in(item.ranges.front()));
      first = false;
      continue;
    }
    double sum = 0;
    // Ranges of one item add up: 1-10 and 21-25, both by 1, count as 15.
    for (const query_range &r : item.ranges) sum = std::trunc(sum + values_in(r));
    num_trc = static_cast<int64_t>(static_cast<double>(num_trc) * sum);
  }
  // Changes the line header in memory only; the side file is not rewritten here.
  usp_set_i32(u.line_header.data(), USP_NUM_TRC, static_cast<int32_t>(num_trc));
  usp_set_i32(u.line_header.data(), USP_NUM_REC, static_cast<int32_t>(num_rec));
  print_notice("NumTrc: %d ; NumRec: %d\n", static_cast<int32_t>(num_trc),
               static_cast<int32_t>(num_rec));
  return 1;
}

}  // namespace zemio
