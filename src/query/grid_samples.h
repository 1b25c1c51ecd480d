// Reading the samples of a grid query straight into one array.
//
// A query of inlines and crosslines, with or without a time or depth
// window, on a 3D volume of one trace per location, asks for a block of
// the grid: every inline of its list against every crossline of its list.
// When only the samples are wanted (a host drawing a time slice or a
// section), such a block is read tile by tile instead of trace by trace:
// each tile the block touches is found once, through the tile cache, and
// the samples of all its wanted traces are decoded from it straight into
// their rows of the caller's array.  The rows are those `zemio read`
// writes for the same query: the same traces in the same order (missing
// ones left out, or NaN rows with pad_query) and the same sample bits.
//
// Every other query, and every volume this does not fit (gathers, 2D
// lines, old volumes without bitmaps, a byte order not this machine's),
// gets no plan and goes through the query executor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "brick/brick_module.h"
#include "query/query.h"
#include "query/query_execute.h"

namespace zemio {

struct grid_samples_plan {
  // The values of the query's location items in its order: the outer
  // loop's and the inner loop's, and which of them is the inline.
  std::vector<int32_t> outer;
  std::vector<int32_t> inner;
  bool inline_outer = true;
  // The stored samples read, and the NaN samples before and after them
  // where the window reaches beyond the traces.
  int32_t first_sample = 0;
  int32_t sample_count = 0;
  int32_t pad_before = 0;
  int32_t pad_after = 0;
  // Delay of every row's first sample, in the volume's units.
  int32_t delay = 0;
  bool pad_query = false;

  size_t locations() const { return outer.size() * inner.size(); }
  int32_t width() const { return pad_before + sample_count + pad_after; }
};

// Where one row of a grid read stands: its location, and whether the
// volume has a trace there (a NaN row of pad_query has none).
struct grid_row {
  int32_t il = 0;
  int32_t second = 0;
  bool found = false;
};

// The plan of `q` on `volume` under `settings`, or nothing when the query
// or the volume needs the query executor.  Only the samples are planned
// for: the rows carry no headers.
std::optional<grid_samples_plan> plan_grid_samples(const query &q, const brick_module &volume,
                                                   const read_settings &settings);

// Reads the plan's rows into `rows`, which has room for locations() rows
// of width() floats, and returns how many there are; the regions read
// stay in the tile cache.  `places`, unless null, has room for
// locations() entries and gets each row's.  -1 with `error` set when the
// volume could not be read (a failed read, a brick failing its checksum
// under the `check` policy).
int64_t read_grid_samples(brick_module &volume, const grid_samples_plan &plan, float *rows,
                          grid_row *places, ErrorSlot &error);

}  // namespace zemio
