/*
 * Builds the list of named header fields by walking su_defn and FIELD_NAMES with one shared row
 * index, taking each offset from the table and deriving width and sign from its type code. A row
 * it cannot describe goes to programmer_abort.
 */
#include "python/su_header_fields.h"

#include <iterator>

#include "base/runtime.h"
#include "modules/su_header.h"

namespace zemio::python {

namespace {

// One name per row of su_defn, in its order.
constexpr const char *FIELD_NAMES[] = {
    "tracl",  "tracr",  "fldr",   "tracf",  "ep",     "cdp",    "cdpt",   "trid",   "nvs",
    "nhs",    "duse",   "offset", "gelev",  "selev",  "sdepth", "gdel",   "sdel",   "swdep",
    "gwdep",  "scalel", "scalco", "sx",     "sy",     "gx",     "gy",     "counit", "wevel",
    "swevel", "sut",    "gut",    "sstat",  "gstat",  "tstat",  "laga",   "lagb",   "delrt",
    "muts",   "mute",   "ns",     "dt",     "gain",   "igc",    "igi",    "corr",   "sfs",
    "sfe",    "slen",   "styp",   "stas",   "stae",   "tatyp",  "afilf",  "afils",  "nofilf",
    "nofils", "lcf",    "hcf",    "lcs",    "hcs",    "year",   "day",    "hour",   "minute",
    "sec",    "timbas", "trwf",   "grnors", "grnofr", "grnlof", "gaps",   "otrav",  "d1",
    "f1",     "inline", "crossline", "ungpow", "unscale", "ntr", "mark",
};
// Checks the count only: a new su_defn row needs its name at the same position, or the names after
// it land on the wrong offsets.
static_assert(std::size(FIELD_NAMES) == SU_DEFN_ROWS);

}  // namespace

std::vector<su_header_field> su_header_fields() {
  std::vector<su_header_field> fields;
  fields.reserve(SU_DEFN_ROWS);
  for (int row = 0; row < SU_DEFN_ROWS; ++row) {
    const defn &d = su_defn[row];
    switch (d.type) {
      case 'I':
      case 'i':
        // For these rows count is a size in bytes and must match the fixed width of 4 pushed next.
        if (d.count != 4) programmer_abort("Programmer error: SU header field of %d bytes\n", d.count);
        fields.push_back({FIELD_NAMES[row], d.offset, 4, true});
        break;
      case 's':
        fields.push_back({FIELD_NAMES[row], d.offset, 2, true});
        break;
      case 'S':
        // The sign reaches numpy: this row ends up as the format =u2, an 's' row as =i2.
        fields.push_back({FIELD_NAMES[row], d.offset, 2, false});
        break;
      default:
        programmer_abort("Programmer error: SU header field of type %d\n", d.type);
    }
  }
  return fields;
}

}  // namespace zemio::python
