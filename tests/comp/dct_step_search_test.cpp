#include "comp/dct_step_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "comp/dct_snr.h"

namespace zemio {
namespace {

TEST(DctSnr, NaturalLogarithm) {
  EXPECT_NEAR(snr_from(std::exp(3.0), 1.0), 60.0, 1e-12);
  EXPECT_NEAR(snr_from(1000.0, 1.0), 20.0 * std::log(1000.0), 1e-12);  // not 60, as base 10 would give
  EXPECT_EQ(snr_from(5.0, 0.0), std::numeric_limits<double>::infinity());
}

TEST(DctSnr, MeasuresOnlyTheSamplesThatCount) {
  const std::vector<float> input = {1.0f, -2.0f, 4.0f, 100.0f, 0.0f};
  const std::vector<float> rebuilt = {1.5f, -2.0f, 3.0f, -7.0f, 0.0f};
  const std::vector<uint8_t> counts = {1, 1, 1, 0, 1};  // sample 3 is absent or NaN
  const snr_measurement m = measure_snr(input, rebuilt, counts);
  EXPECT_DOUBLE_EQ(m.signal, 7.0);
  EXPECT_DOUBLE_EQ(m.noise, 1.5);
  EXPECT_DOUBLE_EQ(m.snr, 20.0 * std::log(7.0 / 1.5));
}

TEST(DctStepSearch, AcceptsFromTargetToTargetPlusFive) {
  struct Case {
    double snr;
    bool acceptable;
  };
  const Case cases[] = {
      {62.3, true}, {58.0, false}, {66.0, false}, {60.0, true}, {65.0, true}, {59.999, false},
      {65.001, false}, {std::numeric_limits<double>::infinity(), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.snr);
    EXPECT_EQ(snr_acceptable(c.snr, 60.0), c.acceptable);
  }
}

TEST(DctStepSearch, NextStepStaysUsable) {
  // The fourth power of SNR / (T + 2).
  EXPECT_DOUBLE_EQ(next_step(1.0, 124.0, 60.0), 16.0);
  EXPECT_DOUBLE_EQ(next_step(2.0, 31.0, 60.0), 2.0 / 16.0);
  // A try that lost the signal, or had no noise, still gives a finite,
  // positive step in the right direction.
  for (const double snr : {0.0, -30.0, -1e9, std::nan(""), -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(snr);
    const double s = next_step(1.0, snr, 60.0);
    EXPECT_GT(s, 0.0);
    EXPECT_LT(s, 1.0);
  }
  const double up = next_step(1.0, std::numeric_limits<double>::infinity(), 60.0);
  EXPECT_TRUE(std::isfinite(up));
  EXPECT_GT(up, 1.0);
}

// A brick whose noise grows in proportion to the step:
// SNR = 20 ln(signal / (k * step)).
struct ProportionalNoise {
  double snr_at_unit_step;
  double operator()(double step) const { return snr_at_unit_step - 20.0 * std::log(step); }
};

// SNRs handed out in order, whatever the step; the steps asked for are kept.
struct Scripted {
  explicit Scripted(std::vector<double> s) : snrs(std::move(s)) {}
  std::vector<double> snrs;
  std::vector<double> steps;
  double operator()(double step) {
    steps.push_back(step);
    return snrs.at(steps.size() - 1);
  }
};

TEST(DctStepSearch, FirstGuessComesFromTheRememberedRatio) {
  dct_step_memory memory;
  EXPECT_EQ(memory.read().prev_mean_divisor, 3.0);
  EXPECT_FALSE(memory.read().prev_acceptable);

  Scripted script({62.0});
  const step_search_outcome found =
      quant_to_snr_target(12.0, 60.0, memory, std::ref(script), false);
  EXPECT_EQ(found.result, step_search_result::acceptable);
  EXPECT_EQ(script.steps, std::vector<double>{4.0});  // 12 / 3
  EXPECT_EQ(found.step, 4.0);
  EXPECT_EQ(found.tries, 1);
  EXPECT_TRUE(memory.read().prev_acceptable);
  EXPECT_EQ(memory.read().prev_mean_divisor, 3.0);

  // The next brick starts from the same ratio of its own mean.
  Scripted next({61.0});
  quant_to_snr_target(30.0, 60.0, memory, std::ref(next), false);
  EXPECT_EQ(next.steps, std::vector<double>{10.0});
}

TEST(DctStepSearch, ConvergesOnProportionalNoise) {
  struct Case {
    const char *name;
    double snr_at_unit_step;
    double target;
    step_search_result result;
  };
  const Case cases[] = {
      {"first guess far too fine", 140.0, 60.0, step_search_result::acceptable},
      {"first guess far too coarse", 30.0, 60.0, step_search_result::acceptable},
      {"high target", 150.0, 100.0, step_search_result::acceptable},
      // At low targets the fourth power overshoots more each try (70, 29,
      // 58.5, 32, 53.8, 34): the best try above T is kept.
      {"low target", 70.0, 40.0, step_search_result::best_above_target},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dct_step_memory memory;
    const ProportionalNoise brick{c.snr_at_unit_step};
    const step_search_outcome found = quant_to_snr_target(3.0, c.target, memory, brick, false);
    ASSERT_EQ(found.result, c.result);
    EXPECT_EQ(found.snr, brick(found.step));
    EXPECT_GE(found.snr, c.target);
    EXPECT_LE(found.tries, 6);
    if (c.result == step_search_result::acceptable) {
      EXPECT_TRUE(snr_acceptable(found.snr, c.target));
      EXPECT_DOUBLE_EQ(memory.read().prev_mean_divisor, 3.0 / found.step);
    }
  }
}

// Without an acceptable try the search keeps the lowest SNR above T.
TEST(DctStepSearch, FallsBackToTheBestTryAboveTarget) {
  dct_step_memory memory;
  Scripted script({80.0, 70.0, 75.0, 90.0, 68.0, 71.0});
  const step_search_outcome found = quant_to_snr_target(1.0, 60.0, memory, std::ref(script), false);
  EXPECT_EQ(found.result, step_search_result::best_above_target);
  ASSERT_EQ(script.steps.size(), 6u);
  EXPECT_EQ(found.step, script.steps[4]);
  EXPECT_EQ(found.snr, 68.0);
  // No brick has met the target yet: the best ratio becomes the start.
  EXPECT_FALSE(memory.read().prev_acceptable);
  EXPECT_DOUBLE_EQ(memory.read().prev_mean_divisor, 1.0 / script.steps[4]);
}

TEST(DctStepSearch, TriesAreCappedAndOutOfReachIsReported) {
  dct_step_memory memory;
  Scripted fresh(std::vector<double>(10, 50.0));
  const step_search_outcome first = quant_to_snr_target(1.0, 60.0, memory, std::ref(fresh), false);
  EXPECT_EQ(first.result, step_search_result::out_of_reach);
  EXPECT_EQ(fresh.steps.size(), 6u);
  EXPECT_EQ(memory.read().prev_mean_divisor, 3.0);  // nothing learnt from a miss

  // Once any brick met its target, three tries.
  Scripted ok({61.0});
  quant_to_snr_target(1.0, 60.0, memory, std::ref(ok), false);
  Scripted later(std::vector<double>(10, 50.0));
  EXPECT_EQ(quant_to_snr_target(1.0, 60.0, memory, std::ref(later), false).result,
            step_search_result::out_of_reach);
  EXPECT_EQ(later.steps.size(), 3u);

  // And a best try no longer moves the remembered ratio.
  const double before = memory.read().prev_mean_divisor;
  Scripted above({80.0, 90.0, 70.0});
  EXPECT_EQ(quant_to_snr_target(1.0, 60.0, memory, std::ref(above), false).result,
            step_search_result::best_above_target);
  EXPECT_EQ(memory.read().prev_mean_divisor, before);
}

// A try that lost the whole signal (SNR 0) must not make the next step 0,
// and one without noise is as good as it gets.
TEST(DctStepSearch, DegenerateTries) {
  {
    dct_step_memory memory;
    Scripted script({0.0, 0.0, 62.0});
    const step_search_outcome found = quant_to_snr_target(1.0, 60.0, memory, std::ref(script), false);
    EXPECT_EQ(found.result, step_search_result::acceptable);
    ASSERT_EQ(script.steps.size(), 3u);
    EXPECT_GT(script.steps[1], 0.0);
    EXPECT_LT(script.steps[1], script.steps[0]);
  }
  {
    dct_step_memory memory;
    Scripted script({std::numeric_limits<double>::infinity()});
    const step_search_outcome found = quant_to_snr_target(1.0, 60.0, memory, std::ref(script), false);
    EXPECT_EQ(found.result, step_search_result::acceptable);
    EXPECT_EQ(found.tries, 1);
  }
}

}  // namespace
}  // namespace zemio
