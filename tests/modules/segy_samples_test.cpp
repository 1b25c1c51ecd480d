// SEG-Y sample conversion: IBM floats against their exact value and against
// segyio, every length through the vector loop and its tail, and IEEE
// floats out.
#include <gtest/gtest.h>
#include <segyio/segy.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "modules/segy_samples.h"

namespace zemio {
namespace {

// The IBM value (-1)^s * f * 16^(e-64) / 2^24, exactly in double (24
// fraction bits, exponents well inside double's range), then rounded once
// to float as any IEEE conversion rounds.
float exact_ibm(uint32_t word) {
  const double fraction = static_cast<double>(word & 0x00FFFFFF);
  const int e = static_cast<int>((word >> 24) & 0x7F);
  const double v = std::ldexp(fraction, 4 * (e - 64) - 24);
  return static_cast<float>((word >> 31) ? -v : v);
}

std::vector<unsigned char> big_endian_words(const std::vector<uint32_t> &words) {
  std::vector<unsigned char> out(4 * words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    out[4 * i] = static_cast<unsigned char>(words[i] >> 24);
    out[4 * i + 1] = static_cast<unsigned char>(words[i] >> 16);
    out[4 * i + 2] = static_cast<unsigned char>(words[i] >> 8);
    out[4 * i + 3] = static_cast<unsigned char>(words[i]);
  }
  return out;
}

// Words of every sign and exponent with fractions that reach every corner:
// zero, single bits at every position (unnormalised ones included), runs of
// ones, and random fractions.
std::vector<uint32_t> ibm_test_words() {
  std::vector<uint32_t> fractions = {0, 0xFFFFFF, 0x0FFFFF, 0x00FFFF, 0x100000, 0x7FFFFF, 0x800001};
  for (int bit = 0; bit < 24; ++bit) fractions.push_back(1u << bit);
  std::mt19937 rng(17);
  for (int i = 0; i < 64; ++i) fractions.push_back(rng() & 0xFFFFFF);
  std::vector<uint32_t> words;
  for (uint32_t sign = 0; sign < 2; ++sign)
    for (uint32_t e = 0; e < 128; ++e)
      for (uint32_t f : fractions) words.push_back((sign << 31) | (e << 24) | f);
  return words;
}

TEST(SegySamples, IbmWordsBecomeTheNearestFloatAndAgreeWithSegyioWhereItIsExact) {
  const std::vector<uint32_t> words = ibm_test_words();
  const std::vector<unsigned char> raw = big_endian_words(words);
  std::vector<float> ours(words.size());
  segy_ibm_to_float(raw.data(), segy_byte_order::big, words.size(), ours.data());

  std::vector<unsigned char> theirs = raw;
  ASSERT_EQ(segy_to_native(SEGY_IBM_FLOAT_4_BYTE, static_cast<long long>(words.size()), theirs.data()), 0);

  size_t compared_with_segyio = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const uint32_t got = std::bit_cast<uint32_t>(ours[i]);
    ASSERT_EQ(got, std::bit_cast<uint32_t>(exact_ibm(words[i]))) << std::hex << "word " << words[i];
    ASSERT_EQ(got, std::bit_cast<uint32_t>(segy_ibm_word_to_float(words[i]))) << std::hex << words[i];
    // segyio is exact for normalised words whose value is an ordinary float.
    const float magnitude = std::fabs(ours[i]);
    if ((words[i] & 0x00F00000) && std::isnormal(magnitude)) {
      uint32_t segyio;
      std::memcpy(&segyio, &theirs[4 * i], 4);
      ASSERT_EQ(got, segyio) << std::hex << "word " << words[i];
      ++compared_with_segyio;
    }
  }
  EXPECT_GT(compared_with_segyio, words.size() / 3);
}

TEST(SegySamples, EdgesOfTheFloatRange) {
  struct Case {
    uint32_t word;
    uint32_t bits;
  };
  const Case cases[] = {
      {0x00000000, 0x00000000},  // zero
      {0x80000000, 0x80000000},  // negative zero
      {0x7F000000, 0x00000000},  // a zero fraction is zero, whatever the exponent
      {0x41100000, 0x3F800000},  // 1
      {0xC1100000, 0xBF800000},  // -1
      {0x60FFFFFF, 0x7F7FFFFF},  // largest float: 16^32 * (1 - 2^-24)
      {0x61100000, 0x7F800000},  // 16^32 / 16 * 16 = 2^128: infinity
      {0xFF7FFFFF, 0xFF800000},  // far beyond: negative infinity
      {0x21400000, 0x00800000},  // 2^-126, smallest normal
      {0x21200000, 0x00400000},  // 2^-127, subnormal
      {0x1B800000, 0x00000001},  // 2^-149, smallest subnormal
      {0x1B400000, 0x00000000},  // 2^-150: a tie, to even (zero)
      {0x1B600000, 0x00000001},  // 1.5 * 2^-150: rounds up
      {0x00000001, 0x00000000},  // 16^-64 * 2^-24: far below
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.word);
    const std::vector<unsigned char> raw = big_endian_words({c.word});
    float out;
    segy_ibm_to_float(raw.data(), segy_byte_order::big, 1, &out);
    EXPECT_EQ(std::bit_cast<uint32_t>(out), c.bits);
  }
}

