/*
 * Checks how float traces are turned into the stored form and back: samples are split into chunks
 * of `spb`, and each chunk holds a minimum, a maximum and one 8-bit or 16-bit code per sample.
 * Most tests go through encode and decode, which wrap convert_samples and also check its return
 * value and any write past the end. Expected results come from tables worked by hand, from a slow
 * reference range, or from a second encoder whose bytes must be identical. Which encoder runs is
 * state outside the tests, so those that force one do it through a scoped object.
 */
#include "modules/sample_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zemio {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();
// Sign clear, quiet bit set, empty payload. Decoded NaNs are compared with this word because a NaN
// never equals itself as a float.
constexpr uint32_t QUIET_NAN_WORD = 0x7FC00000u;

using Bytes = std::vector<unsigned char>;

// Returns exactly the stored bytes. For 100 samples at 32 per chunk and 2 bytes, that is 4 * 8 +
// 200 = 232, inside a buffer of 248.
Bytes encode(int version, const std::vector<float> &samples, int spb, int bytes) {
  const int count = static_cast<int>(samples.size());
  Bytes out(stored_samples_bytes(count, spb, bytes) + 16, 0xAA);  // 16 guard bytes
  const int written = convert_samples(version, samples.data(), out.data(), count, spb, 4, bytes);
  // EXPECT rather than ASSERT, since the fatal form only works in functions that return void.
  // Encoding returns the number of bytes written.
  EXPECT_EQ(static_cast<size_t>(written), stored_samples_bytes(count, spb, bytes));
  for (size_t i = static_cast<size_t>(written); i < out.size(); ++i)
    EXPECT_EQ(out[i], 0xAA) << "written past the stored length at byte " << i;
  out.resize(static_cast<size_t>(written));
  return out;
}

// The stored length is not passed on, so count, spb and bytes must be those used for encoding;
// otherwise ranges would be read from the wrong offsets. Four extra floats act as guards, and
// converting to floats returns 0, not a length.
std::vector<float> decode(int version, const Bytes &stored, int count, int spb, int bytes) {
  std::vector<float> out(static_cast<size_t>(count) + 4, 12345.0f);
  EXPECT_EQ(convert_samples(version, stored.data(), out.data(), count, spb, bytes, 4), 0);
  for (size_t i = static_cast<size_t>(count); i < out.size(); ++i)
    EXPECT_EQ(out[i], 12345.0f) << "decoded past the sample count";
  out.resize(static_cast<size_t>(count));
  return out;
}

// Copies instead of casting the pointer, because a range can start at any byte: with 7 samples per
// chunk and 1-byte codes, the second chunk begins at byte 15.
float f32_at(const Bytes &b, size_t offset) {
  float v;
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}

// Widens both code sizes to one type so that callers can share their comparisons. 16-bit codes are
// read in the machine's byte order.
uint32_t code_at(const Bytes &b, size_t offset, int bytes) {
  if (bytes == 1) return b[offset];
  uint16_t v;
  std::memcpy(&v, b.data() + offset, 2);
  return v;
}

// Comparing bits tells 0.0 from -0.0, which compare equal as floats.
uint32_t word(float f) { return std::bit_cast<uint32_t>(f); }

// Same value, and for NaN the system's quiet NaN word.
void expect_same_sample(float expected, float actual, const std::string &where) {
  // The sign and payload of the expected NaN do not matter; the decoded one must still be the one
  // canonical word.
  if (std::isnan(expected))
    EXPECT_EQ(word(actual), QUIET_NAN_WORD) << where;
  else
    EXPECT_EQ(word(actual), word(expected)) << where << ": expected " << expected << " got " << actual;
}

// One chunk encoded from floats: stored range, codes, and what decodes back.
struct ChunkCase {
  const char *name;
  int version;
  int bytes;
  // At most 32 samples, because the test encodes with 32 per chunk and reads a single range at the
  // start.
  std::vector<float> samples;
  // With no ordinary sample in the chunk, the range stays inverted: minimum Inf, maximum -Inf.
  float min;
  float max;
  std::vector<uint32_t> codes;
  std::vector<float> decoded;
};

