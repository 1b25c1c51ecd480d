/*
 * Compares dct_transform with a slow DCT-IV written straight from the formula, over bricks of rank
 * 0 to 3. Each brick goes through the same cycle: fill input(), call run(), read output(). A
 * second run on the coefficients, multiplied by inverse_scale(), must give the input back.
 */
#include "comp/dct_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace zemio {
namespace {

// DCT-IV straight from its definition, dimension by dimension (x fastest):
// Y_k = 2 sum_j X_j cos(pi (2j + 1)(2k + 1) / (4N)) along each extent > 1.
std::vector<double> direct_dct4(const std::vector<double> &in, const dct_extents &e) {
  std::vector<double> data = in;
  const uint32_t dims[3] = {e.x, e.y, e.z};
  size_t stride = 1;
  for (const uint32_t N : dims) {
    // With N = 1 the formula would multiply each value by 2 cos(pi / 4), about 1.414; such extents
    // are left alone, and rank() does not count them either.
    if (N > 1) {
      // Each output needs the whole input line, so results go to a second array.
      std::vector<double> out(data.size(), 0.0);
      for (size_t base = 0; base < data.size(); ++base) {
        // For {5, 3, 2} the y pass has stride 5, and its lines start at 0 to 4 and 15 to 19.
        if ((base / stride) % N != 0) continue;  // first element of a line
        for (uint32_t k = 0; k < N; ++k) {
          double sum = 0.0;
          for (uint32_t j = 0; j < N; ++j)
            sum += data[base + j * stride] *
                   std::cos(std::numbers::pi * (2.0 * j + 1) * (2.0 * k + 1) / (4.0 * N));
          out[base + k * stride] = 2.0 * sum;
        }
      }
      data = out;
    }
    stride *= N;
  }
  return data;
}

TEST(DctTransform, MatchesTheDefinition) {
  struct Case {
    const char *name;
    dct_extents extents;
    int rank;
  };
  const Case cases[] = {
      {"one trace", {16, 1, 1}, 1},
      {"odd trace length", {7, 1, 1}, 1},
      {"gather", {9, 4, 1}, 2},
      {"middle extent of one", {6, 1, 4}, 2},
      {"only traces vary", {1, 5, 1}, 1},
      {"three extents", {5, 3, 2}, 3},
      {"one sample", {1, 1, 1}, 0},
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> value(-3.0, 3.0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ErrorSlot error;
    const std::unique_ptr<dct_transform> t = dct_transform::make(c.extents, error);
    ASSERT_TRUE(t) << error->message;
    EXPECT_EQ(t->rank(), c.rank);

    std::vector<double> input(c.extents.samples());
    for (double &v : input) v = value(rng);
    std::copy(input.begin(), input.end(), t->input().begin());
    t->run();
    const std::vector<double> expected =
        c.rank == 0 ? input : direct_dct4(input, c.extents);
    for (size_t i = 0; i < input.size(); ++i) ASSERT_NEAR(t->output()[i], expected[i], 1e-9) << i;

    // Once more and scaled: the input again.
    const std::vector<double> coefficients(t->output().begin(), t->output().end());
    // The DCT-IV is its own inverse up to a factor, so the same run() goes back; for {9, 4, 1} the
    // factor is 1 / (18 * 8).
    std::copy(coefficients.begin(), coefficients.end(), t->input().begin());
    t->run();
    for (size_t i = 0; i < input.size(); ++i)
      ASSERT_NEAR(t->output()[i] * t->inverse_scale(), input[i], 1e-12) << i;
  }
}

TEST(DctTransform, InverseScaleCoversTheTransformedExtents) {
  ErrorSlot error;
  EXPECT_DOUBLE_EQ(dct_transform::make({1000, 1, 1}, error)->inverse_scale(), 1.0 / 2000);
  // Each transformed extent N contributes 2N, while an extent of 1 contributes 1, not 2.
  EXPECT_DOUBLE_EQ(dct_transform::make({1000, 24, 1}, error)->inverse_scale(), 1.0 / (2000 * 48));
  EXPECT_DOUBLE_EQ(dct_transform::make({1, 1, 1}, error)->inverse_scale(), 1.0);
  EXPECT_FALSE(error.has_value());
}

TEST(DctTransform, RefusesAnEmptyBrick) {
  ErrorSlot error;
  // An extent of 0 yields a null pointer and fills the error slot.
  EXPECT_FALSE(dct_transform::make({0, 24, 1}, error));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, ZEMIO_ERROR_INCONSISTENT);
}

}  // namespace
}  // namespace zemio
