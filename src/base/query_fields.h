// Query fields: the small numbers naming a dimension a volume can be indexed
// on (inline, crossline, offset, ...) or one of the special fields time,
// depth and al, with their short, upper-case and SU header names.
//
// The volume header stores its dimensions as these numbers, so the index,
// the trace modules and the brick engine use the table as much as the query
// parser does; it depends on nothing.
#pragma once

#include <cstdint>
#include <string>

namespace zemio {

enum : uint32_t {
  TRACE_NONE = 0,
  TRACE_IL = 1,
  TRACE_CL = 2,
  TRACE_OFF = 3,
  TRACE_FREQ = 4,
  TRACE_REAL = 5,
  TRACE_CHANNEL = 6,
  TRACE_VEL = 7,
  TRACE_CMP = 8,
  TRACE_AL = 9,
  TRACE_TIME = 10,
  TRACE_DEPTH = 11,
  TRACE_SEMB = 12,
  TRACE_SHOT = 13,
  TRACE_RECST = 14,
  TRACE_ROTATIONANGLE = 15,
  TRACE_CDPIDX = 16,
  TRACE_P = 17,
  TRACE_ANGLE = 18,
};
inline constexpr uint32_t QUERY_FIELD_COUNT = 19;

struct field_defn {
  const char *name;        // short name: "il"
  const char *upper_name;  // upper-case name: "INLINE"
  const char *su_name;     // SU header field carrying the value, or nullptr
};

// Rows 0..18, then a row of three nulls.
extern const field_defn field_defns[QUERY_FIELD_COUNT + 1];

inline bool IS_VALID_QUERY_FIELD(uint32_t f) { return f >= 1 && f <= 18; }
inline bool TIME_OR_DEPTH(uint32_t f) { return f == TRACE_TIME || f == TRACE_DEPTH; }
// Fields a trace header can carry as the fourth-dimension value.
bool is_fourth_dimension_field(uint32_t f);

// First row whose short or upper-case name equals `name` ignoring ASCII case;
// 0 when none does.
uint32_t string_to_query_field(const std::string &name);

}  // namespace zemio
