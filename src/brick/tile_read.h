// Reading regions of tiles from the data files: where a trace's bricks are
// (brick_calculate), loading and decompressing a region, and checking the
// brick checksums of what was loaded.
#pragma once

#include <cstdint>
#include <string>
#include "base/error.h"
#include "brick/brick_module.h"

namespace zemio {

// Works out the state's sample counts, pad counts, brick window, tile key
// and trace index.  -1 when the location is off the grid or the sample
// window misses the trace.  `with_headers`: the region starts with the
// header brick (the traces' headers are wanted).
int brick_calculate(brick_module &bm, trace_request &state, bool with_headers = true);
// The checksum policy the run reads under: the volume's read policy, but
// always `check` for an update, which writes back what it loads.
checksum_policy read_checksum_policy(const brick_module &bm);
// Loads the region [start, start + bytes) of a tile into `destination`,
// decompressing when the volume is compressed.  0, or negative.
int read_bricks(brick_module &bm, unsigned char *destination, uint32_t bytes, uint32_t start,
                const tile_t &tile, ErrorSlot &error);
// Loads a region of an indexed tile for the cache (and the shared
// library).  In a write run, reading back a tile written earlier is
// counted and warned about, and refused outright for DCT volumes.  -1 when
// the tile is not indexed or the read failed.
int brick_read_tile(brick_module &bm, const tile_t &tile, uint32_t start, uint32_t bytes,
                    unsigned char *destination, ErrorSlot &error);
// Reads `size` stored bytes at `offset` past the tile's file offset.
int fh_read_tile_bytes(brick_module &bm, const tile_t &tile, unsigned char *destination,
                       uint64_t size, uint64_t offset, ErrorSlot &error);
// Checks one brick read whole from the data file, `at` bytes into the
// tile: 0 when it is sound; otherwise -1, after a warning (the `warn`
// policy) or with `error` set (the `check` policy).  Every loader calls it
// for every whole uncompressed brick it reads.
int check_loaded_brick(brick_module &bm, const tile_t &tile, uint64_t at, const unsigned char *brick,
                       size_t length, checksum_policy policy, ErrorSlot &error);
// Checks the brick checksums of a freshly loaded region.  0 when all
// match; otherwise -1, after a warning (the `warn` policy) or with `error`
// set (the `check` policy).
int validate_checksums(brick_module &bm, const cache_entry &ce, ErrorSlot &error);
// The same under `policy` instead of the volume's read policy.
int validate_checksums(brick_module &bm, const cache_entry &ce, checksum_policy policy,
                       ErrorSlot &error);
// One brick: 0 when the stored checksum matches or was never computed.
int brick_validate_checksum(const brick_module &bm, const unsigned char *brick, size_t length,
                            uint32_t &calculated, uint32_t &stored);
// Data file name with "..." in place of the volume directory, for messages.
std::string brick_short_file_name(const brick_module &bm, uint32_t filenum);

}  // namespace zemio
