// The tile cache: regions of tiles in memory, loaded from the data files or
// created new, and written back when they leave.
//
// Tiles are assembled in memory and leave the cache (and are written) when
// room is needed, on SIGHUP, at close, or -- in a write -- as soon as every
// slot of theirs is taken.  With sorted input and a cache large enough for
// one row of tiles, every tile is filled completely before it leaves, so it
// is written exactly once.
#pragma once

#include <cstdint>
#include "base/error.h"
#include "brick/brick_module.h"

namespace zemio {

// Finds or loads the byte region [start, start + bytes) of a tile.  Null
// without an error when the tile is not indexed and `may_create` is false;
// null with `error` set when it could not be loaded, or room could not be
// made for it.
cache_entry *get_cached_tile(brick_module &bm, const tile_t *tile, uint32_t start, uint32_t bytes,
                             bool may_create, ErrorSlot &error);
// Takes an entry out of the cache, writing it first when it is dirty and
// `write_back` is set.  -1 when that write failed (the entry is gone anyway).
int remove_cached_tile(brick_module &bm, cache_entry *ce, ErrorSlot &error, bool write_back);
// Whether the state's trace is present in the cached region.
bool is_trace_in_cache(const brick_module &bm, const cache_entry &ce, const trace_request &state);

// Gives the slots of a new tile that no trace reached their quiet-NaN
// bytes (deferred since its creation); nothing when there is nothing to do.
void fill_unwritten_slots(const brick_module &bm, cache_entry &ce);

}  // namespace zemio
