#include "comp/zlib_comp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace zemio {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &x : b) x = static_cast<unsigned char>(rng());
  return b;
}

// A brick of 16-bit samples: smooth codes, compressible but not trivially.
Bytes smooth_brick(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i / 7) ^ (i % 3));
  return b;
}

// Compressed with a brick's own size as room, then back.
TEST(Zlib, RoundTrips) {
  struct Case {
    const char *name;
    Bytes data;
  };
  Bytes nan_brick(4096);
  for (size_t i = 0; i < nan_brick.size(); i += 4) {
    const uint32_t nan = 0x7FC00000u;
    std::memcpy(nan_brick.data() + i, &nan, 4);
  }
  const Case cases[] = {
      {"zeros", Bytes(1000, 0)},
      {"quiet NaN brick", nan_brick},
      {"smooth codes", smooth_brick(65536)},
      {"single byte run", Bytes(1, 0x42)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packed(c.data.size() + 64);  // room for streams that do not shrink
    ErrorSlot error;
    const int64_t n = zlib_compress(packed.data(), packed.size(), c.data.data(), c.data.size(), error);
    ASSERT_GT(n, 0);
    EXPECT_FALSE(error.has_value());
    // Exactly one zlib stream: deflate method, header check multiple of 31.
    EXPECT_EQ(packed[0] & 0x0F, 8);
    EXPECT_EQ(((packed[0] << 8) | packed[1]) % 31, 0);

    Bytes back(c.data.size() + 16, 0xEE);
    const int64_t m = zlib_decompress(back.data(), c.data.size(), packed.data(), static_cast<size_t>(n), error);
    ASSERT_EQ(m, static_cast<int64_t>(c.data.size())) << (error ? error->message : "");
    EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), back.begin()));
    EXPECT_EQ(back[c.data.size()], 0xEE) << "wrote past the capacity";
  }
}

TEST(Zlib, CompressibleBricksShrink) {
  const Bytes zeros(1000, 0);
  Bytes packed(1000);
  ErrorSlot error;
  const int64_t n = zlib_compress(packed.data(), packed.size(), zeros.data(), zeros.size(), error);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, 50);
}

// A brick that does not shrink is not an error: -1 with no error, so the
// caller stores it raw.
TEST(Zlib, IncompressibleBrickDoesNotFit) {
  for (const size_t size : {size_t{1000}, size_t{65536}}) {
    SCOPED_TRACE(size);
    const Bytes noise = random_bytes(size, 99);
    Bytes packed(size + 8, 0xEE);
    ErrorSlot error;
    EXPECT_EQ(zlib_compress(packed.data(), size, noise.data(), size, error), -1);
    EXPECT_FALSE(error.has_value());
    EXPECT_EQ(packed[size], 0xEE) << "wrote past the capacity";
  }
  // No room at all is the same answer.
  const Bytes zeros(100, 0);
  unsigned char none[1];
  ErrorSlot error;
  EXPECT_EQ(zlib_compress(none, 0, zeros.data(), zeros.size(), error), -1);
  EXPECT_FALSE(error.has_value());
}

TEST(Zlib, DamagedStreamsAreRefused) {
  const Bytes brick = smooth_brick(8192);
  Bytes packed(brick.size());
  ErrorSlot error;
  const int64_t n = zlib_compress(packed.data(), packed.size(), brick.data(), brick.size(), error);
  ASSERT_GT(n, 10);
  packed.resize(static_cast<size_t>(n));

  Bytes flipped_body = packed;
  flipped_body[flipped_body.size() / 2] ^= 0x5A;
  Bytes flipped_check = packed;
  flipped_check.back() ^= 0x01;  // Adler-32 of the data
  Bytes bad_header = packed;
  bad_header[1] ^= 0x01;

  struct Case {
    const char *name;
    Bytes stream;
    size_t capacity;
    const char *message;
  };
  const Case cases[] = {
      {"not a zlib stream", Bytes(64, 'x'), brick.size(), "zlib decompression failed (inflate returned -3)"},
      {"bad header check", bad_header, brick.size(), "zlib decompression failed (inflate returned -3)"},
      {"wrong checksum", flipped_check, brick.size(), "zlib decompression failed (inflate returned -3)"},
      {"truncated", Bytes(packed.begin(), packed.begin() + n / 2), brick.size(),
       "zlib decompression failed (inflate returned -5)"},
      {"no trailer", Bytes(packed.begin(), packed.end() - 4), brick.size(),
       "zlib decompression failed (inflate returned -5)"},
      {"empty", Bytes(), brick.size(), "zlib decompression failed (inflate returned -5)"},
      {"destination too small", packed, brick.size() - 1, "zlib decompression failed (inflate returned -5)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(brick.size() + 16, 0xEE);
    ErrorSlot err;
    EXPECT_EQ(zlib_decompress(out.data(), c.capacity, c.stream.data(), c.stream.size(), err), -1);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->domain, ZEMIO_ERROR_DOMAIN);
    EXPECT_EQ(err->code, ZEMIO_ERROR_INCONSISTENT);
    EXPECT_EQ(err->message, c.message);
    for (size_t i = c.capacity; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "wrote past the capacity";
  }

  // A flipped byte in the middle: refused one way or another, never a crash
  // or an overrun.
  Bytes out(brick.size() + 16, 0xEE);
  ErrorSlot err;
  EXPECT_EQ(zlib_decompress(out.data(), brick.size(), flipped_body.data(), flipped_body.size(), err), -1);
  EXPECT_TRUE(err.has_value());
  EXPECT_EQ(out[brick.size()], 0xEE);
}

// Every truncation of a stored brick is refused.  A changed byte is refused
// or inflates to a brick of the right length (the stream's Adler-32 cannot
// catch every change), and nothing is ever written beyond the destination.
TEST(Zlib, DamageNeverOverruns) {
  const Bytes brick = smooth_brick(2048);
  Bytes packed(brick.size());
  ErrorSlot error;
  const int64_t n = zlib_compress(packed.data(), packed.size(), brick.data(), brick.size(), error);
  ASSERT_GT(n, 0);
  packed.resize(static_cast<size_t>(n));
  Bytes out(brick.size() + 16);
  for (size_t len = 0; len < packed.size(); ++len) {
    ErrorSlot err;
    ASSERT_EQ(zlib_decompress(out.data(), brick.size(), packed.data(), len, err), -1) << len;
    ASSERT_TRUE(err.has_value());
  }
  int refused = 0;
  for (size_t i = 0; i < packed.size(); ++i) {
    for (const unsigned char flip : {0x01, 0x10, 0x80}) {
      Bytes damaged = packed;
      damaged[i] ^= flip;
      std::fill(out.begin(), out.end(), 0xEE);
      ErrorSlot err;
      const int64_t m = zlib_decompress(out.data(), brick.size(), damaged.data(), damaged.size(), err);
      ASSERT_EQ(out[brick.size()], 0xEE) << "wrote past the capacity";
      if (m == -1) {
        ASSERT_TRUE(err.has_value());
        ++refused;
      } else {
        ASSERT_EQ(m, static_cast<int64_t>(brick.size())) << i;
      }
    }
  }
  EXPECT_GT(refused, static_cast<int>(packed.size()) * 3 * 9 / 10);
}

}  // namespace
}  // namespace zemio
