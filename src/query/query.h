// Query fields and query records.
//
// A query field is a small number naming a dimension a volume can be indexed
// on (inline, crossline, offset, ...) or one of the special fields time,
// depth and al.  A query is an ordered list of items, each a field with a
// list of ranges; the order is the sort order (first item = outermost loop).
// The same records hold parsed queries, survey subgrids, lines and fourth
// dimensions, and the command-line ranges of the write path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

struct query_range {
  double start = 0;      // first value visited
  double end = 0;        // last value that may be visited
  double increment = 0;  // never 0 once parsed; negative for descending ranges
};

struct query_item {
  uint32_t field = TRACE_NONE;
  int32_t offset = 0;  // execution-state slot the item's values go to (0: none)
  std::vector<query_range> ranges;
};

struct query {
  std::vector<query_item> items;
  // Set by query_parse: whether running the query needs the traces'
  // headers (a time or depth slice reads only sample bricks).
  bool read_headers = true;
};

// "100-200[2]": start, end and increment each printed with "%.f".
std::string query_range_to_string(const query_range &range);
// "il:100-200[2],300-400[1]" (the "il:" only with `with_name`).
std::string query_item_to_string(const query_item &item, bool with_name);

// To standard error, with the message prefix.
void query_print(const query &q);
void query_item_print(const query_item &item);
void query_range_print(const query_range &range);

// Shared-library lookups: field of the last second-dimension / fourth-
// dimension item, 0 when there is none.
uint32_t query_second_field(const query &q);
uint32_t query_fourth_field(const query &q);

}  // namespace zemio
