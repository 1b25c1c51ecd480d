/*
 * Writes quantised coefficients as one-, three- or five-byte codes and reads them back. The first
 * byte alone gives a code's length, so a stream can be read only from its start. Nothing marks the
 * end: the reader must know how many values to ask for.
 */
#include "comp/dct_codes.h"

#include "comp/dct_endian.h"

namespace zemio {

size_t byte_encode(std::span<const int32_t> values, unsigned char *out, dct_code_counts &counts) {
  unsigned char *p = out;
  for (const int32_t v : values) {
    if (v >= -127 && v <= 126) {
      *p++ = static_cast<unsigned char>(static_cast<int8_t>(v));
      ++counts.one_byte;
    } else if (v >= INT16_MIN && v <= INT16_MAX) {
      *p++ = DCT_CODE_MARKER_16;
      store_little_endian<int16_t>(p, static_cast<int16_t>(v));
      p += 2;
      ++counts.three_byte;
    } else {
      *p++ = DCT_CODE_MARKER_32;
      store_little_endian<int32_t>(p, v);
      p += 4;
      ++counts.five_byte;
    }
  }
  return static_cast<size_t>(p - out);
}

dct_decode_result byte_decode(std::span<const unsigned char> in, std::span<int32_t> values) {
  dct_decode_result r;
  const size_t size = in.size();
  size_t at = 0;
  for (int32_t &v : values) {
    if (at >= size) return r;
    const unsigned char first = in[at];
    if (first == DCT_CODE_MARKER_16) {
      if (size - at < 3) return r;
      v = load_little_endian<int16_t>(&in[at + 1]);
      at += 3;
    } else if (first == DCT_CODE_MARKER_32) {
      if (size - at < 5) return r;
      v = load_little_endian<int32_t>(&in[at + 1]);
      at += 5;
    } else {
      v = static_cast<int8_t>(first);
      at += 1;
    }
    // Updated only after a whole code, so a cut-off code is never counted.
    ++r.decoded;
    r.consumed = at;
  }
  r.complete = true;
  return r;
}

}  // namespace zemio
