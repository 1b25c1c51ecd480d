// Writing tiles out of the cache: brick checksums for uncompressed
// volumes, per-brick compression and the brick sizes row for compressed
// ones, the tile writer's hand-over, and the move of a rewritten compressed
// tile to fresh space.
#pragma once

#include <cstdint>
#include <memory>
#include "base/error.h"
#include "brick/brick_module.h"

namespace zemio {

// Writes one tile: checksums (uncompressed) or the compressed bricks and
// their sizes row, at the tile's place.
int brick_write_tile(brick_module &bm, cache_entry &ce, ErrorSlot &error);
// Whether the volume's dirty tiles are written by the tile writer: those
// of a plain write of an uncompressed volume.
bool writes_tiles_in_background(const brick_module &bm);
// Gives the tile its place and hands the entry to the tile writer, which
// stores the checksums and writes it.  -1 when placing it failed or an
// earlier background write did.
int brick_write_tile_in_background(brick_module &bm, std::unique_ptr<cache_entry> ce,
                                   ErrorSlot &error);
// Waits for the tile writer (if any) to write everything handed to it.
// -1 with the error of the first write that failed.
int brick_wait_for_tile_writes(brick_module &bm, ErrorSlot &error);
// Starts compressing an entry (runs it now when `synchronous`, or when
// there is no worker pool).  Does nothing for no entry.  A failure is the
// entry's `error`, met when the tile is written.
void start_async_compression(brick_module &bm, cache_entry *ce, bool synchronous);
// Compresses the entry's bricks into a new buffer and publishes the result.
void async_compression_func(cache_entry &ce);
// Stores the checksum of every brick of the cached region.
void calculate_brick_csums(const brick_module &bm, cache_entry &ce);
// Moves an indexed tile from `old_place` to the place now in `tile`:
// index entry (in memory and stored) and brick sizes.
int brick_relocate_tile(brick_module &bm, const tile_t &old_place, const tile_t &tile,
                        ErrorSlot &error);

}  // namespace zemio
