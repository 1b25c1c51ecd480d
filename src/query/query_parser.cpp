/*
 * Turns query text into the ordered items that a run iterates, each a field with its numeric
 * ranges and the coordinate slot they feed. The whole-query entry splits the text at "+"; each
 * segment then goes through field lookup, a check against the volume's indexed dimensions, and one
 * range parse per comma-separated piece, which ends in clipping. Missing dimensions are appended
 * next, then the header choice is made, and the cache estimate comes last because it reads both
 * results. Without a volume the dimension check, snapping, clipping, completion and cache advice
 * drop out. Failure text travels back in the caller's ErrorSlot.
 */
#include "query/query_parser.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "base/runtime.h"
#include "base/text.h"
#include "index/tile_index.h"
#include "query/pattern.h"

namespace zemio {

namespace {

// The open ends of a dimension when nothing narrower is known.
constexpr double LOWEST = -2147483648.0;
constexpr double HIGHEST = 2147483647.0;

// Results of query_clip_range. Invalid and empty must stay distinct: the first stops the parse
// with an error, while the second only drops the one range.
constexpr int CLIP_KEPT = 0;
constexpr int CLIP_INVALID = -22;  // EINVAL
constexpr int CLIP_EMPTY = -34;    // ERANGE

// One range text.  Extended mode: blanks and "#" comments in the pattern are
// not part of it.
const char *const RANGE_PATTERN =
    "^(?<start>-?[\\d\\.]+|\\*) # start number (float) or *    \n"
    " (?:                     # optional clause...             \n"
    "   (?:                                                    \n"
    "     (?<sep>-|/)         # ...beginning with hyphen or /  \n"
    "     (?<end>-?[\\d\\.]+|\\*)  # end number (float) or *   \n"
    "   )                                                      \n"
    " )?                                                       \n"
    " (                       # optional clause                \n"
    "   (?:\\(                                                 \n"
    "        (?<paren>\\d+)   # value from (x)                 \n"
    "      \\))                                                \n"
    "     |                   # or...                          \n"
    "   (?:\\[                                                 \n"
    "        (?<square>-?[\\d\\.]+) # value from [x] (negative OK)  \n"
    "      \\])                                                \n"
    " )?$\n";

// The function-local static compiles the pattern on the first call and reuses it afterwards. A
// failed compile is kept too, so callers test ok() on each use.
const Pattern &range_pattern() {
  // Dollar-end-only: a range text with a trailing newline is not a range.
  static const Pattern pattern(RANGE_PATTERN, PCRE2_EXTENDED | PCRE2_DOLLAR_ENDONLY);
  return pattern;
}

// Values typed by users can be anything a double holds; every conversion to
// an integer goes through these, which saturate instead of overflowing.
int64_t to_i64(double v) {
  constexpr double LIMIT = 4611686018427387904.0;  // 2^62: room for sums of two
  // NaN fails both comparisons below, and converting it to an integer is undefined behaviour, so
  // it has to be caught first.
  if (std::isnan(v)) return 0;
  if (v >= LIMIT) return static_cast<int64_t>(LIMIT);
  if (v <= -LIMIT) return -static_cast<int64_t>(LIMIT);
  return static_cast<int64_t>(std::trunc(v));
}

// Both bounds are exactly representable as doubles, so the comparisons are exact and the final
// cast only sees values that fit.
int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= HIGHEST) return std::numeric_limits<int32_t>::max();
  if (v <= LOWEST) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(std::trunc(v));
}

// An overflowing product sticks at the maximum, so an enormous query still compares as larger than
// the cache limit instead of wrapping to a small number.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<uint64_t>::max();
  return product;
}

// Rounds up: 1048576 bytes give 1 and 1048577 give 2. Near the top of the range the addition would
// wrap to almost nothing, so there the value is rounded down instead.
uint64_t to_megabytes(uint64_t bytes) {
  if (bytes > std::numeric_limits<uint64_t>::max() - 0xFFFFF) return bytes >> 20;
  return (bytes + 0xFFFFF) >> 20;
}

