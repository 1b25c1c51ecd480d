// Checks of tile bytes just loaded from a data file, before any trace is
// taken from them.
//
// A brick's checksum is a plain sum, so a brick that a lost write left as
// zeros passes it, and its bitmap then says "no trace here": the read
// would quietly return less.  A tile row that points at another tile's
// bytes passes every checksum too.  What sound tile bytes always hold up
// to, and what these check, in a few comparisons per brick and per trace:
//  - from version 3 on, every brick's present-trace bitmap equals the
//    first one loaded of the tile (the header brick's, when it was read),
//    and that one sets no bit past the tile's last slot;
//  - at least one trace is present: a tile is only indexed once a trace
//    was written into it;
//  - in SU brick volumes, the location words of a stored trace header
//    (inline, the second field, the fourth field) are those of the slot
//    the trace sits in.
// The tile cache checks each region it loads (region_damage); a query that
// reads bricks directly feeds the same checks what it read.
#pragma once

#include <cstdint>
#include <string>

#include "brick/brick_module.h"

namespace zemio {

// The bitmaps of one tile, fed in tile order as its bricks are read.
class tile_presence_check {
 public:
  tile_presence_check(const brick_module &bm, const tile_t &tile);
  // The bitmap of the brick that starts at byte `brick_at` of the tile:
  // "" when it agrees with the first one fed (or, being the first, sets no
  // bit past the last slot), else what is wrong.
  std::string add_bitmap(uint64_t brick_at, const unsigned char *bitmap);
  // Once every brick was fed: "" when a trace is present (or the layout
  // has no bitmaps), else what is wrong.
  std::string finish() const;

 private:
  const brick_module &bm_;
  const tile_t &tile_;
  bool bitmaps_;
  size_t bitmap_bytes_;
  std::string reference_;  // the first bitmap fed
  bool reference_is_header_ = false;
};

// "" when the stored header of the trace in `slot` of `tile` carries that
// slot's location, else what is wrong.  Volumes whose stored headers are
// not SU headers are not looked at.
std::string stored_location_damage(const brick_module &bm, const tile_t &tile,
                                   const unsigned char *header, int32_t slot);

// "" when the cached region [ce.c_start, ce.c_start + ce.c_bytes) of
// `ce.tile`, expanded in `ce.c_buf`, holds up; otherwise what is wrong.
std::string region_damage(const brick_module &bm, const cache_entry &ce);

}  // namespace zemio
