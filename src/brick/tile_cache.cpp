#include "brick/tile_cache.h"

#include <algorithm>

#include "base/modes.h"
#include "brick/tile_buffer_pool.h"
#include "brick/tile_output.h"
#include "brick/region_check.h"
#include "brick/tile_read.h"
#include "brick/tile_writer.h"
#include "index/fnv.h"

namespace zemio {

namespace {

// Whether a new tile may defer its NaN fill: a plain write of whole,
// uncompressed tiles with per-brick bitmaps, which tell at write time
// which slots were never reached.
bool may_defer_nan_fill(const brick_module &bm, uint32_t start, uint32_t bytes) {
  const idx_hdr &h = bm.hdr;
  return bm.mode() == MODE_WRITE && h.version >= 3 && !h.brick_indexed &&
         !index_compression_enabled(h) && bm.settings.compression != COMPRESSION_DCT &&
         start == 0 && bytes == bm.geom.tile_bytes;
}

// The NaN fill of a new tile outside its slots: the padding and bitmap
// area at the end of every brick (the bitmap is cleared afterwards).
void fill_outside_slots(const brick_module &bm, unsigned char *buf) {
  const brick_geometry &g = bm.geom;
  const size_t traces = static_cast<size_t>(bm.traces_in_tile());
  size_t brick = 0;
  if (g.hdr_brick_bytes > 0) {
    fill_nan_bytes(buf, traces * bm.hdr.hdr_bytes, g.hdr_brick_bytes);
    brick = g.hdr_brick_bytes;
  }
  for (; brick < bm.geom.tile_bytes; brick += g.ns_brick_bytes)
    fill_nan_bytes(buf, brick + traces * g.slice_bytes, brick + g.ns_brick_bytes);
}

// Keeps a whole-tile buffer for reuse while the cache, the tiles still
// with the tile writer and the spares fit in the cache limit.
void keep_spare(brick_module &bm, byte_buffer buffer) {
  const uint64_t tile = bm.geom.tile_bytes;
  const uint64_t held = bm.writer ? bm.writer->bytes_held() : 0;
  if (bm.cache_bytes + held + (bm.spare_bufs.size() + 1) * tile <= bm.geom.cache_limit)
    bm.spare_bufs.push_back(std::move(buffer));
}

// A buffer for `bytes` bytes: a spare whole-tile buffer when one fits, a
// fresh allocation otherwise.  Null with `error` set when memory ran out.
byte_buffer take_buffer(brick_module &bm, uint32_t bytes, ErrorSlot &error) {
  if (bm.writer)
    for (byte_buffer &written : bm.writer->take_free_buffers()) keep_spare(bm, std::move(written));
  if (bytes == bm.geom.tile_bytes && !bm.spare_bufs.empty()) {
    byte_buffer b = std::move(bm.spare_bufs.back());
    bm.spare_bufs.pop_back();
    return b;
  }
  if (bytes == bm.geom.tile_bytes) {
    if (!bm.tile_pool || bm.tile_pool->buffer_bytes() != bytes)
      bm.tile_pool = tile_buffer_pool::create(bytes);
    return bm.tile_pool->take(error);
  }
  return alloc_byte_buffer(bytes, error);
}

void touch(brick_module &bm, cache_entry *ce) {
  bm.cache_order.splice(bm.cache_order.begin(), bm.cache_order, ce->order);
}

// Evicts the least recently used entry with write-back.  -1 with `error`
// set when its write failed: its data has nowhere to go.
int evict_lru(brick_module &bm, ErrorSlot &error) {
  return remove_cached_tile(bm, bm.cache_order.back(), error, true);
}

constexpr int LOAD_READ_FAILED = -1;
constexpr int LOAD_CHECKSUM_FAILED = -2;

// Loads the entry's region from disk into its buffer and checks it.
// LOAD_READ_FAILED or LOAD_CHECKSUM_FAILED with `error` set when that
// failed (a checksum only under the `check` policy).
int load_region(brick_module &bm, cache_entry &ce, ErrorSlot &error) {
  if (brick_read_tile(bm, ce.tile, ce.c_start, ce.c_bytes, ce.c_buf.get(), error) != 0)
    return LOAD_READ_FAILED;
  // An update writes back what it loads, with fresh checksums: a damaged
  // brick would come out of it looking sound.  So whatever the read
  // policy, an update checks and leaves a damaged tile as it is.
  const bool updating = bm.mode() == MODE_UPDATE || bm.mode() == MODE_MULTIWRITE;
  const checksum_policy policy = read_checksum_policy(bm);
  if (policy == checksum_policy::skip) return 0;
  ErrorSlot mismatch;
  // Compressed bricks were checked as they were expanded.
  if (!index_compression_enabled(bm.hdr) &&
      validate_checksums(bm, ce, checksum_policy::check, mismatch) != 0 && !mismatch)
    set_data_error(mismatch, "checksum failed");
  if (!mismatch) {
    const std::string damage = region_damage(bm, ce);
    if (!damage.empty()) set_data_error(mismatch, "volume is corrupt: %s", damage.c_str());
  }
  if (!mismatch) return 0;
  if (updating) {
    set_data_error(error,
                   "tile %s was left as it is: an update does not rewrite a tile that fails "
                   "its checksum (%s)",
                   tile_string(ce.tile).c_str(), mismatch->message.c_str());
    return LOAD_CHECKSUM_FAILED;
  }
  if (policy == checksum_policy::warn) {
    print_warning("%s\n", mismatch->message.c_str());
    return 0;
  }
  if (!error) error = std::move(mismatch);
  return LOAD_CHECKSUM_FAILED;
}

cache_entry *widen_entry(brick_module &bm, cache_entry *ce, uint32_t start, uint32_t bytes,
                         ErrorSlot &error) {
  ZEMIO_DEBUG("overlap/abutment: old (%d - %d) requested (%d - %d)\n", static_cast<int>(ce->c_start),
              static_cast<int>(ce->c_start + ce->c_bytes), static_cast<int>(start),
              static_cast<int>(start + bytes));
  // The writer caches whole tiles, so only a clean partial region read by a
  // query can be widened; reloading it loses nothing.
  if (ce->state != CACHE_LOADED)
    programmer_abort("Programmer error: widening a tile region that was changed (%s)\n",
                     tile_string(ce->tile).c_str());
  const uint32_t new_start = std::min(start, ce->c_start);
  const uint32_t new_end = std::max(start + bytes, ce->c_start + ce->c_bytes);
  const uint32_t new_bytes = new_end - new_start;
  bm.cache_bytes += new_bytes - ce->c_bytes;
  bm.cache_order.erase(ce->order);
  bool evicted = true;
  while (evicted && bm.cache_bytes > bm.geom.cache_limit && !bm.cache_order.empty())
    evicted = evict_lru(bm, error) == 0;
  bm.cache_order.push_front(ce);
  ce->order = bm.cache_order.begin();
  if (!evicted) return nullptr;
  byte_buffer widened = take_buffer(bm, new_bytes, error);
  if (!widened) return nullptr;
  ce->c_buf = std::move(widened);
  ce->c_start = new_start;
  ce->c_bytes = new_bytes;
  ErrorSlot load_error;
  const int loaded = load_region(bm, *ce, load_error);
  if (loaded == 0) return ce;
  // The entry no longer holds what it says; it leaves the cache unwritten
  // (it was clean).
  const uint64_t offset = ce->tile.offset + new_start;
  ErrorSlot ignored;
  remove_cached_tile(bm, ce, ignored, false);
  if (loaded == LOAD_CHECKSUM_FAILED)
    set_error(error, load_error->domain.c_str(), load_error->code, "%s",
              load_error->message.c_str());
  else
    set_system_error(error, "failed to read tile from offset %llu",
                     static_cast<unsigned long long>(offset));
  return nullptr;
}

cache_entry *load_or_create(brick_module &bm, const tile_t &requested, uint32_t start,
                            uint32_t bytes, bool may_create, ErrorSlot &error) {
  const std::optional<tile_t> stored = index_lookup(bm.index, requested);
  const bool indexed = stored.has_value();
  const tile_t key = stored.value_or(requested);
  if (!indexed && !may_create) return nullptr;
  if (bm.cache_bytes + bytes > bm.geom.cache_limit && !bm.cache_order.empty() &&
      evict_lru(bm, error) != 0)
    return nullptr;

  auto entry = std::make_unique<cache_entry>();
  entry->tile = key;
  entry->module = &bm;
  entry->c_start = start;
  entry->c_bytes = bytes;
  entry->c_buf = take_buffer(bm, bytes, error);
  if (!entry->c_buf) return nullptr;
  if (!indexed) {
    entry->state = CACHE_NEW;
    if (may_defer_nan_fill(bm, start, bytes)) {
      fill_outside_slots(bm, entry->c_buf.get());
      entry->slots_unfilled = true;
    } else {
      fill_nan_words(entry->c_buf.get(), bytes);
    }
  } else {
    entry->state = CACHE_LOADED;
    if (load_region(bm, *entry, error) != 0) return nullptr;
  }
  cache_entry *ce = entry.get();
  bm.cache.emplace(key, std::move(entry));
  bm.cache_order.push_front(ce);
  ce->order = bm.cache_order.begin();
  bm.cache_bytes += bytes;
  return ce;
}

}  // namespace

void fill_unwritten_slots(const brick_module &bm, cache_entry &ce) {
  if (!ce.slots_unfilled) return;
  ce.slots_unfilled = false;
  const brick_geometry &g = bm.geom;
  const int32_t traces = bm.traces_in_tile();
  unsigned char *buf = ce.c_buf.get();
  // Each brick's own bitmap says which of its slots a trace reached.
  auto fill_brick = [&](size_t brick, size_t brick_bytes, size_t slot_bytes) {
    const unsigned char *bits = bitmap_start(g, buf + brick, brick_bytes);
    for (int32_t i = 0; i < traces; ++i) {
      if ((bits[i / 8] >> (i % 8)) & 1u) continue;
      const size_t slot = brick + static_cast<size_t>(i) * slot_bytes;
      fill_nan_bytes(buf, slot, slot + slot_bytes);
    }
  };
  size_t brick = 0;
  if (g.hdr_brick_bytes > 0) {
    fill_brick(0, g.hdr_brick_bytes, bm.hdr.hdr_bytes);
    brick = g.hdr_brick_bytes;
  }
  for (; brick < g.tile_bytes; brick += g.ns_brick_bytes)
    fill_brick(brick, g.ns_brick_bytes, g.slice_bytes);
}

cache_entry *get_cached_tile(brick_module &bm, const tile_t *tile, uint32_t start, uint32_t bytes,
                             bool may_create, ErrorSlot &error) {
  if (!tile) return nullptr;
  const auto found = bm.cache.find(*tile);
  if (found != bm.cache.end()) {
    cache_entry *ce = found->second.get();
    const uint64_t end = static_cast<uint64_t>(start) + bytes;
    const uint64_t ce_end = static_cast<uint64_t>(ce->c_start) + ce->c_bytes;
    if (ce->c_start <= start && end <= ce_end) {
      touch(bm, ce);
      return ce;
    }
    if (end >= ce->c_start && ce_end >= start) return widen_entry(bm, ce, start, bytes, error);
    if (remove_cached_tile(bm, ce, error, true) != 0) return nullptr;
  }
  return load_or_create(bm, *tile, start, bytes, may_create, error);
}

int remove_cached_tile(brick_module &bm, cache_entry *ce, ErrorSlot &error, bool write_back) {
  bm.cache_order.erase(ce->order);
  auto node = bm.cache.extract(ce->tile);
  if (node.empty()) programmer_abort("Programmer error: cache entry missing from the tile cache\n");
  std::unique_ptr<cache_entry> owned = std::move(node.mapped());
  int rc = 0;
  if (write_back && owned->state == CACHE_DIRTY && writes_tiles_in_background(bm)) {
    // The tile writer takes the entry, and gives its buffer back later.
    bm.cache_bytes -= owned->c_bytes;
    return brick_write_tile_in_background(bm, std::move(owned), error);
  }
  // Samples may still be on their way into a buffer that is about to be
  // reused or freed.
  if (bm.writer && brick_wait_for_tile_writes(bm, error) != 0) rc = -1;
  if (write_back && owned->state == CACHE_DIRTY && rc == 0) {
    rc = brick_write_tile(bm, *owned, error);
  } else if (owned->compression_started()) {
    // A worker may still hold the buffer; it must be done before it goes.
    std::unique_lock lock(*owned->mutex);
    owned->cond->wait(lock, [&] { return owned->finished; });
  }
  bm.cache_bytes -= owned->c_bytes;
  // A compressed entry's buffer holds the compressed tile: another size.
  if (!owned->compression_started() && owned->c_bytes == bm.geom.tile_bytes)
    keep_spare(bm, std::move(owned->c_buf));
  return rc;
}

bool is_trace_in_cache(const brick_module &bm, const cache_entry &ce, const trace_request &state) {
  const brick_geometry &g = bm.geom;
  const idx_hdr &h = bm.hdr;
  const unsigned char *buf = ce.c_buf.get();
  const int32_t index = state.trace_index;
  if (ce.c_start < static_cast<uint32_t>(g.hdr_brick_bytes)) {
    if (ce.c_start != 0) programmer_abort("assertion failed: ce->c_start == 0\n");
    if (ce.c_bytes < static_cast<uint32_t>(g.hdr_brick_bytes))
      programmer_abort("assertion failed: ce->c_bytes >= bm->hdr_brick_bytes\n");
    if (h.version >= 3) return bitmap_get(g, buf, g.hdr_brick_bytes, index);
    return !buf_is_empty(buf + static_cast<size_t>(index) * h.hdr_bytes, h.hdr_bytes);
  }
  if (h.version < 3) return true;
  const int64_t offset = static_cast<int64_t>(g.hdr_brick_bytes) +
                         static_cast<int64_t>(g.ns_brick_bytes) *
                             (state.first_sample / static_cast<int32_t>(h.samples_per_brick)) -
                         ce.c_start;
  if (offset < 0 || offset + g.ns_brick_bytes > ce.c_bytes)
    programmer_abort("Programmer error: sample brick outside of the cached region\n");
  return bitmap_get(g, buf + offset, g.ns_brick_bytes, index);
}

}  // namespace zemio