// Source locations in messages name the file, not the build path.
const char *source_name(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The format attribute has the compiler check the arguments against the format string; 2 and 3 are
// the positions of `fmt` and of the first variadic argument.
__attribute__((format(printf, 2, 3))) void query_error(ErrorSlot &error, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  set_error_v(error, SURVEY_PARSER_DOMAIN, SURVEY_ERROR_QUERY, fmt, ap);
  va_end(ap);
}

bool has_field(const query &q, uint32_t field) {
  for (const query_item &item : q.items)
    if (item.field == field) return true;
  return false;
}

// A zero grid step can only come from a damaged header; stepping by one
// keeps the arithmetic below away from a division by zero.
double nonzero_step(double step) { return step == 0 ? 1 : std::fabs(step); }

// Reads a number the range pattern has already vetted.
bool read_number(const std::string &text, double &out, ErrorSlot &error) {
  return safe_strtod(text.c_str(), out, error) == 0;
}

// Takes the user's unit to the volume's: 1500 ms become 1500000, and 1500 m in a volume with
// vertical_dimension 2 become 15000. The multiplication is done in double and saturated
// afterwards, so a huge number cannot overflow on the way.
int32_t scale_sample(const query_volume *volume, double value) {
  if (!volume) {
    print_warning("Not expecting a time/depth query here.\n");
    return to_i32(value);
  }
  // Milliseconds to microseconds, or metres to decimetres.
  const double scale = volume->header->vertical_dimension == 2 ? 10.0 : 1000.0;
  return to_i32(value * scale);
}

// A start or end value of a range of `field`.
bool read_value(const query_volume *volume, uint32_t field, const std::string &text, double &out,
                ErrorSlot &error) {
  double v;
  if (!read_number(text, v, error)) return false;
  out = TIME_OR_DEPTH(field) ? scale_sample(volume, v) : v;
  return true;
}

// The extent that "*" stands for in a dimension, and the grid spacing used when the range gives no
// step of its own. The step is a positive magnitude; direction is decided in parse_range.
struct field_limits {
  double lower;
  double upper;
  double step;
};

// Time/depth and arbline ranges get the open ends even with a volume. For time/depth,
// query_clip_range later recognises those ends and replaces them with the trace's own window.
field_limits limits_for(const query_volume *volume, uint32_t field) {
  if (!volume || field == TRACE_AL || TIME_OR_DEPTH(field)) return {LOWEST, HIGHEST, 1};
  const idx_hdr &h = *volume->header;
  if (field == TRACE_IL) return {double(h.il_min), double(h.il_max), nonzero_step(h.il_increment)};
  if (field == uint32_t(h.second_field))
    return {double(h.cl_min), double(h.cl_max), nonzero_step(h.cl_increment)};
  if (h.fourth_field != 0 && field == uint32_t(h.fourth_field))
    return {double(h.fourth_min), double(h.fourth_max), nonzero_step(h.fourth_increment)};
  // With a volume, choose_slot has already refused fields that are not indexed, so arriving here
  // means a caller skipped that step. It is a programming error, not a user error.
  programmer_abort("query parser: no limits for field %u, which this volume does not index\n",
                   field);
}

// Moves the start of an unstepped range onto the volume's grid, towards the
// end of the range (or onto the end when no grid value lies in between).
void snap_to_grid(query_range &r, const field_limits &limits) {
  // With a grid of 100, 104, 108 and so on, the range 102-110 has remainder 2 and starts at 104,
  // while 110-102 starts at 108. Both moves go inwards, so the range never gains a value the user
  // did not ask for.
  const int64_t step = to_i64(limits.step);
  int64_t rem = (to_i64(r.start) - to_i64(limits.lower)) % step;
  if (rem == 0) return;
  if (r.end > r.start) {
    // C++ gives a negative remainder for a start below the grid origin. Adding one step makes it
    // count upwards: with origin 100 and step 4, start 97 has remainder -3, which becomes 1, and
    // the start moves by 3 to 100.
    if (rem < 0) rem += step;
    r.start = r.start + double(step - rem);
    if (r.start > r.end) r.start = r.end;
  } else {
    r.start -= double(rem < 0 ? -rem : rem);
    // A single value also takes this branch. Moving it down puts it below its own end, so it is
    // set back and keeps the number the user typed.
    if (r.end > r.start) r.start = r.end;
  }
}

// Parses one range text into `item`.  A range the volume clips away is
// dropped.  0, or -1 with an error.
int parse_range(const query_volume *volume, query_item &item, const std::string &text, bool last,
                ErrorSlot &error) {
  ZEMIO_DEBUG("range text \"%s\" of field %s\n", text.c_str(), field_defns[item.field].name);
  const Pattern &pattern = range_pattern();
  if (!pattern.ok()) {
    error.reset();
    set_error(error, SURVEY_PARSER_DOMAIN, SURVEY_ERROR_INTERNAL,
              "Internal error: regular expression damage at %s:%d", source_name(__FILE__),
              __LINE__);
    return -1;
  }
  // The match only splits the text into its parts. Which parts may be combined depends on the
  // field and is checked piece by piece below.
  const auto m = pattern.match(text);
  if (!m) {
    set_error(error, SURVEY_PARSER_DOMAIN, SURVEY_ERROR_INTERNAL,
              "Internal query parse error near \"%s\"", text.c_str());
    return -1;
  }

  const uint32_t field = item.field;
  const bool arbline = field == TRACE_AL;
  const bool vertical = TIME_OR_DEPTH(field);
  const field_limits limits = limits_for(volume, field);
  query_range r;

  const auto start = m->group("start");
  if (!start) programmer_abort("query parser: range \"%s\" matched without a start\n", text.c_str());
  // "*" takes the limit directly and does not go through read_value, because limits are already in
  // volume units and must not be scaled from milliseconds or metres.
  const bool start_star = *start == "*";
  if (start_star) {
    r.start = limits.lower;
  } else if (!read_value(volume, field, *start, r.start, error)) {
    return -1;
  }

  // A hyphen serves both as separator and as minus sign. The start takes its own leading minus
  // first, so "-5--2" reads as start -5, separator, end -2.
  const auto sep = m->group("sep");
  if (sep && *sep == "-" && arbline) {
    query_error(error, "Invalid arbline. Proper format is: a/b,c/d,...");
    return -1;
  }
  // The separator is tied to the field: "/" joins the two coordinates of an arbline point, and "-"
  // spans a range of any other field. For an arbline, start and end therefore hold a position and
  // not a span.
  if (sep && *sep == "/" && !arbline) {
    query_error(error, "Invalid query near \"%s\"; Do you mean \"-\" instead of \"/\"?", text.c_str());
    return -1;
  }

  const auto end = m->group("end");
  if (end) {
    if (*end == "*") {
      r.end = limits.upper;
    } else if (!read_value(volume, field, *end, r.end, error)) {
      return -1;
    }
  } else {
    // Without an end, "*" covers the whole dimension and a plain number is a single value.
    r.end = start_star ? limits.upper : r.start;
  }

  const auto square = m->group("square");
  const auto paren = m->group("paren");
  if (square) {
    double step;
    if (!read_number(*square, step, error)) return -1;
    // Integer dimensions advance by the whole part of the step; a step below
    // one would never leave its first value.
    if (step == 0 || (!arbline && !vertical && std::fabs(step) < 1)) {
      // A fractional time/depth step gets past this test, but query_clip_range refuses it whenever
      // it clips against a volume, since only a step of 1 is accepted there.
      query_error(error, "Invalid query: increment must be nonzero");
      return -1;
    }
    r.increment = step;
    // "*[-2]" names no direction except through its step, so the limits are swapped to run from
    // the upper end down. Without the swap it would be rejected below as a nonsense range.
    if (start_star && !end && step < 0) {
      r.start = limits.upper;
      r.end = limits.lower;
    }
  } else if (paren) {
    if (arbline) {
      query_error(error, "Invalid query: () cannot be specified on an arbline.");
      return -1;
    }
    double count_value;
    if (!read_number(*paren, count_value, error)) return -1;
    const int64_t count = to_i64(count_value);
    // The pattern admits only digits here, so this refuses 0 and 1. It also keeps the division by
    // count - 1 below away from zero.
    if (count <= 1) {
      query_error(error, "Invalid query: () must enclose a positive number");
      return -1;
    }
    // Whole grid steps between the values, so every value lies on the grid;
    // the end grows when the range is too short for `count` values.
    const int64_t step = to_i64(limits.step);
    // The count is spread from the first value inside the volume. Starting below the lower limit
    // would spend some of the values outside it.
    r.start = std::max(limits.lower, r.start);
    // For 100-200(5) on a grid step of 4, 100 / 4 / 4 gives k = 6, so the increment is 24 and the
    // end becomes 196: values 100, 124, 148, 172, 196. For 200-100(5) k is -6 and the range runs
    // down to 104. A lone "100(5)" has no span, so k becomes 1 and it reaches 116.
    int64_t k = to_i64(r.end - r.start) / (count - 1) / step;
    if (k == 0) k = 1;
    r.end = r.start + double(count - 1) * double(step) * double(k);
    r.increment = double(k) * double(step);
  } else {
    r.increment = limits.step;
    if (!arbline) {
      // Only a range without an explicit step is snapped; with [x] the values count from the start
      // exactly as typed. Snapping comes before the direction test because it can move the start
      // onto the end.
      if (volume && !vertical) snap_to_grid(r, limits);
      // A range written high-to-low runs downward.
      if (r.start > r.end) r.increment = -std::fabs(limits.step);
    }
  }

  // Catches an explicit step that points away from the end, such as 100-200[-2]. A range whose
  // start equals its end passes with either sign, since it holds one value. Arblines are exempt
  // because their two numbers are coordinates.
  if (!arbline && ((r.end > r.start && r.increment <= 0) || (r.start > r.end && r.increment >= 0))) {
    query_error(error, "Nonsense range: \"%s\" encloses zero points.", text.c_str());
    return -1;
  }
  // The spacing of an arbline applies to the whole line.
  if (arbline && r.increment != 1 && !last) {
    query_error(error, "Invalid query: [] may be specified only at the end of an arbline.");
    return -1;
  }

  // A range clipped to nothing still returns success and simply is not added. The caller looks at
  // what remains once the last piece has been parsed.
  const int clipped = query_clip_range(field, r, volume, error);
  if (clipped == CLIP_INVALID) return -1;
  if (clipped == CLIP_KEPT) item.ranges.push_back(r);
  return 0;
}

// With a volume: is the field indexed, and which slot does it fill?
bool choose_slot(const query_volume &volume, uint32_t field, int32_t &slot, ErrorSlot &error) {
  const idx_hdr &h = *volume.header;
  // Time, depth and al leave the slot at this default; only the three grid dimensions drive a
  // coordinate of the execution state.
  slot = QUERY_SLOT_NONE;
  if (field == TRACE_TIME && h.vertical_dimension == 2) {
    query_error(error, "time= query is invalid; this is a \"depth\" volume.");
    return false;
  }
  if (field == TRACE_DEPTH && h.vertical_dimension == 1) {
    query_error(error, "depth= query is invalid; this is a \"time\" volume.");
    return false;
  }
  if (TIME_OR_DEPTH(field)) return true;
  if (field == TRACE_AL || field == TRACE_IL) {
    // Both fields need inline numbers, which this code accepts only for survey type 3.
    // complete_query makes the same test before it adds an inline range.
    if (h.survey_type != 3) {
      query_error(error, "Invalid query field: %s is not valid for this volume.",
                  field_defns[field].name);
      return false;
    }
    if (field == TRACE_IL) slot = QUERY_SLOT_IL;
    return true;
  }
  if (field == uint32_t(h.second_field)) {
    slot = QUERY_SLOT_SECOND;
    return true;
  }
  // A fourth_field of 0 means the volume has no fourth dimension, so it must be ruled out before
  // the comparison.
  if (h.fourth_field != 0 && field == uint32_t(h.fourth_field)) {
    slot = QUERY_SLOT_FOURTH;
    return true;
  }
  query_error(error, "Invalid query field: %s is not indexed in this volume. See \"zemio summary\"",
              field_defns[field].name);
  return false;
}

// Appends the dimensions the user left out; they run innermost, in the
// order inline, second, fourth.
int complete_query(const query_volume &volume, query &q, ErrorSlot &error) {
  const idx_hdr &h = *volume.header;
  const uint32_t second = uint32_t(h.second_field);
  const uint32_t fourth = uint32_t(h.fourth_field);
  // An arbline supplies the inline and second-dimension position itself, so neither is appended,
  // and naming one beside it is an error. Only a missing fourth dimension is still filled in
  // below.
  if (has_field(q, TRACE_AL)) {
    for (const query_item &item : q.items) {
      if (item.field == TRACE_AL || TIME_OR_DEPTH(item.field)) continue;
      if (fourth != 0 && item.field == fourth) continue;
      query_error(error,
                  "an arbline query may only (optionally) include 4th dimension and time/depth "
                  "ranges.");
      return -1;
    }
  } else {
    if (h.survey_type == 3 && !has_field(q, TRACE_IL) && add_infinite_range(volume, q, 1, error) < 0)
      return -1;
    if (!has_field(q, second) && add_infinite_range(volume, q, 2, error) < 0) return -1;
  }
  // The fourth dimension is appended last, after the others, in both cases. For "il:100" the
  // resulting loop order is inline, second, fourth.
  if (fourth != 0 && !has_field(q, fourth) && add_infinite_range(volume, q, 4, error) < 0) return -1;
  return 0;
}

// The brick reader reads header bricks only when this says so.  A time or
// depth slice reads the sample bricks it needs and nothing else, unless the
// user asked for full headers.
void set_read_headers(const query_volume *volume, query &q) {
  if (has_field(q, TRACE_TIME) || has_field(q, TRACE_DEPTH)) {
    const bool full = volume && volume->full_headers;
    q.read_headers = full;
    if (!full && (!volume || volume->warn_minimal_headers))
      print_warning(
          "returning minimal headers because you requested a time/depth slice; for complete "
          "headers, pass the full_headers option.\n");
    return;
  }
  // Without a volume nothing says that headers are missing, so they are requested.
  q.read_headers = !(volume && volume->hdr_brick_bytes == 0);
}

void advise_cache(const query_volume &volume, const query &q) {
  // The estimate for the query's own order decides whether to say anything. This function only
  // prints advice and changes neither the query nor the cache limit.
  const uint64_t need = calculate_query_bytes(volume, q, false);
  if (need <= volume.cache_limit) return;
  print_warning(
      "Cache may be too small for an efficient read!  For this query, recommend tile_cache=%lu "
      "(MB).\n",
      static_cast<unsigned long>(to_megabytes(need)));
  const uint64_t alt = calculate_query_bytes(volume, q, true);
  // The other sort order is mentioned only when it really lowers the need.
  if (alt < need) {
    const int32_t fourth = volume.header->fourth_field;
    const char *name = IS_VALID_QUERY_FIELD(uint32_t(fourth)) ? field_defns[fourth].upper_name : "";
    print_notice("Or if you can change the sort order, put \"%s\" first.  Then I'd recommend "
                 "tile_cache=%lu\n",
                 name, static_cast<unsigned long>(to_megabytes(alt)));
  }
}

// Tiles (or values, or brick bytes) one item's ranges touch.
uint64_t count_item(const query_volume &volume, const query_item &item, bool read_headers) {
  const idx_hdr &h = *volume.header;
  // Header sizes and increments are used as divisors below. Zero becomes 1 and a negative value
  // its magnitude, so no division can fail.
  auto positive = [](int64_t v) -> uint64_t { return v == 0 ? 1 : uint64_t(v < 0 ? -v : v); };
  uint64_t sum = 0;
  for (const query_range &r : item.ranges) {
    const int64_t signed_span = to_i64(r.end - r.start);
    const uint64_t span = uint64_t(signed_span < 0 ? -signed_span : signed_span);
    switch (item.field) {
      case TRACE_IL: {
        const uint64_t width = positive(h.il_tile_width);
        // Rounds up to whole tiles. Inlines 100-200 at increment 4 are 26 values; with a tile
        // width of 10, (25 + 10) / 10 gives 3 tiles. The volume's increment is used, not the
        // range's, so a sparse range counts as if every line in its span were read.
        sum += (span / positive(h.il_increment) + width) / width;
        break;
      }
      case TRACE_CL: case TRACE_CMP: case TRACE_SHOT: {
        const uint64_t width = positive(h.cl_tile_width);
        sum += (span / positive(h.cl_increment) + width) / width;
        break;
      }
      case TRACE_AL:
        break;
      case TRACE_TIME: case TRACE_DEPTH: {
        // Unlike the other cases this yields bytes, not a count: the sample bricks the window
        // spans times their size, plus one header brick when headers are read.
        // calculate_query_bytes relies on that difference.
        const uint64_t per_brick = positive(h.samples_per_brick);
        if (read_headers) sum += volume.hdr_brick_bytes;
        sum += (span / positive(h.trace_dt) + per_brick) / per_brick * volume.ns_brick_bytes;
        break;
      }
      default:
        sum += span / positive(h.fourth_increment) + 1;
        break;
    }
  }
  return sum;
}

}  // namespace

