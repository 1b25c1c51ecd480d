// Writing tiles out of the cache: brick checksums for uncompressed
// volumes, per-brick compression and the brick sizes row for compressed
// ones, the tile writer's hand-over, and the move of a rewritten compressed
// tile to fresh space.
#pragma once

#include <cstdint>
#include <memory>
#include "base/error.h"
#include "brick/brick_module.h"
#include "comp/dct_payload.h"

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
// What compressing a tile needs of its volume, copied from the module on
// the writer's thread so that a worker never reads the module itself.
struct tile_compression {
  uint32_t method = 0;        // COMPRESSION_ZLIB or COMPRESSION_DCT
  double dct_target = 60.0;   // SNR every DCT brick must reach
  dct_extents extents;        // of a DCT sample brick
  uint32_t sample_bytes = 4;
  int32_t hdr_brick_bytes = 0;
  int32_t ns_brick_bytes = 0;
  int32_t extra = 0;          // bitmap and checksum bytes at the end of a brick
  uint64_t tile_bytes = 0;
  bool verbose = false;
};
tile_compression tile_compression_of(const brick_module &bm);

// Starts compressing an entry: now, on this thread, when `synchronous` or
// when the volume compresses without workers; otherwise on the process's
// worker pool (worker_pool.h), at most `compression_workers` tiles of the
// volume at once, after waiting while twice as many and two more are
// handed over and not compressed (compression_backlog.h).  Does nothing for no entry.  A failure is the entry's
// `error`, met when the tile is written.
void start_async_compression(brick_module &bm, cache_entry *ce, bool synchronous);
// Compresses the entry's bricks into a new buffer and publishes the result
// under the entry's mutex.  Touches nothing but the entry and `backlog`
// (if any), told when the compression is over.
void async_compression_func(const tile_compression &plan, cache_entry &ce,
                            compression_backlog *backlog);
// Stores the checksum of every brick of the cached region.
void calculate_brick_csums(const brick_module &bm, cache_entry &ce);
// Moves an indexed tile from `old_place` to the place now in `tile`:
// index entry (in memory and stored) and brick sizes.
int brick_relocate_tile(brick_module &bm, const tile_t &old_place, const tile_t &tile,
                        ErrorSlot &error);

}  // namespace zemio