// googletest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const ChunkCase &c, std::ostream *os) { *os << c.name; }

class ChunkTable : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkTable, StoresRangeAndCodesAndDecodes) {
  const ChunkCase &c = GetParam();
  const int n = static_cast<int>(c.samples.size());
  const Bytes stored = encode(c.version, c.samples, 32, c.bytes);
  // Fatal, because the reads below use offsets up to this size. Six samples of 2 bytes give 8 + 12
  // = 20.
  ASSERT_EQ(stored.size(), 8 + static_cast<size_t>(n * c.bytes));
  EXPECT_EQ(word(f32_at(stored, 0)), word(c.min)) << "stored minimum " << f32_at(stored, 0);
  EXPECT_EQ(word(f32_at(stored, 4)), word(c.max)) << "stored maximum " << f32_at(stored, 4);
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(code_at(stored, 8 + static_cast<size_t>(i * c.bytes), c.bytes), c.codes[i])
        << "code of sample " << i << " (" << c.samples[i] << ")";
  const std::vector<float> back = decode(c.version, stored, n, 32, c.bytes);
  for (int i = 0; i < n; ++i)
    expect_same_sample(c.decoded[i], back[i], "decoded sample " + std::to_string(i));
}

// What code 32765 decodes to in a chunk ranging over 1..3: 32765 steps of 2 / 65530 make about 1,
// plus the minimum gives about 2. It is computed in double and narrowed once, since the result is
// compared bit for bit.
const float kThird = static_cast<float>(32765.0 * (2.0 / 65530.0) + 1.0);

// In version 8, 16-bit ordinary values use codes 0..65530, with 0xFFFD for zero, 0xFFFE for
// -999.25 and 0xFFFF for NaN and both infinities. 8-bit ordinary values use 0..253, with 0xFE for
// zero and 0xFF for NaN and infinities. Reserved samples stay out of the range, so 5, 0, 5 is
// still a constant chunk with minimum and maximum 5. Negative zero shares the code of zero and
// comes back positive. Case names become test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    SampleConvert, ChunkTable,
    ::testing::Values(
        ChunkCase{"reserved_only_16", 8, 2,
                  {NaN, -999.25f, 0.0f, -0.0f, Inf, -Inf},
                  Inf, -Inf,
                  {0xFFFF, 0xFFFE, 0xFFFD, 0xFFFD, 0xFFFF, 0xFFFF},
                  {NaN, -999.25f, 0.0f, 0.0f, NaN, NaN}},
        ChunkCase{"constant_16", 8, 2, {5.0f, 5.0f, 5.0f}, 5.0f, 5.0f, {0, 0, 0}, {5.0f, 5.0f, 5.0f}},
        ChunkCase{"constant_with_reserved_16", 8, 2,
                  {5.0f, 0.0f, 5.0f, NaN, -999.25f},
                  5.0f, 5.0f,
                  {0, 0xFFFD, 0, 0xFFFF, 0xFFFE},
                  {5.0f, 0.0f, 5.0f, NaN, -999.25f}},
        // (2 - 1) * 65530 / 2 + 0.5 = 32765.5 truncates to 32765.
        ChunkCase{"ends_and_middle_16", 8, 2, {1.0f, 2.0f, 3.0f}, 1.0f, 3.0f,
                  {0, 32765, 65530}, {1.0f, kThird, 3.0f}},
        ChunkCase{"reserved_outside_range_16", 8, 2,
                  {-1.0f, 0.0f, 1.0f, NaN, -999.25f, -Inf},
                  -1.0f, 1.0f,
                  {0, 0xFFFD, 65530, 0xFFFF, 0xFFFE, 0xFFFF},
                  {-1.0f, 0.0f, 1.0f, NaN, -999.25f, NaN}},
        // 8-bit: -999.25 is an ordinary value.
        ChunkCase{"null_is_ordinary_8", 8, 1, {-999.25f, 1000.0f}, -999.25f, 1000.0f,
                  {0, 253}, {-999.25f, 1000.0f}},
        ChunkCase{"reserved_only_8", 8, 1, {NaN, 0.0f, Inf, -Inf, -0.0f}, Inf, -Inf,
                  {0xFF, 0xFE, 0xFF, 0xFF, 0xFE}, {NaN, 0.0f, NaN, NaN, 0.0f}},
        ChunkCase{"constant_8", 8, 1, {-7.5f, 0.0f, -7.5f}, -7.5f, -7.5f, {0, 0xFE, 0},
                  {-7.5f, 0.0f, -7.5f}},
        // (2 - 1) * 253 / 2 + 0.5 = 127.
        ChunkCase{"ends_and_middle_8", 8, 1, {1.0f, 2.0f, 3.0f}, 1.0f, 3.0f, {0, 127, 253},
                  {1.0f, static_cast<float>(127.0 * (2.0 / 253.0) + 1.0), 3.0f}},
        // Version 1 16-bit: zero and -999.25 are ordinary, codes round to
        // nearest over 0..65534.  0 -> 999.25 * 65534 / 1001.25 = 65403.10.
        ChunkCase{"version1_16", 1, 2, {0.0f, -999.25f, 2.0f, NaN}, -999.25f, 2.0f,
                  {65403, 0, 65534, 0xFFFF},
                  {static_cast<float>((65403.0 / 65534.0) * 1001.25 - 999.25), -999.25f, 2.0f, NaN}},
        // Version 1 has no infinity code; infinities are stored as NaN.
        ChunkCase{"version1_infinity_16", 1, 2, {Inf, 1.0f, -Inf, 3.0f}, 1.0f, 3.0f,
                  {0xFFFF, 0, 0xFFFF, 65534}, {NaN, 1.0f, NaN, 3.0f}},
        ChunkCase{"version1_constant_16", 1, 2, {4.0f, 4.0f}, 4.0f, 4.0f, {0, 0}, {4.0f, 4.0f}}),
    [](const ::testing::TestParamInfo<ChunkCase> &info) { return std::string(info.param.name); });

