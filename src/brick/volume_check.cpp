/*
 * Reads the tiles of a volume one after another and collects a reason for each one that does not
 * hold up. The tiles are copied from the index and sorted, then each goes through one shared
 * buffer: the bytes are split into bricks, checksums and bitmaps are compared, and the slots that
 * hold a trace come back. Those slots feed a scratch header, which replaces the volume's own
 * figures only after the whole pass has succeeded.
 */
#include "brick/volume_check.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "brick/tile_read.h"
#include "index/fnv.h"

namespace zemio {

namespace {

// Where a slot of a tile sits on the grid, for the extents of an ordinary
// (not gather-optimised) volume: a tile's origin plus the slot's steps; the
// fourth value, when there is one, is the tile's own.
struct slot_location {
  int32_t il, second, fourth;
};

slot_location location_of(const idx_hdr &h, const tile_t &tile, int32_t slot) {
  const int32_t width = static_cast<int32_t>(h.cl_tile_width);
  slot_location l;
  // Slots run along the second dimension first. With width 5, slot 13 is row 2, step 3: for D1 100
  // and il_increment 2 the inline is 104, and second is D2 plus three increments.
  l.il = h.survey_type == 3 ? tile.D1 + (slot / width) * h.il_increment : 0;
  l.second = tile.D2 + (slot % width) * h.cl_increment;
  l.fourth = tile.D4;
  return l;
}

// One tile, read whole: "" when it holds up, else why not.  `present`
// receives the slots its bitmap says hold a trace.
std::string check_tile(brick_module &bm, const tile_t &tile, std::vector<unsigned char> &buffer,
                       std::vector<int32_t> &present) {
  const brick_geometry &g = bm.geom;
  const idx_hdr &h = bm.hdr;
  present.clear();
  // The error is local to this tile, so a failed read becomes its reason and the caller goes on to
  // the next tile.
  ErrorSlot error;
  if (read_bricks(bm, buffer.data(), static_cast<uint32_t>(g.tile_bytes), 0, tile, error) != 0)
    return error ? error->message : "the tile could not be read";
  const bool compressed = index_compression_enabled(h);
  const size_t first_sample_brick = static_cast<size_t>(g.hdr_brick_bytes);
  std::vector<std::pair<size_t, size_t>> bricks;  // offset, length
  if (g.hdr_brick_bytes > 0) bricks.emplace_back(0, g.hdr_brick_bytes);
  // With a 4096-byte header brick, 8192-byte sample bricks and a 20480-byte tile, the list is (0,
  // 4096), (4096, 8192), (12288, 8192).
  for (size_t at = first_sample_brick; at < g.tile_bytes; at += g.ns_brick_bytes)
    bricks.emplace_back(at, g.ns_brick_bytes);
  if (!compressed) {
    for (const auto &[at, length] : bricks) {
      uint32_t calculated = 0;
      uint32_t stored = 0;
      if (brick_validate_checksum(bm, buffer.data() + at, length, calculated, stored) != 0)
        return format("the brick at byte %zu of the tile fails its checksum (calculated: %08x; "
                      "disk: %08x)",
                      at, calculated, stored);
    }
  }
  // Older versions leave `present` empty here, so their tiles pass but add nothing to the trace
  // counts.
  if (h.version < 3 || bricks.empty()) return "";
  const int32_t traces = bm.traces_in_tile();
  // Rounded up to whole bytes: 25 slots take 4. The comparison below therefore also covers the
  // unused bits of the last byte.
  const size_t bitmap_bytes = static_cast<size_t>(traces + 7) / 8;
  const unsigned char *reference =
      bitmap_start(g, buffer.data() + bricks[0].first, bricks[0].second);
  for (size_t b = 1; b < bricks.size(); ++b) {
    const unsigned char *bits = bitmap_start(g, buffer.data() + bricks[b].first, bricks[b].second);
    if (std::memcmp(bits, reference, bitmap_bytes) != 0)
      return format("the present-trace bitmap of the brick at byte %zu disagrees with the %s",
                    bricks[b].first, g.hdr_brick_bytes > 0 ? "header brick's" : "first brick's");
  }
  for (int32_t i = 0; i < traces; ++i)
    if ((reference[i / 8] >> (i % 8)) & 1u) present.push_back(i);
  if (present.empty()) return "the tile is indexed but holds no trace (a write that was lost)";
  return "";
}

}  // namespace

int brick_check_volume(brick_module &bm, volume_check_outcome &outcome, ErrorSlot &error) {
  outcome = volume_check_outcome{};
  outcome.interrupted_update = bm.index.interrupted_update;
  std::vector<tile_t> tiles(bm.index.tiles.begin(), bm.index.tiles.end());
  // Ordered by data file and offset, so the reads move forward through each file.
  std::sort(tiles.begin(), tiles.end(), [](const tile_t &a, const tile_t &b) {
    return std::tie(a.filenum, a.offset, a.D1, a.D2, a.D4, a.D5) <
           std::tie(b.filenum, b.offset, b.D1, b.D2, b.D4, b.D5);
  });
  // Totals build up in a copy; bm.hdr must stay untouched until the last tile has passed.
  idx_hdr counted = bm.hdr;
  counted.trace_count = 0;
  // An empty range, min above max, which the first trace's location replaces.
  counted.il_min = counted.cl_min = counted.fourth_min = INT_MAX;
  counted.il_max = counted.cl_max = counted.fourth_max = INT_MIN;
  const bool ordinary = !bm.hdr.optimize_gathers;
  std::vector<unsigned char> buffer(bm.geom.tile_bytes);
  std::vector<int32_t> present;
  for (const tile_t &tile : tiles) {
    ++outcome.tiles;
    const std::string why = check_tile(bm, tile, buffer, present);
    if (!why.empty()) {
      ++outcome.tiles_failed;
      outcome.failures.push_back(format("tile %s (data file %u, offset %llu): %s",
                                        tile_string(tile).c_str(), tile.filenum,
                                        static_cast<unsigned long long>(tile.offset),
                                        why.c_str()));
      // A failed tile adds nothing to the totals, but the pass continues so that the outcome lists
      // every failure.
      continue;
    }
    outcome.traces += present.size();
    counted.trace_count += static_cast<int64_t>(present.size());
    if (ordinary)
      for (const int32_t slot : present) {
        const slot_location l = location_of(bm.hdr, tile, slot);
        brick_accrue_extents(counted, l.il, l.second, l.fourth);
      }
  }
  if (outcome.tiles_failed > 0) {
    set_data_error(error, "%llu of %llu tiles failed the check%s",
                   static_cast<unsigned long long>(outcome.tiles_failed),
                   static_cast<unsigned long long>(outcome.tiles),
                   outcome.interrupted_update
                       ? "; the volume stays marked as an interrupted update"
                       : "");
    return -1;
  }
  // Only a volume whose update was interrupted takes what the tiles say;
  // bitmaps only count traces from version 3 on.
  if (outcome.interrupted_update && bm.hdr.version >= 3) {
    bm.hdr.trace_count = counted.trace_count;
    // Without a trace the extents still hold their INT_MAX and INT_MIN starting values, which must
    // not reach the header.
    if (ordinary && counted.trace_count > 0) {
      bm.hdr.il_min = counted.il_min;
      bm.hdr.il_max = counted.il_max;
      bm.hdr.cl_min = counted.cl_min;
      bm.hdr.cl_max = counted.cl_max;
      bm.hdr.fourth_min = counted.fourth_min;
      bm.hdr.fourth_max = counted.fourth_max;
    }
  }
  return 0;
}

}  // namespace zemio
