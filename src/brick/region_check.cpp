#include "brick/region_check.h"

#include <cstring>

#include "base/byteorder.h"
#include "base/error.h"
#include "brick/geometry.h"
#include "index/fnv.h"
#include "modules/su_header.h"

namespace zemio {

namespace {

// A key field of a stored SU header, in the volume's byte order.
int32_t stored_key(const unsigned char *header, su_key_field field, bool swab) {
  if (field.width == 4) {
    uint32_t v = load<uint32_t>(header + field.offset);
    if (swab) swab4(&v, 1);
    return static_cast<int32_t>(v);
  }
  uint16_t v = load<uint16_t>(header + field.offset);
  if (swab) swab2(&v, 1);
  return static_cast<int16_t>(v);
}

// A value as a key field of its width keeps it (2-byte fields keep the low
// 16 bits, sign-extended on reading).
int32_t as_stored(su_key_field field, int32_t value) {
  return field.width == 4 ? value : static_cast<int16_t>(static_cast<uint16_t>(value));
}

struct expected_location {
  bool exact = false;  // the slot fixes il and second; else only the tile's patch
  int32_t il = 0, second = 0;
  bool fourth_known = false;
  int32_t fourth = 0;
};

// Where the trace in `slot` of `tile` must be.  Ordinary tiles lay their
// slots out row by row over a patch of the grid; a gather-optimised tile
// holds one patch's traces in bins (numbered by the fourth value when there
// is one, in arrival order otherwise).
expected_location location_of_slot(const idx_hdr &h, const tile_t &tile, int32_t slot) {
  expected_location l;
  if (!h.optimize_gathers) {
    const int32_t width = static_cast<int32_t>(h.cl_tile_width);
    l.exact = true;
    l.il = tile.D1 + (slot / width) * h.il_increment;
    l.second = tile.D2 + (slot % width) * h.cl_increment;
    l.fourth_known = h.fourth_field != 0;
    l.fourth = tile.D4;
  } else if (h.fourth_field != 0) {
    l.fourth_known = true;
    l.fourth = h.sg_fourth_min + slot * h.fourth_increment;
  }
  return l;
}

bool inside_patch(int32_t value, int32_t origin, int64_t increment, int64_t width) {
  const int64_t d = static_cast<int64_t>(value) - origin;
  return d >= 0 && d < increment * width;
}

// "" when the stored header of `slot` carries its slot's location.
std::string location_damage(const brick_module &bm, const tile_t &tile, const unsigned char *header,
                            int32_t slot) {
  const idx_hdr &h = bm.hdr;
  const expected_location want = location_of_slot(h, tile, slot);
  const bool three_d = h.survey_type == 3;
  const su_key_field inline_word{SU_INLINE, 4};
  const std::optional<su_key_field> second_word = su_second_key(h.second_field);
  const std::optional<su_key_field> fourth_word = su_fourth_key(h.fourth_field);
  const int32_t il = three_d ? stored_key(header, inline_word, bm.swab) : 0;
  const int32_t second = second_word ? stored_key(header, *second_word, bm.swab) : 0;
  bool right = true;
  if (want.exact) {
    if (three_d && il != want.il) right = false;
    if (second_word && second != as_stored(*second_word, want.second)) right = false;
  } else {
    if (three_d && !inside_patch(il, tile.D1, h.il_increment, h.il_tile_width)) right = false;
    if (second_word && second_word->width == 4 &&
        !inside_patch(second, tile.D2, h.cl_increment, h.cl_tile_width))
      right = false;
  }
  if (fourth_word && want.fourth_known &&
      stored_key(header, *fourth_word, bm.swab) != as_stored(*fourth_word, want.fourth))
    right = false;
  if (right) return "";
  return format("the trace in slot %d is stored with the location %d/%d, not one of tile %s "
                "(the index may point at another tile's bytes)",
                slot, il, second, tile_string(tile).c_str());
}

}  // namespace

std::string region_damage(const brick_module &bm, const cache_entry &ce) {
  const brick_geometry &g = bm.geom;
  const idx_hdr &h = bm.hdr;
  const unsigned char *buf = ce.c_buf.get();
  const int32_t traces = bm.traces_in_tile();
  const bool has_header_brick =
      g.hdr_brick_bytes > 0 && ce.c_start < static_cast<uint32_t>(g.hdr_brick_bytes);
  const uint64_t first_sample_brick = has_header_brick ? static_cast<uint64_t>(g.hdr_brick_bytes) : 0;
  const bool bitmaps = h.version >= 3 && !h.brick_indexed;

  // The bitmap every brick of the region must carry.
  const unsigned char *reference = nullptr;
  if (bitmaps) {
    reference = has_header_brick ? bitmap_start(g, buf, g.hdr_brick_bytes)
                                 : bitmap_start(g, buf, g.ns_brick_bytes);
    const size_t bitmap_bytes = static_cast<size_t>(traces + 7) / 8;
    for (uint64_t at = first_sample_brick; at + g.ns_brick_bytes <= ce.c_bytes;
         at += g.ns_brick_bytes) {
      if (std::memcmp(bitmap_start(g, buf + at, g.ns_brick_bytes), reference, bitmap_bytes) == 0)
        continue;
      return format("the present-trace bitmap of the brick at byte %llu of tile %s disagrees "
                    "with the %s",
                    static_cast<unsigned long long>(ce.c_start + at), tile_string(ce.tile).c_str(),
                    has_header_brick ? "header brick's" : "first brick's");
    }
  }

  bool any_present = !bitmaps;  // without bitmaps only headers can tell
  for (int32_t slot = 0; slot < traces; ++slot) {
    bool present = true;
    if (bitmaps) {
      present = (reference[slot / 8] >> (slot % 8)) & 1u;
    } else if (has_header_brick) {
      present = !buf_is_empty(buf + static_cast<size_t>(slot) * h.hdr_bytes, h.hdr_bytes);
    }
    if (!present) continue;
    any_present = true;
    if (!has_header_brick || h.data_format != SU_BRICK_DATA_FORMAT || h.hdr_bytes < SU_HEADER_BYTES)
      continue;
    const std::string wrong =
        location_damage(bm, ce.tile, buf + static_cast<size_t>(slot) * h.hdr_bytes, slot);
    if (!wrong.empty()) return wrong;
  }
  if (!any_present)
    return format("tile %s is indexed but holds no trace (zeros where a write was lost?)",
                  tile_string(ce.tile).c_str());
  return "";
}

}  // namespace zemio