// A 100-sample trace at 32 samples per brick: chunks of 32, 32, 32 and 4,
// each with its own range, back to back.
TEST(SampleConvert, TraceSplitsIntoChunksWithTheirOwnRanges) {
  std::vector<float> trace(100);
  for (int i = 0; i < 100; ++i) trace[i] = static_cast<float>(i);  // sample 0 is 0.0
  struct Expect {
    int bytes;
    // Four ranges of 8 bytes plus the codes: 32 + 200 = 232, or 32 + 100 = 132.
    size_t total;
    size_t chunk_bytes;  // of a full chunk
  };
  for (const Expect e : {Expect{2, 232, 72}, Expect{1, 132, 40}}) {
    SCOPED_TRACE(e.bytes);
    const Bytes stored = encode(8, trace, 32, e.bytes);
    ASSERT_EQ(stored.size(), e.total);
    // Chunk 0 leaves out the zero: its range is 1..31.
    EXPECT_EQ(f32_at(stored, 0), 1.0f);
    EXPECT_EQ(f32_at(stored, 4), 31.0f);
    EXPECT_EQ(code_at(stored, 8, e.bytes), e.bytes == 2 ? 0xFFFDu : 0xFEu);
    // Chunks 1 and 2 contain no zero, so their first sample is also their minimum. Chunk 1 holds
    // 32..63 and, with 2-byte codes, starts at byte 72.
    for (int k = 1; k < 3; ++k) {
      EXPECT_EQ(f32_at(stored, k * e.chunk_bytes), 32.0f * k);
      EXPECT_EQ(f32_at(stored, k * e.chunk_bytes + 4), 32.0f * k + 31);
    }
    // The short chunk follows directly, without padding to full size: with 2-byte codes it starts
    // at 216 and ends at 216 + 8 + 8 = 232.
    const size_t last = 3 * e.chunk_bytes;
    EXPECT_EQ(f32_at(stored, last), 96.0f);
    EXPECT_EQ(f32_at(stored, last + 4), 99.0f);
    EXPECT_EQ(code_at(stored, last + 8, e.bytes), 0u);
    // The fourth and last sample is the chunk's maximum, so it gets the top ordinary code.
    EXPECT_EQ(code_at(stored, last + 8 + 3 * e.bytes, e.bytes), e.bytes == 2 ? 65530u : 253u);

    const std::vector<float> back = decode(8, stored, 100, 32, e.bytes);
    // Half a step of the widest chunk, which spans 31: about 0.061 for 8-bit and 0.00024 for
    // 16-bit codes. The factor leaves room for float rounding.
    const double bound = 31.0 / (e.bytes == 2 ? 65530 : 253) / 2 * 1.0001;
    for (int i = 0; i < 100; ++i) EXPECT_NEAR(back[i], trace[i], bound) << i;
    EXPECT_EQ(word(back[0]), word(0.0f));
  }
}

