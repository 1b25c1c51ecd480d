// The fields of the SU trace header by name, for hosts that show headers
// as records (a numpy structured array): name, byte offset and type of
// every field the header table describes, in header order.
//
// Offsets and widths come from the swap table `su_defn`, so the names can
// never drift from the layout the SU module reads and writes.  Bytes 188
// and 192 carry the inline and crossline; bytes 180 and 184 hold 4-byte
// words the table swaps as integers (SEG-Y's cdpx and cdpy in most files).
#pragma once

#include <vector>

namespace zemio::python {

struct su_header_field {
  const char *name;
  int offset;
  int bytes;      // 2 or 4
  bool is_signed;  // ns and dt are unsigned
};

std::vector<su_header_field> su_header_fields();

}  // namespace zemio::python
