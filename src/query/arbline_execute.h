// Running an arbitrary line inside a query.
//
// When the executor reaches an `al` item it walks the line (arbline_walk.h)
// and, at every point, runs the rest of the query: the items after `al` (a
// fourth-dimension range, a time/depth window) become loops inside each
// point.  Items before `al` are loops around the whole line, which is then
// walked once per value and numbered from 1 each time.  When every item has
// fixed its value, the point's trace is made in one of two ways:
//   - interpolating (the default): one trace at the point itself, a copy of
//     the grid trace when the point sits on a node, else bilinear from the
//     cell around it (arbline_interpolate.h).  It reads as inline 1 with
//     the point number as the second value, so the line reads as one line.
//     A point whose neighbours include a location without a trace gives a
//     trace of NaN samples, marked missing like a padded trace.  Only the
//     first bin of each neighbour is used.
//   - nearby points (`arbline_nearby_points`): the grid traces around the
//     point themselves, with their own locations and every bin, each node
//     once per walk of the line (arbline_nearby.h).
// Only the tiles of the grid traces a point needs are read, so the cost of
// a line follows its length, not the size of the volume.
//
// Convention: failures (a line without the spacings to measure it, a
// volume that cannot be read, an output that cannot be written) go to the
// state's `failure`, and the walk stops at once.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "base/error.h"
#include "modules/module.h"
#include "query/arbline_interpolate.h"
#include "query/arbline_nearby.h"
#include "query/arbline_walk.h"
#include "query/query.h"
#include "query/query_execute.h"

namespace zemio {

// An interpolated point whose neighbours wait in the query's trace batch.
struct arbline_pending_point {
  int32_t number = 0;        // on the line, from 1
  int32_t fourth = 0;        // fourth-dimension value, when the volume has one
  int32_t first_sample = 0;  // the window asked for
  int32_t last_sample = 0;
  arbline_cell cell;
  // The batch entry of each needed neighbour; -1 where none was added (the
  // point has no data: its trace is NaN).
  std::array<int64_t, 4> entry{-1, -1, -1, -1};
};

// One walk of a line: its grid and the point being worked on.
struct arbline_run {
  arbline_grid grid;
  arbline_point point;
  // Nearby-points mode: the nodes around the current point that no earlier
  // point of this walk produced.
  std::vector<arbline_node> new_nodes;
  // Interpolating mode: points waiting, in order, for their batch.
  std::vector<arbline_pending_point> pending;
};

// The grid an arbitrary line is laid on: the extents and steps of the
// inlines and crosslines written.
arbline_grid arbline_grid_of(const idx_hdr &h);

// Refuses, before anything is read, an `al` item that cannot be walked on
// this volume with these settings (arbline_check).  0, or -1 with `error`.
int arbline_check_item(const query_item &item, const idx_hdr &h, const read_settings &settings,
                       ErrorSlot &error);

// Walks the line of `item` and runs the rest of the query at every point.
void do_arbline_query(query_state &state, const query_item &item);

// Once every item has fixed its value inside a line: writes the point's
// trace(s), interpolated or nearby.
void produce_arbline_point(query_state &state);

// The interpolating mode: reads the grid traces around the current point,
// combines them and writes one trace.  With a trace batch (trace_batch.h)
// the point waits until the batch holding its neighbours is read, so that
// many points share each tile read and only the wanted traces' byte ranges
// are read.
void get_matching_arbline_point(query_state &state);

// Reads the batch of the waiting points' neighbours and writes the points,
// in order.
void write_pending_arbline_points(query_state &state);

}  // namespace zemio
