#include "query/arbline_walk.h"

#include <cmath>
#include <limits>

namespace zemio {

namespace {

void tell(const std::function<void(const std::string &)> &sink, const std::string &text) {
  if (sink) sink(text);
}

bool usable_spacing(double metres) { return metres != 0 && std::isfinite(metres); }

// A line needs the spacing of every direction it moves in: with il_spacing
// 0, a line across inlines would be measured as if it did not move, and
// collapse to a handful of points.  A line along one inline needs no
// il_spacing at all.
bool spacings_cover(const arbline_polyline &line, const arbline_spacings &spacings) {
  if (!usable_spacing(spacings.il_spacing) && !usable_spacing(spacings.cl_spacing)) return false;
  for (size_t i = 1; i < line.vertices.size(); ++i) {
    const arbline_vertex &p = line.vertices[i - 1];
    const arbline_vertex &q = line.vertices[i];
    if (p.il != q.il && !usable_spacing(spacings.il_spacing)) return false;
    if (p.cl != q.cl && !usable_spacing(spacings.cl_spacing)) return false;
  }
  return true;
}

int refuse(ErrorSlot &error, const char *text) {
  set_error(error, SURVEY_PARSER_DOMAIN, SURVEY_ERROR_QUERY, "%s", text);
  return -1;
}

int check_line(const arbline_polyline &line, const arbline_grid &grid,
               const arbline_spacings &spacings, ErrorSlot &error) {
  if (!spacings_cover(line, spacings))
    return refuse(error, "il_spacing and cl_spacing are required for arbline queries");
  if (line.vertices.empty()) return refuse(error, "Invalid arbline: no points given.");
  for (const arbline_vertex &v : line.vertices) {
    if (!std::isfinite(v.il) || !std::isfinite(v.cl)) {
      set_error(error, SURVEY_PARSER_DOMAIN, SURVEY_ERROR_QUERY,
                "Invalid arbline: point %g/%g is not a number.", v.il, v.cl);
      return -1;
    }
  }
  // A negative spacing would walk away from each segment's end and never
  // reach it.
  if (!(line.spacing > 0) || !std::isfinite(line.spacing)) {
    set_error(error, SURVEY_PARSER_DOMAIN, SURVEY_ERROR_QUERY,
              "Invalid arbline: the point spacing must be positive (is: %g).", line.spacing);
    return -1;
  }
  if (grid.il.step <= 0 || grid.cl.step <= 0) {
    set_error(error, ZEMIO_ERROR_DOMAIN, ZEMIO_ERROR_INCONSISTENT,
              "the volume's grid steps (inline %d, crossline %d) must be positive for an "
              "arbitrary line",
              grid.il.step, grid.cl.step);
    return -1;
  }
  return 0;
}

double total_length(const arbline_polyline &line, const arbline_spacings &spacings) {
  double total = 0;
  for (size_t i = 1; i < line.vertices.size(); ++i)
    total += arbline_distance(line.vertices[i - 1], line.vertices[i], spacings);
  return total;
}

// round(L / s): the line gets one point more than this.  nearbyint rounds
// half to even in the default rounding mode.
double intervals_along(const arbline_polyline &line, const arbline_spacings &spacings,
                       double s) {
  return std::nearbyint(total_length(line, spacings) / s);
}

}  // namespace

arbline_polyline arbline_from_item(const query_item &item) {
  arbline_polyline line;
  for (const query_range &range : item.ranges) line.vertices.push_back({range.start, range.end});
  if (!item.ranges.empty()) line.spacing = item.ranges.back().increment;
  return line;
}

double arbline_distance(const arbline_vertex &p, const arbline_vertex &q,
                        const arbline_spacings &spacings) {
  const double dil = (q.il - p.il) * spacings.il_spacing;
  const double dcl = (q.cl - p.cl) * spacings.cl_spacing;
  return std::sqrt(dil * dil + dcl * dcl);
}

double arbline_point_spacing(const arbline_polyline &line, const arbline_grid &grid) {
  if (line.spacing != 1) return line.spacing;
  const int64_t il = grid.il.step;
  const int64_t cl = grid.cl.step;
  return std::sqrt(static_cast<double>(il * il + cl * cl));
}

int arbline_check(const arbline_polyline &line, const arbline_grid &grid,
                  const arbline_spacings &spacings, ErrorSlot &error) {
  if (check_line(line, grid, spacings, error) != 0) return -1;
  const double s = arbline_point_spacing(line, grid);
  // Point numbers are 32-bit second values; half the range leaves room for
  // the odd extra point that rounding along many segments can add.
  const double rounded = intervals_along(line, spacings, s);
  if (!(rounded < static_cast<double>(std::numeric_limits<int32_t>::max() / 2))) {
    set_error(error, SURVEY_PARSER_DOMAIN, SURVEY_ERROR_QUERY,
              "Invalid arbline: %.15g points at a spacing of %.15g m are too many.", rounded + 1,
              s);
    return -1;
  }
  return 0;
}

int arbline_walk(const arbline_polyline &line, const arbline_grid &grid,
                 const arbline_spacings &spacings, const arbline_visitor &visit,
                 const arbline_messages &messages, ErrorSlot &error) {
  if (arbline_check(line, grid, spacings, error) != 0) return -1;
  const double s = arbline_point_spacing(line, grid);
  const std::vector<arbline_vertex> &v = line.vertices;

  double total = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    const double d = arbline_distance(v[i - 1], v[i], spacings);
    tell(messages.notice, format("Distance: %.15g", d));
    total += d;
  }
  const int32_t n = static_cast<int32_t>(intervals_along(line, spacings, s));
  tell(messages.notice, format("Total distance: %.15g; increment: %.15g; points: %d (%.15g)",
                               total, s, n + 1, 1 + total / s));

