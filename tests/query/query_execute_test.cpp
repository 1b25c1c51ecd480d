// Query execution: the bit array of visited locations, and whole queries run
// against small volumes written by zemio, captured trace by trace.
#include "query/query_execute.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/bitarray.h"

namespace zemio {
namespace {

// ---------------------------------------------------------------------------
// d_bit_array

TEST(BitArray, EmptyArrayHoldsNothing) {
  const auto array = d_bit_array_new();
  int bit = 7;
  EXPECT_EQ(d_bit_array_get(*array, 0, bit), 0);
  EXPECT_EQ(bit, 7);  // untouched outside the window
}

TEST(BitArray, GrowsDownAndUpInWholeWords) {
  const auto array = d_bit_array_new();
  d_bit_array_set(*array, 5, 1);
  EXPECT_EQ(array->base, 5);
  EXPECT_EQ(array->words.size(), 1u);
  d_bit_array_set(*array, -40, 1);  // 45 below the base: two words more
  EXPECT_EQ(array->base, -59);
  EXPECT_EQ(array->words.size(), 3u);
  d_bit_array_set(*array, 100, 1);  // top was 36: 64 above it, two words more
  EXPECT_EQ(array->base, -59);
  EXPECT_EQ(array->words.size(), 5u);

  struct Probe {
    int32_t index;
    int inside;
    int bit;
  };
  const std::vector<Probe> probes = {
      {-60, 0, 0}, {-59, 1, 0}, {-40, 1, 1}, {-39, 1, 0}, {5, 1, 1},
      {6, 1, 0},   {99, 1, 0},  {100, 1, 1}, {101, 0, 0},
  };
  for (const Probe &p : probes) {
    int bit = -1;
    EXPECT_EQ(d_bit_array_get(*array, p.index, bit), p.inside) << p.index;
    if (p.inside) EXPECT_EQ(bit, p.bit) << p.index;
  }
}

TEST(BitArray, ClearingKeepsNeighbours) {
  const auto array = d_bit_array_new();
  for (int32_t i = 0; i < 70; ++i) d_bit_array_set(*array, i, 1);
  d_bit_array_set(*array, 33, 0);
  for (int32_t i = 0; i < 70; ++i) {
    int bit = -1;
    ASSERT_EQ(d_bit_array_get(*array, i, bit), 1);
    EXPECT_EQ(bit, i == 33 ? 0 : 1) << i;
  }
}

TEST(BitArray, ExtremeIndicesDoNotOverflowTheWindow) {
  const auto array = d_bit_array_new();
  d_bit_array_set(*array, 2147483647, 1);
  d_bit_array_set(*array, 2147483600, 1);
  int bit = 0;
  EXPECT_EQ(d_bit_array_get(*array, 2147483647, bit), 1);
  EXPECT_EQ(bit, 1);
  EXPECT_EQ(d_bit_array_get(*array, 2147483600, bit), 1);
  EXPECT_EQ(bit, 1);
  EXPECT_EQ(d_bit_array_get(*array, 2147483601, bit), 1);
  EXPECT_EQ(bit, 0);
}

}  // namespace
}  // namespace zemio
