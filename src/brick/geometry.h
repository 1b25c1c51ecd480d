// Volume geometry: how a brick volume cuts its survey grid into tiles and
// every tile into bricks.
//
// A tile holds the traces of a patch of the grid (or one whole gather).  It
// is stored as a header brick (the trace headers) followed by sample bricks,
// each holding `samples_per_brick` samples of every trace of the tile.  Every
// brick ends in a present-trace bitmap and a 4-byte checksum.
//
// `adjust_brick_header` chooses the tile widths and grid anchor of a new
// volume; `brick_precalculate` works out the byte sizes that every other
// part of the engine uses and keeps them in a `brick_geometry`, which the
// brick module instance holds next to its volume header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/modes.h"
#include "brick/volume_settings.h"
#include "index/tile_index.h"
#include "modules/module.h"

namespace zemio {

// Sizes worked out from the volume header, once per open volume.
struct brick_geometry {
  int32_t extra = 0;            // bytes after the trace data of a brick: bitmap + checksum
  int32_t slice_bytes = 0;      // bytes of one trace in one sample brick
  int32_t hdr_brick_bytes = 0;  // 0 when headers are not stored
  int32_t ns_brick_bytes = 0;
  uint64_t tile_bytes = 0;      // one uncompressed tile
  int32_t tiles2d = 0;          // tiles across the second dimension
  int32_t tiles3d = 0;          // tiles across the 2D/3D grid
  int32_t tiles4d = 0;          // ... including fourth-dimension bins
  uint64_t cache_limit = 0;     // tile cache limit in bytes
  int32_t precalculated = 0;    // set once the sizes are known
};

// What the sizes depend on besides the header.
struct geometry_settings {
  int mode = MODE_READ;
  int file_size_mb = 4095;   // a tile of a new volume must fit in a data file
  int tile_cache_mb = 2048;  // becomes the cache limit
  // The header was read from an index: a layout that cannot work is a
  // damaged index, reported as corrupt, and a tile must fit the data files
  // the volume itself was written with (its max_file_size).
  bool header_from_disk = false;
};

// Tile width for a range of n grid steps: small ranges get 10, mid-sized
// ones about an 18th of the range, large ones 50.
uint32_t tile_width_for_steps(int64_t n);

// Grid, anchor, bin count and tile widths of a new volume.
void adjust_brick_header(idx_hdr &hdr, const new_volume_layout &layout);

// Works out `g` from the header (and completes the header's old-volume and
// vertical-dimension defaults), sets the module's packed size and, in runs
// that read the volume's fields, its field context.  0, or -1 with `error`
// set when the header cannot describe a usable volume (a damaged index) or
// a tile cannot fit the data files.
int brick_precalculate(module_instance &m, const geometry_settings &settings, idx_hdr &hdr,
                       brick_geometry &g, ErrorSlot &error);

// Traces one tile holds.
int32_t traces_per_tile(const idx_hdr &hdr);
// Bins of the fourth dimension: (max - min) / increment + 1.
int32_t fourth_bin_count(const idx_hdr &hdr);
// The extents a compressor sees for one sample brick.
std::array<int32_t, 3> brick_comp_dimension(const idx_hdr &hdr);
// Bricks in the byte region [start, start + bytes) of a tile.
int32_t bricks_in_region(const brick_geometry &g, uint64_t start, uint64_t bytes);

// Refuses a header whose data files cannot be named: a survey type other
// than 2 or 3, or a 2D volume opened without its line's name.
int check_volume_naming(const idx_hdr &hdr, const std::optional<std::string> &line_name,
                        ErrorSlot &error);
// "<dir>/3dvolume.<n>" or "<dir>/<line>.<n>", for a header that passed
// check_volume_naming.
std::string brick_file_name(uint32_t survey_type, const std::optional<std::string> &line_name,
                            const std::string &directory, uint32_t filenum);

// Widens the written extents to include a trace's location.
void brick_accrue_extents(idx_hdr &hdr, int32_t il, int32_t second, int32_t fourth);

// True when every 32-bit word of the buffer is a NaN (a never-written
// header); a buffer shorter than one word is not empty.
bool buf_is_empty(const void *buffer, size_t bytes);

// The present-trace bitmap of one brick (of the given byte length): bit i%8
// of byte i/8, least significant bit first.
unsigned char *bitmap_start(const brick_geometry &g, unsigned char *brick, size_t brick_bytes);
const unsigned char *bitmap_start(const brick_geometry &g, const unsigned char *brick,
                                  size_t brick_bytes);
void bitmap_init(const brick_geometry &g, int32_t traces_in_tile, unsigned char *brick,
                 size_t brick_bytes);
void bitmap_set(const brick_geometry &g, unsigned char *brick, size_t brick_bytes, int32_t i);
bool bitmap_get(const brick_geometry &g, const unsigned char *brick, size_t brick_bytes,
                int32_t i);
// First i in 0 .. count-1 whose bit is clear; count when all are set.
int32_t bitmap_find_first_clear(const brick_geometry &g, const unsigned char *brick,
                                size_t brick_bytes, int32_t count);

}  // namespace zemio