  const arbline_vertex &last_vertex = v.back();
  int32_t produced = 0;
  // Hands one point on; the point that completes the count is placed on the
  // last vertex itself.
  auto emit = [&](const arbline_vertex &at) {
    ++produced;
    const arbline_vertex &where = produced == n + 1 ? last_vertex : at;
    return visit(arbline_point{produced, where.il, where.cl});
  };

  // A line of one vertex is a line of one point.
  if (v.size() == 1) {
    if (const int stop = emit(v.front()); stop != 0) return stop;
    return 0;
  }

  double skip = 0;  // how far into the next segment its first point lies
  for (size_t i = 1; i < v.size(); ++i) {
    const arbline_vertex &p = v[i - 1];
    const arbline_vertex &q = v[i];
    const double d = arbline_distance(p, q, spacings);
    if (skip > d) {
      skip -= d;
      continue;
    }
    const double il_step = d == 0 ? 0 : (q.il - p.il) * s / d;
    const double cl_step = d == 0 ? 0 : (q.cl - p.cl) * s / d;
    tell(messages.notice, format("skip: %g, il_inc: %g, cl_inc: %g", skip, il_step, cl_step));
    // Each point is placed from the segment's start rather than by adding
    // the step again and again: the rounding error of thousands of
    // additions would move points off the grid nodes they should sit on.
    auto point_at = [&](double along) {
      if (d == 0) return p;
      return arbline_vertex{p.il + (q.il - p.il) * along / d, p.cl + (q.cl - p.cl) * along / d};
    };
    double along = skip;
    arbline_vertex current = point_at(along);
    tell(messages.notice, format("First point: %.15g / %.15g", current.il, current.cl));
    for (;;) {
      if (const int stop = emit(current); stop != 0) return stop;
      skip = s - arbline_distance(current, q, spacings);
      if (skip > 0) break;
      along += s;
      current = point_at(along);
    }
  }

  if (produced == n) {
    if (const int stop = emit(last_vertex); stop != 0) return stop;
  } else if (produced != n + 1) {
    tell(messages.warning, format("Expected %d points, returned %d.", n + 1, produced));
    tell(messages.notice, format("Last skip: %g", skip));
  }
  return 0;
}

std::optional<std::vector<arbline_point>> arbline_points(const arbline_polyline &line,
                                                         const arbline_grid &grid,
                                                         const arbline_spacings &spacings,
                                                         const arbline_messages &messages,
                                                         ErrorSlot &error) {
  std::vector<arbline_point> points;
  const auto keep = [&points](const arbline_point &point) {
    points.push_back(point);
    return 0;
  };
  if (arbline_walk(line, grid, spacings, keep, messages, error) != 0) return std::nullopt;
  return points;
}

}  // namespace zemio
