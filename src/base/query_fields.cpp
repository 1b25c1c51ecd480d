/*
 * Translates between field numbers and names through one constant table, where a row's index is
 * the field number itself. Name lookup scans that table from row 0 until the null row, while the
 * fourth-dimension test is a plain switch that never reads it.
 */
#include "base/query_fields.h"

#include <strings.h>

namespace zemio {

// Rows must stay in the order of the TRACE_ constants, since nothing else ties a name to its
// number.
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
  // "CrossLine" differs from "cl" in row 2 but matches "CROSSLINE" there, so the result is 2.
  for (uint32_t f = 0; field_defns[f].name; ++f) {
    if (strcasecmp(field_defns[f].name, name.c_str()) == 0 ||
        strcasecmp(field_defns[f].upper_name, name.c_str()) == 0)
      return f;
  }
  return TRACE_NONE;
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

}  // namespace zemio