// Reference range of a chunk, written the slow way.
std::pair<float, float> reference_range(const float *s, int n, bool null_reserved) {
  // Starting inverted means a chunk with nothing ordinary returns {Inf, -Inf}, which is also what
  // the encoder stores for it.
  float lo = Inf, hi = -Inf;
  for (int i = 0; i < n; ++i) {
    // The comparison with 0.0f also catches -0.0. The null value is skipped only when it has a
    // code of its own, which is the 16-bit case.
    if (!std::isfinite(s[i]) || s[i] == 0.0f || (null_reserved && s[i] == -999.25f)) continue;
    lo = std::min(lo, s[i]);
    hi = std::max(hi, s[i]);
  }
  return {lo, hi};
}

// Random traces of awkward lengths and brick sizes with special values
// sprinkled in: every chunk stores its true range, reserved values come back
// exactly and ordinary ones within half a quantisation step.
TEST(SampleConvert, RoundTripsWithinHalfAStep) {
  // A fixed seed makes a failure repeatable.
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<float> value(-3000.0f, 5000.0f);
  std::uniform_int_distribution<int> pick(0, 39);
  const float specials[] = {NaN, Inf, -Inf, 0.0f, -0.0f, -999.25f};
  for (const int bytes : {1, 2}) {
    // Sizes just below, at and just above 8 leave remainders around a group of eight floats, the
    // width of an AVX2 register.
    for (const int spb : {1, 7, 8, 9, 32, 33, 64}) {
      for (const int count : {1, 5, 8, 31, 32, 33, 100, 1501}) {
        std::vector<float> trace(static_cast<size_t>(count));
        for (float &s : trace) {
          const int p = pick(rng);
          // One draw both decides and selects: 6 of the 40 outcomes are special, and the same
          // number indexes the six entries.
          s = p < 6 ? specials[p] : value(rng);
        }
        SCOPED_TRACE("bytes " + std::to_string(bytes) + " spb " + std::to_string(spb) + " count " +
                     std::to_string(count));
        const Bytes stored = encode(8, trace, spb, bytes);
        const std::vector<float> back = decode(8, stored, count, spb, bytes);
        // Walks the stored bytes by each chunk's real size, since the last chunk may be shorter
        // than spb.
        size_t offset = 0;
        for (int start = 0; start < count; start += spb) {
          const int n = std::min(spb, count - start);
          const auto [lo, hi] = reference_range(&trace[start], n, bytes == 2);
          ASSERT_EQ(f32_at(stored, offset), lo) << "chunk at " << start;
          ASSERT_EQ(f32_at(stored, offset + 4), hi) << "chunk at " << start;
          // The subtraction is done in double. Constant chunks and inverted ranges get 0, as the
          // latter would otherwise give minus infinity. A range of -3000..5000 gives about 15.8
          // for 8-bit and 0.061 for 16-bit codes. The extra 1e-3 allowed below covers float
          // spacing, which is about 0.0005 near 5000.
          const double half_step = (hi > lo ? (double(hi) - lo) / (bytes == 2 ? 65530 : 253) : 0) / 2;
          for (int i = start; i < start + n; ++i) {
            const float s = trace[i];
            // Special values are sorted out before the tolerance check. With 8-bit codes -999.25
            // falls through to that check, because it is scaled like any other value.
            if (std::isnan(s) || std::isinf(s))
              ASSERT_EQ(word(back[i]), QUIET_NAN_WORD) << i;
            else if (s == 0.0f)
              ASSERT_EQ(word(back[i]), word(0.0f)) << i;
            else if (bytes == 2 && s == -999.25f)
              ASSERT_EQ(back[i], -999.25f) << i;
            else
              ASSERT_NEAR(back[i], s, half_step * 1.0001 + 1e-3) << i;
          }
          offset += 8 + static_cast<size_t>(n * bytes);
        }
      }
    }
  }
}

