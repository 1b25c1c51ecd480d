// The query parser: query text -> query records.
//
// Grammar: "*" (every indexed dimension in full), or segments joined by "+",
// each "field:ranges" with ranges joined by ",".  A range is
//   start[-end] | start/end (arbline point) | * ,
// optionally followed by "(n)" (n values spread over the range) or "[x]"
// (step x, negative allowed).  time/depth values are milliseconds/metres.
//
// Parsed against a volume, the query is checked against the volume's indexed
// dimensions, snapped to its grid, clipped to its extents and completed with
// the dimensions the user left out (they run innermost).  Parsed without a
// volume (survey files, command-line subgrids of the write path) the same
// grammar gives plain ranges: no clipping, no snapping, default step 1.
//
// Convention: failures return nothing (std::nullopt, or -1) and fill the
// caller's ErrorSlot in the "Domain: Survey Parser" domain.  One case returns
// nothing WITHOUT an error: a segment that matches no trace of the volume
// (a warning is printed); callers treat that as "nothing to read".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "query/query.h"

namespace zemio {

struct idx_hdr;

// Which coordinate of the execution state a query item's values go to
// (`query_item::offset`).  Items parsed without a volume, and time, depth and
// al items, have no slot.
inline constexpr int32_t QUERY_SLOT_NONE = 0;
inline constexpr int32_t QUERY_SLOT_IL = 1;
inline constexpr int32_t QUERY_SLOT_SECOND = 2;
inline constexpr int32_t QUERY_SLOT_FOURTH = 3;

// What the parser needs to know about an open volume: its header and the
// sizes the brick engine derives from it, and how the run reads it.
// query_volume_of (query_execute.h) fills one in from a brick volume; tests
// build it by hand.  `header` must not be null.
struct query_volume {
  const idx_hdr *header = nullptr;
  uint64_t tile_bytes = 0;       // one uncompressed tile
  uint32_t hdr_brick_bytes = 0;  // 0 when the volume stores no trace headers
  uint32_t ns_brick_bytes = 0;   // one sample brick
  uint64_t cache_limit = 0;      // tile cache limit, bytes
  // The run's interactive protocol (0 none): every dimension must be named
  // in interactive mode, and protocol 1 windows are not clipped.
  int interactive = 0;
  // Time/depth slices keep their complete headers.
  bool full_headers = false;
  // Without full_headers a time/depth slice says that its headers are
  // minimal; a host whose callers chose that explicitly turns it off.
  bool warn_minimal_headers = true;
};

// Parses a whole query.  `volume` may be null.  Leading and trailing white
// space of `text` is ignored.  The query's `read_headers` says whether
// running it needs the traces' headers.
std::optional<query> query_parse(const query_volume *volume, const char *text, ErrorSlot &error);
std::optional<query> query_parse(const query_volume *volume, const std::string &text,
                                 ErrorSlot &error);

// Parses one segment "field:ranges".
std::optional<query_item> query_parse_one_field(const query_volume *volume,
                                                const std::string &segment, ErrorSlot &error);

// Clips one range to the volume in place.  0: kept; -22 (EINVAL): error set;
// -34 (ERANGE): the range holds no value of the volume any more.  Nothing is
// clipped without a volume, for al, or under interactive protocol 1.
int query_clip_range(uint32_t field, query_range &range, const query_volume *volume,
                     ErrorSlot &error);

// Appends the full range of one dimension to `q`: `which` is 1 (inline),
// 2 (second dimension) or 4 (fourth dimension).  0, or -1 with an error (in
// interactive mode every dimension must be named).
int add_infinite_range(const query_volume &volume, query &q, int which, ErrorSlot &error);

// Estimate of the tile-cache bytes `q` needs when run in its sort order, or
// with a fourth-dimension item moved to the front (`fourth_first`).
uint64_t calculate_query_bytes(const query_volume &volume, const query &q, bool fourth_first);

// strtod for query numbers: -1 with a query error ("Expecting a number,
// got ...") when the value is out of the range of a double.
int safe_strtod(const char *text, double &value, ErrorSlot &error);

// A time (ms) or depth (m) value to volume units (us or dm), truncated toward
// zero and held to the 32-bit range.  Without a volume: warns, unscaled.
// Nothing, with the error of safe_strtod, for a number out of range.
std::optional<int32_t> convert_sample(const query_volume *volume, const char *text,
                                      ErrorSlot &error);

}  // namespace zemio