int safe_strtod(const char *text, double &value, ErrorSlot &error) {
  // strtod sets errno only on failure and never clears it, so a stale ERANGE from an earlier call
  // would otherwise reject a good number.
  errno = 0;
  const double v = std::strtod(text, nullptr);
  if (errno == ERANGE) {
    query_error(error, "Expecting a number, got \"%s\"", text);
    return -1;
  }
  value = v;
  return 0;
}

std::optional<int32_t> convert_sample(const query_volume *volume, const char *text,
                                      ErrorSlot &error) {
  double value = 0;
  if (safe_strtod(text, value, error) != 0) return std::nullopt;
  // Shares scale_sample with the range parser, so a time or depth given elsewhere lands on the
  // same integer as one inside a query.
  return scale_sample(volume, value);
}

int query_clip_range(uint32_t field, query_range &range, const query_volume *volume,
                     ErrorSlot &error) {
  if (!IS_VALID_QUERY_FIELD(field))
    programmer_abort("query_clip_range: invalid query field %u\n", field);
  // Returning here also skips the time/depth increment check below, so under protocol 1 such a
  // range passes through entirely untouched.
  if (!volume || field == TRACE_AL || volume->interactive == 1) return CLIP_KEPT;

  const idx_hdr &h = *volume->header;
  double lower, upper;
  if (field == TRACE_IL) {
    lower = h.il_min;
    upper = h.il_max;
  } else if (field == uint32_t(h.second_field)) {
    lower = h.cl_min;
    upper = h.cl_max;
  } else if (h.fourth_field != 0 && field == uint32_t(h.fourth_field)) {
    lower = h.fourth_min;
    upper = h.fourth_max;
  } else if (TIME_OR_DEPTH(field)) {
    lower = h.trace_delrt;
    // The product of interval and sample count is formed in 64 bits, because two 32-bit factors
    // could overflow a 32-bit result.
    upper = double(h.trace_delrt) + double(uint64_t(h.trace_dt) * uint64_t(h.trace_ns));
    if (range.increment != 1) {
      set_error(error, SURVEY_PARSER_DOMAIN, SURVEY_ERROR_QUERY,
                "Time/depth increment must be 1 (is: %d).", to_i32(range.increment));
      return CLIP_INVALID;
    }
  } else {
    // choose_slot let only the volume's own fields and time/depth through.
    programmer_abort("unexpected query field: %d\n", int(field));
  }

  // A start outside the volume moves to the first value inside it that the
  // range's own lattice reaches (start + k * increment).  The open ends
  // (-2^31, 2^31-1) mean "from the edge" and move to the edge itself.
  // Descending ranges are clipped the same way from the top, so that a range
  // outside the volume is empty whichever way it is written.
  const int64_t step = std::max<int64_t>(1, std::llabs(to_i64(range.increment)));
  // Take a volume of 100-200 and step 10. Start 95 is 5 short, so it moves to 100 + (10 - 5) =
  // 105, which is 95 plus one step. Going down, start 207 is 7 over and moves to 200 - (10 - 7) =
  // 197, again one step along.
  if (range.increment >= 0) {
    if (range.start > LOWEST && range.start < lower) {
      const int64_t rem = int64_t(uint64_t(to_i64(lower - range.start)) % uint64_t(step));
      range.start = rem == 0 ? lower : lower + double(step - rem);
    } else {
      range.start = std::max(range.start, lower);
    }
    // The end is only cut at the edge and not moved onto the lattice, so it need not be a value of
    // the range itself.
    range.end = std::min(range.end, upper);
  } else {
    if (range.start < HIGHEST && range.start > upper) {
      const int64_t rem = int64_t(uint64_t(to_i64(range.start - upper)) % uint64_t(step));
      range.start = rem == 0 ? upper : upper - double(step - rem);
    } else {
      range.start = std::min(range.start, upper);
    }
    range.end = std::max(range.end, lower);
  }

  // A range wholly outside shows up as ends that have crossed. With a volume of 100-200, 300-400
  // becomes 300 to 200, and the single value 50 becomes 100 to 50. Equal ends are not empty; they
  // hold one value.
  if ((range.end > range.start && range.increment < 0) ||
      (range.start > range.end && range.increment > 0)) {
    ZEMIO_DEBUG("range of field %s clipped to nothing (%.f - %.f [%.f])\n", field_defns[field].name,
                range.start, range.end, range.increment);
    return CLIP_EMPTY;
  }
  return CLIP_KEPT;
}

