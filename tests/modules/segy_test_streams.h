// Building small SEG-Y streams byte by byte, in either byte order, without
// the reader's own tables: every field is put at its offset with its width
// by hand, so a wrong width in the code under test shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modules/segy_text.h"

namespace zemio::testing {

// `width` bytes of `value` at `at`, big- or little-endian.
inline void put_bytes(std::string &s, size_t at, int width, uint64_t value, bool big) {
  for (int i = 0; i < width; ++i) {
    const int shift = 8 * (big ? width - 1 - i : i);
    s[at + static_cast<size_t>(i)] = static_cast<char>((value >> shift) & 0xFF);
  }
}

struct HeaderField {
  int offset;  // 0-based, as in SU
  int width;   // 1, 2 or 4
  int64_t value;
};

struct SegyFile {
  bool big = true;
  int format = 5;
  int samples = 4;      // binary header count
  int interval = 4000;  // binary header interval
  int revision = 0x0100;
  int extended = 0;     // the count in the binary header
  std::vector<std::string> extended_texts;  // their bytes (padded to 3200)
  std::vector<HeaderField> binary_extra;    // more binary header fields (offsets within 400)

  std::string file_header() const {
    std::string text = segy_encode_text_header({"A TEST FILE"});
    std::string binary(400, '\0');
    put_bytes(binary, 16, 2, static_cast<uint64_t>(interval), big);
    put_bytes(binary, 20, 2, static_cast<uint64_t>(samples), big);
    put_bytes(binary, 24, 2, static_cast<uint64_t>(format), big);
    // Major and minor revision are a byte each, in this order either way.
    put_bytes(binary, 300, 2, static_cast<uint64_t>(revision), true);
    put_bytes(binary, 302, 2, 1, big);
    put_bytes(binary, 304, 2, static_cast<uint64_t>(extended), big);
    for (const HeaderField &f : binary_extra)
      put_bytes(binary, static_cast<size_t>(f.offset), f.width, static_cast<uint64_t>(f.value), big);
    std::string out = text + binary;
    for (std::string e : extended_texts) {
      e.resize(3200, ' ');
      out += e;
    }
    return out;
  }

  // A trace header with `fields` (ns at 114 defaults to the binary count)
  // and the raw sample bytes.
  std::string trace(const std::vector<HeaderField> &fields, const std::string &raw_samples,
                    int header_ns = -1) const {
    std::string h(240, '\0');
    put_bytes(h, 114, 2, static_cast<uint64_t>(header_ns >= 0 ? header_ns : samples), big);
    for (const HeaderField &f : fields)
      put_bytes(h, static_cast<size_t>(f.offset), f.width, static_cast<uint64_t>(f.value), big);
    return h + raw_samples;
  }

  // `samples` samples of `width` bytes each with the given values.
  std::string raw(const std::vector<uint64_t> &values, int width) const {
    std::string s(values.size() * static_cast<size_t>(width), '\0');
    for (size_t i = 0; i < values.size(); ++i)
      put_bytes(s, i * static_cast<size_t>(width), width, values[i], big);
    return s;
  }
};

}  // namespace zemio::testing
