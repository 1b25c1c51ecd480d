/*
 * Places samples in tiles, and hashes, compares and prints the keys that name those tiles.
 * make_tile_t checks the header's grid first, then each coordinate against grid and subgrid, and
 * only then rounds the coordinates to the tile's origin. Every sample of a tile thus yields the
 * same four key fields, which the hash and equality functions rely on. A second key, made of
 * offset and file number, is hashed with the same byte-wise routine.
 */
#include "index/fnv.h"

#include <cstring>

#include "base/modes.h"
#include "base/query_fields.h"
#include "base/runtime.h"

namespace zemio {

// Multiplies before the XOR, which is the FNV-1 order; swapping the two gives different hashes.
// The starting hash is a parameter so that a result can seed the next call, and a length of 0
// returns it unchanged.
uint32_t fnv_32_buf(const void *bytes, size_t length, uint32_t hash) {
  const auto *p = static_cast<const unsigned char *>(bytes);
  for (size_t i = 0; i < length; ++i) {
    hash *= FNV_32_PRIME;
    hash ^= p[i];
  }
  return hash;
}

uint32_t tile_hash(const tile_t &key) {
  // Copying the fields into a packed array keeps padding and other members out of the hash.
  // tile_equal compares these same four fields; the two must change together, or equal keys could
  // land in different buckets.
  int32_t fields[4] = {key.D1, key.D2, key.D4, key.D5};
  return fnv_32_buf(fields, sizeof fields, FNV1_32_INIT);
}

bool tile_equal(const tile_t &a, const tile_t &b) {
  return a.D1 == b.D1 && a.D2 == b.D2 && a.D4 == b.D4 && a.D5 == b.D5;
}

namespace {

// Chains the two fields instead of hashing a struct, so padding bytes cannot make equal records
// hash differently. The record and key versions both come here and agree for the same pair.
uint32_t brick_sizes_hash(uint64_t offset, uint32_t filenum) {
  uint32_t hash = fnv_32_buf(&offset, sizeof offset, FNV1_32_INIT);
  return fnv_32_buf(&filenum, sizeof filenum, hash);
}

}  // namespace

uint32_t tile_brick_sizes_hash(const zemsql_brick_sizes &record) {
  return brick_sizes_hash(record.offset, record.filenum);
}

bool tile_brick_sizes_equal(const zemsql_brick_sizes &a, const zemsql_brick_sizes &b) {
  return a.offset == b.offset && a.filenum == b.filenum;
}

size_t tile_key_hash::operator()(const tile_t &key) const noexcept { return tile_hash(key); }

bool tile_key_equal::operator()(const tile_t &a, const tile_t &b) const noexcept {
  return tile_equal(a, b);
}

size_t brick_sizes_key_hash::operator()(const brick_sizes_key &key) const noexcept {
  return brick_sizes_hash(key.offset, key.filenum);
}

std::string tile_string(const tile_t &key) {
  return format("il=%d,cl=%d,4D=%d,5D=%d", key.D1, key.D2, key.D4, key.D5);
}

const char *index_field_name(int32_t field) {
  // The negative test comes first, and the table may also hold entries without a name.
  if (field < 0 || static_cast<uint32_t>(field) >= QUERY_FIELD_COUNT) return "unknown";
  const char *name = field_defns[field].name;
  return name ? name : "unknown";
}

namespace {

// Tile boundaries are counted from the anchor with unsigned 32-bit
// arithmetic.  Below the anchor this wraps instead of flooring; volumes on
// disk were laid out that way, so it has to stay.
uint32_t grid_remainder(int32_t value, int32_t anchor, uint32_t width) {
  // With anchor 100 and width 24, value 150 gives 50 % 24 = 2. Value 95 wraps to 4294967291 and
  // gives 11, so its origin is 84, where flooring would give 76.
  return (static_cast<uint32_t>(value) - static_cast<uint32_t>(anchor)) % width;
}

int32_t tile_origin(int32_t value, int32_t anchor, uint32_t width) {
  return static_cast<int32_t>(static_cast<uint32_t>(value) - grid_remainder(value, anchor, width));
}

// Whether value sits on the grid of `increment` steps from `anchor`
// (signed, truncating remainder).  Done in 64 bits so that no pairing of
// values can trap the way INT_MIN % -1 does.
bool on_grid(int32_t value, int32_t anchor, int32_t increment) {
  // With no step, the anchor is the only point on the grid; this also keeps zero out of the
  // remainder below.
  if (increment == 0) return value == anchor;
  const int64_t difference = static_cast<int32_t>(static_cast<uint32_t>(value) -
                                                  static_cast<uint32_t>(anchor));
  // The sign of the remainder does not matter, only whether it is 0: from anchor 10 in steps of 3,
  // value 7 gives -3 % 3 = 0 and is on the grid, while 6 gives -1 and is not.
  return difference % increment == 0;
}

void report_inline_off_grid(bool reports_as_warning, const idx_hdr &hdr, int32_t d1) {
  if (reports_as_warning)
    print_warning("inline value isn't on the grid (il=%d; grid is increment=%d relative to %d)\n",
                  d1, hdr.il_increment, hdr.il_anchor);
  else
    ZEMIO_DEBUG("inline value isn't on the grid (il=%d; grid is increment=%d relative to %d)\n",
                d1, hdr.il_increment, hdr.il_anchor);
}

void report_field_off_grid(bool reports_as_warning, int32_t field, int32_t value,
                           int32_t increment, int32_t anchor) {
  const char *name = index_field_name(field);
  if (reports_as_warning)
    print_warning("%s value isn't on the grid (%s=%d; grid is increment=%d relative to %d)\n",
                  name, name, value, increment, anchor);
  else
    ZEMIO_DEBUG("%s value isn't on the grid (%s=%d; grid is increment=%d relative to %d)\n", name,
                name, value, increment, anchor);
}

void report_inline_outside(bool reports_as_warning, int32_t d1) {
  if (reports_as_warning)
    print_warning("inline value (%d) outside the subgrid\n", d1);
  else
    ZEMIO_DEBUG("inline value (%d) outside the subgrid\n", d1);
}

void report_field_outside(bool reports_as_warning, int32_t field, int32_t value) {
  if (reports_as_warning)
    print_warning("%s value (%d) outside the subgrid\n", index_field_name(field), value);
  else
    ZEMIO_DEBUG("%s value (%d) outside the subgrid\n", index_field_name(field), value);
}

bool inside(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

}  // namespace

// Returns 0 with the key filled, or -1 with the key untouched, since it is written only after the
// last check. A refusal is reported as a warning or as debug output, as the rules ask; negative
// bins are treated as a caller's mistake instead.
int make_tile_t(const idx_hdr &hdr, tile_t &key, int32_t d1, int32_t d2, int32_t d4, int32_t d5,
                const tile_key_rules &rules) {
  const bool warn = rules.warn_when_refused;
  const bool is_3d = hdr.survey_type == 3;
  // Width of a tile in coordinate units, not in lines: an increment of 2 and 16 lines per tile
  // give 32.
  const uint32_t il_width = static_cast<uint32_t>(hdr.il_increment) * hdr.il_tile_width;
  const uint32_t cl_width = static_cast<uint32_t>(hdr.cl_increment) * hdr.cl_tile_width;
  // A header with a zero step or width has no grid at all; nothing can be
  // placed in it (and the remainders below would divide by zero).
  if (il_width == 0 || cl_width == 0 || (hdr.fourth_field != 0 && hdr.fourth_increment == 0)) {
    ZEMIO_DEBUG("volume header has no usable grid (il width %u, cl width %u, 4D increment %d)\n",
                il_width, cl_width, hdr.fourth_increment);
    return -1;
  }

  // The inline is checked only for 3D surveys, here and against the subgrid below. Other surveys
  // still have it rounded to a tile origin.
  if (is_3d && !on_grid(d1, hdr.il_anchor, hdr.il_increment)) {
    report_inline_off_grid(warn, hdr, d1);
    return -1;
  }
  if (!on_grid(d2, hdr.cl_anchor, hdr.cl_increment)) {
    report_field_off_grid(warn, hdr.second_field, d2, hdr.cl_increment, hdr.cl_anchor);
    return -1;
  }
  if (hdr.fourth_field != 0 && !on_grid(d4, hdr.fourth_anchor, hdr.fourth_increment)) {
    report_field_off_grid(warn, hdr.fourth_field, d4, hdr.fourth_increment, hdr.fourth_anchor);
    return -1;
  }
  // Ignoring the subgrid lifts only the range limits; the grid checks above still apply.
  if (!rules.ignore_subgrid) {
    if (is_3d && !inside(d1, hdr.sg_il_min, hdr.sg_il_max)) {
      report_inline_outside(warn, d1);
      return -1;
    }
    if (!inside(d2, hdr.sg_cl_min, hdr.sg_cl_max)) {
      report_field_outside(warn, hdr.second_field, d2);
      return -1;
    }
  }
  // Bins are counted from 0 by the callers; the fourth value of a volume
  // without a fourth field is always 0.
  if (hdr.fourth_field != 0) {
    if (!rules.ignore_subgrid && !inside(d4, hdr.sg_fourth_min, hdr.sg_fourth_max)) {
      report_field_outside(warn, hdr.fourth_field, d4);
      return -1;
    }
  } else if (d4 < 0) {
    programmer_abort("programmer error: 4thD < 0 (%d)\n", d4);
  }
  if (d5 < 0) programmer_abort("programmer error: 5thD < 0 (%d)\n", d5);

  // With anchor 100 and width 32, inline 150 has remainder 18 and so belongs to the tile starting
  // at 132.
  key.D1 = tile_origin(d1, hdr.il_anchor, il_width);
  key.D2 = tile_origin(d2, hdr.cl_anchor, cl_width);
  // Without a fourth field the value is kept as it is. With gathers optimised, all fourth values
  // share one tile; otherwise a tile is one step wide, so with a positive step an on-grid value at
  // or above the anchor is its own origin.
  if (hdr.fourth_field == 0)
    key.D4 = d4;
  else if (hdr.optimize_gathers)  // the volume's own setting: read runs are not told
    key.D4 = 0;
  else
    key.D4 = tile_origin(d4, hdr.fourth_anchor, static_cast<uint32_t>(hdr.fourth_increment));
  key.D5 = d5;
  return 0;
}

}  // namespace zemio