int add_infinite_range(const query_volume &volume, query &q, int which, ErrorSlot &error) {
  const idx_hdr &h = *volume.header;
  uint32_t field;
  int32_t slot;
  double step;
  switch (which) {
    case 1:
      field = TRACE_IL, slot = QUERY_SLOT_IL, step = h.il_increment;
      break;
    case 2:
      field = uint32_t(h.second_field), slot = QUERY_SLOT_SECOND, step = h.cl_increment;
      break;
    case 4:
      field = uint32_t(h.fourth_field), slot = QUERY_SLOT_FOURTH, step = h.fourth_increment;
      break;
    default:
      programmer_abort("add_infinite_range: unexpected dimension %d\n", which);
  }
  // An interactive client has to name each dimension, so needing to add one is already the error.
  // It also means the clipping below runs only with `interactive` at 0, where it does take effect.
  if (volume.interactive) {
    query_error(error, "In interactive mode, must specify all query elements. You forgot %s.",
                IS_VALID_QUERY_FIELD(field) ? field_defns[field].name : "");
    return -1;
  }
  // Clipping turns the two open ends into the dimension's own edges, which saves repeating the
  // choice of limits here. The step is made positive, so the range always runs upwards.
  query_range r{LOWEST, HIGHEST, nonzero_step(step)};
  const int clipped = query_clip_range(field, r, &volume, error);
  if (clipped == CLIP_INVALID) return -1;
  // The full range can only come out empty when the header's minimum lies above its maximum, so
  // this is reported as an internal error and not as a bad query.
  if (clipped == CLIP_EMPTY) {
    set_error(error, SURVEY_PARSER_DOMAIN, SURVEY_ERROR_PROGRAMMER,
              "Programmer error: infinite range matched zero traces.");
    return -1;
  }
  // Appending makes the new dimension the innermost loop so far; the order of calls in
  // complete_query therefore sets the sort order.
  q.items.push_back(query_item{field, slot, {r}});
  return 0;
}

