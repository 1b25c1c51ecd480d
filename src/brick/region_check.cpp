#include "brick/region_check.h"

#include <cstring>
#include <string_view>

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

}  // namespace

tile_presence_check::tile_presence_check(const brick_module &bm, const tile_t &tile)
    : bm_(bm),
      tile_(tile),
      bitmaps_(bm.hdr.version >= 3 && !bm.hdr.brick_indexed),
      bitmap_bytes_(static_cast<size_t>(bm.traces_in_tile() + 7) / 8) {}

std::string tile_presence_check::add_bitmap(uint64_t brick_at, const unsigned char *bitmap) {
  if (!bitmaps_) return "";
  const std::string_view bits(reinterpret_cast<const char *>(bitmap), bitmap_bytes_);
  if (reference_.empty()) {
    reference_.assign(bits);
    reference_is_header_ = brick_at == 0 && bm_.geom.hdr_brick_bytes > 0;
    // A writer only ever sets the bits of the tile's slots; the bits past
    // the last slot, in the bitmap's last byte, stay clear.  Bytes that are
    // not a bitmap (never-written fill a wrong tile row points into) set
    // them.
    const int32_t traces = bm_.traces_in_tile();
    const unsigned tail_bits = static_cast<unsigned>(traces % 8);
    if (tail_bits != 0 && bitmap_bytes_ > 0) {
      const auto last = static_cast<unsigned char>(reference_[bitmap_bytes_ - 1]);
      if ((last >> tail_bits) != 0)
        return format("the present-trace bitmap of the brick at byte %llu of tile %s lists "
                      "slots past the tile's %d",
                      static_cast<unsigned long long>(brick_at), tile_string(tile_).c_str(),
                      traces);
    }
    return "";
  }
  if (bits == reference_) return "";
  return format("the present-trace bitmap of the brick at byte %llu of tile %s disagrees with "
                "the %s",
                static_cast<unsigned long long>(brick_at), tile_string(tile_).c_str(),
                reference_is_header_ ? "header brick's" : "first brick's");
}

std::string tile_presence_check::finish() const {
  if (!bitmaps_ || reference_.empty()) return "";
  for (const char byte : reference_)
    if (byte != 0) return "";
  return format("tile %s is indexed but holds no trace (zeros where a write was lost?)",
                tile_string(tile_).c_str());
}

std::string stored_location_damage(const brick_module &bm, const tile_t &tile,
                                   const unsigned char *header, int32_t slot) {
  const idx_hdr &h = bm.hdr;
  if (h.data_format != SU_BRICK_DATA_FORMAT || h.hdr_bytes < SU_HEADER_BYTES) return "";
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

std::string region_damage(const brick_module &bm, const cache_entry &ce) {
  const brick_geometry &g = bm.geom;
  const idx_hdr &h = bm.hdr;
  const unsigned char *buf = ce.c_buf.get();
  const bool has_header_brick =
      g.hdr_brick_bytes > 0 && ce.c_start < static_cast<uint32_t>(g.hdr_brick_bytes);
  tile_presence_check presence(bm, ce.tile);
  uint64_t at = 0;
  if (has_header_brick) {
    std::string wrong = presence.add_bitmap(0, bitmap_start(g, buf, g.hdr_brick_bytes));
    if (!wrong.empty()) return wrong;
    at = static_cast<uint64_t>(g.hdr_brick_bytes);
  }
  for (; at + g.ns_brick_bytes <= ce.c_bytes; at += g.ns_brick_bytes) {
    std::string wrong = presence.add_bitmap(ce.c_start + at, bitmap_start(g, buf + at, g.ns_brick_bytes));
    if (!wrong.empty()) return wrong;
  }
  if (std::string wrong = presence.finish(); !wrong.empty()) return wrong;
  if (!has_header_brick) return "";
  const bool bitmaps = h.version >= 3 && !h.brick_indexed;
  const int32_t traces = bm.traces_in_tile();
  for (int32_t slot = 0; slot < traces; ++slot) {
    const unsigned char *header = buf + static_cast<size_t>(slot) * h.hdr_bytes;
    const bool present = bitmaps ? bitmap_get(g, buf, g.hdr_brick_bytes, slot)
                                 : !buf_is_empty(header, h.hdr_bytes);
    if (!present) continue;
    std::string wrong = stored_location_damage(bm, ce.tile, header, slot);
    if (!wrong.empty()) return wrong;
  }
  return "";
}

}  // namespace zemio
