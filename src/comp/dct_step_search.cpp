#include "comp/dct_step_search.h"

#include <pthread.h>

#include <cfloat>
#include <cmath>

#include "base/runtime.h"

namespace zemio {

dct_step_memory::state dct_step_memory::read() const {
  std::lock_guard<std::mutex> lock(divisor_mutex_);
  return state_;
}

double dct_step_memory::remember(bool acceptable, double divisor, double best_divisor) {
  std::lock_guard<std::mutex> lock(divisor_mutex_);
  if (acceptable) {
    state_.prev_mean_divisor = divisor;
    state_.prev_acceptable = true;
  } else if (!state_.prev_acceptable && best_divisor != 0.0) {
    state_.prev_mean_divisor = best_divisor;
  }
  return state_.prev_mean_divisor;
}

dct_step_memory &process_step_memory() {
  static dct_step_memory memory;
  return memory;
}

bool snr_acceptable(double snr, double target) { return target <= snr && snr <= target + 5.0; }

double next_step(double step, double snr, double target) {
  double ratio = snr / (target + 2.0);
  // Written so that NaN lands on the low side too.
  if (!(ratio >= 0.125)) ratio = 0.125;
  if (ratio > 8.0) ratio = 8.0;
  return step * ratio * ratio * ratio * ratio;
}

step_search_outcome quant_to_snr_target(double mean, double target, dct_step_memory &memory,
                                        const std::function<double(double step)> &try_step,
                                        bool verbose) {
  void *const thread = reinterpret_cast<void *>(pthread_self());
  const dct_step_memory::state start = memory.read();
  const int max_tries = start.prev_acceptable ? 3 : 6;

  step_search_outcome out;
  double best_snr = DBL_MAX;
  double best_divisor = 0.0;
  double best_step = 0.0;
  double step = mean / start.prev_mean_divisor;
  double snr = 0.0;
  bool acceptable = false;
  for (int t = 0; t < max_tries; ++t) {
    if (t > 0) step = next_step(step, snr, target);
    // A step of 0 or one that overflowed cannot quantise anything.
    if (!(step > 0.0) || !std::isfinite(step)) break;
    snr = try_step(step);
    ++out.tries;
    if (verbose)
      debug_line(__FILE__, __LINE__, "quant_to_snr_target", "th %p scale %f snr %f divisor %f\n", thread,
                 step, snr, mean / step);
    // No noise at all certainly meets the target; the (SNR / (T+2))^4 rule
    // could make nothing of an infinite SNR anyway.
    if (snr_acceptable(snr, target) || snr == HUGE_VAL) {
      acceptable = true;
      break;
    }
    if (snr > target && snr < best_snr) {
      best_snr = snr;
      best_divisor = mean / step;
      best_step = step;
    }
  }

  const double divisor = acceptable ? mean / step : 0.0;
  const double next_divisor = memory.remember(acceptable, divisor, best_divisor);
  if (acceptable) {
    out.result = step_search_result::acceptable;
    out.step = step;
    out.snr = snr;
  } else if (best_divisor != 0.0) {
    // The best try's own step, not mean / best_divisor recomputed: the
    // round trip through the divisor could move a coefficient across a
    // rounding boundary and the SNR below T.
    out.result = step_search_result::best_above_target;
    out.step = best_step;
    out.snr = best_snr;
  }
  if (verbose)
    debug_line(__FILE__, __LINE__, "quant_to_snr_target", "th %p rc %d prev divisor %f\n", thread,
               out.result == step_search_result::out_of_reach ? -1 : 0, next_divisor);
  return out;
}

}  // namespace zemio
