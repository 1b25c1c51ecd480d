// The search for a brick's quantisation step.
//
// One uniform step quantises every coefficient of a brick.  The search
// looks for a step whose reconstruction has an SNR between the target T and
// T + 5 (dct_snr.h): above T so that the brick meets it, at most T + 5 so
// that the brick does not spend bytes on quality nobody asked for.
//
// First guess: mean |coefficient| / prev_mean_divisor, the ratio that met
// the target for an earlier brick, so that with similar data one
// quantise-reconstruct-measure pass usually suffices.  Each later try scales
// the step by (SNR / (T + 2))^4.  At most 3 tries, 6 until any brick of the
// process has met its target.  A search without an acceptable try falls
// back to the try with the lowest SNR above T, if there was one.
//
// The divisor memory is shared by every thread that compresses, under its
// own mutex (not the FFTW planner's).  Because each brick starts from the
// ratio of the bricks before it, the exact bytes of a volume depend on the
// order in which bricks are compressed; each brick still meets the rules.
#pragma once

#include <functional>
#include <mutex>

namespace zemio {

class dct_step_memory {
 public:
  struct state {
    double prev_mean_divisor = 3.0;  // mean |coefficient| / step that last met the target
    bool prev_acceptable = false;    // set once any brick met its target; never cleared
  };

  state read() const;
  // After a search.  An acceptable search remembers its divisor and sets
  // prev_acceptable; an unacceptable one, while no brick has yet met the
  // target, remembers its best divisor unless that is 0.  Returns the
  // divisor the next brick starts from.
  double remember(bool acceptable, double divisor, double best_divisor);

 private:
  mutable std::mutex divisor_mutex_;
  state state_;
};

// The memory the compressor uses unless it is given another.
dct_step_memory &process_step_memory();

// T <= SNR <= T + 5.
bool snr_acceptable(double snr, double target);

// The step of the next try after a try with `step` gave `snr`:
// step * (snr / (target + 2))^4.  The ratio is held within [1/8, 8] so that
// a try that lost the whole signal (SNR 0 or below), or one without any
// noise (infinite SNR), still gives a usable, finite step.
double next_step(double step, double snr, double target);

enum class step_search_result {
  acceptable,         // a try met T <= SNR <= T + 5, or had no noise at all
  best_above_target,  // no try was acceptable; `step` is the best one above T
  out_of_reach,       // no try reached T
};

struct step_search_outcome {
  step_search_result result = step_search_result::out_of_reach;
  double step = 0.0;  // the step to store, unless out of reach
  double snr = 0.0;   // that step's SNR
  int tries = 0;
};

// Runs the search.  `try_step` quantises the brick with the given step,
// reconstructs it as the decompressor would and returns the SNR.  `mean` is
// the mean |coefficient| of the brick (> 0).  With `verbose`, prints the
// debug lines of each try and of the outcome.
step_search_outcome quant_to_snr_target(double mean, double target, dct_step_memory &memory,
                                        const std::function<double(double step)> &try_step,
                                        bool verbose);

}  // namespace zemio
