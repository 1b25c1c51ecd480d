// Traces at arbitrary-line points: which grid traces a point needs, and how
// they are combined into the point's trace.
//
// A point on a grid node takes that node's trace unchanged.  Anywhere else
// its trace is interpolated bilinearly from the grid cell around it: with
// (il0, cl0) the node at or below the point on both axes and di, dc the
// point's fractional position inside the cell (0 <= di, dc < 1),
//   (il0,     cl0)     weighs (1 - di)(1 - dc)
//   (il0,     cl0 + 1) weighs (1 - di) dc
//   (il0 + 1, cl0)     weighs di (1 - dc)
//   (il0 + 1, cl0 + 1) weighs di dc
// (+1 meaning one grid step).  Samples and coordinates are weighted sums of
// the neighbours'.  Neighbours of weight zero are not needed: a point on a
// grid line between two nodes uses just those two, so a line running along
// the last inline or crossline of a survey still has its data.  When a
// needed neighbour has no trace (outside the grid, a hole in the survey,
// a tile never written) the point's trace is all NaN, numbered like the
// others, with zero coordinates.
//
// Convention: plain values in and out; the caller reads the traces a cell
// names and hands them back in the same order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "query/arbline_coordinates.h"
#include "query/arbline_walk.h"

namespace zemio {

// One grid trace a point draws on.
struct arbline_neighbour {
  int32_t il = 0;
  int32_t cl = 0;
  double weight = 0;
  // Inside the grid's extents.  A neighbour outside them has no trace and
  // need not be read (its il/cl are then held to the 32-bit range).
  bool in_grid = false;
};

// The grid traces one point draws on, in reading order: (il0, cl0), then
// (il0, cl0 + step), (il0 + step, cl0), (il0 + step, cl0 + step), leaving
// out those of weight zero.
struct arbline_cell {
  bool exact = false;  // the point sits on a grid node: one neighbour, weight 1
  int count = 0;       // 1, 2 or 4
  std::array<arbline_neighbour, 4> neighbours;

  std::span<const arbline_neighbour> needed() const { return {neighbours.data(), size_t(count)}; }
  // Some needed neighbour lies outside the grid: the trace is NaN whatever
  // is read.
  bool off_grid() const;
};

// The grid node at or below x on an axis, counted from the axis's first
// node, and how far x lies past it in steps (0 <= fraction < 1).  A position
// within a millionth of a step of a node counts as on it: positions built
// from fractional vertices carry rounding error, and a point that should sit
// on a node must copy that node rather than interpolate from one that may
// not exist.
struct axis_position {
  int64_t node = 0;  // first + k * step
  double fraction = 0;
};
axis_position arbline_locate(double x, const arbline_axis &axis);

// Where a point's trace comes from.
arbline_cell arbline_cell_of(double il, double cl, const arbline_grid &grid);

// A whole line at once: every point with the grid traces it needs.  The
// executor can equally walk the line and call arbline_cell_of per point,
// which holds no more than one point in memory.
struct arbline_planned_point {
  arbline_point point;
  arbline_cell cell;
};
std::optional<std::vector<arbline_planned_point>> arbline_plan(const arbline_polyline &line,
                                                               const arbline_grid &grid,
                                                               const arbline_spacings &spacings,
                                                               const arbline_messages &messages,
                                                               ErrorSlot &error);

// One neighbour as read: its samples (the query's window, already padded
// to it) and the coordinate words of its header.
struct arbline_source {
  std::span<const float> samples;
  su_coordinates coordinates;
};

// The point's trace, written into `samples` (its length is the window's).
struct arbline_trace_words {
  bool missing = false;        // a needed neighbour had no trace: samples are NaN
  su_coordinates coordinates;  // zero when missing
};

// Combines the neighbours' traces.  `sources[i]` is the trace of
// `cell.needed()[i]`, or null when that trace could not be read.  Samples
// are summed in double precision; coordinates are brought to the first
// neighbour's scale before they are weighted (neighbours stored with
// different scales would otherwise be mixed as if they had one) and stored
// with get_max_precision.  -1 with an error when the sources do not match
// the cell or a source holds fewer samples than `samples`.
int arbline_combine(const arbline_cell &cell, std::span<const arbline_source *const> sources,
                    std::span<float> samples, arbline_trace_words &words, ErrorSlot &error);

}  // namespace zemio
