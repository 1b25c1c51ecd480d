#include "query/query.h"

#include <strings.h>

#include "base/error.h"
#include "base/runtime.h"

namespace zemio {

const field_defn field_defns[QUERY_FIELD_COUNT + 1] = {
    {"", "", nullptr},
    {"il", "INLINE", "inline"},
    {"cl", "CROSSLINE", "crossline"},
    {"off", "OFFSET", "offset"},
    {"freq", "FREQUENCY", "cdpt"},
    {"real", "REALISATION", "?"},
    {"channel", "CHANNEL", "tracr"},
    {"vel", "VELOCITY", "?"},
    {"cmp", "COMMON_MIDPOINT", "cdp"},
    {"al", "AL", nullptr},
    {"time", "TIME", nullptr},
    {"depth", "DEPTH", nullptr},
    {"semb", "SEMBLANCE", "offset"},
    {"shot", "SHOT", "ep"},
    {"recst", "RECST", "grnlof"},
    {"rotationangle", "ROTATION_ANGLE", "offset"},
    {"cdpidx", "CDPINDEX", "hcs"},
    {"p", "P", "afils"},
    {"angle", "ANGLE", "tatyp"},
    {nullptr, nullptr, nullptr},
};

uint32_t string_to_query_field(const std::string &name) {
  for (uint32_t f = 0; field_defns[f].name; ++f) {
    if (strcasecmp(field_defns[f].name, name.c_str()) == 0 ||
        strcasecmp(field_defns[f].upper_name, name.c_str()) == 0)
      return f;
  }
  return TRACE_NONE;
}

std::string query_range_to_string(const query_range &range) {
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

bool is_fourth_dimension_field(uint32_t f) {
  switch (f) {
    case TRACE_OFF: case TRACE_FREQ: case TRACE_REAL: case TRACE_CHANNEL: case TRACE_VEL:
    case TRACE_SEMB: case TRACE_SHOT: case TRACE_ROTATIONANGLE: case TRACE_CDPIDX: case TRACE_P:
    case TRACE_ANGLE:
      return true;
    default:
      return false;
  }
}

uint32_t query_second_field(const query &q) {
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
