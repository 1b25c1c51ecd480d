// Placing the points of an arbitrary line.
//
// An arbitrary line is a polyline drawn across a 3D grid, its vertices given
// as inline/crossline pairs (fractional values allowed).  Points are placed
// along it at an equal spacing measured in metres: `il_spacing` metres lie
// between adjacent inline numbers and `cl_spacing` between adjacent
// crossline numbers.  The points are numbered 1, 2, ... and read back as one
// line (inline 1, the point number as the second value).
//
// The walk carries the distance left over at the end of one segment into the
// next, so points stay evenly spaced around corners.  A line of length L with
// spacing s gets round(L / s) + 1 points (ties to even); the last point is
// the last vertex itself, even when L is not a whole number of spacings, so
// a section always ends where it was asked to end.
//
// Convention: plain values in; the points go to a visitor as they are placed
// (a long line at a fine spacing is never held in memory whole).  Failures
// return -1 and fill the caller's ErrorSlot in the "Domain: Survey Parser"
// domain; nothing is visited then.  Messages are handed to the caller's sink
// without prefix or newline: what to print, and where, is the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "query/query.h"

namespace zemio {

struct arbline_vertex {
  double il = 0;
  double cl = 0;
};

// The line as the query gave it.
struct arbline_polyline {
  std::vector<arbline_vertex> vertices;  // at least one; one vertex is a line of one point
  // Metres between points.  Exactly 1 means "not given": the walk then uses
  // the grid's diagonal step (below).
  double spacing = 1;
};

// One axis of the volume's grid: nodes at first, first + step, ... up to
// last.  `first` and `last` are the extents of the data actually written.
struct arbline_axis {
  int32_t first = 0;
  int32_t last = 0;
  int32_t step = 1;  // positive
};

struct arbline_grid {
  arbline_axis il;
  arbline_axis cl;
};

// Metres between adjacent inline numbers and adjacent crossline numbers;
// 0 when not set.
struct arbline_spacings {
  double il_spacing = 0;
  double cl_spacing = 0;
};

struct arbline_point {
  int32_t number = 0;  // 1 for the first point
  double il = 0;       // position, in inline/crossline numbers
  double cl = 0;
};

// Where the walk's messages go.  `notice` lines report the line's geometry
// (printed as "<prefix>: <text>"); `warning` lines report a point count that
// came out different from the one announced ("<prefix> Warning: <text>").
// Either may be left empty to drop those lines.
struct arbline_messages {
  std::function<void(const std::string &)> notice;
  std::function<void(const std::string &)> warning;
};

// Called for every point in order; a non-zero return stops the walk, and
// arbline_walk returns that value.
using arbline_visitor = std::function<int(const arbline_point &)>;

// The polyline of an `al` query item: each range is one vertex (start =
// inline, end = crossline), the last range's increment is the spacing.
arbline_polyline arbline_from_item(const query_item &item);

// Metres between two positions.
double arbline_distance(const arbline_vertex &p, const arbline_vertex &q,
                        const arbline_spacings &spacings);

// The spacing the walk uses: the polyline's, or when none was given the
// grid's diagonal step sqrt(il step^2 + cl step^2).
double arbline_point_spacing(const arbline_polyline &line, const arbline_grid &grid);

// Whether the line can be walked: 0, or -1 with `error` set for a line
// whose spacings are missing ("il_spacing and cl_spacing are required for
// arbline queries"; also when the line runs across inlines or crosslines
// whose spacing is 0, which would measure it too short), a spacing that is
// not positive, a grid step that is not positive, a vertex that is not a
// finite number, and a line of more points than can be numbered.
int arbline_check(const arbline_polyline &line, const arbline_grid &grid,
                  const arbline_spacings &spacings, ErrorSlot &error);

// Places the points and hands each to `visit`.  Refuses a line that
// arbline_check refuses (-1, nothing visited).  Returns 0, or what a
// visitor returned to stop the walk.
int arbline_walk(const arbline_polyline &line, const arbline_grid &grid,
                 const arbline_spacings &spacings, const arbline_visitor &visit,
                 const arbline_messages &messages, ErrorSlot &error);

// The whole list of points, for callers that want it at once (and tests).
std::optional<std::vector<arbline_point>> arbline_points(const arbline_polyline &line,
                                                         const arbline_grid &grid,
                                                         const arbline_spacings &spacings,
                                                         const arbline_messages &messages,
                                                         ErrorSlot &error);

}  // namespace zemio
