#include "brick/geometry.h"

#include <algorithm>
#include <cstdarg>
#include <climits>
#include <cstring>

#include "base/byteorder.h"
#include "base/modes.h"
#include "base/query_fields.h"
#include "base/runtime.h"

#ifndef ZEMIO_SUPPORT_CONTACT
#define ZEMIO_SUPPORT_CONTACT "your zemio support contact"
#endif

namespace zemio {

namespace {

constexpr uint64_t MB = uint64_t{1} << 20;

// Conditions only a programming error can break: headers read from disk
// are checked before anything here relies on them.
#define GEOMETRY_ASSERT(cond, text)                                                      \
  do {                                                                                   \
    if (!(cond))                                                                         \
      programmer_abort("%s:%d:%s: assertion failed: (%s)\n", __FILE__, __LINE__, __func__, \
                       text);                                                            \
  } while (0)

int32_t clamp_i32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Grid steps of a range, (max - min) / increment + 1, without overflow.
int64_t grid_steps(int64_t min, int64_t max, int64_t increment) {
  return (max - min) / (increment ? increment : 1) + 1;
}

// Tiles needed to cover a range: (width + (max - min) / increment) / width.
int64_t tiles_across(int64_t min, int64_t max, int64_t increment, int64_t width) {
  const int64_t w = width ? width : 1;
  return (w + (max - min) / (increment ? increment : 1)) / w;
}

uint64_t round_up(uint64_t v, uint64_t multiple) { return (v + multiple - 1) / multiple * multiple; }

uint64_t mb_up(uint64_t bytes) { return bytes / MB + (bytes % MB != 0); }

// Products of cache sizes saturate rather than wrap: a huge request is
// still a huge recommendation.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

bool is_2d(const idx_hdr &hdr) { return hdr.survey_type == 2; }

const char *field_name(int32_t field) {
  return field >= 0 && static_cast<uint32_t>(field) < QUERY_FIELD_COUNT ? field_defns[field].name
                                                                        : "";
}

bool run_mode_fills_field_context(int mode) {
  return mode == MODE_READ || mode == MODE_ANALYSE || mode == MODE_UPDATE ||
         mode == MODE_MULTIWRITE;
}

bool is_update(int mode) { return mode == MODE_UPDATE || mode == MODE_MULTIWRITE; }

void set_2d_grid(idx_hdr &hdr, int32_t field, const grid_axis &seconds) {
  hdr.second_field = field;
  hdr.sg_cl_min = seconds.min;
  hdr.sg_cl_max = seconds.max;
  hdr.cl_increment = seconds.increment;
  hdr.sg_il_min = INT32_MIN;
  hdr.sg_il_max = INT32_MAX;
  hdr.il_anchor = INT32_MIN;
  hdr.il_increment = 1;
  hdr.cl_anchor = hdr.sg_cl_min;
}

void set_3d_grid(idx_hdr &hdr, const grid_axis &inlines, const grid_axis &crosslines) {
  hdr.sg_il_min = inlines.min;
  hdr.sg_il_max = inlines.max;
  hdr.il_increment = inlines.increment;
  hdr.sg_cl_min = crosslines.min;
  hdr.sg_cl_max = crosslines.max;
  hdr.cl_increment = crosslines.increment;
  hdr.second_field = TRACE_CL;
  hdr.il_anchor = hdr.sg_il_min;
  hdr.cl_anchor = hdr.sg_cl_min;
  ZEMIO_DEBUG("setting first_min=%u and second_min=%u\n", static_cast<unsigned>(hdr.il_anchor),
              static_cast<unsigned>(hdr.cl_anchor));
}

void set_fourth_dimension(idx_hdr &hdr, int32_t field, const grid_axis &fourth) {
  hdr.fourth_field = field;
  hdr.fourth_anchor = hdr.sg_fourth_min = fourth.min;
  hdr.sg_fourth_max = fourth.max;
  hdr.fourth_increment = fourth.increment;
}

void choose_tile_widths(idx_hdr &hdr, const new_volume_layout &layout, bool two_d) {
  const bool tile_size_given = layout.tile_size[0] != 0 || layout.tile_size[1] != 0;
  if (tile_size_given) {
    hdr.il_tile_width = static_cast<uint32_t>(layout.tile_size[0]);
    hdr.cl_tile_width = static_cast<uint32_t>(layout.tile_size[1]);
  } else {
    // A dimension with a single grid position gets tiles one step wide:
    // a wider tile would only hold padding (a survey of one crossline
    // would otherwise take twenty times its size).  Stored widths are
    // whatever the writer chose, so every reader takes them as they are.
    const int64_t second_steps = grid_steps(hdr.sg_cl_min, hdr.sg_cl_max, hdr.cl_increment);
    const uint32_t second = tile_width_for_steps(second_steps);
    if (two_d) {
      hdr.cl_tile_width = second_steps == 1 ? 1 : second;
    } else {
      const int64_t first_steps = grid_steps(hdr.sg_il_min, hdr.sg_il_max, hdr.il_increment);
      const uint32_t width = std::max(tile_width_for_steps(first_steps), second);
      hdr.il_tile_width = first_steps == 1 ? 1 : width;
      hdr.cl_tile_width = second_steps == 1 ? 1 : width;
    }
  }
  if (two_d) hdr.il_tile_width = 1;
  if (layout.optimize_gathers) {
    hdr.optimize_gathers = 1;
    hdr.il_tile_width = hdr.cl_tile_width = 1;
    if (tile_size_given) print_notice("setting tile_size=1 because optimize_gathers was specified\n");
  }
}

// ---- brick_precalculate steps ----

// Old volumes did not store the second dimension's field; newer ones must.
int settle_second_field(idx_hdr &hdr, ErrorSlot &error) {
  if (hdr.second_field != 0) return 0;
  ZEMIO_DEBUG("second_field == 0, assuming: %s\n", is_2d(hdr) ? "TRACE_CMP" : "TRACE_CL");
  if (hdr.version >= 8) {
    set_data_error(error, "volume index is corrupt: a version %u header without a second field",
                   hdr.version);
    return -1;
  }
  hdr.second_field = is_2d(hdr) ? TRACE_CMP : TRACE_CL;
  return 0;
}

// Every size below divides by these or multiplies them into a layout; a
// zero can only come from a damaged index.
int check_header(const idx_hdr &hdr, ErrorSlot &error) {
  const std::pair<const char *, int64_t> needed[] = {
      {"survey_type", hdr.survey_type},         {"sample_bytes", hdr.sample_bytes},
      {"il_tile_width", hdr.il_tile_width},     {"cl_tile_width", hdr.cl_tile_width},
      {"il_increment", hdr.il_increment},       {"cl_increment", hdr.cl_increment},
      {"samples_per_brick", hdr.samples_per_brick},
  };
  for (const auto &[name, value] : needed) {
    if (value != 0) continue;
    set_data_error(error, "volume index is corrupt: unusable volume header (%s is 0)", name);
    return -1;
  }
  return 0;
}

uint64_t sample_bricks(const idx_hdr &hdr) {
  return (uint64_t{hdr.trace_ns} + hdr.samples_per_brick - 1) / hdr.samples_per_brick;
}

int packed_trace_size(const idx_hdr &hdr, int &size, ErrorSlot &error) {
  switch (hdr.sample_bytes) {
    case 4:
      size = static_cast<int>(hdr.trace_ns * 4);
      return 0;
    case 1:
    case 2:
      // Each brick's run of codes is preceded by the trace's min and max.
      size = static_cast<int>(hdr.trace_ns * hdr.sample_bytes + sample_bricks(hdr) * 8);
      return 0;
    default:
      set_data_error(error, "invalid bytes per sample: %d", static_cast<int>(hdr.sample_bytes));
      return -1;
  }
}

uint64_t slice_size(const idx_hdr &hdr) {
  if (hdr.brick_indexed) return hdr.sample_bytes;
  if (hdr.sample_bytes == 4) return uint64_t{hdr.samples_per_brick} * 4;
  return uint64_t{hdr.samples_per_brick} * hdr.sample_bytes + 8;
}

uint64_t extra_size(const idx_hdr &hdr) {
  if (hdr.brick_indexed || hdr.version < 3) return 4;
  if (hdr.version >= 5) return (static_cast<uint64_t>(traces_per_tile(hdr)) + 7) / 8 + 4;
  // Versions 3 and 4 sized the bitmap from the square of the crossline width.
  const uint64_t w = hdr.cl_tile_width;
  return (w * w + 7) / 8 + 4;
}

// What a layout that cannot work is called: a damaged index when the
// header came from one, the run's choices otherwise.
void refuse_layout(ErrorSlot &error, bool header_from_disk, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void refuse_layout(ErrorSlot &error, bool header_from_disk, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = format_v(fmt, ap);
  va_end(ap);
  if (header_from_disk)
    set_system_error(error, "volume index is corrupt: %s", text.c_str());
  else
    set_data_error(error, "%s", text.c_str());
}

// Brick sizes are 32-bit in the tile cache and the data files' bookkeeping;
// a layout that does not fit cannot be written or read correctly.
bool brick_size_fits(uint64_t bytes, bool header_from_disk, ErrorSlot &error) {
  if (bytes <= static_cast<uint64_t>(INT32_MAX)) return true;
  refuse_layout(error, header_from_disk,
                "a brick of %llu bytes is too large; use smaller tiles or fewer samples per brick",
                static_cast<unsigned long long>(bytes));
  return false;
}

int size_bricks(const idx_hdr &hdr, bool header_from_disk, brick_geometry &g, ErrorSlot &error) {
  if (traces_per_tile(hdr) < 1) {
    refuse_layout(error, header_from_disk, "a tile of this layout holds no trace (%d)",
                  traces_per_tile(hdr));
    return -1;
  }
  const uint64_t tpt = static_cast<uint64_t>(traces_per_tile(hdr));
  const uint64_t slice = slice_size(hdr);
  const uint64_t extra = extra_size(hdr);
  uint64_t hdr_brick = 0;
  uint64_t ns_brick = 0;
  if (hdr.brick_indexed) {
    ns_brick = extra + 8 + tpt * slice;
  } else {
    hdr_brick = tpt * hdr.hdr_bytes + extra;
    ns_brick = tpt * slice + extra;
  }
  const uint64_t pad = hdr.version >= 4 ? 4 : 4096;
  hdr_brick = round_up(hdr_brick, pad);
  ns_brick = round_up(ns_brick, pad);
  if (hdr.hdr_bytes == 0) hdr_brick = 0;

  for (const uint64_t size : {slice, extra, hdr_brick, ns_brick})
    if (!brick_size_fits(size, header_from_disk, error)) return -1;
  // A bitmap sized from the square of the crossline width (versions 3 and
  // 4) holds a tile's traces only when the tile is that square or
  // narrower; anything else is a header no writer made.
  if (hdr.version >= 3 && !hdr.brick_indexed && (extra - 4) * 8 < tpt) {
    set_data_error(error,
                   "volume index is corrupt: a brick bitmap of %llu bytes cannot hold the %llu "
                   "traces of a tile",
                   static_cast<unsigned long long>(extra - 4), static_cast<unsigned long long>(tpt));
    return -1;
  }
  g.slice_bytes = static_cast<int32_t>(slice);
  g.extra = static_cast<int32_t>(extra);
  g.hdr_brick_bytes = static_cast<int32_t>(hdr_brick);
  g.ns_brick_bytes = static_cast<int32_t>(ns_brick);
  g.tile_bytes = sample_bricks(hdr) * ns_brick + hdr_brick;
  ZEMIO_DEBUG("brick_bytes: hdr: %d, ns: %d, extra: %d, slice: %d\n", g.hdr_brick_bytes,
              g.ns_brick_bytes, g.extra, g.slice_bytes);
  ZEMIO_DEBUG("tile_bytes: %llu\n", static_cast<unsigned long long>(g.tile_bytes));
  return 0;
}

int check_tile_fits(const idx_hdr &hdr, const brick_geometry &g, const geometry_settings &settings,
                    ErrorSlot &error) {
  // A stored volume's tiles were all placed in data files of its own size
  // limit; one that could not have been is a damaged header.
  if (settings.header_from_disk) {
    if (g.tile_bytes > sat_mul(hdr.max_file_size, MB)) {
      refuse_layout(error, true,
                    "a tile of %llu bytes does not fit in data files of max_file_size=%llu MB",
                    static_cast<unsigned long long>(g.tile_bytes),
                    static_cast<unsigned long long>(hdr.max_file_size));
      return -1;
    }
  } else {
    const uint64_t limit = static_cast<uint64_t>(std::max(settings.file_size_mb, 0)) * MB;
    if (g.tile_bytes > limit) {
      set_data_error(error, "max file size (%u MB) is too small to hold even one tile (%llu bytes)",
                     static_cast<unsigned>(settings.file_size_mb),
                     static_cast<unsigned long long>(g.tile_bytes));
      return -1;
    }
  }
  // The cache addresses tiles with 32-bit offsets.
  if (g.tile_bytes > UINT32_MAX) {
    refuse_layout(error, settings.header_from_disk,
                  "a tile of %llu bytes is too large; tiles must be smaller than 4 GiB",
                  static_cast<unsigned long long>(g.tile_bytes));
    return -1;
  }
  return 0;
}

// A grid of 2^32 steps by 2^32 steps, in tiles of one, and a bin count on
// top of that: tile counts saturate rather than wrap.
int64_t saturated_product(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

void count_tiles(const idx_hdr &hdr, brick_geometry &g) {
  const int64_t t2 = tiles_across(hdr.sg_cl_min, hdr.sg_cl_max, hdr.cl_increment, hdr.cl_tile_width);
  int64_t t3 = t2;
  if (!is_2d(hdr))
    t3 = saturated_product(
        t2, tiles_across(hdr.sg_il_min, hdr.sg_il_max, hdr.il_increment, hdr.il_tile_width));
  const int64_t bins = hdr.fourth_field ? fourth_bin_count(hdr) : int64_t{hdr.max_bin_count};
  g.tiles2d = clamp_i32(t2);
  g.tiles3d = clamp_i32(t3);
  g.tiles4d = clamp_i32(saturated_product(t3, bins));
  ZEMIO_DEBUG("tiles2d: %d tiles3d: %d tiles4d: %d\n", g.tiles2d, g.tiles3d, g.tiles4d);
}

// Tells the user how large the cache must be for every tile to be built
// completely in memory (so each is written once) when the input is sorted.
void advise_cache(const idx_hdr &hdr, const brick_geometry &g) {
  const uint64_t B = g.tile_bytes;
  if (hdr.optimize_gathers) {
    if (g.cache_limit < B)
      print_warning(
          "Cache is too small for an efficient write!  For this data, recommend tile_cache=%lu\n",
          static_cast<unsigned long>(mb_up(B)));
    return;
  }
  uint64_t F = 1;
  uint64_t C = hdr.max_bin_count;
  if (hdr.fourth_field) {
    F = hdr.max_bin_count;
    C = static_cast<uint64_t>(std::max(fourth_bin_count(hdr), 0));
  }
  const uint64_t per_tile = sat_mul(sat_mul(B, F), C);
  if (is_2d(hdr)) {
    if (g.cache_limit >= per_tile) return;
    print_warning(
        "Cache may be too small for an efficient write!  For this data, recommend tile_cache=%lu "
        "if input is %s-sorted.\nThis calculation assumes that you'll be writing the entire "
        "subgrid.\n",
        static_cast<unsigned long>(mb_up(per_tile)), field_name(hdr.second_field));
    return;
  }
  const uint64_t n_il = static_cast<uint64_t>(std::max<int64_t>(
      tiles_across(hdr.sg_il_min, hdr.sg_il_max, hdr.il_increment, hdr.il_tile_width), 0));
  const uint64_t n_cl = static_cast<uint64_t>(std::max<int64_t>(
      tiles_across(hdr.sg_cl_min, hdr.sg_cl_max, hdr.cl_increment, hdr.cl_tile_width), 0));
  if (n_il == 1 || n_cl == 1) return;
  if (g.cache_limit >= sat_mul(std::max(n_il, n_cl), per_tile)) return;
  print_warning(
      "Cache may be too small for an efficient write!  For this data, recommend tile_cache=%lu if "
      "input is inline-sorted, or tile_cache=%lu if data is crossline-sorted.\nThis calculation "
      "assumes that you'll be writing the entire subgrid.\n",
      static_cast<unsigned long>(mb_up(sat_mul(n_cl, per_tile))),
      static_cast<unsigned long>(mb_up(sat_mul(n_il, per_tile))));
}

void check_bitmap_index(const brick_geometry &g, int32_t i) {
  // i / 8 truncates toward zero, so test the index itself for the sign.
  GEOMETRY_ASSERT(i >= 0, "byte >= 0");
  GEOMETRY_ASSERT(i / 8 < g.extra - 4, "byte < bitmap length");
}

}  // namespace

uint32_t tile_width_for_steps(int64_t n) {
  if (n <= 197) return 10;
  if (n <= 899) return static_cast<uint32_t>(n / 18);
  return 50;
}

void adjust_brick_header(idx_hdr &hdr, const new_volume_layout &layout) {
  hdr.max_bin_count = 1;
  if (layout.inlines)
    set_3d_grid(hdr, *layout.inlines, layout.seconds);
  else
    set_2d_grid(hdr, layout.second_field, layout.seconds);
  if (layout.fourth_field != 0)
    set_fourth_dimension(hdr, layout.fourth_field, layout.fourth);
  else
    hdr.fourth_increment = 1;
  if (layout.bin_count != 0) hdr.max_bin_count = static_cast<uint32_t>(layout.bin_count);
  choose_tile_widths(hdr, layout, !layout.inlines || is_2d(hdr));
}

int brick_precalculate(module_instance &m, const geometry_settings &settings, idx_hdr &hdr,
                       brick_geometry &g, ErrorSlot &error) {
  if (g.precalculated) return 0;
  GEOMETRY_ASSERT(settings.mode != 0, "module->mode != 0");
  // Every stored volume has a version; a header of version 0 is one the
  // index check let through as holding no volume, and none of its values
  // were checked.
  if (settings.header_from_disk && hdr.version == 0) {
    refuse_layout(error, true, "unusable volume header (version is 0)");
    return -1;
  }
  if (settle_second_field(hdr, error) != 0) return -1;
  if (run_mode_fills_field_context(settings.mode) && m.field_context) {
    (*m.field_context)[0] = hdr.second_field;
    (*m.field_context)[1] = hdr.fourth_field;
  }
  // An empty volume opened for update is sized by its first trace.
  if (is_update(settings.mode) && hdr.trace_ns == 0 && hdr.trace_dt == 0) return 0;

  // DCT compresses whole traces: one sample brick per tile.
  if (settings.mode == MODE_WRITE && hdr.compression == COMPRESSION_DCT && hdr.trace_ns != 0)
    hdr.samples_per_brick = hdr.trace_ns;
  if (check_header(hdr, error) != 0) return -1;
  if (hdr.vertical_dimension == 0) hdr.vertical_dimension = hdr.trace_dt < 1000 ? 2 : 1;
  int packed_size = 0;
  if (packed_trace_size(hdr, packed_size, error) != 0) return -1;
  // The module stores headers of its own length, or none.
  if (settings.header_from_disk && m.header_len > 0 && hdr.hdr_bytes != 0 &&
      hdr.hdr_bytes != static_cast<uint32_t>(m.header_len)) {
    refuse_layout(error, true, "unusable volume header (hdr_bytes is %u)", hdr.hdr_bytes);
    return -1;
  }
  if (size_bricks(hdr, settings.header_from_disk, g, error) != 0) return -1;
  if (check_tile_fits(hdr, g, settings, error) != 0) return -1;
  m.packed_size = packed_size;

  const bool min_unknown = is_2d(hdr) ? hdr.sg_cl_min == INT32_MIN
                                      : hdr.sg_il_min == INT32_MIN || hdr.sg_cl_min == INT32_MIN;
  if (min_unknown) print_warning("unexpected min values: please tell %s\n", ZEMIO_SUPPORT_CONTACT);

  count_tiles(hdr, g);
  g.cache_limit = static_cast<uint64_t>(std::max(settings.tile_cache_mb, 0)) * MB;
  if (settings.mode == MODE_WRITE) advise_cache(hdr, g);
  g.precalculated = 1;
  return 0;
}

int32_t fourth_bin_count(const idx_hdr &hdr) {
  const int64_t inc = hdr.fourth_increment ? hdr.fourth_increment : 1;
  return clamp_i32((int64_t{hdr.sg_fourth_max} - hdr.sg_fourth_min) / inc + 1);
}

int32_t traces_per_tile(const idx_hdr &hdr) {
  // Two 32-bit widths multiply into at most 64 unsigned bits; a product
  // past INT32_MAX is clamped there and refused by the brick sizes.
  if (!hdr.optimize_gathers) {
    const uint64_t traces = uint64_t{hdr.il_tile_width} * uint64_t{hdr.cl_tile_width};
    return static_cast<int32_t>(std::min<uint64_t>(traces, INT32_MAX));
  }
  return hdr.fourth_field ? fourth_bin_count(hdr) : clamp_i32(hdr.max_bin_count);
}

std::array<int32_t, 3> brick_comp_dimension(const idx_hdr &hdr) {
  const int32_t spb = clamp_i32(hdr.samples_per_brick);
  if (hdr.optimize_gathers) return {spb, traces_per_tile(hdr), 1};
  return {spb, clamp_i32(hdr.il_tile_width), clamp_i32(hdr.cl_tile_width)};
}

int32_t bricks_in_region(const brick_geometry &g, uint64_t start, uint64_t bytes) {
  int64_t count = 0;
  if (start < static_cast<uint64_t>(g.hdr_brick_bytes)) {
    GEOMETRY_ASSERT(start == 0, "start == 0");
    GEOMETRY_ASSERT(bytes >= static_cast<uint64_t>(g.hdr_brick_bytes),
                    "bytes >= bm->hdr_brick_bytes");
    count = 1;
    bytes -= static_cast<uint64_t>(g.hdr_brick_bytes);
  }
  GEOMETRY_ASSERT(g.ns_brick_bytes > 0, "bm->ns_brick_bytes > 0");
  GEOMETRY_ASSERT((bytes % static_cast<uint64_t>(g.ns_brick_bytes)) == 0,
                  "(bytes % bm->ns_brick_bytes) == 0");
  count += static_cast<int64_t>(bytes / static_cast<uint64_t>(g.ns_brick_bytes));
  return clamp_i32(count);
}

int check_volume_naming(const idx_hdr &hdr, const std::optional<std::string> &line_name,
                        ErrorSlot &error) {
  if (hdr.survey_type != 2 && hdr.survey_type != 3) {
    set_data_error(error, "unexpected survey type: %d", static_cast<int>(hdr.survey_type));
    return -1;
  }
  // A 2D volume's files are named after its line; without one they would
  // all collide on a meaningless name.
  if (hdr.survey_type == 2 && !line_name) {
    set_data_error(error, "a 2D volume needs a line name");
    return -1;
  }
  return 0;
}

std::string brick_file_name(uint32_t survey_type, const std::optional<std::string> &line_name,
                            const std::string &directory, uint32_t filenum) {
  if (survey_type == 3) return format("%s/3dvolume.%u", directory.c_str(), filenum);
  if (survey_type == 2 && line_name)
    return format("%s/%s.%u", directory.c_str(), line_name->c_str(), filenum);
  programmer_abort("Programmer error: data file of an unchecked volume (survey type %d%s)\n",
                   static_cast<int>(survey_type), line_name ? "" : ", no line name");
}

void brick_accrue_extents(idx_hdr &hdr, int32_t il, int32_t second, int32_t fourth) {
  hdr.il_min = std::min(hdr.il_min, il);
  hdr.il_max = std::max(hdr.il_max, il);
  hdr.cl_min = std::min(hdr.cl_min, second);
  hdr.cl_max = std::max(hdr.cl_max, second);
  if (hdr.fourth_field) {
    hdr.fourth_min = std::min(hdr.fourth_min, fourth);
    hdr.fourth_max = std::max(hdr.fourth_max, fourth);
  }
}

bool buf_is_empty(const void *buffer, size_t bytes) {
  if (bytes < 4) return false;
  const auto *p = static_cast<const unsigned char *>(buffer);
  for (size_t i = 0; i + 4 <= bytes; i += 4) {
    const uint32_t w = load<uint32_t>(p + i);
    const bool nan = (w & 0x7F800000u) == 0x7F800000u && (w & 0x007FFFFFu) != 0;
    if (!nan) return false;
  }
  return true;
}

unsigned char *bitmap_start(const brick_geometry &g, unsigned char *brick, size_t brick_bytes) {
  return brick + brick_bytes - static_cast<size_t>(g.extra);
}

const unsigned char *bitmap_start(const brick_geometry &g, const unsigned char *brick,
                                  size_t brick_bytes) {
  return brick + brick_bytes - static_cast<size_t>(g.extra);
}

void bitmap_init(const brick_geometry &g, int32_t traces_in_tile, unsigned char *brick,
                 size_t brick_bytes) {
  const int64_t bytes = (int64_t{traces_in_tile} + 7) / 8;
  GEOMETRY_ASSERT(bytes >= 0 && bytes <= g.extra - 4, "bitmap fits in extra");
  std::memset(bitmap_start(g, brick, brick_bytes), 0, static_cast<size_t>(bytes));
}

void bitmap_set(const brick_geometry &g, unsigned char *brick, size_t brick_bytes, int32_t i) {
  check_bitmap_index(g, i);
  bitmap_start(g, brick, brick_bytes)[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
}

bool bitmap_get(const brick_geometry &g, const unsigned char *brick, size_t brick_bytes,
                int32_t i) {
  check_bitmap_index(g, i);
  return (bitmap_start(g, brick, brick_bytes)[i / 8] >> (i % 8)) & 1u;
}

int32_t bitmap_find_first_clear(const brick_geometry &g, const unsigned char *brick,
                                size_t brick_bytes, int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    if (!bitmap_get(g, brick, brick_bytes, i)) return i;
  return count;
}

}  // namespace zemio
