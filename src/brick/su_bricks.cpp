/*
 * Converts between a trace record and the disk trace of a brick volume, and hands the engine a
 * table of functions through which it does so. On writing, the record's values go into its SU
 * header, and header and samples are then copied to the instance's disk trace. On reading,
 * brick_read_trace first fills that same disk trace from a cached tile and then calls the unpacker
 * through the table. The disk trace is a single buffer per instance, so each pack or cache copy
 * overwrites the last.
 */
#include "brick/su_bricks.h"

#include <algorithm>
#include <cstring>

#include "base/byteorder.h"
#include "base/modes.h"
#include "brick/brick_module.h"
#include "brick/open_close.h"
#include "brick/write_trace.h"
#include "index/tile_index.h"
#include "modules/su_header.h"

namespace zemio {

namespace {

trace_module su_brick_functions;

std::unique_ptr<module_instance> su_brick_new(const trace_module *) {
  auto bm = std::make_unique<brick_module>();
  bm->disk_size = SU_BRICK_DISK_SIZE;
  bm->disk_trace.assign(SU_BRICK_DISK_SIZE, 0);
  bm->header_len = SU_HEADER_BYTES;
  bm->hdr.data_format = SU_BRICK_DATA_FORMAT;
  return bm;
}

// Everything the instance owns is released with it; only the statistics
// are held by a plain pointer in the shared base part.
void su_brick_destroy(module_instance *m) { brick_release_statistics(as_brick_module(m)); }

// Writes a value into the SU field that carries it for this volume, if any.
void put_second(unsigned char *h, int field, int32_t value) {
  // Volumes whose field has no SU key yield an empty optional, and the header is left as it was.
  if (const auto key = su_second_key(field)) su_set_key(h, *key, value);
}
void put_fourth(unsigned char *h, int field, int32_t value) {
  if (const auto key = su_fourth_key(field)) su_set_key(h, *key, value);
}

}  // namespace

// The record's own header is updated in host order; only the disk copy is swapped, so the record
// stays usable afterwards.
void su_brick_pack_header(module_instance *m, trace_record *trace) {
  brick_module &bm = as_brick_module(m);
  unsigned char *h = trace->header;
  if (bm.hdr.survey_type == 3) su_set_i32(h, SU_INLINE, trace->il);
  put_second(h, bm.hdr.second_field, trace->second);
  put_fourth(h, bm.hdr.fourth_field, trace->fourth);
  su_set_i16(h, SU_TRID, trace->trid);
  su_set_u16(h, SU_NS, static_cast<uint32_t>(trace->ns));
  su_set_u16(h, SU_DT, static_cast<uint32_t>(trace->dt));
  // Integer division drops the remainder: with is_time set, 1500 is stored as 1; otherwise as 150.
  su_set_i16(h, SU_DELRT, trace->is_time ? trace->delrt / 1000 : trace->delrt / 10);

  unsigned char *disk = m->disk_trace.data();
  std::memcpy(disk, h, SU_HEADER_BYTES);
  if (m->swab) zemio_swab_structure(disk, su_defn);
  // Bounds the sample copy that su_brick_pack_trace derives from packed_size: 1000 samples give
  // 4240 bytes, a negative count just the 240 of the header.
  const int ns = trace->ns < 0 ? 0 : std::min(trace->ns, MAX_TRACE_SAMPLES);
  m->packed_size = ns * 4 + SU_HEADER_BYTES;
}

void su_brick_pack_trace(module_instance *m, trace_record *trace) {
  su_brick_pack_header(m, trace);
  const size_t ns = static_cast<size_t>(m->packed_size - SU_HEADER_BYTES) / 4;
  std::memcpy(m->disk_trace.data() + SU_HEADER_BYTES, trace->samples, ns * 4);
}

int su_brick_unpack_trace(module_instance *m, trace_record *trace, bool with_headers,
                          ErrorSlot &error) {
  brick_module &bm = as_brick_module(m);
  const idx_hdr &hdr = bm.hdr;
  // Only ever set here, so the caller must clear the record first, as brick_read_trace does.
  if (hdr.trace_dt >= 1000) trace->is_time = 1;
  const unsigned char *disk = m->disk_trace.data();
  if (with_headers) {
    std::memcpy(trace->header, disk, SU_HEADER_BYTES);
    if (m->swab) zemio_swab_structure(trace->header, su_defn);
    const unsigned char *h = trace->header;
    if (hdr.survey_type == 3) trace->il = su_get_i32(h, SU_INLINE);
    if (const auto key = su_second_key(hdr.second_field)) trace->second = su_get_key(h, *key);
    if (const auto key = su_fourth_key(hdr.fourth_field)) trace->fourth = su_get_key(h, *key);
    trace->trid = su_get_i16(h, SU_TRID);
    if (hdr.trace_ns > static_cast<uint32_t>(MAX_TRACE_SAMPLES)) {
      set_data_error(error, "trace error: sample count too high (%d)",
                     static_cast<int>(hdr.trace_ns));
      return -1;
    }
    // Length and interval come from the volume's header, not from the words in the stored trace
    // header.
    trace->ns = static_cast<int>(hdr.trace_ns);
    trace->dt = static_cast<int>(hdr.trace_dt);
  }
  if (hdr.samples_per_brick == 0)
    programmer_abort("assertion failed: bm->idx_hdr.samples_per_brick > 0\n");
  // Without headers the count is still bounded by the record's room.
  const uint32_t ns = std::min<uint32_t>(hdr.trace_ns, MAX_TRACE_SAMPLES);
  // No swap here, unlike the header: copy_trace_to already left the samples as host-order floats.
  std::memcpy(trace->samples, disk + SU_HEADER_BYTES, static_cast<size_t>(ns) * 4);
  return 0;
}

void su_brick_init() {
  su_brick_functions.name = "su-bricks";
  su_brick_functions.brick = true;
  su_brick_functions.create = su_brick_new;
  su_brick_functions.destroy = su_brick_destroy;
  su_brick_functions.open = brick_open;
  su_brick_functions.close = brick_close;
  su_brick_functions.write_trace = brick_write_trace;
  su_brick_functions.pack_trace = su_brick_pack_trace;
  su_brick_functions.pack_header = su_brick_pack_header;
  su_brick_functions.unpack_trace = su_brick_unpack_trace;
  su_brick_functions.flush = brick_empty_cache;
  // The registry is given the table's address, which stays valid because the table is static.
  io_module_register("su-bricks", &su_brick_functions);
}

}  // namespace zemio
