// Runtime services: the checksum, structure swapping, start-up and the
// message conventions.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/byteorder.h"
#include "base/checksum.h"
#include "base/runtime.h"
#include "io_test_helpers.h"

namespace zemio {
namespace {

using testing::regex_literal;

// Checks the runtime services against worked values and simple reference code. The checksum is
// compared with a byte-by-byte version, over whole buffers and over pieces chained through the
// seed. Structure swapping is driven by small tables of rows, and unsupported rows must abort. The
// message tests change the process-wide prefix and verbosity, so the Messages fixture saves and
// restores the prefix, and the debug test switches verbosity off again.
std::vector<unsigned char> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

// The checksum as defined, one byte at a time: the reference the blocked
// implementation must agree with.
uint32_t reference_csum(uint32_t seed, const std::vector<unsigned char> &data) {
  if (data.empty()) return seed;
  // The seed has the same layout as the result, running byte sum in the low 16 bits and sum of
  // sums in the high 16, so one call's result can seed the next.
  uint32_t a = seed & 0xFFFF, b = seed >> 16;
  for (unsigned char x : data) {
    a = (a + x) & 0xFFFF;
    // Uses the `a` just updated, so earlier bytes weigh more and order matters. For "abc" from
    // seed 0, `a` runs 0x61, 0xC3, 0x126 and `b` runs 0x61, 0x124, 0x24A, giving 0x024A0126.
    b = (b + a) & 0xFFFF;
  }
  return b << 16 | a;
}

struct CsumCase {
  const char *name;
  uint32_t seed;
  std::vector<unsigned char> data;
  uint32_t expected;
};

TEST(Checksum, WorkedExamples) {
  // For 300 bytes of 0xFF the low half is 300 * 255 = 76500, less 65536 = 10964 = 0x2AD4. The high
  // half is 255 * 45150 = 11513250, which leaves 0xADA2 modulo 65536.
  const std::vector<CsumCase> cases = {
      {"abc seed 0", 0, bytes_of("abc"), 0x024A0126u},
      {"abc seed 1", 1, bytes_of("abc"), 0x024D0127u},
      {"300 x 0xFF wraps at 65536", 0, std::vector<unsigned char>(300, 0xFF), 0xADA22AD4u},
      {"nothing returns the seed", 0xDEADBEEFu, {}, 0xDEADBEEFu},
  };
  for (const auto &c : cases)
    EXPECT_EQ(zemio_csum(c.seed, c.data.data(), c.data.size()), c.expected) << c.name;
}

TEST(Checksum, LargeInputsAgreeWithTheByteByByteDefinition) {
  // All-0xFF data pushes the running sums hardest; random data catches a
  // wrong weighting inside a block.  Lengths straddle internal block and
  // vector sizes (16 and 32 bytes).
  std::mt19937 rng(7);
  for (size_t length : {1u, 31u, 32u, 33u, 48u, 4095u, 4096u, 4097u, 4127u, 100000u, 1u << 20}) {
    std::vector<unsigned char> ones(length, 0xFF), noise(length);
    for (auto &x : noise) x = static_cast<unsigned char>(rng());
    // 0xFFFFFFFF starts both sums at their maximum, so they wrap with the first nonzero byte.
    for (uint32_t seed : {0u, 0xFFFFFFFFu, 0x12345678u}) {
      EXPECT_EQ(zemio_csum(seed, ones.data(), length), reference_csum(seed, ones)) << length;
      EXPECT_EQ(zemio_csum(seed, noise.data(), length), reference_csum(seed, noise)) << length;
    }
  }
}

TEST(Checksum, ContinuesAcrossPieces) {
  std::vector<unsigned char> data(10000);
  std::iota(data.begin(), data.end(), 0);
  const uint32_t whole = zemio_csum(5, data.data(), data.size());
  // Splits at 0 and 10000 make one piece empty, and the chain holds because empty input returns
  // its seed. The odd splits start the second piece at an unaligned address.
  for (size_t split : {0u, 1u, 3u, 4096u, 5000u, 9999u, 10000u}) {
    const uint32_t first = zemio_csum(5, data.data(), split);
    EXPECT_EQ(zemio_csum(first, data.data() + split, data.size() - split), whole) << split;
  }
}

TEST(SwabStructure, SwapsEachRowByItsTypeAndWidth) {
  // A row is type, count and offset. 'I' and 'i' take their width from the count; the other types
  // here leave it 0. The all-zero row ends the table.
  const defn table[] = {
      {'I', 8, 0},   // 8-byte integer
      {'I', 1, 8},   // 1-byte integer: untouched
      {'i', 4, 9},   // 4-byte integer at an unaligned offset
      {'I', 2, 13},  // 2-byte integer
      {'S', 0, 15},  // 2-byte value
      {'s', 0, 17},  // 2-byte value
      {'C', 0, 19},  // bytes: untouched
      {'c', 0, 21},
      {0, 0, 0},
  };
  unsigned char s[24];
  // Each byte holds its own index, so the expected array reads as "which source byte ended up
  // here". Bytes 20, 22 and 23 belong to no row and must stay.
  std::iota(std::begin(s), std::end(s), 0);
  ASSERT_EQ(zemio_swab_structure(s, table), 0);
  const unsigned char expected[24] = {7,  6,  5,  4,  3,  2,  1,  0,  8,  12, 11, 10,
                                      9,  14, 13, 16, 15, 18, 17, 19, 20, 21, 22, 23};
  EXPECT_EQ(0, std::memcmp(s, expected, sizeof s));

  ASSERT_EQ(zemio_swab_structure(s, table), 0);  // its own inverse
  for (int i = 0; i < 24; ++i) EXPECT_EQ(s[i], i);
}

TEST(SwabStructure, StopsAtTheEndRow) {
  const defn table[] = {{'s', 0, 0}, {0, 0, 0}, {'s', 0, 2}};
  unsigned char s[4] = {1, 2, 3, 4};
  zemio_swab_structure(s, table);
  EXPECT_EQ(s[0], 2);
  EXPECT_EQ(s[2], 3);  // past the end row: untouched
}

// A volume swapped on read was written in the other machine's order: the
// summary must not call every swapped volume big-endian.
TEST(VolumeByteOrder, IsTheHostsUnlessSwapped) {
  struct Case {
    int host;
    bool swapped;
    const char *name;
  };
  // 1234 stands for a little-endian host and 4321 for a big-endian one; swapping turns the answer
  // round.
  const Case cases[] = {
      {1234, false, "Little"}, {1234, true, "Big"}, {4321, false, "Big"}, {4321, true, "Little"}};
  for (const Case &c : cases)
    EXPECT_STREQ(volume_byte_order_name(c.host, c.swapped), c.name) << c.host << c.swapped;
}

TEST(SwabStructureDeathTest, UnsupportedRowsAbort) {
  struct Case {
    defn row;
    const char *message;
  };
  // Widths 3 and 5 are both refused, but with different messages; an unknown type letter has a
  // third.
  const std::vector<Case> cases = {
      {{'I', 3, 0}, "don't know how to swab 3-byte int?\n"},
      {{'I', 5, 0}, "invalid count=5\n"},
      {{'X', 0, 0}, "Programmer error: unsupported data type\n"},
  };
  for (const auto &c : cases) {
    // Even a single row needs the end row behind it, since that is what stops the walk through the
    // table.
    const defn table[] = {c.row, {0, 0, 0}};
    unsigned char s[16] = {};
    EXPECT_DEATH(zemio_swab_structure(s, table), regex_literal(c.message)) << c.message;
  }
}

TEST(Swab, ReversesConsecutiveValues) {
  uint16_t a[2] = {0x0102, 0x0304};
  // The second argument counts values, not bytes. Bytes are reversed inside each value, and the
  // values keep their places.
  swab2(a, 2);
  EXPECT_EQ(a[0], 0x0201);
  EXPECT_EQ(a[1], 0x0403);
  uint32_t b[2] = {0x01020304u, 0xA0B0C0D0u};
  swab4(b, 2);
  EXPECT_EQ(b[0], 0x04030201u);
  EXPECT_EQ(b[1], 0xD0C0B0A0u);
  uint64_t c = 0x0102030405060708ull;
  swab8(&c, 1);
  EXPECT_EQ(c, 0x0807060504030201ull);
}

TEST(Init, SecondCallKeepsTheFirstPrefix) {
  zemio_init("zemio");
  ASSERT_TRUE(message_prefix().has_value());
  // Read back, not assumed to be "zemio", because an earlier test in the same process may already
  // have set the prefix.
  const std::string before = *message_prefix();
  zemio_init("libzemio");
  EXPECT_EQ(*message_prefix(), before);
}

TEST(Init, NanBuffer) {
  zemio_init("zemio");
  // Compared as bits because a NaN is unequal even to itself. 0x7FC00000 is the single-precision
  // quiet NaN.
  for (const float &f : nan_buffer) ASSERT_EQ(load<uint32_t>(&f), 0x7FC00000u);
}

// Message forms, with and without a prefix.
class Messages : public ::testing::Test {
 protected:
  void SetUp() override {
    zemio_init("zemio");
    saved_ = message_prefix();
  }
  void TearDown() override { set_message_prefix(saved_); }
  std::optional<std::string> saved_;
};

TEST_F(Messages, PrefixConventions) {
  struct Case {
    std::optional<std::string> prefix;
    void (*print)(const char *, ...);
    const char *expected;
  };
  // Errors and warnings keep their label without a prefix, while a notice is reduced to its bare
  // text.
  const std::vector<Case> cases = {
      {"zemio", print_error, "zemio Error: lost 3 tiles\n"},
      {"zemio", print_warning, "zemio Warning: lost 3 tiles\n"},
      {"zemio", print_notice, "zemio: lost 3 tiles\n"},
      {std::nullopt, print_error, "Error: lost 3 tiles\n"},
      {std::nullopt, print_warning, "Warning: lost 3 tiles\n"},
      {std::nullopt, print_notice, "lost 3 tiles\n"},
  };
  for (const auto &c : cases) {
    set_message_prefix(c.prefix);
    ::testing::internal::CaptureStderr();
    c.print("lost %d tiles\n", 3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
  }
}

TEST_F(Messages, DebugLinesOnlyWhenVerbose) {
  set_verbose(false);
  ::testing::internal::CaptureStderr();
  ZEMIO_DEBUG("quiet %d\n", 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  set_verbose(true);
  ::testing::internal::CaptureStderr();
  ZEMIO_DEBUG("loud %d\n", 2);
  const std::string line = ::testing::internal::GetCapturedStderr();
  // Verbosity outlives the test, so it is switched off before the checks.
  set_verbose(false);
  // rfind with position 0 can match only at the start, so this means "begins with". The source
  // line number that follows is left unchecked, so moving the test does not break it.
  EXPECT_EQ(line.rfind("(runtime_test.cpp:", 0), 0u) << line;
  EXPECT_NE(line.find("TestBody()) loud 2\n"), std::string::npos) << line;
}

}  // namespace
}  // namespace zemio
