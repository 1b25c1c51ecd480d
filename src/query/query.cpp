/*
 * Turns query records into text and finds which field a query uses for its second and fourth
 * dimensions. The string functions build on each other, item on range, and the print functions
 * likewise go from query to item to range.
 */
#include "query/query.h"

#include "base/error.h"
#include "base/runtime.h"

namespace zemio {

std::string query_range_to_string(const query_range &range) {
  // Each number is rounded to a whole one, so a start of 99.6 shows as 100.
  return format("%.f-%.f[%.f]", range.start, range.end, range.increment);
}

std::string query_item_to_string(const query_item &item, bool with_name) {
  std::string out;
  if (with_name) out = format("%s:", field_defns[item.field].name);
  for (size_t i = 0; i < item.ranges.size(); ++i) {
    if (i) out += ",";
    out += query_range_to_string(item.ranges[i]);
  }
  return out;
}

void query_range_print(const query_range &range) {
  print_notice("    %.f - %.f [%.f]\n", range.start, range.end, range.increment);
}

void query_item_print(const query_item &item) {
  print_notice("  Field: %s\n", field_defns[item.field].name);
  for (const query_range &r : item.ranges) query_range_print(r);
}

void query_print(const query &q) {
  print_notice("Parsed query, in sort order:\n");
  for (const query_item &item : q.items) query_item_print(item);
}

uint32_t query_second_field(const query &q) {
  // A later match overwrites an earlier one, so the last item in sort order decides.
  uint32_t found = TRACE_NONE;
  for (const query_item &item : q.items) {
    switch (item.field) {
      case TRACE_CL: case TRACE_CHANNEL: case TRACE_CMP: case TRACE_SHOT: case TRACE_RECST:
        found = item.field;
        break;
      default:
        break;
    }
  }
  return found;
}

uint32_t query_fourth_field(const query &q) {
  // Channel and shot items count here as well as in `query_second_field`, so one such item can
  // answer both lookups.
  uint32_t found = TRACE_NONE;
  for (const query_item &item : q.items) {
    switch (item.field) {
      case TRACE_OFF: case TRACE_FREQ: case TRACE_REAL: case TRACE_CHANNEL: case TRACE_VEL:
      case TRACE_SEMB: case TRACE_SHOT: case TRACE_ROTATIONANGLE: case TRACE_CDPIDX: case TRACE_P:
        found = item.field;
        break;
      default:
        break;
    }
  }
  return found;
}

}  // namespace zemio
