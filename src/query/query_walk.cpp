#include "query/query_walk.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/runtime.h"
#include "query/query_parser.h"

namespace zemio {

namespace {

int32_t to_i32(double v) {
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

// Extents of the traces written in the dimension a slot stands for.
void slot_extents(const idx_hdr &h, int32_t offset, double &lo, double &hi) {
  switch (offset) {
    case QUERY_SLOT_IL:
      lo = h.il_min, hi = h.il_max;
      return;
    case QUERY_SLOT_SECOND:
      lo = h.cl_min, hi = h.cl_max;
      return;
    default:
      lo = h.fourth_min, hi = h.fourth_max;
      return;
  }
}

// Without pad_query a value outside the written extents yields nothing, so
// a range that reaches beyond them (protocol 1 ranges are not clipped, and
// il:* there means every 32-bit value) is narrowed to them first.  Only for
// whole-number steps, whose lattice start + k * step is easy to jump along.
void narrow_to_extents(const idx_hdr &h, bool pad_query, int32_t offset, double increment,
                       double &v, double &end) {
  if (pad_query || increment != std::trunc(increment) || increment == 0) return;
  double lo = 0, hi = 0;
  slot_extents(h, offset, lo, hi);
  if (increment > 0) {
    if (v < lo) v += std::ceil((lo - v) / increment) * increment;
    end = std::min(end, hi);
  } else {
    if (v > hi) v -= std::ceil((v - hi) / -increment) * -increment;
    end = std::max(end, lo);
  }
}

}  // namespace

sample_window window_of(const idx_hdr &h, const query_range &range, int interactive) {
  if (h.trace_dt == 0) return {0, 0};
  const double dt = h.trace_dt;
  sample_window w{to_i32(std::trunc((range.start - h.trace_delrt) / dt)),
                  to_i32(std::trunc((range.end - h.trace_delrt) / dt))};
  // A window the parser clipped to the volume ends at the time one interval
  // past the last sample (delrt + dt * ns); that sample does not exist, and
  // a clipped query asks only for what the volume holds.  Protocol 1 windows
  // are not clipped and are returned as asked, padded where needed.
  const int64_t ns = h.trace_ns;
  if (interactive != 1 && w.last >= ns && w.first < ns) w.last = ns - 1;
  return w;
}

sample_window query_window(const idx_hdr &h, const query &q, int interactive) {
  for (const query_item &item : q.items)
    if (TIME_OR_DEPTH(item.field) && !item.ranges.empty())
      return window_of(h, item.ranges.front(), interactive);
  return {0, static_cast<int64_t>(h.trace_ns) - 1};
}

void walk_range_values(const idx_hdr &h, const query_item &item, const query_range &range,
                       bool pad_query, const std::function<bool(int32_t)> &visit) {
  const bool is_fourth = h.fourth_field != 0 && item.field == static_cast<uint32_t>(h.fourth_field);
  const bool ascending = range.end >= range.start;
  const double step = range.increment;
  if (step == 0 || (step > 0) != ascending) {
    // The parser never lets such a range through; walking it would not end.
    if (range.start != range.end)
      programmer_abort("Programmer error: range %s never reaches its end\n",
                       query_range_to_string(range).c_str());
  }
  double v = std::trunc(range.start);
  double end = range.end;
  narrow_to_extents(h, pad_query, item.offset, step, v, end);
  while (ascending ? v <= end : v >= end) {
    const bool off_lattice =
        is_fourth && h.fourth_increment != 0 &&
        (static_cast<int64_t>(v) - h.sg_fourth_min) % h.fourth_increment != 0;
    if (!off_lattice && !visit(static_cast<int32_t>(v))) return;
    if (step == 0) break;
    // A step below one unit would truncate back onto the same value forever;
    // it visits every value instead.
    double next = std::trunc(v + step);
    if (next == v) next = v + (step > 0 ? 1 : -1);
    v = next;
  }
}

}  // namespace zemio
