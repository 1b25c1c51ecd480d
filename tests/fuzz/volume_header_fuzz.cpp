// libFuzzer target: volume header values as a damaged index hands them
// over, fed straight to the header check and, when it lets them through,
// to the geometry, the tile key maker and the bin count of a read.
//
// The input is laid over a sound header (a 3D volume of 240-byte headers,
// 16-bit samples, tiles of 10 x 10): its bytes replace the header's from
// the start, so short inputs change the first fields and longer ones every
// field.  Whatever the values, the check and the geometry must refuse
// them with an error or give sizes that hold together: never a crash, an
// abort, an overflow or a failure without a reason.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/modes.h"
#include "base/query_fields.h"
#include "brick/geometry.h"
#include "index/fnv.h"
#include "index/header_check.h"
#include "index/tile_index.h"
#include "modules/module.h"
#include "modules/su_header.h"

namespace {

using namespace zemio;

idx_hdr sound_header() {
  idx_hdr h;
  h.version = 9;
  h.data_format = 0x11112222u;
  h.hdr_bytes = SU_HEADER_BYTES;
  h.sample_bytes = 2;
  h.samples_per_brick = 64;
  h.file_count = 1;
  h.max_file_size = 4095;
  h.survey_type = 3;
  h.sg_il_min = h.il_anchor = 1;
  h.sg_il_max = 100;
  h.il_increment = 1;
  h.sg_cl_min = h.cl_anchor = 1;
  h.sg_cl_max = 200;
  h.cl_increment = 1;
  h.second_field = TRACE_CL;
  h.max_bin_count = 1;
  h.il_min = h.cl_min = 1;
  h.il_max = 100;
  h.cl_max = 200;
  h.trace_ns = 500;
  h.trace_dt = 4000;
  h.il_tile_width = h.cl_tile_width = 10;
  h.trace_count = 20000;
  h.vertical_dimension = 1;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  idx_hdr h = sound_header();
  std::memcpy(&h, data, std::min(size, sizeof h));

  ErrorSlot error;
  if (index_check_header(h, error) != 0) {
    if (!error) __builtin_trap();  // a refusal says why
    return 0;
  }
  if (error) __builtin_trap();

  module_instance m;
  m.header_len = SU_HEADER_BYTES;
  brick_geometry g;
  geometry_settings settings;
  settings.mode = MODE_READ;
  settings.header_from_disk = true;
  if (brick_precalculate(m, settings, h, g, error) != 0) {
    if (!error) __builtin_trap();
    return 0;
  }
  if (error) __builtin_trap();

  // The sizes every reader relies on hold together.
  const int32_t traces = traces_per_tile(h);
  if (traces < 1) __builtin_trap();
  if (g.tile_bytes > UINT32_MAX) __builtin_trap();
  if (h.max_file_size < (uint64_t{1} << 44) && g.tile_bytes > h.max_file_size * uint64_t{1024} * 1024)
    __builtin_trap();
  if (g.ns_brick_bytes <= 0 || g.hdr_brick_bytes < 0) __builtin_trap();
  const uint64_t bricks = (uint64_t{h.trace_ns} + h.samples_per_brick - 1) / h.samples_per_brick;
  if (g.tile_bytes != g.hdr_brick_bytes + bricks * static_cast<uint64_t>(g.ns_brick_bytes))
    __builtin_trap();
  if (h.version >= 3 && !h.brick_indexed && static_cast<uint64_t>(g.extra - 4) * 8 < uint64_t(traces))
    __builtin_trap();

  // A location at the corner of the subgrid finds a tile, or is refused.
  tile_t key;
  const int32_t il = h.survey_type == 3 ? h.sg_il_min : 0;
  const int32_t fourth = h.fourth_field != 0 ? h.sg_fourth_min : 0;
  (void)make_tile_t(h, key, il, h.sg_cl_min, fourth, 0);

  // A read of an index without tiles looks at no bin.
  volume_index vi;
  if (index_bins_in_use(vi, h) > h.max_bin_count) __builtin_trap();
  return 0;
}