// The vector loop does several samples at a time and the rest one by one;
// an out-of-range word sends the whole block through the exact path.  Every
// length up to a few vectors, in both byte orders, with and without such a
// word, must give what the word-by-word conversion gives.
TEST(SegySamples, EveryLengthAndPositionInBothByteOrders) {
  std::mt19937 rng(3);
  for (size_t n = 0; n <= 37; ++n)
    for (const bool with_subnormal : {false, true}) {
      std::vector<uint32_t> words(n);
      for (uint32_t &w : words) w = (rng() & 0x80FFFFFF) | (0x3C000000u + (rng() % 16) * 0x01000000u);
      if (with_subnormal && n > 0) words[rng() % n] = 0x1C123456;
      std::vector<unsigned char> big = big_endian_words(words), little(big.size());
      for (size_t i = 0; i < n; ++i)
        for (int b = 0; b < 4; ++b) little[4 * i + b] = big[4 * i + 3 - b];
      std::vector<float> from_big(n + 1, -7.0f), from_little(n + 1, -7.0f);
      segy_ibm_to_float(big.data(), segy_byte_order::big, n, from_big.data());
      segy_ibm_to_float(little.data(), segy_byte_order::little, n, from_little.data());
      for (size_t i = 0; i < n; ++i) {
        const uint32_t want = std::bit_cast<uint32_t>(segy_ibm_word_to_float(words[i]));
        ASSERT_EQ(std::bit_cast<uint32_t>(from_big[i]), want) << "n " << n << " i " << i;
        ASSERT_EQ(std::bit_cast<uint32_t>(from_little[i]), want) << "n " << n << " i " << i;
      }
      EXPECT_EQ(from_big[n], -7.0f) << "wrote past the end, n " << n;
      EXPECT_EQ(from_little[n], -7.0f) << "wrote past the end, n " << n;
    }
}

TEST(SegySamples, FloatsToIeeeInEitherOrderAndBack) {
  const std::vector<float> in = {0.0f, -0.0f, 1.5f, -3.25e10f, std::bit_cast<float>(0x7FC00000u),
                                 std::bit_cast<float>(1u)};
  std::vector<unsigned char> big(4 * in.size()), little(4 * in.size());
  segy_float_to_ieee(in.data(), in.size(), big.data(), segy_byte_order::big);
  segy_float_to_ieee(in.data(), in.size(), little.data(), segy_byte_order::little);
  for (size_t i = 0; i < in.size(); ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(in[i]);
    EXPECT_EQ(big[4 * i], bits >> 24);
    EXPECT_EQ(big[4 * i + 3], bits & 0xFF);
    EXPECT_EQ(little[4 * i], bits & 0xFF);
    EXPECT_EQ(little[4 * i + 3], bits >> 24);
  }
  std::vector<float> back(in.size());
  segy_samples_to_float(SEGY_FORMAT_IEEE, segy_byte_order::big, big.data(), in.size(), back.data());
  for (size_t i = 0; i < in.size(); ++i)
    EXPECT_EQ(std::bit_cast<uint32_t>(back[i]), std::bit_cast<uint32_t>(in[i]));
}

}  // namespace
}  // namespace zemio
