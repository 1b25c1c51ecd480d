// The tile library: brick volumes created, filled and read a tile or a
// brick at a time, for applications that lay out the tiles themselves (the
// Java binding, java_methods.cpp, and native callers).
//
// It drives the same brick engine as the command line, with the tile
// library's rules (volume_settings::tile_library): new volumes are
// uncompressed version 8, their index has no compression columns and no
// brick sizes table, and version 9 volumes are refused.
//
// Calling convention: functions that can fail return 0 (or a pointer) and
// -1 (or null) with `error` set, in the zemio domain, code 1041 unless a
// message says otherwise.  Nothing here ends the process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "brick/brick_module.h"
#include "index/tile_index.h"
#include "modules/module.h"

namespace zemio {

// One volume of the library: a brick module instance and what the library
// keeps beside it.
struct libzemio_volume {
  module_ptr module;             // the "su-bricks" (or "usp-bricks") instance
  brick_module *bricks = nullptr;  // the same instance, as a brick volume
  int mode = MODE_READ;          // 1 read, 2 write, 5 update, 11 metadata
  int survey_type = 3;           // requested: 2 or 3
  field_context_t field_context{0, 0};
  std::optional<std::string> line_name;  // 2D line: names the index and data files
  // Create settings (write mode), filled by the caller before opening,
  // with the header fields of `bricks->hdr` the caller knows.
  int file_size_mb = 0;
  std::array<int, 2> tile_size{0, 0};  // inline, crossline
  int vertical_dimension = 0;           // 1 time, 2 depth
  // Where the data files are opened; null means the POSIX files.
  file_system *files = nullptr;
  // Opened once and not yet closed.
  bool opened = false;
  bool closed = false;

  idx_hdr &hdr() { return bricks->hdr; }
  const brick_geometry &geometry() const { return bricks->geom; }
};

// Initialises the runtime under the message prefix "libzemio", sets the
// verbose switch, and makes the run mode read: volumes opened afterwards
// check their index entries against the data files' lengths.
void libzemio_init(bool verbose);
// Registers the library's trace modules ("su", "su-bricks", then "usp" and
// "usp-bricks"), once.
void libzemio_register_modules();

// A new volume of the given mode (1, 2, 5 or 11) and survey type (2 or 3),
// not yet open.  `module_name`: the brick module behind it.
std::unique_ptr<libzemio_volume> libzemio_new(int mode, int survey_type, ErrorSlot &error,
                                              const std::string &module_name = "su-bricks");
// Opens (read, update, metadata) or creates (write) the volume at `path`.
int libzemio_open(libzemio_volume &volume, const char *path, ErrorSlot &error);
// Closes an open volume (the header is stored for write and update).
int libzemio_close(libzemio_volume *volume, ErrorSlot &error);
void libzemio_destroy(std::unique_ptr<libzemio_volume> volume);

// 0 when the volume is open (opened and not closed since), else -1 with
// the error set.
int libzemio_check_open(const libzemio_volume &volume, ErrorSlot &error);

// The volume's sizes, worked out once from its header.  0, or -1 when the
// volume is not open or its header describes no usable volume.
int libzemio_geometry(libzemio_volume &volume, ErrorSlot &error);

// The key of the tile holding (d1, d2, d4, d5) of a volume with header
// `h`, the arguments used as given.  0, or -1 when the location is off the
// grid or names a negative bin.
int libzemio_tile_key(const idx_hdr &h, tile_t &key, int32_t d1, int32_t d2, int32_t d4,
                      int32_t d5);
// The key of the tile holding (d1, d2, d4, d5); d1 is ignored for 2D.
// 0, or -1 when the location is off the grid.
int libzemio_make_tile(libzemio_volume &volume, tile_t &key, int32_t d1, int32_t d2, int32_t d4,
                       int32_t d5);
// A zeroed brick buffer: the header brick's size or a sample brick's.
std::unique_ptr<unsigned char[]> libzemio_new_brick(const libzemio_volume &volume, bool header);

// Writes a whole new tile (tile_bytes bytes): counts its traces from the
// first brick's bitmap and stores every brick's checksum in `tile`.
int libzemio_write_tile(libzemio_volume &volume, const tile_t &key, unsigned char *tile,
                        int64_t bytes, ErrorSlot &error);
// Writes sample brick `brick` (1 .. N) of a tile, giving the tile its
// place first when it has none; brick 0 is ignored.  The checksum is
// stored in `data`.
int libzemio_write_brick(libzemio_volume &volume, const tile_t &key, int32_t brick,
                         unsigned char *data, int64_t bytes, ErrorSlot &error);
// Reads `count` bricks from `start` into `buffer`, without checking their
// checksums.  -1 without an error when the tile is not in the index.
int libzemio_read_bricks(libzemio_volume &volume, const tile_t &key, int32_t start, int32_t count,
                         unsigned char *buffer, int64_t buffer_bytes, ErrorSlot &error);
// The plain read of a tile's bytes [start, start + bytes): nothing to
// decompress, no checksum test.  -1 without an error when the tile is not
// in the index.
int libzemio_read_tile_region(libzemio_volume &volume, const tile_t &key, uint32_t start,
                              uint32_t bytes, unsigned char *destination, ErrorSlot &error);
// Samples [first, first + count) of the trace at (inline, crossline) out of
// bricks the caller holds: `bricks` is the tile from brick `brick` on,
// `bricks_bytes` long.
int libzemio_get_trace(libzemio_volume &volume, const tile_t &key, const unsigned char *bricks,
                       int64_t bricks_bytes, int32_t inline_number, int32_t crossline,
                       int32_t brick, int32_t first, int32_t count, trace_record &trace,
                       ErrorSlot &error);

// Asks process `pid` for its stacks (SIGQUIT: a JVM prints its threads).
// 0, or -1 when no such process can be signalled.  Only one process: 0 and
// negative numbers, which kill() takes for process groups or every
// process, are refused.
int libzemio_request_stacks(int pid);

// Sample bricks of one tile: ceil(trace_ns / samples_per_brick).
int32_t libzemio_sample_bricks(const libzemio_volume &volume);
// Where brick `brick` starts inside an uncompressed tile.
uint32_t get_brick_start(const libzemio_volume &volume, int32_t brick);
// Bytes of `count` bricks from brick `start`.
uint32_t get_brick_read_bytes(const libzemio_volume &volume, int32_t start, int32_t count);

}  // namespace zemio
