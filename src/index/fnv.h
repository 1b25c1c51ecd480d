// Tile key arithmetic: the FNV-1 hash the tile tables use, the printable
// form of a key, and the mapping of a trace's coordinates to the key of the
// tile that holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "index/tile_index.h"

namespace zemio {

inline constexpr uint32_t FNV1_32_INIT = 0x811C9DC5u;
inline constexpr uint32_t FNV_32_PRIME = 0x01000193u;

// 32-bit FNV-1 (multiply, then xor) over `length` bytes, continuing from `hash`.
uint32_t fnv_32_buf(const void *bytes, size_t length, uint32_t hash);

// Over the key fields D1, D2, D4, D5 only.
uint32_t tile_hash(const tile_t &key);
bool tile_equal(const tile_t &a, const tile_t &b);

// Over offset, then filenum.
uint32_t tile_brick_sizes_hash(const zemsql_brick_sizes &record);
bool tile_brick_sizes_equal(const zemsql_brick_sizes &a, const zemsql_brick_sizes &b);

// "il=%d,cl=%d,4D=%d,5D=%d", for messages.
std::string tile_string(const tile_t &key);

// How make_tile_t treats a location it refuses.
struct tile_key_rules {
  // Warn about a trace off the grid or outside the subgrid (writing and
  // updating: the trace is not stored).  Otherwise only a debug line: a
  // query may well ask beyond what a volume holds.
  bool warn_when_refused = false;
  // Use the subgrid for its anchor and increment only, not its extents.
  bool ignore_subgrid = false;
};

// Fills D1, D2, D4, D5 of `key` with the tile holding the trace at (d1, d2,
// d4, d5); the location fields are left alone.  -1 when the trace is off
// the grid or outside the subgrid.  d1 is 0 for 2D volumes; d4 is the bin
// number when there is no fourth field.
int make_tile_t(const idx_hdr &hdr, tile_t &key, int32_t d1, int32_t d2, int32_t d4, int32_t d5,
                const tile_key_rules &rules = {});

// Short name of a query field for messages; tolerates numbers read from a
// damaged index.
const char *index_field_name(int32_t field);

}  // namespace zemio
