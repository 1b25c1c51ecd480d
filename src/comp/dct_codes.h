// Byte coding of quantised DCT coefficients.
//
// Each coefficient is a signed 32-bit value v, written as:
//
//   | range of v                  | bytes                                        |
//   |-----------------------------|----------------------------------------------|
//   | -127 ... 126                | 1: v as a signed byte                        |
//   | -32768 ... 32767 otherwise  | 3: 0x80, then v as little-endian int16       |
//   | anything else               | 5: 0x7F, then v as little-endian int32       |
//
// 0x80 (-128) and 0x7F (127) are the markers, so those two values take the
// 3-byte form.  Most coefficients of a well-chosen step are small: byte
// coding makes them one byte each before zlib sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zemio {

inline constexpr unsigned char DCT_CODE_MARKER_16 = 0x80;
inline constexpr unsigned char DCT_CODE_MARKER_32 = 0x7F;
// The longest code: a marker and four bytes.
inline constexpr size_t DCT_LONGEST_CODE_BYTES = 5;

// How many codes of each length one call wrote.
struct dct_code_counts {
  uint64_t one_byte = 0;
  uint64_t three_byte = 0;
  uint64_t five_byte = 0;
};

// Writes the codes of `values` in order from `out` and returns the number
// of bytes written.  REQUIRES: `out` has room for DCT_LONGEST_CODE_BYTES per
// value.
size_t byte_encode(std::span<const int32_t> values, unsigned char *out, dct_code_counts &counts);

// What decoding found.  `complete` when all the values asked for were
// decoded; otherwise the bytes ended before (or inside) code number
// `decoded`.
struct dct_decode_result {
  bool complete = false;
  size_t decoded = 0;   // values filled
  size_t consumed = 0;  // bytes taken by those values
};

// Decodes values.size() codes from the start of `in`.  Never reads outside
// `in`; bytes left over after the last code are the caller's to judge.
dct_decode_result byte_decode(std::span<const unsigned char> in, std::span<int32_t> values);

}  // namespace zemio
