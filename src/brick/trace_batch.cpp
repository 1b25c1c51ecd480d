#include "brick/trace_batch.h"

#include <algorithm>
#include <cstring>

#include "base/byteorder.h"
#include "brick/region_check.h"
#include "brick/tile_cache.h"
#include "brick/tile_read.h"
#include "index/fnv.h"
#include "modules/sample_convert.h"

namespace zemio {

trace_batch::trace_batch() = default;
trace_batch::~trace_batch() = default;

void trace_batch::start(const batch_window &window) {
  if (!block_) {
    block_ = huge_buffer(HUGE_PAGE_BYTES);
    if (!block_) throw std::bad_alloc();
    unsigned char *p = block_.data() + READ_BYTES;
    traces_ = reinterpret_cast<batch_trace *>(p);
    indices_ = reinterpret_cast<uint32_t *>(p + MAX_TRACES * sizeof(batch_trace));
  }
  window_ = window;
  stride_ = (window.with_headers ? SU_HEADER_BYTES : 0) +
            sizeof(float) * static_cast<size_t>(std::max(window.sample_count, 0));
  data_ = block_.data() + READ_BYTES + MAX_TRACES * (sizeof(batch_trace) + sizeof(uint32_t));
  capacity_ = stride_ > 0 ? std::min(MAX_TRACES, DATA_BYTES / stride_) : MAX_TRACES;
  if (capacity_ == 0) {
    // A trace longer than the data block (tens of thousands of samples
    // with headers) still goes, one per batch.
    if (large_data_.size() < stride_) {
      large_data_ = huge_buffer(stride_);
      if (!large_data_) throw std::bad_alloc();
    }
    data_ = large_data_.data();
    capacity_ = 1;
  }
  count_ = 0;
  tiles_.clear();
  tile_index_.clear();
}

bool trace_batch::add(const tile_t *tile, int32_t slot, int32_t il, int32_t second,
                      int32_t fourth) {
  if (count_ >= capacity_) return false;
  batch_trace &t = traces_[count_];
  t = batch_trace{};
  if (tile) {
    // Neighbours in a batch mostly share their tile.
    if (!tiles_.empty() && tile_key_equal{}(tiles_[last_tile_], *tile)) {
      t.tile = last_tile_;
    } else {
      const auto [it, added] = tile_index_.try_emplace(*tile, static_cast<uint32_t>(tiles_.size()));
      if (added) tiles_.push_back(*tile);
      t.tile = last_tile_ = it->second;
    }
  }
  t.slot = slot;
  t.il = il;
  t.second = second;
  t.fourth = fourth;
  ++count_;
  return true;
}

unsigned char *trace_batch::read_buffer(size_t bytes) {
  if (bytes <= READ_BYTES) return block_.data();
  if (large_read_.size() < bytes) {
    large_read_ = huge_buffer(bytes);
    if (!large_read_) throw std::bad_alloc();
  }
  return large_read_.data();
}

trace_batch &reusable_trace_batch(brick_module &bm) {
  if (!bm.batch) bm.batch = std::make_unique<trace_batch>();
  return *bm.batch;
}

namespace {

// A byte range of a tile, [start, end).
struct tile_range {
  uint64_t start = 0;
  uint64_t end = 0;
};

// The bricks a window covers and the one whose bitmap says which traces
// the tile holds (the header brick's when headers are read).
struct window_layout {
  int32_t first_brick = 0;
  int32_t last_brick = 0;
  bool header_brick = false;  // headers are read and stored
  tile_range presence;        // the brick whose bitmap is used
};

uint64_t sample_brick_start(const brick_geometry &g, int32_t k) {
  return static_cast<uint64_t>(g.hdr_brick_bytes) + static_cast<uint64_t>(k) * g.ns_brick_bytes;
}

window_layout layout_of(const brick_module &bm, const batch_window &w) {
  const brick_geometry &g = bm.geom;
  const uint32_t spb = bm.hdr.samples_per_brick;
  window_layout l;
  l.first_brick = static_cast<int32_t>(static_cast<uint32_t>(w.first_sample) / spb);
  l.last_brick =
      static_cast<int32_t>(static_cast<uint32_t>(w.first_sample + w.sample_count - 1) / spb);
  l.header_brick = w.with_headers && g.hdr_brick_bytes > 0;
  if (l.header_brick) {
    l.presence = {0, static_cast<uint64_t>(g.hdr_brick_bytes)};
  } else {
    const uint64_t start = sample_brick_start(g, l.first_brick);
    l.presence = {start, start + static_cast<uint64_t>(g.ns_brick_bytes)};
  }
  return l;
}

// What one load keeps between the tiles of a batch.
struct load_scratch {
  std::vector<uint32_t> group_begin;  // traces of tile g: [begin[g], begin[g + 1]) of the indices
  std::vector<uint32_t> group_fill;
  std::vector<int32_t> slots;         // wanted slots of one tile, ascending, distinct
  std::vector<tile_range> pieces;     // wanted ranges of one tile
  std::vector<tile_range> whole;      // bricks among them read whole (and checked)
  std::vector<tile_range> runs;       // pieces merged into reads
  std::vector<uint8_t> header_blank;  // per trace of the tile: its stored header was never written
  std::vector<unsigned char> foreign_slice;  // a slice swapped to this machine's order
};

// Groups the batch's traces by tile: afterwards the indices of tile g's
// traces, in batch order, are indices[begin[g] .. begin[g + 1]).
void group_by_tile(trace_batch &batch, load_scratch &s) {
  const size_t groups = batch.tiles().size();
  s.group_begin.assign(groups + 1, 0);
  for (size_t i = 0; i < batch.size(); ++i) {
    const uint32_t g = batch.trace(i).tile;
    if (g != batch_trace::NO_TILE) ++s.group_begin[g + 1];
  }
  for (size_t g = 0; g < groups; ++g) s.group_begin[g + 1] += s.group_begin[g];
  s.group_fill.assign(s.group_begin.begin(), s.group_begin.end() - 1);
  uint32_t *indices = batch.trace_indices();
  for (size_t i = 0; i < batch.size(); ++i) {
    const uint32_t g = batch.trace(i).tile;
    if (g != batch_trace::NO_TILE) indices[s.group_fill[g]++] = static_cast<uint32_t>(i);
  }
}

// Bytes [start, start + bytes) of a tile, in memory.
struct tile_view {
  uint64_t start = 0;
  uint64_t bytes = 0;
  const unsigned char *data = nullptr;
  bool holds(uint64_t at, uint64_t length) const {
    return at >= start && at + length <= start + bytes;
  }
  const unsigned char *at(uint64_t offset) const { return data + (offset - start); }
};

// Decodes what the view holds of the traces' headers, samples and bitmap
// bits into the batch.
void decode_view(const brick_module &bm, trace_batch &batch, const window_layout &l,
                 const uint32_t *members, size_t count, const tile_view &view, load_scratch &s) {
  const brick_geometry &g = bm.geom;
  const idx_hdr &h = bm.hdr;
  const batch_window &w = batch.window();
  const int32_t spb = static_cast<int32_t>(h.samples_per_brick);
  const int version = static_cast<int>(h.version);
  const int sample_bytes = static_cast<int>(h.sample_bytes);
  const uint64_t view_end = view.start + view.bytes;

  // The sample bricks of the window that this view reaches into.
  int32_t k_lo = l.first_brick;
  int32_t k_hi = l.last_brick;
  const uint64_t samples_from = static_cast<uint64_t>(g.hdr_brick_bytes);
  if (view_end <= samples_from) {
    k_hi = k_lo - 1;
  } else {
    if (view.start > samples_from)
      k_lo = std::max<int32_t>(
          k_lo, static_cast<int32_t>((view.start - samples_from) / static_cast<uint64_t>(g.ns_brick_bytes)));
    k_hi = std::min<int32_t>(
        k_hi, static_cast<int32_t>((view_end - 1 - samples_from) / static_cast<uint64_t>(g.ns_brick_bytes)));
  }

  const uint64_t bitmap_at = l.presence.end - static_cast<uint64_t>(g.extra);
  const unsigned char *bitmap =
      h.version >= 3 && view.holds(bitmap_at, static_cast<uint64_t>(g.extra)) ? view.at(bitmap_at)
                                                                            : nullptr;

  for (size_t m = 0; m < count; ++m) {
    const uint32_t i = members[m];
    batch_trace &t = batch.trace(i);
    const int32_t slot = t.slot;
    if (bitmap) t.present = (bitmap[slot / 8] >> (slot % 8)) & 1u;

    if (l.header_brick) {
      const uint64_t at = static_cast<uint64_t>(slot) * h.hdr_bytes;
      if (view.holds(at, h.hdr_bytes)) {
        unsigned char *to = batch.header(i);
        const unsigned char *stored = view.at(at);
        const size_t bytes = std::min<size_t>(h.hdr_bytes, SU_HEADER_BYTES);
        std::memcpy(to, stored, bytes);
        if (bytes < SU_HEADER_BYTES) std::memset(to + bytes, 0, SU_HEADER_BYTES - bytes);
        s.header_blank[m] = buf_is_empty(stored, h.hdr_bytes);
      }
    }

    float *out = batch.samples(i);
    for (int32_t k = k_lo; k <= k_hi; ++k) {
      const uint64_t at = sample_brick_start(g, k) + static_cast<uint64_t>(slot) * g.slice_bytes;
      if (!view.holds(at, static_cast<uint64_t>(g.slice_bytes))) continue;
      // The samples of brick k that the window wants.
      const int32_t brick_first = k * spb;
      const int32_t from = std::max(brick_first, w.first_sample);
      const int32_t to = std::min(brick_first + spb, w.first_sample + w.sample_count);
      if (to <= from) continue;
      const unsigned char *slice = view.at(at);
      if (bm.swab) {
        s.foreign_slice.assign(slice, slice + g.slice_bytes);
        su_swab_data(s.foreign_slice.data(), spb, spb, sample_bytes);
        slice = s.foreign_slice.data();
      }
      decode_chunk_part(version, slice, sample_bytes, from - brick_first, to - from,
                        out + (from - w.first_sample));
    }
  }
}

// Sorted, distinct slots of a tile's traces.
void wanted_slots(const trace_batch &batch, const uint32_t *members, size_t count,
                  std::vector<int32_t> &slots) {
  slots.clear();
  for (size_t m = 0; m < count; ++m) slots.push_back(batch.trace(members[m]).slot);
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
}

// The ranges of one tile to read for the slots, and the bricks among them
// read whole; then the ranges merged into runs of at most `capacity` bytes.
void plan_reads(const brick_module &bm, const window_layout &l, load_scratch &s,
                uint64_t capacity) {
  const brick_geometry &g = bm.geom;
  const bool compressed = index_compression_enabled(bm.hdr);
  s.pieces.clear();
  s.whole.clear();
  auto brick = [&](uint64_t start, uint64_t bytes, uint64_t unit, bool presence) {
    if (compressed || bytes <= WHOLE_BRICK_BYTES) {
      s.pieces.push_back({start, start + bytes});
      s.whole.push_back({start, start + bytes});
      return;
    }
    for (int32_t slot : s.slots) {
      const uint64_t at = start + static_cast<uint64_t>(slot) * unit;
      s.pieces.push_back({at, at + unit});
    }
    if (presence && bm.hdr.version >= 3)
      s.pieces.push_back({start + bytes - static_cast<uint64_t>(g.extra), start + bytes});
  };
  if (l.header_brick) brick(0, static_cast<uint64_t>(g.hdr_brick_bytes), bm.hdr.hdr_bytes, true);
  for (int32_t k = l.first_brick; k <= l.last_brick; ++k)
    brick(sample_brick_start(g, k), static_cast<uint64_t>(g.ns_brick_bytes),
          static_cast<uint64_t>(g.slice_bytes), !l.header_brick && k == l.first_brick);

  s.runs.clear();
  for (const tile_range &p : s.pieces) {
    if (!s.runs.empty()) {
      tile_range &r = s.runs.back();
      if (p.start <= r.end + MERGE_GAP_BYTES && p.end - r.start <= capacity) {
        r.end = std::max(r.end, p.end);
        continue;
      }
    }
    s.runs.push_back(p);
  }
}

// Checks every brick read whole that lies in the run.  0, or -1 with
// `error` set (a checksum failure under the check policy).
int check_whole_bricks(brick_module &bm, const tile_t &tile, const tile_range &run,
                       const unsigned char *data, const load_scratch &s, ErrorSlot &error) {
  if (bm.settings.checksums == checksum_policy::skip || index_compression_enabled(bm.hdr))
    return 0;
  for (const tile_range &b : s.whole) {
    if (b.start < run.start || b.end > run.end) continue;
    if (check_loaded_brick(bm, tile, b.start, data + (b.start - run.start), b.end - b.start,
                           bm.settings.checksums, error) != 0 &&
        error)
      return -1;
  }
  return 0;
}

// Damage that checksums miss (brick/region_check.h): 0 when there is none
// or the policy only warns (after the warning); -1 with `error` set under
// the check policy.
int report_damage(const brick_module &bm, const std::string &damage, ErrorSlot &error) {
  if (damage.empty()) return 0;
  if (bm.settings.checksums == checksum_policy::warn) {
    print_warning("volume is corrupt: %s\n", damage.c_str());
    return 0;
  }
  set_data_error(error, "volume is corrupt: %s", damage.c_str());
  return -1;
}

// Feeds the bitmaps a run holds to the tile's presence check: that of the
// brick telling presence (which may be read in part), then those of the
// bricks read whole.
std::string run_bitmap_damage(const brick_module &bm, const window_layout &l,
                              const tile_range &run, const unsigned char *data,
                              const load_scratch &s, tile_presence_check &presence) {
  const uint64_t extra = static_cast<uint64_t>(bm.geom.extra);
  auto bitmap_of = [&](const tile_range &brick) -> const unsigned char * {
    const uint64_t at = brick.end - extra;
    return at >= run.start && brick.end <= run.end ? data + (at - run.start) : nullptr;
  };
  if (const unsigned char *bits = bitmap_of(l.presence)) {
    std::string wrong = presence.add_bitmap(l.presence.start, bits);
    if (!wrong.empty()) return wrong;
  }
  for (const tile_range &b : s.whole) {
    if (b.start < run.start || b.end > run.end || b.start == l.presence.start) continue;
    std::string wrong = presence.add_bitmap(b.start, bitmap_of(b));
    if (!wrong.empty()) return wrong;
  }
  return "";
}

// Settles which traces the tile holds once all its bytes were decoded.
// A trace whose bitmap bit is set but whose header was never written is
// left out, and what the tile then contradicts itself with is returned
// ("" when nothing).
std::string settle_presence(const brick_module &bm, trace_batch &batch, const window_layout &l,
                            const uint32_t *members, size_t count, const tile_t &tile,
                            const load_scratch &s) {
  const idx_hdr &h = bm.hdr;
  bool contradiction = false;
  for (size_t m = 0; m < count; ++m) {
    batch_trace &t = batch.trace(members[m]);
    if (h.version < 3) {
      // No bitmaps: a header never written marks an empty slot.
      t.present = !l.header_brick || !s.header_blank[m];
      continue;
    }
    if (t.present && l.header_brick && s.header_blank[m]) {
      contradiction = true;
      t.present = false;
    }
  }
  if (!contradiction) return "";
  return format(
      "Corruption detected: header state doesn't match bitmap state in tile %s (bitmap=%d)",
      tile_string(tile).c_str(), 1);
}

// A tile that contradicts itself is damage, not empty slots: under the
// check policy the read stops (-1 with `error` set); under the others the
// user is warned and the read goes on without those traces.
int report_contradiction(const brick_module &bm, const std::string &contradiction,
                         ErrorSlot &error) {
  if (contradiction.empty()) return 0;
  if (bm.settings.checksums == checksum_policy::check) {
    set_data_error(error, "%s", contradiction.c_str());
    return -1;
  }
  print_warning("%s\n", contradiction.c_str());
  return 0;
}

// One tile through the tile cache: the region of the window's bricks stays
// cached for later queries.
int load_through_cache(brick_module &bm, trace_batch &batch, const window_layout &l,
                       const tile_t &key, const uint32_t *members, size_t count, load_scratch &s,
                       ErrorSlot &error) {
  const brick_geometry &g = bm.geom;
  const uint64_t start = l.header_brick ? 0 : sample_brick_start(g, l.first_brick);
  const uint64_t end = sample_brick_start(g, l.last_brick + 1);
  cache_entry *ce = get_cached_tile(bm, &key, static_cast<uint32_t>(start),
                                    static_cast<uint32_t>(end - start), false, error);
  if (!ce) return error ? -1 : 0;
  fill_unwritten_slots(bm, *ce);
  const tile_view view{ce->c_start, ce->c_bytes, ce->c_buf.get()};
  decode_view(bm, batch, l, members, count, view, s);
  return report_contradiction(bm, settle_presence(bm, batch, l, members, count, ce->tile, s),
                              error);
}

// One tile read directly: only the runs the batch needs, through the
// reused read buffer.
int load_directly(brick_module &bm, trace_batch &batch, const window_layout &l,
                  const tile_t &key, const uint32_t *members, size_t count, load_scratch &s,
                  ErrorSlot &error) {
  const std::optional<tile_t> stored = index_lookup(bm.index, key);
  if (!stored) return 0;
  const brick_geometry &g = bm.geom;
  wanted_slots(batch, members, count, s.slots);
  const uint64_t capacity = std::max<uint64_t>(
      {static_cast<uint64_t>(trace_batch::READ_BYTES), static_cast<uint64_t>(g.hdr_brick_bytes),
       static_cast<uint64_t>(g.ns_brick_bytes)});
  plan_reads(bm, l, s, capacity);
  const bool checking = bm.settings.checksums != checksum_policy::skip;
  tile_presence_check presence(bm, *stored);
  for (const tile_range &run : s.runs) {
    const uint64_t bytes = run.end - run.start;
    unsigned char *data = batch.read_buffer(bytes);
    if (read_bricks(bm, data, static_cast<uint32_t>(bytes), static_cast<uint32_t>(run.start),
                    *stored, error) != 0) {
      if (!error)
        set_system_error(error, "failed to read tile from offset %llu",
                         static_cast<unsigned long long>(stored->offset + run.start));
      return -1;
    }
    if (check_whole_bricks(bm, *stored, run, data, s, error) != 0) return -1;
    if (checking &&
        report_damage(bm, run_bitmap_damage(bm, l, run, data, s, presence), error) != 0)
      return -1;
    decode_view(bm, batch, l, members, count, tile_view{run.start, bytes, data}, s);
  }
  if (checking && report_damage(bm, presence.finish(), error) != 0) return -1;
  // The stored location of every trace the bitmap says is there, before
  // the traces whose headers were never written are left out: a tile row
  // pointing at bytes that are not its tile's shows up here, even where
  // those bytes are never-written fill whose checksums and bitmaps agree.
  // Volumes without bitmaps (before version 3) hold a trace wherever a
  // header was written.
  bool reported = false;
  if (checking && l.header_brick) {
    const bool bitmaps = bm.hdr.version >= 3;
    for (size_t m = 0; m < count && !reported; ++m) {
      const batch_trace &t = batch.trace(members[m]);
      if (bitmaps ? !t.present : s.header_blank[m] != 0) continue;
      const std::string wrong =
          stored_location_damage(bm, *stored, batch.header(members[m]), t.slot);
      if (wrong.empty()) continue;
      // One report of a tile is enough.
      if (report_damage(bm, wrong, error) != 0) return -1;
      reported = true;
    }
  }
  const std::string contradiction = settle_presence(bm, batch, l, members, count, *stored, s);
  return reported ? 0 : report_contradiction(bm, contradiction, error);
}

}  // namespace

int load_trace_batch(brick_module &bm, trace_batch &batch, bool keep_in_cache, ErrorSlot &error) {
  for (size_t i = 0; i < batch.size(); ++i) batch.trace(i).present = false;
  if (batch.window().sample_count <= 0 || bm.hdr.samples_per_brick == 0) return 0;
  thread_local load_scratch s;
  const window_layout l = layout_of(bm, batch.window());
  group_by_tile(batch, s);
  const uint32_t *indices = batch.trace_indices();
  for (size_t g = 0; g < batch.tiles().size(); ++g) {
    const uint32_t *members = indices + s.group_begin[g];
    const size_t count = s.group_begin[g + 1] - s.group_begin[g];
    s.header_blank.assign(count, 0);
    const tile_t &key = batch.tiles()[g];
    const bool again = !batch.first_visit(key);
    const int rc = keep_in_cache || again
                       ? load_through_cache(bm, batch, l, key, members, count, s, error)
                       : load_directly(bm, batch, l, key, members, count, s, error);
    if (rc != 0) return -1;
  }
  return 0;
}

}  // namespace zemio