uint64_t calculate_query_bytes(const query_volume &volume, const query &q, bool fourth_first) {
  // The estimate is bytes per tile times the tiles to hold at once, starting from the largest bin
  // count. If the inline varies outermost over tiles of 1 MB, one bin each, and the second
  // dimension touches 10 tiles, the result is 10 MB however many inlines are read.
  uint64_t bins = volume.header->max_bin_count;
  uint64_t tile = volume.tile_bytes;
  bool leading_found = false;
  for (const query_item &item : q.items) {
    if (!leading_found) {
      const bool candidate = fourth_first ? is_fourth_dimension_field(item.field) : !TIME_OR_DEPTH(item.field);
      if (candidate) {
        // The outermost item that varies: the cache must hold what one of
        // its values needs, so it is not counted itself.
        leading_found = item.ranges.size() > 1 ||
                        (item.ranges.size() == 1 && item.ranges[0].start != item.ranges[0].end);
        // An item fixed to one value is skipped as well but leaves `leading_found` false, so the
        // next candidate is tried as the outermost varying one.
        continue;
      }
    }
    // A time/depth item replaces the tile size with the brick bytes its window needs, while the
    // other items multiply the number of tiles.
    const uint64_t sum = count_item(volume, item, q.read_headers);
    if (TIME_OR_DEPTH(item.field))
      tile = sum;
    else
      bins = saturating_mul(bins, sum);
  }
  return saturating_mul(tile, bins);
}

