// libFuzzer target: query texts, parsed without a volume and against a few
// volume headers, with and without the interactive protocols.
//
// The first input byte chooses the volume and the protocol; the rest is the
// query text.  Every input must give a query, an error, or (for a segment
// outside the volume) neither -- never a crash, a leak or an exit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "index/tile_index.h"
#include "query/query.h"
#include "query/query_parser.h"

namespace {

using namespace zemio;

idx_hdr volume_header(int kind) {
  idx_hdr h;
  h.max_bin_count = 1 + kind % 3;
  h.samples_per_brick = 32;
  h.il_tile_width = 10;
  h.cl_tile_width = 8;
  h.trace_ns = 1500;
  h.trace_dt = kind % 2 ? 10 : 4000;
  h.trace_delrt = kind % 2 ? -50 : 0;
  h.vertical_dimension = kind % 2 ? 2 : 1;
  h.il_increment = h.cl_increment = h.fourth_increment = 1;
  switch (kind) {
    case 0:  // 3D, odd inline grid, offsets
    case 1:
      h.survey_type = 3;
      h.second_field = TRACE_CL;
      h.il_min = 1, h.il_max = 99, h.il_increment = 2;
      h.cl_min = -100, h.cl_max = 200;
      h.fourth_field = TRACE_OFF;
      h.fourth_min = 0, h.fourth_max = 3000, h.fourth_increment = 100;
      break;
    case 2:  // 2D line on shots with channels
    case 3:
      h.survey_type = 2;
      h.second_field = TRACE_SHOT;
      h.cl_min = 1000, h.cl_max = 1200, h.cl_increment = 5;
      h.fourth_field = TRACE_CHANNEL;
      h.fourth_min = 1, h.fourth_max = 96;
      break;
    default:  // 3D at the edges of the 32-bit range, no fourth dimension
      h.survey_type = 3;
      h.second_field = TRACE_CL;
      h.il_min = -2147483647, h.il_max = 2147483646, h.il_increment = 7;
      h.cl_min = 0, h.cl_max = 2147483647;
      break;
  }
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

  const int kind = selector % 6;  // 5: no volume
  idx_hdr header = volume_header(kind);
  query_volume volume;
  volume.header = &header;
  volume.tile_bytes = 1 << 20;
  volume.hdr_brick_bytes = kind == 4 ? 0 : 480;
  volume.ns_brick_bytes = 4096;
  volume.cache_limit = uint64_t(64) << 20;
  volume.interactive = (selector >> 4) % 3;  // 0, 1 or 2
  volume.full_headers = (selector >> 6) & 1;

  ErrorSlot error;
  const std::optional<query> q = query_parse(kind == 5 ? nullptr : &volume, text.c_str(), error);
  if (q) {
    // Results are printable and measurable.
    for (const query_item &item : q->items) (void)query_item_to_string(item, true);
    if (kind != 5) (void)calculate_query_bytes(volume, *q, true);
  }
  if (q && error) __builtin_trap();  // a query and an error at once
  return 0;
}
