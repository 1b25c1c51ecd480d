#include "query/grid_samples.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "brick/tile_cache.h"
#include "brick/window_clip.h"
#include "index/fnv.h"
#include "modules/sample_convert.h"
#include "query/query_parser.h"
#include "query/query_walk.h"

namespace zemio {

namespace {

// Whether the volume keeps one trace per location in tiles this reader
// knows how to take apart.
bool volume_fits(const brick_module &bm) {
  const idx_hdr &h = bm.hdr;
  return h.survey_type == 3 && h.fourth_field == 0 && !h.optimize_gathers && !h.brick_indexed &&
         h.samples_per_brick > 0 && h.version >= 3 && !bm.swab && h.trace_count > 0 &&
         h.max_bin_count == 1 && index_bins_in_use(bm.index, h) == 1;
}

std::vector<int32_t> item_values(const idx_hdr &h, const query_item &item, bool pad_query) {
  std::vector<int32_t> values;
  for (const query_range &range : item.ranges)
    walk_range_values(h, item, range, pad_query, [&](int32_t v) {
      values.push_back(v);
      return true;
    });
  return values;
}

// Where the values of one axis of the block lie in the tiles: the origin
// of the value's tile, and its step inside the tile.
struct axis_place {
  bool valid = false;
  int32_t origin = 0;
  int32_t step = 0;
};

// The places of the inlines and crosslines of the block.  A location is
// on the grid when both its inline and its crossline are (the tile key
// checks each on its own), so one location found on the grid gives the
// rest: each inline against its crossline, each crossline against its
// inline.
void place_axes(const brick_module &bm, const std::vector<int32_t> &inlines,
                const std::vector<int32_t> &crosslines, std::vector<axis_place> &il_places,
                std::vector<axis_place> &cl_places) {
  const idx_hdr &h = bm.hdr;
  tile_key_rules rules;
  rules.ignore_subgrid = bm.settings.ignore_subgrid;
  il_places.assign(inlines.size(), {});
  cl_places.assign(crosslines.size(), {});
  tile_t key;
  std::optional<std::pair<int32_t, int32_t>> found;
  for (size_t i = 0; i < inlines.size() && !found; ++i)
    for (size_t j = 0; j < crosslines.size() && !found; ++j)
      if (make_tile_t(h, key, inlines[i], crosslines[j], 0, 0, rules) == 0)
        found = {inlines[i], crosslines[j]};
  if (!found) return;
  const uint32_t il_step = static_cast<uint32_t>(h.il_increment);
  const uint32_t cl_step = static_cast<uint32_t>(h.cl_increment);
  for (size_t i = 0; i < inlines.size(); ++i) {
    if (make_tile_t(h, key, inlines[i], found->second, 0, 0, rules) != 0) continue;
    // Unsigned differences, as the trace's place in its tile is found.
    const uint32_t step = (static_cast<uint32_t>(inlines[i]) - static_cast<uint32_t>(key.D1)) / il_step;
    if (step >= h.il_tile_width) continue;
    il_places[i] = {true, key.D1, static_cast<int32_t>(step)};
  }
  for (size_t j = 0; j < crosslines.size(); ++j) {
    if (make_tile_t(h, key, found->first, crosslines[j], 0, 0, rules) != 0) continue;
    const uint32_t step = (static_cast<uint32_t>(crosslines[j]) - static_cast<uint32_t>(key.D2)) / cl_step;
    if (step >= h.cl_tile_width) continue;
    cl_places[j] = {true, key.D2, static_cast<int32_t>(step)};
  }
}

// The positions of an axis's valid values grouped by tile: positions in
// `order`, each tile's run [begin[t], begin[t + 1]).
struct axis_groups {
  std::vector<uint32_t> order;
  std::vector<uint32_t> begin;
};

axis_groups group_by_tile(const std::vector<axis_place> &places) {
  axis_groups g;
  for (uint32_t p = 0; p < places.size(); ++p)
    if (places[p].valid) g.order.push_back(p);
  std::stable_sort(g.order.begin(), g.order.end(), [&](uint32_t a, uint32_t b) {
    return places[a].origin < places[b].origin;
  });
  for (size_t k = 0; k < g.order.size(); ++k)
    if (k == 0 || places[g.order[k]].origin != places[g.order[k - 1]].origin)
      g.begin.push_back(static_cast<uint32_t>(k));
  g.begin.push_back(static_cast<uint32_t>(g.order.size()));
  return g;
}

}  // namespace

std::optional<grid_samples_plan> plan_grid_samples(const query &q, const brick_module &bm,
                                                   const read_settings &settings) {
  const idx_hdr &h = bm.hdr;
  if (!volume_fits(bm) || settings.interactive != 0) return std::nullopt;
  const query_item *il_item = nullptr;
  const query_item *second_item = nullptr;
  bool window_seen = false;
  for (const query_item &item : q.items) {
    if (TIME_OR_DEPTH(item.field)) {
      // The executor refuses a window that runs backwards or steps.
      if (window_seen || item.ranges.size() != 1 || item.ranges.front().increment != 1 ||
          item.ranges.front().end < item.ranges.front().start)
        return std::nullopt;
      window_seen = true;
    } else if (item.field != TRACE_AL && item.offset == QUERY_SLOT_IL && !il_item) {
      il_item = &item;
    } else if (item.field != TRACE_AL && item.offset == QUERY_SLOT_SECOND && !second_item) {
      second_item = &item;
    } else {
      return std::nullopt;
    }
  }
  if (!il_item || !second_item) return std::nullopt;

  grid_samples_plan plan;
  plan.pad_query = settings.pad_query;
  plan.inline_outer = il_item < second_item;
  const std::vector<int32_t> inlines = item_values(h, *il_item, plan.pad_query);
  const std::vector<int32_t> crosslines = item_values(h, *second_item, plan.pad_query);
  plan.outer = plan.inline_outer ? inlines : crosslines;
  plan.inner = plan.inline_outer ? crosslines : inlines;
  // Without padding the rows are the traces found; a block much larger
  // than the volume's traces (a sparse survey) is better read trace by
  // trace than held in full.
  if (!plan.pad_query && plan.locations() > 2 * static_cast<uint64_t>(h.trace_count) + 4096)
    return std::nullopt;

  // The window, clipped to the traces as every read clips it.
  const sample_window w = query_window(h, q, settings.interactive);
  if (w.length() > MAX_TRACE_SAMPLES) return std::nullopt;
  const clipped_window clipped = clip_window(static_cast<int32_t>(w.first),
                                             static_cast<int32_t>(w.last), h.trace_ns);
  const int64_t first = clipped.first;
  const int64_t count = clipped.count;
  plan.pad_before = clipped.pad_before;
  plan.pad_after = clipped.pad_after;
  // A window that misses every trace is the executor's to report.
  if (count <= 0) return std::nullopt;
  plan.first_sample = static_cast<int32_t>(first);
  plan.sample_count = static_cast<int32_t>(count);
  const int64_t delay = (first - plan.pad_before) * h.trace_dt + h.trace_delrt;
  plan.delay = static_cast<int32_t>(std::clamp<int64_t>(
      delay, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  return plan;
}

int64_t read_grid_samples(brick_module &bm, const grid_samples_plan &plan, float *rows,
                          grid_row *places, ErrorSlot &error) {
  const idx_hdr &h = bm.hdr;
  const brick_geometry &g = bm.geom;
  const std::vector<int32_t> &inlines = plan.inline_outer ? plan.outer : plan.inner;
  const std::vector<int32_t> &crosslines = plan.inline_outer ? plan.inner : plan.outer;
  std::vector<axis_place> il_places, cl_places;
  place_axes(bm, inlines, crosslines, il_places, cl_places);
  const axis_groups il_groups = group_by_tile(il_places);
  const axis_groups cl_groups = group_by_tile(cl_places);

  const size_t width = static_cast<size_t>(plan.width());
  const size_t locations = plan.locations();
  std::vector<uint8_t> found(locations, 0);
  const int32_t spb = static_cast<int32_t>(h.samples_per_brick);
  const int32_t first_brick = plan.first_sample / spb;
  const int32_t last_brick = (plan.first_sample + plan.sample_count - 1) / spb;
  // The window's sample bricks; the first one's bitmap tells which
  // traces the tile holds.
  const uint64_t region_start = static_cast<uint64_t>(g.hdr_brick_bytes) +
                                static_cast<uint64_t>(first_brick) * g.ns_brick_bytes;
  const uint64_t region_end = static_cast<uint64_t>(g.hdr_brick_bytes) +
                              static_cast<uint64_t>(last_brick + 1) * g.ns_brick_bytes;
  const uint64_t bitmap_at = region_start + g.ns_brick_bytes - g.extra;
  const int version = static_cast<int>(h.version);
  const int sample_bytes = static_cast<int>(h.sample_bytes);
  const size_t n_cl = crosslines.size();
  const size_t n_il = inlines.size();
  tile_key_rules rules;
  rules.ignore_subgrid = bm.settings.ignore_subgrid;

  for (size_t ti = 0; ti + 1 < il_groups.begin.size(); ++ti) {
    const uint32_t *il_run = il_groups.order.data() + il_groups.begin[ti];
    const size_t il_count = il_groups.begin[ti + 1] - il_groups.begin[ti];
    for (size_t tj = 0; tj + 1 < cl_groups.begin.size(); ++tj) {
      const uint32_t *cl_run = cl_groups.order.data() + cl_groups.begin[tj];
      const size_t cl_count = cl_groups.begin[tj + 1] - cl_groups.begin[tj];
      tile_t key;
      if (make_tile_t(h, key, inlines[il_run[0]], crosslines[cl_run[0]], 0, 0, rules) != 0)
        continue;
      cache_entry *ce = get_cached_tile(bm, &key, static_cast<uint32_t>(region_start),
                                        static_cast<uint32_t>(region_end - region_start), false,
                                        error);
      if (!ce) {
        if (error) return -1;
        continue;  // a tile never written: none of its traces exist
      }
      fill_unwritten_slots(bm, *ce);
      // The entry may hold more of the tile than was asked for.
      const unsigned char *base = ce->c_buf.get() - ce->c_start;
      const unsigned char *bitmap = base + bitmap_at;
      for (size_t a = 0; a < il_count; ++a) {
        const uint32_t ip = il_run[a];
        const int32_t row_in_tile = il_places[ip].step * static_cast<int32_t>(h.cl_tile_width);
        for (size_t b = 0; b < cl_count; ++b) {
          const uint32_t cp = cl_run[b];
          const int32_t slot = row_in_tile + cl_places[cp].step;
          if (!((bitmap[slot / 8] >> (slot % 8)) & 1u)) continue;
          const size_t at = plan.inline_outer ? ip * n_cl + cp : cp * n_il + ip;
          found[at] = 1;
          float *out = rows + at * width;
          if (plan.pad_before > 0)
            std::memcpy(out, nan_buffer, sizeof(float) * plan.pad_before);
          out += plan.pad_before;
          for (int32_t k = first_brick; k <= last_brick; ++k) {
            const int32_t brick_first = k * spb;
            const int32_t from = std::max(brick_first, plan.first_sample);
            const int32_t to = std::min(brick_first + spb, plan.first_sample + plan.sample_count);
            const unsigned char *slice = base + g.hdr_brick_bytes +
                                         static_cast<uint64_t>(k) * g.ns_brick_bytes +
                                         static_cast<uint64_t>(slot) * g.slice_bytes;
            decode_chunk_part(version, slice, sample_bytes, from - brick_first, to - from,
                              out + (from - plan.first_sample));
          }
          if (plan.pad_after > 0)
            std::memcpy(out + plan.sample_count, nan_buffer, sizeof(float) * plan.pad_after);
        }
      }
    }
  }

  // The rows in the query's order: a location without a trace is a NaN row
  // with pad_query and no row without it.
  size_t kept = 0;
  for (size_t at = 0; at < locations; ++at) {
    if (!found[at] && !plan.pad_query) continue;
    if (found[at]) {
      if (kept != at)
        std::memmove(rows + kept * width, rows + at * width, sizeof(float) * width);
    } else {
      std::memcpy(rows + kept * width, nan_buffer, sizeof(float) * width);
    }
    if (places) {
      const size_t i = plan.inline_outer ? at / n_cl : at % n_il;
      const size_t j = plan.inline_outer ? at % n_cl : at / n_il;
      places[kept] = {inlines[i], crosslines[j], found[at] != 0};
    }
    ++kept;
  }
  return static_cast<int64_t>(kept);
}

}  // namespace zemio
