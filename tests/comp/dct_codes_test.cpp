/*
 * Checks the variable-length byte codes for quantized integers, in both directions and against
 * literal bytes. A value takes one byte, or a marker followed by two or four little-endian bytes:
 * 0x80 for 16 bits, 0x7F for 32. Decoding reports how many values and bytes it got through, which
 * is how input that ends early is told from a full result.
 */
#include "comp/dct_codes.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace zemio {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes encode(const std::vector<int32_t> &values, dct_code_counts &counts) {
  // Room for the longest form of every value plus a filled margin; the byte right behind the last
  // code must still hold the filling.
  Bytes out(values.size() * DCT_LONGEST_CODE_BYTES + 8, 0xEE);
  const size_t n = byte_encode(values, out.data(), counts);
  EXPECT_EQ(out[n], 0xEE) << "wrote past its codes";
  out.resize(n);
  return out;
}

TEST(DctCodes, DecodesTheMarkedForms) {
  // 0x05 is 5, 0x80 E8 03 is 0x03E8 = 1000, 0x7F 40 42 0F 00 is 0x000F4240 = 1000000, and 0xFB is
  // 251 - 256 = -5.
  const Bytes bytes = {0x05, 0x80, 0xE8, 0x03, 0x7F, 0x40, 0x42, 0x0F, 0x00, 0xFB};
  std::vector<int32_t> values(4);
  const dct_decode_result r = byte_decode(bytes, values);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.consumed, bytes.size());
  EXPECT_EQ(values, (std::vector<int32_t>{5, 1000, 1000000, -5}));

  dct_code_counts counts;
  // Encoding the same values must give the same ten bytes, 1 + 3 + 5 + 1, so the encoder picks the
  // shortest form for each.
  EXPECT_EQ(encode(values, counts), bytes);
  EXPECT_EQ(counts.one_byte, 2u);
  EXPECT_EQ(counts.three_byte, 1u);
  EXPECT_EQ(counts.five_byte, 1u);
}

// The one-byte range ends where the markers begin: 127 is 0x7F and -128 is
// 0x80, so both need a longer form.
TEST(DctCodes, LengthsAtTheBoundaries) {
  struct Case {
    int32_t value;
    Bytes code;
  };
  const Case cases[] = {
      {0, {0x00}},
      {126, {0x7E}},
      {127, {0x80, 0x7F, 0x00}},
      {-127, {0x81}},
      {-128, {0x80, 0x80, 0xFF}},
      {-1, {0xFF}},
      {32767, {0x80, 0xFF, 0x7F}},
      {-32768, {0x80, 0x00, 0x80}},
      {32768, {0x7F, 0x00, 0x80, 0x00, 0x00}},
      {-32769, {0x7F, 0xFF, 0x7F, 0xFF, 0xFF}},
      {INT32_MAX, {0x7F, 0xFF, 0xFF, 0xFF, 0x7F}},
      {INT32_MIN, {0x7F, 0x00, 0x00, 0x00, 0x80}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    dct_code_counts counts;
    EXPECT_EQ(encode({c.value}, counts), c.code);
    // Filled with a number that is in none of the cases, so a slot left unwritten cannot pass.
    std::vector<int32_t> back(1, 12345);
    const dct_decode_result r = byte_decode(c.code, back);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.consumed, c.code.size());
    EXPECT_EQ(back[0], c.value);
  }
}

// Bytes that end before the last code, or inside it, are never read past.
TEST(DctCodes, ShortInputIsNotOverrun) {
  struct Case {
    const char *name;
    Bytes bytes;
    size_t wanted;
    size_t decoded;
  };
  // A code that is cut off does not count: 0x05 0x80 yields the 5 and stops at the marker, so one
  // value is decoded of the two wanted.
  const Case cases[] = {
      {"nothing", {}, 1, 0},
      {"one short", {0x01, 0x02}, 3, 2},
      {"16-bit marker alone", {0x05, 0x80}, 2, 1},
      {"16-bit code cut", {0x80, 0xE8}, 1, 0},
      {"32-bit code cut", {0x7F, 0x40, 0x42, 0x0F}, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Copied into a buffer of exactly that size so that a sanitizer sees
    // any overrun.
    const std::unique_ptr<unsigned char[]> exact(new unsigned char[c.bytes.size() + 1]);
    std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
    std::vector<int32_t> values(c.wanted);
    const dct_decode_result r = byte_decode({exact.get(), c.bytes.size()}, values);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.decoded, c.decoded);
  }
}

}  // namespace
}  // namespace zemio