// Turns the vector encoder on or off for one scope.
class EncoderChoice {
 public:
  // Members are initialised in the order they are declared, so the call for was_ runs first and
  // the one for now_ last, which leaves the requested encoder in force. Swapping the two
  // declarations would leave `true` as the last request.
  explicit EncoderChoice(bool vector) : was_(use_vector_encoder(true)), now_(use_vector_encoder(vector)) {}
  ~EncoderChoice() { use_vector_encoder(was_); }
  // After asking for the vector encoder, tests use this to find out whether the processor can run
  // it.
  bool vector() const { return now_; }

 private:
  bool was_;
  bool now_;
};

// Samples drawn to reach every corner of the encoders: ordinary values of
// every magnitude (denormals, neighbours a few ulps apart, values near the
// float limits), each special value, and chunks that are constant, all
// special or wider than the largest float.
std::vector<float> awkward_trace(std::mt19937 &rng, int count, int spb) {
  // Includes NaNs with a set sign, with a payload and of the signalling kind, all of which must
  // end up as the same code.
  const float specials[] = {NaN, -NaN, Inf, -Inf, 0.0f, -0.0f, -999.25f,
                            std::bit_cast<float>(0x7F800001u), std::bit_cast<float>(0xFFC12345u)};
  // Neighbours of the special values belong here too: -999.2499 must not be taken for the null
  // value, nor a denormal for zero.
  const float limits[] = {3.0e38f, -3.0e38f, std::numeric_limits<float>::max(),
                          -std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(),
                          -std::numeric_limits<float>::denorm_min(), 1.0e-40f, -999.2499f};
  // Styles 4 and 5 both reach the default branch, so about a third of the chunks are a normal
  // mixture.
  std::uniform_int_distribution<int> style(0, 5), pick(0, 99), exponent(-40, 38);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> trace(static_cast<size_t>(count));
  for (int start = 0; start < count; start += spb) {
    const int chunk_style = style(rng);
    // The power runs from 1e-40, a denormal, to 1e38. As the factor is at most 1 in size, base
    // cannot overflow.
    const float base = unit(rng) * std::pow(10.0f, static_cast<float>(exponent(rng)));
    for (int i = start; i < std::min(count, start + spb); ++i) {
      const int p = pick(rng);
      float &s = trace[static_cast<size_t>(i)];
      switch (chunk_style) {
        case 0: s = base; break;                                                // constant
        case 1: s = specials[p % std::size(specials)]; break;                   // nothing ordinary
        // Each sample is the neighbour directly above or below base, so the chunk has at most two
        // distinct values.
        case 2: s = std::nextafter(base, p < 50 ? Inf : -Inf); break;            // a few ulps wide
        // About one sample in ten is a limit. A chunk that draws both 3.0e38 and -3.0e38 has a
        // width of 6.0e38, beyond the largest float of about 3.4e38.
        case 3: s = p < 10 ? limits[p % std::size(limits)] : unit(rng) * 1e30f; break;
        default:
          // Ordinary samples lie between 0 and twice base, all on one side of zero, and stay
          // finite because base is at most 1e38 in size.
          s = p < 8 ? specials[p % std::size(specials)] : unit(rng) * std::fabs(base) + base;
      }
    }
  }
  return trace;
}

