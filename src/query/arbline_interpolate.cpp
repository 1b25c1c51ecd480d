/*
 * Turns a fractional inline/crossline position into the grid nodes around it, and blends those
 * nodes' traces into one. Each axis is located on its own, and the two results give a cell of one,
 * two or four weighted neighbours. A caller reads one source per needed neighbour, in the cell's
 * order, and hands both to the combining step, which fills the samples and the coordinate words.
 * Planning a whole line gives the cells without reading a trace.
 */
#include "query/arbline_interpolate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/runtime.h"

namespace zemio {

namespace {

constexpr double ON_NODE = 1e-6;  // steps: closer than this to a node is on it
// Positions further than this many steps from the first node are far
// outside any grid; they are held here so the arithmetic stays defined.
constexpr double FAR_STEPS = 1e12;

int32_t hold_to_i32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

arbline_neighbour neighbour(int64_t il, int64_t cl, double weight, const arbline_grid &grid) {
  // Tested on the 64-bit values: once held to 32 bits, a node beyond the range could pass for one
  // on the grid's edge.
  const bool in_grid = il >= grid.il.first && il <= grid.il.last && cl >= grid.cl.first &&
                       cl <= grid.cl.last;
  return {hold_to_i32(il), hold_to_i32(cl), weight, in_grid};
}

int mismatch(ErrorSlot &error, const char *what, size_t got, size_t want) {
  set_data_error(error, "arbitrary line point: %s (%zu, expected %zu)", what, got, want);
  return -1;
}

}  // namespace

bool arbline_cell::off_grid() const {
  for (const arbline_neighbour &n : needed())
    if (!n.in_grid) return true;
  return false;
}

axis_position arbline_locate(double x, const arbline_axis &axis) {
  const double steps = std::clamp((x - axis.first) / axis.step, -FAR_STEPS, FAR_STEPS);
  double k = std::floor(steps);
  double fraction = steps - k;
  // Snapping sets the fraction to exactly 0, which the cell's tests for 0 rely on. With first 1000
  // and step 2, x = 1003 gives node 1002 and fraction 0.5; a fraction of 0.9999995 moves on to the
  // next node.
  if (fraction < ON_NODE) {
    fraction = 0;
  } else if (fraction > 1 - ON_NODE) {
    k += 1;
    fraction = 0;
  }
  return {axis.first + static_cast<int64_t>(k) * axis.step, fraction};
}

arbline_cell arbline_cell_of(double il, double cl, const arbline_grid &grid) {
  const axis_position i = arbline_locate(il, grid.il);
  const axis_position c = arbline_locate(cl, grid.cl);
  const int64_t il0 = i.node, il1 = i.node + grid.il.step;
  const int64_t cl0 = c.node, cl1 = c.node + grid.cl.step;
  const double di = i.fraction, dc = c.fraction;

  arbline_cell cell;
  cell.exact = di == 0 && dc == 0;
  auto add = [&](int64_t n_il, int64_t n_cl, double weight) {
    cell.neighbours[static_cast<size_t>(cell.count++)] = neighbour(n_il, n_cl, weight, grid);
  };
  // The cell's first node always comes first, and corners of zero weight are left out, so a hole
  // or the grid's edge there cannot blank the point. For di = 0.25 and dc = 0.5 the weights are
  // 0.375, 0.375, 0.125 and 0.125.
  add(il0, cl0, (1 - di) * (1 - dc));
  if (dc > 0) add(il0, cl1, (1 - di) * dc);
  if (di > 0) add(il1, cl0, di * (1 - dc));
  if (di > 0 && dc > 0) add(il1, cl1, di * dc);
  return cell;
}

std::optional<std::vector<arbline_planned_point>> arbline_plan(const arbline_polyline &line,
                                                               const arbline_grid &grid,
                                                               const arbline_spacings &spacings,
                                                               const arbline_messages &messages,
                                                               ErrorSlot &error) {
  std::vector<arbline_planned_point> plan;
  const auto place = [&](const arbline_point &p) {
    plan.push_back({p, arbline_cell_of(p.il, p.cl, grid)});
    return 0;
  };
  if (arbline_walk(line, grid, spacings, place, messages, error) != 0) return std::nullopt;
  return plan;
}

int arbline_combine(const arbline_cell &cell, std::span<const arbline_source *const> sources,
                    std::span<float> samples, arbline_trace_words &words, ErrorSlot &error) {
  const std::span<const arbline_neighbour> needed = cell.needed();
  if (sources.size() != needed.size())
    return mismatch(error, "traces given", sources.size(), needed.size());
  for (const arbline_source *s : sources) {
    if (s && s->samples.size() < samples.size())
      return mismatch(error, "samples in a neighbour trace", s->samples.size(), samples.size());
  }

  words = arbline_trace_words{};
  // A null source is a result, not an error: one is enough to make every sample NaN, and the
  // return is still 0.
  const bool missing =
      std::any_of(sources.begin(), sources.end(), [](const arbline_source *s) { return !s; });
  if (missing) {
    words.missing = true;
    std::fill(samples.begin(), samples.end(), std::numeric_limits<float>::quiet_NaN());
    return 0;
  }

  const int32_t scalco = sources[0]->coordinates.scalco;
  coordinate_values at;
  if (cell.exact) {
    // Copied rather than weighted by 1, so the stored sample bits survive; summing from 0 would
    // turn -0 into +0.
    std::memcpy(samples.data(), sources[0]->samples.data(), samples.size_bytes());
    const su_coordinates &c = sources[0]->coordinates;
    at = {double(c.sx), double(c.sy), double(c.gx), double(c.gy)};
  } else {
    for (size_t j = 0; j < samples.size(); ++j) {
      double sum = 0;
      for (size_t i = 0; i < needed.size(); ++i) sum += needed[i].weight * sources[i]->samples[j];
      samples[j] = static_cast<float>(sum);
    }
    for (size_t i = 0; i < needed.size(); ++i) {
      const su_coordinates &c = sources[i]->coordinates;
      const double w = needed[i].weight;
      // Neighbours may carry different scales, so each is brought to the first one's before
      // weighting: 5000 under -10 becomes 50000 under -100.
      at.sx += w * rescale_coordinate(c.sx, c.scalco, scalco);
      at.sy += w * rescale_coordinate(c.sy, c.scalco, scalco);
      at.gx += w * rescale_coordinate(c.gx, c.scalco, scalco);
      at.gy += w * rescale_coordinate(c.gy, c.scalco, scalco);
    }
  }
  // Exact points pass through here too, so their scale word can differ from the grid trace's while
  // the position stays the same.
  words.coordinates = get_max_precision(scalco, at);
  return 0;
}

}  // namespace zemio