std::optional<query_item> query_parse_one_field(const query_volume *volume,
                                                const std::string &segment, ErrorSlot &error) {
  const std::vector<std::string> parts = split_any(segment, ":");
  if (parts.size() != 2) {
    query_error(error, "Invalid query string near \"%s\"", segment.c_str());
    return std::nullopt;
  }
  const uint32_t field = string_to_query_field(parts[0]);
  if (field == TRACE_NONE) {
    query_error(error, "Invalid query field \"%s\"", parts[0].c_str());
    return std::nullopt;
  }
  // Without a volume the slot stays at none, and fields are not checked against an index.
  int32_t slot = QUERY_SLOT_NONE;
  if (volume && !choose_slot(*volume, field, slot, error)) return std::nullopt;

  const std::vector<std::string> pieces = split_any(parts[1], ",");
  if (TIME_OR_DEPTH(field) && pieces.size() > 1) {
    query_error(error, "you may not specify more than one range in a time/depth query.");
    return std::nullopt;
  }

  query_item item{field, slot, {}};
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The last piece is flagged because only there may an arbline carry its spacing: "1/2,3/4[5]"
    // is accepted and "1/2[5],3/4" is not.
    if (parse_range(volume, item, pieces[i], i + 1 == pieces.size(), error) < 0)
      return std::nullopt;
  }
  // An arbline always has at least two points.
  if (field == TRACE_AL && item.ranges.size() == 1) item.ranges.insert(item.ranges.begin(), item.ranges.front());
  // Losing some ranges is fine: in a volume of 100-200, "il:50,150" keeps 150. Only when nothing
  // is left does the segment fail, and the error slot then stays unset, so callers must not read a
  // missing result as proof of an error.
  if (item.ranges.empty()) {
    print_warning("Query segment \"%s\" matches zero traces.\n", segment.c_str());
    return std::nullopt;
  }
  return item;
}

