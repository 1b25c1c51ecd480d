// What a volume is opened with: the run's choices, passed in as a value.
//
// The command line fills one from its options; a program embedding the
// core fills its own.  Nothing in the engine reads settings from anywhere
// else.  Fields marked "new volumes" matter only when a volume is created.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/data_file.h"
#include "base/modes.h"
#include "index/tile_index.h"

namespace zemio {

// What to do with a trace the volume cannot hold (a duplicate, off the
// grid): append it to the problem trace file, refuse the whole write, or
// only count it.
enum class invalid_trace_policy { keep, strict, ignore };

// Brick checksums of what is read: a mismatch fails the read, is warned
// about, or is not looked for.
enum class checksum_policy { check, warn, skip };

// A range of grid values: min, max and the step between them.
struct grid_axis {
  int32_t min = 0;
  int32_t max = 0;
  int32_t increment = 1;
};

// The grid a new volume is laid out on: a 2D line or a 3D subgrid (a
// subgrid may be given for a 2D survey: its tiles are then one inline
// wide), an optional fourth dimension, and the layout choices of the run.
struct new_volume_layout {
  int survey_type = 3;             // of the survey file: 2 or 3
  // A subgrid's inlines; none for a 2D line.
  std::optional<grid_axis> inlines;
  int32_t second_field = 2;        // query field of the second dimension (a line's own)
  grid_axis seconds;               // crosslines, or the line's cmp/shot/...
  int32_t fourth_field = 0;        // 0: no fourth dimension
  grid_axis fourth;
  std::array<int, 2> tile_size{0, 0};  // inline, crossline; 0,0: chosen from the grid
  int bin_count = 0;               // 0: one trace per location
  bool optimize_gathers = false;   // a tile holds the traces of one location
};

struct volume_settings {
  int mode = MODE_READ;                  // what the run does with the volume
  std::optional<std::string> line_name;  // 2D volumes are named after their line
  int tile_cache_mb = 2048;              // the tile cache's limit
  checksum_policy checksums = checksum_policy::check;
  invalid_trace_policy invalid = invalid_trace_policy::keep;
  bool ignore_subgrid = false;  // the grid's extents do not refuse traces
  // The unit the traces are in ("time" / "depth" given); update runs take
  // the volume's own.
  vertical_unit unit = vertical_unit::unspecified;
  // New volumes.
  std::optional<new_volume_layout> layout;
  int compression = COMPRESSION_NONE;
  int dct_snr_target = 60;
  int sample_bits = 16;            // 8, 16 or 32
  int samples_per_brick = 0;       // 0: chosen from the sample size
  bool store_headers = true;
  int file_size_mb = 4095;         // data files grow to at most this
  // How many tiles of a DCT write are compressed at once on the process's
  // worker pool: unset means as many as the pool has threads; 0 means none,
  // every tile being compressed on the writing thread.
  std::optional<int> compression_workers;
  // Where data files are opened; null means the POSIX files.
  file_system *files = nullptr;
  // The tile library's rules (index_context explains them); header
  // statistics are not gathered under them.
  bool tile_library = false;
  bool check_file_lengths = true;
};

}  // namespace zemio
