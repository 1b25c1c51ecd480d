// SU trace streams as the read tests see them: split into traces, and
// compared with the traces that went in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zemio::testing {

// Byte offsets of the SU header fields the tests look at.
namespace su {
inline constexpr int TRACL = 0;
inline constexpr int CDP = 20;
inline constexpr int TRID = 28;
inline constexpr int OFFSET = 36;
inline constexpr int DELRT = 108;
inline constexpr int NS = 114;
inline constexpr int DT = 116;
inline constexpr int INLINE = 188;
inline constexpr int CROSSLINE = 192;
inline constexpr int HEADER = 240;
}  // namespace su

// One trace in this machine's byte order (what zemio writes; the inputs the
// tests generate are little-endian, as is every machine these tests run on).
struct SuTrace {
  std::array<unsigned char, su::HEADER> header{};
  std::vector<float> samples;

  int32_t i32(int offset) const {
    int32_t v;
    std::memcpy(&v, header.data() + offset, 4);
    return v;
  }
  int16_t i16(int offset) const {
    int16_t v;
    std::memcpy(&v, header.data() + offset, 2);
    return v;
  }
  uint16_t u16(int offset) const { return static_cast<uint16_t>(i16(offset)); }
  int32_t tracl() const { return i32(su::TRACL); }
  int32_t il() const { return i32(su::INLINE); }
  int32_t xl() const { return i32(su::CROSSLINE); }
  int32_t cdp() const { return i32(su::CDP); }
  int32_t offset() const { return i32(su::OFFSET); }
  int trid() const { return i16(su::TRID); }
  int ns() const { return u16(su::NS); }
  int delrt() const { return i16(su::DELRT); }
};

// Splits a stream of SU traces; the sample count comes from each header.
// A stream that does not end on a trace boundary fails the test.
inline std::vector<SuTrace> parse_su(const std::string &bytes) {
  std::vector<SuTrace> traces;
  size_t at = 0;
  while (at < bytes.size()) {
    SuTrace t;
    if (bytes.size() - at < su::HEADER) {
      ADD_FAILURE() << "stream ends inside a header at byte " << at;
      break;
    }
    std::memcpy(t.header.data(), bytes.data() + at, su::HEADER);
    at += su::HEADER;
    const size_t n = static_cast<size_t>(t.ns());
    if (bytes.size() - at < 4 * n) {
      ADD_FAILURE() << "stream ends inside the samples of trace " << traces.size();
      break;
    }
    t.samples.resize(n);
    std::memcpy(t.samples.data(), bytes.data() + at, 4 * n);
    at += 4 * n;
    traces.push_back(std::move(t));
  }
  return traces;
}

// Samples with no headers between them: `ns` floats per trace.
inline std::vector<std::vector<float>> parse_samples_only(const std::string &bytes, size_t ns) {
  std::vector<std::vector<float>> traces;
  EXPECT_EQ(bytes.size() % (4 * ns), 0u);
  for (size_t at = 0; at + 4 * ns <= bytes.size(); at += 4 * ns) {
    std::vector<float> t(ns);
    std::memcpy(t.data(), bytes.data() + at, 4 * ns);
    traces.push_back(std::move(t));
  }
  return traces;
}

inline bool same_bits(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }

// How closely samples must come back: exactly, or within one quantisation
// step of the brick's chunk of the trace (its ordinary samples' range over
// the number of codes).
struct Precision {
  int codes = 0;                // 0: exact; else 65530 (16-bit) or 253 (8-bit)
  int samples_per_brick = 32;   // chunk length the range is taken over
};
inline constexpr Precision EXACT{};
inline constexpr Precision BITS16{65530, 32};
inline constexpr Precision BITS8{253, 32};

// Compares `got` (samples first .. first + got.size() - 1 of the trace)
// with the input trace's samples.
inline void expect_samples(const std::vector<float> &got, const std::vector<float> &input,
                           size_t first, Precision precision, const std::string &what) {
  ASSERT_LE(first + got.size(), input.size()) << what;
  for (size_t k = 0; k < got.size(); ++k) {
    const size_t s = first + k;
    const float want = input[s];
    if (precision.codes == 0) {
      if (!same_bits(got[k], want)) {
        ADD_FAILURE() << what << ": sample " << s << " is " << got[k] << ", wanted " << want;
        return;
      }
      continue;
    }
    const size_t spb = static_cast<size_t>(precision.samples_per_brick);
    const size_t chunk = s / spb * spb;
    const size_t chunk_end = std::min(input.size(), chunk + spb);
    const auto [lo, hi] = std::minmax_element(input.begin() + chunk, input.begin() + chunk_end);
    const double step = (static_cast<double>(*hi) - *lo) / precision.codes;
    // A little slack for the float arithmetic of encoding and decoding.
    const double bound = step + 1e-6 * std::max(std::fabs(*hi), std::fabs(*lo));
    if (std::fabs(static_cast<double>(got[k]) - want) > bound) {
      ADD_FAILURE() << what << ": sample " << s << " is " << got[k] << ", wanted " << want
                    << " within " << bound;
      return;
    }
  }
}

}  // namespace zemio::testing