std::optional<query> query_parse(const query_volume *volume, const char *text, ErrorSlot &error) {
  if (!text) {
    set_error(error, SURVEY_PARSER_DOMAIN, SURVEY_ERROR_INTERNAL,
              "query_parse called with null string");
    return std::nullopt;
  }
  const std::string trimmed = trim(text);
  query q;
  // "*" adds no items here. With a volume, complete_query then supplies the dimensions in full;
  // without one the query stays empty.
  if (trimmed != "*") {
    for (const std::string &piece : split_any(trimmed, "+")) {
      std::optional<query_item> item = query_parse_one_field(volume, piece, error);
      if (!item) return std::nullopt;
      // Each field may occur once, because several ranges of one field belong in a single segment
      // joined by commas.
      if (has_field(q, item->field)) {
        query_error(error, "Error: %s specified multiple times in query.",
                    field_defns[item->field].name);
        return std::nullopt;
      }
      q.items.push_back(std::move(*item));
    }
  }
  if (volume && complete_query(*volume, q, error) < 0) return std::nullopt;
  // This has to run before advise_cache, whose byte count for a time/depth window depends on
  // `read_headers`. The header choice itself looks only at time/depth items, which completion
  // never adds.
  set_read_headers(volume, q);
  if (volume && !q.items.empty()) advise_cache(*volume, q);
  return q;
}

std::optional<query> query_parse(const query_volume *volume, const std::string &text,
                                 ErrorSlot &error) {
  return query_parse(volume, text.c_str(), error);
}

}  // namespace zemio
