/*
 * Runs bricks of seismic traces through dct_compress and dct_decompress and holds the result
 * against the original samples. The helpers form a chain: compress_and_back gives a round_trip,
 * payload_of undoes the zlib stage so that header, masks and codes can be read, and
 * expect_exact_parts checks what may not change by a single bit. Everything else is lossy and is
 * judged by its signal-to-noise ratio. The search for a step size keeps state in a
 * dct_step_memory, so a test passes its own where the outcome must not depend on earlier bricks.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "comp/dct_compress.h"
#include "comp/dct_decompress.h"
#include "comp/zlib_comp.h"
#include "dct_test_bricks.h"
#include "test_support.h"

namespace zemio {
namespace {

using dct_test::read_su_traces;
using dct_test::snr_of;
using dct_test::synthetic_gather;
using dct_test::test_brick;

constexpr uint32_t QUIET_NAN_WORD = 0x7FC00000u;

// Floats are compared as words because NaN never equals itself and -0.0 equals 0.0, so a plain
// comparison could not check either rule.
uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

// What one trip leaves behind. When compression gives any status but compressed, decoded and tail
// stay empty and payload_length stays -1, so callers assert the status before they look at the
// rest.
struct round_trip {
  dct_compress_result compressed;
  std::vector<unsigned char> stored;
  std::vector<float> decoded;
  std::vector<unsigned char> tail;
  int64_t payload_length = -1;
};

// Compresses with the brick's raw size as room, then decompresses.
round_trip compress_and_back(const test_brick &brick, double target, dct_step_memory &memory) {
  round_trip r;
  // The size of this buffer is the room the compressor may use; it is cut to the real length only
  // after success.
  r.stored.assign(brick.raw_bytes(), 0);
  dct_compress_settings settings;
  settings.snr_target = target;
  settings.step_memory = &memory;
  ErrorSlot error;
  r.compressed = dct_compress(r.stored, brick.sample_bytes(), brick.extents, brick.tail, settings, error);
  EXPECT_FALSE(error.has_value()) << error->message;
  if (r.compressed.status != dct_compress_status::compressed) return r;
  r.stored.resize(static_cast<size_t>(r.compressed.length));

  // Neither -1.0 nor 0xEE is a value the exact parts expect for NaN or zero samples, so a slot the
  // decompressor left unwritten shows up there.
  r.decoded.assign(brick.samples.size(), -1.0f);
  r.tail.assign(brick.tail.size(), 0xEE);
  std::span<unsigned char> samples(reinterpret_cast<unsigned char *>(r.decoded.data()), r.decoded.size() * 4);
  r.payload_length = dct_decompress(samples, brick.extents, r.tail, r.stored, false, error);
  EXPECT_FALSE(error.has_value()) << error->message;
  return r;
}

// The payload inside a stored brick.
std::vector<unsigned char> payload_of(const round_trip &r, const test_brick &brick) {
  dct_layout layout;
  EXPECT_TRUE(dct_layout_for(brick.extents, brick.tail.size(), layout));
  // The inflated length is not known beforehand, so the buffer starts at the layout's working size
  // and shrinks to what zlib delivered.
  std::vector<unsigned char> payload(layout.working_buffer_bytes);
  ErrorSlot error;
  const int64_t n = zlib_decompress(payload.data(), payload.size(), r.stored.data(), r.stored.size(), error);
  EXPECT_GT(n, 0);
  // A negative result becomes an empty payload; cast directly to size_t it would ask for an
  // enormous buffer.
  payload.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return payload;
}

// What must come back exactly: NaN as the quiet NaN word, zeros as +0.0,
// absent traces as quiet NaN, and the tail.
void expect_exact_parts(const test_brick &brick, const round_trip &r) {
  ASSERT_EQ(r.decoded.size(), brick.samples.size());
  EXPECT_EQ(r.tail, brick.tail);
  for (uint64_t i = 0; i < brick.samples.size(); ++i) {
    const float in = brick.samples[i];
    const float out = r.decoded[i];
    // Samples lie trace after trace, so with 1000 samples per trace index 2500 belongs to trace 2.
    // Presence is tested first because the slots of an absent trace may hold anything, even an
    // ordinary number, and must still come back as NaN.
    if (!brick.present(i / brick.extents.x) || std::isnan(in)) {
      ASSERT_EQ(bits(out), QUIET_NAN_WORD) << i;
    } else if (in == 0.0f) {
      ASSERT_EQ(bits(out), 0u) << i;
    }
  }
}

TEST(DctCodec, BrickOfOnlyNanAndZerosHasNoCoefficients) {
  test_brick brick({1000, 3, 1});
  for (uint32_t s = 0; s < 1000; ++s) {
    brick.at(0, s) = std::numeric_limits<float>::quiet_NaN();
    // Every third zero is negative, starting with sample 0, so both signs of zero go in.
    brick.at(1, s) = s % 3 ? 0.0f : -0.0f;
    brick.at(2, s) = 5.0f;  // absent: does not count
  }
  // One zero inside the NaN trace, so that a single trace mixes both kinds.
  brick.at(0, 7) = 0.0f;
  brick.set_present(2, false);

  dct_step_memory memory;
  const round_trip r = compress_and_back(brick, 60.0, memory);
  ASSERT_EQ(r.compressed.status, dct_compress_status::compressed);
  EXPECT_EQ(r.compressed.tries, 0);
  // The brick has 3 x 1000 = 3000 samples: 375 bytes hold one bit for each, and 3000 more hold a
  // one-byte code for each. The codes thus start at 25 + 750 = 775.
  EXPECT_EQ(r.payload_length, 25 + 2 * 375 + 3000 + 5);

  const std::vector<unsigned char> payload = payload_of(r, brick);
  ASSERT_EQ(payload.size(), static_cast<size_t>(r.payload_length));
  EXPECT_EQ(payload[24], 1) << "flags";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(payload[i], 0) << "scale byte " << i;
  for (size_t i = 25 + 750; i < 25 + 750 + 3000; ++i) ASSERT_EQ(payload[i], 0) << "code " << i;
  // With nothing to code there is no step size to learn, so the memory must not offer one to the
  // next brick.
  EXPECT_FALSE(memory.read().prev_acceptable) << "no search took place";
  expect_exact_parts(brick, r);
}

TEST(DctCodec, OneAndTwoDimensionalBricksMeetTheirTarget) {
  struct Case {
    const char *name;
    dct_extents extents;
  };
  const Case cases[] = {
      {"one trace", {1000, 1, 1}},
      {"gather of 24", {1000, 24, 1}},
      {"two gathers side by side", {500, 12, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    test_brick brick = synthetic_gather(c.extents.x, static_cast<uint32_t>(c.extents.traces()), 3);
    // The gather is made as a flat run of traces and then only relabelled: 24 traces of 500
    // samples become 12 by 2. This works because the number of samples stays the same.
    brick.extents = c.extents;
    brick.at(0, 10) = std::numeric_limits<float>::quiet_NaN();
    brick.at(0, 11) = 0.0f;
    dct_step_memory memory;
    const round_trip r = compress_and_back(brick, 60.0, memory);
    ASSERT_EQ(r.compressed.status, dct_compress_status::compressed);
    const std::vector<unsigned char> payload = payload_of(r, brick);
    const dct_header header = load_dct_header(payload.data());
    EXPECT_EQ(header.extents, c.extents);
    EXPECT_EQ(header.flags, 0);
    EXPECT_EQ(header.scale, r.compressed.scale);
    EXPECT_GE(snr_of(brick, r.decoded), 60.0);
    // The ratio the compressor reports must be the one measured on the decoded samples, not an
    // estimate.
    EXPECT_NEAR(snr_of(brick, r.decoded), r.compressed.snr, 1e-6);
    EXPECT_LT(r.stored.size(), brick.raw_bytes() / 4);
    expect_exact_parts(brick, r);
  }
}

// Absent traces do not enter the transform: whatever their slots hold, the
// stored brick is the same.
TEST(DctCodec, AbsentTracesDoNotCount) {
  test_brick with_nan = synthetic_gather(400, 8, 5);
  with_nan.set_present(2, false);
  with_nan.set_present(7, false);
  // Copied after the two traces are marked absent, so both bricks carry the same tail and differ
  // only in what the absent slots hold.
  test_brick with_junk = with_nan;
  for (uint32_t s = 0; s < 400; ++s) {
    with_nan.at(2, s) = with_nan.at(7, s) = std::numeric_limits<float>::quiet_NaN();
    with_junk.at(2, s) = 1e30f;
    // An infinity in a present trace would end with infinite_samples; here it must go unnoticed.
    with_junk.at(7, s) = s % 2 ? std::numeric_limits<float>::infinity() : 0.0f;
  }
  // One memory each: with a shared one, the second search could start from what the first had
  // learned and store different bytes.
  dct_step_memory m1, m2;
  const round_trip a = compress_and_back(with_nan, 60.0, m1);
  const round_trip b = compress_and_back(with_junk, 60.0, m2);
  ASSERT_EQ(a.compressed.status, dct_compress_status::compressed);
  ASSERT_EQ(b.compressed.status, dct_compress_status::compressed);
  EXPECT_EQ(a.stored, b.stored);
  expect_exact_parts(with_junk, b);
}

TEST(DctCodec, BricksStoredRawAreReportedWithoutError) {
  const test_brick gather = synthetic_gather(300, 4, 9);
  test_brick infinite = gather;
  infinite.at(1, 17) = -std::numeric_limits<float>::infinity();
  struct Case {
    const char *name;
    const test_brick &brick;
    size_t room;
    dct_compress_status status;
  };
  // The infinite brick gets its full raw size as room, so its status can only come from the
  // sample, while the plain gather fails on room alone.
  const Case cases[] = {
      {"infinite sample", infinite, infinite.raw_bytes(), dct_compress_status::infinite_samples},
      {"no room", gather, 40, dct_compress_status::does_not_fit},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The 16 bytes behind the room are not part of the span passed on and must keep their filling.
    std::vector<unsigned char> room(c.room + 16, 0xEE);
    dct_step_memory memory;
    dct_compress_settings settings;
    settings.step_memory = &memory;
    ErrorSlot error;
    const dct_compress_result r = dct_compress(std::span(room).first(c.room), c.brick.sample_bytes(),
                                               c.brick.extents, c.brick.tail, settings, error);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.length, -1);
    EXPECT_FALSE(error.has_value());
    for (size_t i = c.room; i < room.size(); ++i) ASSERT_EQ(room[i], 0xEE) << "wrote past the room";
  }
}

// White noise of whole numbers up to 2^23 at a target of 400 (noise /
// signal = e^-20): six tries from a fresh memory climb towards it but do
// not get there, and no try was above it.
TEST(DctCodec, TargetOutOfReachIsReported) {
  test_brick brick({256, 2, 1});
  uint32_t state = 12345;
  for (float &v : brick.samples) {
    state = state * 1664525u + 1013904223u;
    // The shift leaves 0 to 16777215, so the values run from -8388608 to 8388607, whole numbers
    // that a float holds exactly.
    v = static_cast<float>(state >> 8) - 8388608.0f;
  }
  dct_step_memory memory;
  dct_compress_settings settings;
  settings.snr_target = 400.0;
  settings.step_memory = &memory;
  std::vector<unsigned char> room(brick.raw_bytes());
  ErrorSlot error;
  const dct_compress_result r = dct_compress(room, brick.sample_bytes(), brick.extents, brick.tail, settings, error);
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(r.status, dct_compress_status::target_out_of_reach);
  EXPECT_EQ(r.tries, 6);
  EXPECT_EQ(r.length, -1);
  EXPECT_EQ(memory.read().prev_mean_divisor, 3.0);
  EXPECT_FALSE(memory.read().prev_acceptable);
}

TEST(DctCodec, CallerMistakesAreErrors) {
  const test_brick brick = synthetic_gather(100, 9, 1);
  std::vector<unsigned char> room(brick.raw_bytes());
  const std::vector<unsigned char> short_tail(1, 0xFF);  // 9 traces need 2 bitmap bytes
  struct Case {
    const char *name;
    std::span<const unsigned char> samples;
    dct_extents extents;
    std::span<const unsigned char> tail;
  };
  const Case cases[] = {
      {"samples of another size", brick.sample_bytes().first(400), brick.extents, brick.tail},
      {"tail without room for the bitmap", brick.sample_bytes(), brick.extents, short_tail},
      {"an extent of 0", brick.sample_bytes(), {100, 0, 1}, brick.tail},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ErrorSlot error;
    const dct_compress_result r = dct_compress(room, c.samples, c.extents, c.tail, {}, error);
    EXPECT_EQ(r.status, dct_compress_status::failed);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, ZEMIO_ERROR_INCONSISTENT);
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(error->message.rfind("programmer error: ", 0), 0u) << error->message;
  }
}

// Several threads at once, sharing the process-wide step memory and the
// FFTW planner, as a pool of compression workers does.
TEST(DctCodec, ThreadsCompressAtOnce) {
  constexpr int THREADS = 4, BRICKS = 3;
  // Each worker appends only to its own string and the strings are read after the joins, so no
  // lock is needed.
  std::vector<std::string> failures(THREADS);
  std::vector<std::thread> workers;
  for (int w = 0; w < THREADS; ++w) {
    workers.emplace_back([w, &failures] {
      for (int b = 0; b < BRICKS; ++b) {
        const uint32_t samples = b == 1 ? 333 : 500;  // two plan sizes in play
        // The seeds run from 0 to 11 without a repeat; thread 2 with brick 1 gets 7.
        const test_brick brick = synthetic_gather(samples, 12, static_cast<unsigned>(w * BRICKS + b));
        std::vector<unsigned char> stored(brick.raw_bytes());
        // No step memory is set here, which is what makes the workers share the process-wide one.
        dct_compress_settings settings;
        ErrorSlot error;
        const dct_compress_result r =
            dct_compress(stored, brick.sample_bytes(), brick.extents, brick.tail, settings, error);
        if (r.status != dct_compress_status::compressed) {
          failures[w] += "not compressed; ";
          continue;
        }
        std::vector<float> decoded(brick.samples.size());
        std::vector<unsigned char> tail(brick.tail.size());
        const int64_t n = dct_decompress({reinterpret_cast<unsigned char *>(decoded.data()), decoded.size() * 4},
                                         brick.extents, tail, std::span(stored).first(r.length), false, error);
        if (n < 0 || error) failures[w] += "not decompressed; ";
        if (snr_of(brick, decoded) < 60.0) failures[w] += "below target; ";
      }
    });
  }
  for (std::thread &t : workers) t.join();
  for (int w = 0; w < THREADS; ++w) EXPECT_EQ(failures[w], "") << "thread " << w;
}

// The real CDP gather, as one brick and as four bricks of 23 traces with a
// trace missing, a few NaN and the gather's own muted zeros.
TEST(DctCodec, RealGatherMeetsEveryTarget) {
  const std::string path = testing::real_data("gom_cdp_nmo.su");
  if (path.empty()) GTEST_SKIP() << "gom_cdp_nmo.su not available";
  const std::vector<std::vector<float>> traces = read_su_traces(path);
  ASSERT_EQ(traces.size(), 92u);
  const uint32_t ns = static_cast<uint32_t>(traces[0].size());
  ASSERT_EQ(ns, 1751u);

  std::vector<test_brick> bricks;
  bricks.emplace_back(dct_extents{ns, 92, 1});
  // Copying through the address of sample 0 relies on the samples of a trace being contiguous.
  for (uint32_t t = 0; t < 92; ++t) std::copy(traces[t].begin(), traces[t].end(), &bricks[0].at(t, 0));
  for (uint32_t first = 0; first < 92; first += 23) {
    test_brick b(dct_extents{ns, 23, 1});
    for (uint32_t t = 0; t < 23; ++t) std::copy(traces[first + t].begin(), traces[first + t].end(), &b.at(t, 0));
    // The four bricks start at traces 0, 23, 46 and 69 and so lose their trace 5, 6, 7 and 8 in
    // turn.
    b.set_present(5 + first / 23, false);
    // Set after the copy, which would overwrite them. The last one falls on sample 900 + 39 * 7 =
    // 1173, inside the 1751 of a trace.
    for (uint32_t s = 0; s < 40; ++s) b.at(11, 900 + s * 7) = std::numeric_limits<float>::quiet_NaN();
    bricks.push_back(std::move(b));
  }
  size_t zeros = 0;
  for (const float v : bricks[0].samples) zeros += v == 0.0f;
  EXPECT_GT(zeros, 0u) << "the gather's mute";

  size_t raw = 0;
  for (const test_brick &b : bricks) raw += b.raw_bytes();
  std::vector<size_t> stored_per_target;
  for (const double target : {100.0, 60.0, 40.0}) {
    SCOPED_TRACE(target);
    // Carried from brick to brick within one target, so later searches start from what earlier
    // ones left, but fresh for each target.
    dct_step_memory memory;
    size_t stored = 0;
    for (size_t k = 0; k < bricks.size(); ++k) {
      SCOPED_TRACE(k);
      const round_trip r = compress_and_back(bricks[k], target, memory);
      ASSERT_EQ(r.compressed.status, dct_compress_status::compressed);
      const double snr = snr_of(bricks[k], r.decoded);
      EXPECT_GE(snr, target);
      EXPECT_NEAR(snr, r.compressed.snr, 1e-6);
      expect_exact_parts(bricks[k], r);
      stored += r.stored.size();
    }
    std::printf("target %.0f: %zu raw bytes stored in %zu (%.1f:1)\n", target, raw, stored,
                double(raw) / double(stored));
    stored_per_target.push_back(stored);
  }
  // The targets run from strict to loose, so each must take fewer bytes than the one before.
  EXPECT_GT(stored_per_target[0], stored_per_target[1]);
  EXPECT_GT(stored_per_target[1], stored_per_target[2]);
}

}  // namespace
}  // namespace zemio