// The AVX2 kernels give exactly the bytes of the portable encoder: every
// reader decodes them the same way, whichever machine wrote the volume.
TEST(SampleConvert, VectorEncoderMatchesPortableByteForByte) {
  // The temporary lives only until the condition has been evaluated, so this merely asks and
  // leaves no choice in force for the test body.
  if (!EncoderChoice(true).vector()) GTEST_SKIP() << "this processor has no AVX2";
  std::mt19937 rng(20261216);
  for (const int bytes : {1, 2}) {
    for (const int spb : {1, 3, 8, 9, 16, 31, 32, 33, 100}) {
      for (int round = 0; round < 40; ++round) {
        // Between 1 and 400 samples, never an empty trace.
        const int count = 1 + static_cast<int>(rng() % 400);
        const std::vector<float> trace = awkward_trace(rng, count, spb);
        Bytes portable, vector;
        {
          // Each choice ends with its own block, so the first has been undone before the second is
          // made.
          EncoderChoice choice(false);
          portable = encode(8, trace, spb, bytes);
        }
        {
          EncoderChoice choice(true);
          vector = encode(8, trace, spb, bytes);
        }
        ASSERT_EQ(vector, portable) << "bytes " << bytes << " spb " << spb << " count " << count;
      }
    }
  }
}

// A trace encoded in one call into slices a brick apart holds, in each
// slice, what encoding that chunk alone gives; a chunk wider than the
// largest float in the middle is handed from the kernels to the portable
// code and back.
TEST(SampleConvert, StridedEncodingMatchesChunkByChunk) {
  std::mt19937 rng(77);
  for (const bool vector : {false, true}) {
    EncoderChoice choice(vector);
    // Without AVX2 only the portable pass runs; the test is not skipped as a whole.
    if (vector && !choice.vector()) continue;
    for (const int bytes : {1, 2}) {
      for (const int spb : {7, 32}) {
        // Five chunks with a short last one: 32 samples end in a chunk of 4 for spb 7, and 157 end
        // in one of 29 for spb 32.
        const int count = 5 * spb - 3;
        std::vector<float> trace = awkward_trace(rng, count, spb);
        trace[static_cast<size_t>(2 * spb)] = -3.0e38f;  // chunk 2 is too wide
        trace[static_cast<size_t>(2 * spb + 1)] = 3.0e38f;
        const size_t slice = 8 + static_cast<size_t>(spb * bytes);
        // The odd gap also puts slices at unaligned addresses: with 32 samples of 2 bytes, a slice
        // is 72 bytes and the next one starts at 77.
        const size_t stride = slice + 5;  // gaps between the slices stay untouched
        Bytes strided(stride * 5, 0xAA);
        encode_samples_strided(8, trace.data(), strided.data(), stride, count, spb, bytes);
        for (int k = 0; k < 5; ++k) {
          const int n = std::min(spb, count - k * spb);
          const std::vector<float> chunk(trace.begin() + k * spb, trace.begin() + k * spb + n);
          // Uses the encoder in force for this pass, so strided and contiguous output of the same
          // encoder are compared.
          const Bytes alone = encode(8, chunk, spb, bytes);
          const auto at = strided.begin() + static_cast<ptrdiff_t>(stride * k);
          EXPECT_TRUE(std::equal(alone.begin(), alone.end(), at))
              << "vector " << vector << " bytes " << bytes << " spb " << spb << " chunk " << k;
          // The check starts at the chunk's own length, not at the full slice. For the short last
          // chunk the unused code space must therefore stay untouched as well: bytes 66 to 76 with
          // 32 samples of 2 bytes.
          EXPECT_TRUE(std::all_of(at + static_cast<ptrdiff_t>(alone.size()),
                                  at + static_cast<ptrdiff_t>(stride), [](unsigned char c) { return c == 0xAA; }))
              << "chunk " << k << " wrote past its codes";
        }
      }
    }
  }
}

