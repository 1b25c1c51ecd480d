// Header statistics of 2D volumes: for eight SU header fields, the smallest
// and largest value, the common step between the values and the fold (the
// largest number of traces sharing one value), gathered trace by trace while
// a volume is written and stored as "_HDR:" metadata keys when it is closed.
//
// All values are handled as unsigned 32-bit integers: a 16-bit field is
// sign-extended first, so -1 counts (and is stored) as 4294967295.
//
// Keys, per field prefix P, in this order: P_MIN, P_MAX, P_INC and, unless
// fold tracking gave up, P_MAX_FOLD; values are "%u" texts without a
// terminating zero.  A field whose minimum, maximum and step are all 0 stores
// nothing.  The CHANNEL field is stored twice, the second time as "_HDR:CHAN".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zemio {

struct trace_record;
struct volume_index;

// Fold tracking stops at the first new value that arrives once a field has
// seen more than this many distinct values.
inline constexpr uint32_t STATISTICS_FOLD_LIMIT = 0x7FFF;

struct field_data {
  uint32_t min = 0xFFFFFFFFu;  // smallest value seen, unsigned
  uint32_t max = 0;            // largest value seen, unsigned
  uint32_t increment = 0;      // gcd of the steps; 0 until two distinct values were seen
  int32_t max_fold = 0;        // set when stored: largest fold count, -1 when tracking gave up
  std::unordered_map<uint32_t, uint32_t> fold;  // value -> traces seen with it
  bool gave_up = false;        // the fold table reached its limit
};

// The tracked fields, in storing order.
struct statistics_field {
  const char *prefix;  // metadata key prefix
  int offset;          // byte offset in the SU header
  int width;           // 2 or 4 bytes
};
inline constexpr std::array<statistics_field, 8> STATISTICS_FIELDS = {{
    {"_HDR:CMP", 20, 4},       // cdp
    {"_HDR:SHOT", 16, 4},      // ep
    {"_HDR:RECST", 174, 2},    // grnlof
    {"_HDR:CHANNEL", 4, 4},    // tracr
    {"_HDR:P", 142, 2},        // afils
    {"_HDR:CDPINDEX", 154, 2}, // hcs
    {"_HDR:ANGLE", 138, 2},    // tatyp
    {"_HDR:OFFSET", 36, 4},    // offset
}};
inline constexpr size_t STATISTICS_CHANNEL = 3;
inline constexpr const char *STATISTICS_CHANNEL_ALIAS = "_HDR:CHAN";

struct statistics {
  std::array<field_data, STATISTICS_FIELDS.size()> fields;
};

// A new record at the start values, owned by the caller (the brick module
// keeps it as a plain pointer) and freed with statistics_destroy.
statistics *statistics_create();
// Frees the record; nothing happens for none.
void statistics_destroy(statistics *stats);

// Adds one trace: the eight header values of its SU header (native order).
void statistics_accrue(statistics *stats, const trace_record *trace);
// Adds one value to one field: range, step, then fold.
void statistics_accrue_value(field_data &data, uint32_t value);

// Where the key/value pairs go: 0 on success, otherwise -1 with `error` set.
using statistics_setter =
    std::function<int(const std::string &key, std::string_view value, ErrorSlot &error)>;

// Stores the statistics through `set`, in key order; the first failure is
// returned at once (keys stored before it stay stored).  Sets every field's
// max_fold.
int statistics_store(statistics *stats, const statistics_setter &set, ErrorSlot &error);

// The same pairs, in the order they are stored.
std::vector<std::pair<std::string, std::string>> statistics_metadata(statistics *stats);

// Stores the statistics in the volume's metadata table (see index_sqlite.h).
int statistics_metadata_set(statistics *stats, volume_index &index, ErrorSlot &error);

}  // namespace zemio
