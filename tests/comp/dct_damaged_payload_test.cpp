/*
 * Feeds dct_decompress damaged payloads and wrong arguments, and checks that a refusal returns -1
 * with an error and that a refused payload leaves the output buffers as they were. Payload damage
 * is done before zipping, so zlib's checksum still matches and the payload parser itself has to
 * notice it. A hand-made payload with known codes gives exact messages and sample values, while
 * one produced by dct_compress is altered byte by byte and cut at each length. decode() prefills
 * the buffers with a pattern to detect stray writes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "comp/dct_compress.h"
#include "comp/dct_decompress.h"
#include "comp/dct_endian.h"
#include "comp/zlib_comp.h"
#include "dct_test_bricks.h"

namespace zemio {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr dct_extents EXTENTS{1000, 2, 1};  // n = 2000: bitmaps of 250 bytes
constexpr size_t EXTRA = 5;                 // one bitmap byte and the checksum word

// A payload made by hand: scale 0.5, no NaN or zero, codes 0, 1, ..., 99,
// 0, 1, ... (one byte each), both traces present.
Bytes hand_made_payload() {
  // The 25 header bytes are filled in last; the two bitmaps stay zero, which marks no sample as
  // NaN or zero.
  Bytes p(25 + 2 * 250, 0);
  // Codes stop at 99, below the 0x7F marker that takes four more bytes, so 2000 codes are exactly
  // 2000 bytes.
  for (int i = 0; i < 2000; ++i) p.push_back(static_cast<unsigned char>(i % 100));
  // 0x03 sets the present bits of traces 0 and 1; the other four bytes are the checksum word.
  for (const unsigned char b : {0x03, 0x11, 0x22, 0x33, 0x44}) p.push_back(b);
  dct_header h;
  h.scale = 0.5;
  h.extents = EXTENTS;
  // Must follow the pushes, because the field records the whole payload: 25 + 500 + 2000 + 5 =
  // 2530 bytes.
  h.payload_size = static_cast<uint32_t>(p.size());
  store_dct_header(p.data(), h);
  return p;
}

// The size field sits at byte 20 of the header. A payload that was cut or extended needs it
// updated, or the size check refuses it before the check under test is reached.
void set_payload_size(Bytes &p, size_t size) { store_little_endian<uint32_t>(p.data() + 20, static_cast<uint32_t>(size)); }

Bytes zipped(const Bytes &payload) {
  // zlib_compress returns -1 when the stream does not fit, so the room is generous; the 64 extra
  // bytes also serve the empty payload of the truncation loop.
  Bytes out(payload.size() * 2 + 64);
  ErrorSlot error;
  const int64_t n = zlib_compress(out.data(), out.size(), payload.data(), payload.size(), error);
  EXPECT_GT(n, 0);
  out.resize(static_cast<size_t>(n));
  return out;
}

struct decode_result {
  int64_t length;
  ErrorSlot error;
  bool untouched;  // samples and tail still hold what they held before
};

// Runs one decode into buffers filled with 0xEE. The untouched flag matters for failures, where
// both the samples and the tail must still hold the pattern.
decode_result decode(const Bytes &source, dct_extents extents = EXTENTS, size_t tail_bytes = EXTRA) {
  Bytes samples(extents.samples() * 4, 0xEE);
  Bytes tail(tail_bytes, 0xEE);
  decode_result r;
  r.length = dct_decompress(samples, extents, tail, source, false, r.error);
  r.untouched = std::all_of(samples.begin(), samples.end(), [](unsigned char b) { return b == 0xEE; }) &&
                std::all_of(tail.begin(), tail.end(), [](unsigned char b) { return b == 0xEE; });
  return r;
}

TEST(DctDamagedPayload, TheHandMadePayloadDecodes) {
  const Bytes payload = hand_made_payload();
  Bytes samples(2000 * 4);
  Bytes tail(EXTRA);
  ErrorSlot error;
  ASSERT_EQ(dct_decompress(samples, EXTENTS, tail, zipped(payload), false, error),
            static_cast<int64_t>(payload.size()));
  EXPECT_EQ(tail, Bytes(payload.end() - 5, payload.end()));
  // Rebuilt from the definition of the inverse DCT-IV: (1 / (2000 * 4)) *
  // sum over both dimensions of 2 cos(...) * 2 cos(...) * code * scale.
  for (const size_t i : {size_t{0}, size_t{999}, size_t{1000}, size_t{1777}}) {
    // Codes and samples share one order, x fastest: i = 1777 is sample 777 of trace 1, and k
    // splits the same way. The divisors 8 and 4000 below are 4N for N = 2 and N = 1000.
    const size_t t = i / 1000, s = i % 1000;
    double sum = 0.0;
    for (size_t k = 0; k < 2000; ++k) {
      const size_t kt = k / 1000, ks = k % 1000;
      sum += (k % 100) * 0.5 * 2.0 * std::cos(M_PI * (2.0 * t + 1) * (2.0 * kt + 1) / 8.0) * 2.0 *
             std::cos(M_PI * (2.0 * s + 1) * (2.0 * ks + 1) / 4000.0);
    }
    float v;
    std::memcpy(&v, samples.data() + 4 * i, 4);
    EXPECT_NEAR(v, sum / 8000.0, 1e-4) << i;
  }
}

TEST(DctDamagedPayload, DamageIsAnErrorWithItsMessage) {
  const Bytes good = hand_made_payload();
  const size_t L = good.size();
  const size_t tail_at = L - EXTRA;

  Bytes narrow = good;  // x = 500
  store_little_endian<uint32_t>(narrow.data() + 8, 500);
  // Only the field changes here: it says 2531 while the payload still has 2530 bytes.
  Bytes size_off = good;
  set_payload_size(size_off, L + 1);
  // 125 bytes hold the header and part of the first bitmap, while header, bitmaps and tail need 25
  // + 500 + 5 = 530.
  Bytes short_bitmaps(good.begin(), good.begin() + 125);
  set_payload_size(short_bitmaps, 125);
  Bytes code_missing = good;  // one code fewer
  code_missing.erase(code_missing.begin() + tail_at - 1);
  set_payload_size(code_missing, L - 1);
  Bytes marker_at_end = good;  // the last code claims four more bytes
  marker_at_end[tail_at - 1] = 0x7F;
  Bytes byte_too_many = good;
  // The inserted byte lies after the 2000th code, so the codes are complete and one byte is left
  // over before the tail.
  byte_too_many.insert(byte_too_many.begin() + tail_at, 0x01);
  set_payload_size(byte_too_many, L + 1);
  Bytes nan_scale = good;
  store_little_endian_double(nan_scale.data(), std::numeric_limits<double>::quiet_NaN());
  Bytes infinite_scale = good;
  store_little_endian_double(infinite_scale.data(), -std::numeric_limits<double>::infinity());
  dct_layout layout;
  ASSERT_TRUE(dct_layout_for(EXTENTS, EXTRA, layout));
  // The contents do not matter: inflating needs one byte more than the working buffer has, so zlib
  // stops with -5 before a header is read.
  Bytes oversized = good;  // more than the largest payload of this brick
  oversized.resize(layout.working_buffer_bytes + 1, 0);

  struct Case {
    const char *name;
    Bytes source;
    std::string message;
  };
  // In zlib, -3 is a data error and -5 a buffer error. The 'x' bytes fail the header check, as
  // 0x7878 = 30840 leaves 26 when divided by 31; an empty stream just runs out of input.
  const Case cases[] = {
      {"not a zlib stream", Bytes(64, 'x'), "zlib decompression failed (inflate returned -3)"},
      {"empty stream", Bytes(), "zlib decompression failed (inflate returned -5)"},
      {"larger than any payload of the brick", zipped(oversized), "zlib decompression failed (inflate returned -5)"},
      {"shorter than a header", zipped(Bytes(good.begin(), good.begin() + 10)),
       "The dct payload decompressed to 10 bytes which isn't enough for a 25 byte dct payload header"},
      {"other extents", zipped(narrow),
       "The caller's brick dimensions of (1000,2,1) do not match the DCT header dimensions of (500,2,1)"},
      {"payload size field off", zipped(size_off),
       "The dct payload decompressed to " + std::to_string(L) +
           " bytes while the dct payload header recorded a payload size of " + std::to_string(L + 1) + " bytes"},
      {"cut inside the bitmaps", zipped(short_bitmaps),
       "The dct payload of 125 bytes is too short for its two 250 byte bitmaps and 5 trailing bytes"},
      {"a code missing", zipped(code_missing), "The dct payload ended after 1999 of its 2000 coefficient codes"},
      {"a marker without its bytes", zipped(marker_at_end),
       "The dct payload ended after 1999 of its 2000 coefficient codes"},
      {"a byte after the codes", zipped(byte_too_many),
       "The dct payload has 1 bytes between its last coefficient code and its 5 trailing bytes"},
      {"NaN scale", zipped(nan_scale), "The dct payload header records an invalid scale (nan)"},
      {"infinite scale", zipped(infinite_scale), "The dct payload header records an invalid scale (-inf)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const decode_result r = decode(c.source);
    EXPECT_EQ(r.length, -1);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->domain, ZEMIO_ERROR_DOMAIN);
    EXPECT_EQ(r.error->code, ZEMIO_ERROR_INCONSISTENT);
    EXPECT_EQ(r.error->message, c.message);
    EXPECT_TRUE(r.untouched) << "a failed decode wrote into the brick";
  }
}

// Without coefficients the scale is not used: any value is fine.
TEST(DctDamagedPayload, ScaleIsIgnoredWithoutCoefficients) {
  Bytes p = hand_made_payload();
  // The codes are zeroed in place, not removed, so the length and the size field both stay 2530.
  std::fill(p.begin() + 25 + 500, p.end() - EXTRA, 0);
  p[24] = DCT_FLAG_NO_COEFFICIENTS;
  // DamageIsAnErrorWithItsMessage has this same NaN refused; the flag in byte 24 makes the
  // difference.
  store_little_endian_double(p.data(), std::numeric_limits<double>::quiet_NaN());
  const decode_result r = decode(zipped(p));
  EXPECT_EQ(r.length, static_cast<int64_t>(p.size()));
  EXPECT_FALSE(r.error.has_value());
}

TEST(DctDamagedPayload, CallerMistakesAreErrors) {
  const Bytes source = zipped(hand_made_payload());
  struct Case {
    const char *name;
    dct_extents extents;
    size_t tail;
  };
  // 65536 * 65536 * 2 is 2^33 samples, more than the 32-bit size field can count. Nine traces need
  // nine present bits, hence two bytes, and the last case offers one.
  const Case cases[] = {
      {"an extent of 0", {1000, 0, 1}, EXTRA},
      {"extents beyond the payload size field", {65536, 65536, 2}, EXTRA},
      {"no room for the present-trace bitmap", {10, 9, 1}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Sample room for real extents only; the others are refused first.
    Bytes samples(c.extents.samples() < 100000 ? c.extents.samples() * 4 : 16);
    Bytes tail(c.tail);
    ErrorSlot error;
    EXPECT_EQ(dct_decompress(samples, c.extents, tail, source, false, error), -1);
    ASSERT_TRUE(error.has_value());
    // rfind from position 0 can match only at the start, so this tests the prefix that sets a
    // caller's mistake apart from a damaged payload.
    EXPECT_EQ(error->message.rfind("programmer error: ", 0), 0u) << error->message;
  }
}

// Every single-byte change and every truncation of a real payload decodes
// or is refused; neither crashes nor writes outside the brick (the sanitizer
// builds of the fuzz target check the same at scale).
TEST(DctDamagedPayload, EveryByteOfARealPayload) {
  dct_test::test_brick brick = dct_test::synthetic_gather(64, 4, 2);
  // One NaN and one zero sample give the real payload the special values that the hand-made one
  // lacks.
  brick.at(1, 3) = std::numeric_limits<float>::quiet_NaN();
  brick.at(2, 9) = 0.0f;
  Bytes stored(brick.raw_bytes());
  dct_step_memory memory;
  dct_compress_settings settings;
  settings.step_memory = &memory;
  ErrorSlot error;
  const dct_compress_result c = dct_compress(stored, brick.sample_bytes(), brick.extents, brick.tail, settings, error);
  ASSERT_EQ(c.status, dct_compress_status::compressed);
  stored.resize(static_cast<size_t>(c.length));
  dct_layout layout;
  ASSERT_TRUE(dct_layout_for(brick.extents, brick.tail.size(), layout));
  // The working buffer has the size of the largest possible payload; the next line inflates into
  // it and then shrinks it to the returned length.
  Bytes payload(layout.working_buffer_bytes);
  payload.resize(static_cast<size_t>(zlib_decompress(payload.data(), payload.size(), stored.data(), stored.size(), error)));

  size_t refused = 0, decoded = 0;
  // Zips the damaged bytes afresh, so the parser sees them instead of zlib refusing the stream. A
  // failed ASSERT leaves only this lambda, and the loops below carry on.
  const auto check = [&](const Bytes &damaged) {
    const decode_result r = decode(zipped(damaged), brick.extents, brick.tail.size());
    if (r.length < 0) {
      ASSERT_TRUE(r.error.has_value());
      ASSERT_TRUE(r.untouched);
      ++refused;
    } else {
      ASSERT_EQ(r.length, static_cast<int64_t>(damaged.size()));
      ++decoded;
    }
  };
  for (size_t i = 0; i < payload.size(); ++i) {
    for (const unsigned char flip : {0x01, 0x80, 0xFF}) {
      Bytes damaged = payload;
      damaged[i] ^= flip;
      check(damaged);
    }
  }
  // The size field is not adjusted, so each cut is either shorter than the header or disagrees
  // with the recorded size.
  for (size_t len = 0; len < payload.size(); ++len) check(Bytes(payload.begin(), payload.begin() + len));
  // The truncations alone give exactly payload.size() refusals, so at least one changed byte must
  // be refused too.
  EXPECT_GT(refused, payload.size());  // every truncation at least
  EXPECT_GT(decoded, 0u);              // bitmap and code bytes that still parse
}

}  // namespace
}  // namespace zemio