// Ranges wider than the largest float: the single-precision difference
// overflows to infinity, which must not turn the chunk into NaN.
TEST(SampleConvert, RangeWiderThanFloatStillRoundTrips) {
  const std::vector<float> trace = {-3.0e38f, 3.0e38f, 1.0e38f, 0.0f, NaN};
  for (const int bytes : {1, 2}) {
    SCOPED_TRACE(bytes);
    for (const int version : {1, 8}) {
      if (bytes == 1 && version == 1) continue;
      const Bytes stored = encode(version, trace, 32, bytes);
      EXPECT_EQ(f32_at(stored, 0), -3.0e38f);
      EXPECT_EQ(f32_at(stored, 4), 3.0e38f);
      const std::vector<float> back = decode(version, stored, 5, 32, bytes);
      // A whole step is allowed, about 9.2e33 for 16-bit codes. Version 1 divides by 65534, so its
      // slightly smaller step fits the same bound.
      const double step = 6.0e38 / (bytes == 2 ? 65530 : 253);
      EXPECT_NEAR(back[0], -3.0e38, step);
      EXPECT_NEAR(back[1], 3.0e38, step);
      EXPECT_NEAR(back[2], 1.0e38, step);
      // Version 8 has a code for zero. In version 1 zero is scaled, but it lies exactly midway:
      // code 32767 of 65534 is one half, which decodes to exactly 0.
      EXPECT_EQ(back[3], 0.0f);
      EXPECT_TRUE(std::isnan(back[4]));
    }
  }
}

// Decoding stored chunks built by hand.
TEST(SampleConvert, DecodesHandBuiltChunks) {
  struct Case {
    const char *name;
    float min, max;
    std::vector<uint16_t> codes;
    std::vector<float> expected;
  };
  // Reserved codes are decoded without the range, so they keep their meaning even when the minimum
  // is NaN. In the last case the step is 65530 / 65530 = 1, so each code decodes to its own
  // number.
  const Case cases[] = {
      // A range that is not finite cannot scale anything.
      {"nan_min", NaN, 1.0f, {0, 100, 0xFFFD, 0xFFFE}, {NaN, NaN, 0.0f, -999.25f}},
      {"infinite_max", 0.5f, Inf, {0, 65530}, {NaN, NaN}},
      // The unused codes above 65530 are scaled like the others.
      {"unused_codes", 0.0f, 65530.0f, {65530, 65531, 65532}, {65530.0f, 65531.0f, 65532.0f}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stored(8 + 2 * c.codes.size());
    // Layout of a chunk: minimum, maximum, then the codes, all in the machine's byte order.
    std::memcpy(stored.data(), &c.min, 4);
    std::memcpy(stored.data() + 4, &c.max, 4);
    std::memcpy(stored.data() + 8, c.codes.data(), 2 * c.codes.size());
    const std::vector<float> back = decode(8, stored, static_cast<int>(c.codes.size()), 32, 2);
    for (size_t i = 0; i < back.size(); ++i)
      expect_same_sample(c.expected[i], back[i], "sample " + std::to_string(i));
  }
}

TEST(SampleConvert, FloatToFloatCopiesOrLeavesInPlace) {
  const std::vector<float> trace = {1.5f, NaN, -999.25f, 0.0f, 7.0f};
  std::vector<float> out(5, 0.0f);
  EXPECT_EQ(convert_samples(8, trace.data(), out.data(), 5, 10, 4, 4), 0);
  // Compares the 20 bytes of five floats, because the NaN in the trace would make a comparison by
  // value fail.
  EXPECT_EQ(std::memcmp(out.data(), trace.data(), 20), 0);

  std::vector<float> same = trace;
  // Source and destination may be the same buffer when both sides are floats.
  EXPECT_EQ(convert_samples(8, same.data(), same.data(), 5, 10, 4, 4), 0);
  EXPECT_EQ(std::memcmp(same.data(), trace.data(), 20), 0);

  // Stored 16-bit bricks are copied with their ranges: 8 + 2n per chunk.
  const Bytes stored = encode(8, trace, 2, 2);
  // Five samples at two per chunk make three chunks: 3 * 8 + 10 = 34 bytes, plus one guard byte.
  Bytes copy(stored.size() + 1, 0x55);
  EXPECT_EQ(convert_samples(8, stored.data(), copy.data(), 5, 2, 2, 2), 0);
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), copy.begin()));
  EXPECT_EQ(copy.back(), 0x55);
}

