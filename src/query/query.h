// Query records.
//
// A query is an ordered list of items, each a query field
// (base/query_fields.h) with a list of ranges; the order is the sort order
// (first item = outermost loop).
// The same records hold parsed queries, survey subgrids, lines and fourth
// dimensions, and the command-line ranges of the write path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/query_fields.h"

namespace zemio {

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
