// The DCT-IV of a brick, through FFTW.
//
// The brick's extents in the order z, y, x, with every extent of 1 left
// out, give the transform's rank (0 to 3) and sizes; x varies fastest.
// Every dimension is FFTW's REDFT11 (DCT-IV), planned with FFTW_MEASURE.
// The forward transform is unnormalised; applying it once more and
// multiplying by inverse_scale() = 1 / prod(2 * n_k) gives the input back.
// A brick of a single sample has rank 0: the transform is the identity.
//
// FFTW's planner is not thread-safe: plans are made and destroyed only
// under the process-wide planner mutex.  Executing a plan needs no lock, so
// transforms of different objects run in parallel; one object belongs to one
// thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>

#include "base/error.h"
#include "comp/dct_payload.h"

// FFTW's plan type (fftw_plan is a pointer to it), kept out of this header.
struct fftw_plan_s;

namespace zemio {

// Guards FFTW plan creation and destruction in the whole process.  Anyone
// else making FFTW plans in this process must take it too.
std::mutex &fftw_planner_mutex();

class dct_transform {
 public:
  // A plan and its two arrays of n doubles, or nullptr with `error` set
  // when FFTW cannot provide them.
  static std::unique_ptr<dct_transform> make(const dct_extents &extents, ErrorSlot &error);
  ~dct_transform();
  dct_transform(const dct_transform &) = delete;
  dct_transform &operator=(const dct_transform &) = delete;

  // Fill input(), call run(), read output().  run() leaves input() as it
  // was only by accident: refill it before every run.
  std::span<double> input() { return {in_, n_}; }
  std::span<const double> output() const { return {out_, n_}; }
  void run();

  int rank() const { return rank_; }
  double inverse_scale() const { return inverse_scale_; }

 private:
  dct_transform() = default;
  ::fftw_plan_s *plan_ = nullptr;  // null for rank 0
  double *in_ = nullptr;
  double *out_ = nullptr;
  size_t n_ = 0;
  int rank_ = 0;
  double inverse_scale_ = 1.0;
};

}  // namespace zemio