TEST(SampleConvert, StoredSizes) {
  struct Case {
    int count, spb, bytes;
    size_t expected;
  };
  // Floats are stored without ranges, so 100 samples take 400 bytes whatever the brick size. One
  // sample beyond a full chunk costs a new range: 72 + 8 + 2 = 82. No samples means no chunk and
  // no bytes.
  const Case cases[] = {
      {100, 32, 2, 232}, {100, 32, 1, 132}, {100, 10, 4, 400}, {32, 32, 2, 72},
      {33, 32, 2, 82},   {1, 32, 1, 9},     {0, 32, 2, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(stored_samples_bytes(c.count, c.spb, c.bytes), c.expected)
        << c.count << " samples, " << c.spb << " per brick, " << c.bytes << " bytes";
}

uint32_t load_word(const Bytes &b, size_t offset) {
  uint32_t v;
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}

// Works out the expected swap with the compiler's builtin, independently of su_swab_data.
uint32_t swapped32(const Bytes &b, size_t offset) { return __builtin_bswap32(load_word(b, offset)); }

TEST(SampleConvert, SwabReversesEachStoredWord) {
  std::vector<float> trace(100);
  for (int i = 0; i < 100; ++i) trace[i] = 0.25f * i - 3.0f;
  for (const int bytes : {1, 2, 4}) {
    SCOPED_TRACE(bytes);
    const int spb = bytes == 4 ? 10 : 32;
    Bytes original(stored_samples_bytes(100, spb, bytes));
    convert_samples(8, trace.data(), original.data(), 100, spb, 4, bytes);
    Bytes swapped = original;
    su_swab_data(swapped.data(), 100, spb, bytes);

    // Floats are one run of 4-byte words, while coded data must be walked chunk by chunk, because
    // each range is two 4-byte words and the codes after it have another width.
    if (bytes == 4) {
      for (size_t off = 0; off < swapped.size(); off += 4)
        EXPECT_EQ(swapped32(swapped, off), load_word(original, off)) << off;
    } else {
      size_t off = 0;
      for (int start = 0; start < 100; start += spb) {
        const size_t n = static_cast<size_t>(std::min(spb, 100 - start));
        EXPECT_EQ(swapped32(swapped, off), load_word(original, off));
        EXPECT_EQ(swapped32(swapped, off + 4), load_word(original, off + 4));
        for (size_t i = 0; i < n; ++i) {
          const size_t at = off + 8 + i * bytes;
          if (bytes == 2) {
            EXPECT_EQ(swapped[at], original[at + 1]);
            EXPECT_EQ(swapped[at + 1], original[at]);
          } else {
            EXPECT_EQ(swapped[at], original[at]) << "8-bit codes have no byte order";
          }
        }
        off += 8 + n * bytes;
      }
      // Shows that the walk over the chunks covered the whole buffer.
      EXPECT_EQ(off, swapped.size());
    }
    // Swapping is its own inverse, so a second pass must restore every byte.
    su_swab_data(swapped.data(), 100, spb, bytes);
    EXPECT_EQ(swapped, original);
  }
}

using SampleConvertDeathTest = ::testing::Test;

TEST(SampleConvertDeathTest, RefusesSizesItCannotConvert) {
  float in[4] = {}, out[4] = {};
  // Equal sizes on both sides are not enough for a plain copy: the size itself must be 1, 2 or 4.
  EXPECT_DEATH(convert_samples(8, in, out, 4, 32, 3, 3), "invalid bytes per sample: 3");
  // Changing between the two code widths directly is refused; one side has to be floats. The bars
  // are escaped because the message is matched as a regular expression, where a bare bar means
  // alternation.
  EXPECT_DEATH(convert_samples(8, in, out, 4, 32, 2, 1), "out == 4 \\|\\| in == 4");
  EXPECT_DEATH(convert_samples(8, in, out, 4, 32, 4, 3), "out == 1 \\|\\| out == 2 \\|\\| out == 4");
  EXPECT_DEATH(convert_samples(8, in, out, 4, 32, 8, 4), "in == 1 \\|\\| in == 2 \\|\\| in == 4");
  EXPECT_DEATH(su_swab_data(in, 4, 32, 3), "bytes == 2");
}

}  // namespace
}  // namespace zemio
