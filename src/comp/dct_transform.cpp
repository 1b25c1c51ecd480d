#include "comp/dct_transform.h"

#include <fftw3.h>

#include <algorithm>
#include <array>

namespace zemio {

std::mutex &fftw_planner_mutex() {
  static std::mutex m;
  return m;
}

std::unique_ptr<dct_transform> dct_transform::make(const dct_extents &extents, ErrorSlot &error) {
  std::unique_ptr<dct_transform> t(new dct_transform);
  t->n_ = static_cast<size_t>(extents.samples());
  if (t->n_ == 0) {
    set_data_error(error, "programmer error: DCT brick extents (%u,%u,%u) hold no sample", extents.x,
                   extents.y, extents.z);
    return nullptr;
  }
  // z, y, x: FFTW's last dimension varies fastest, as x does in the brick.
  std::array<int, 3> sizes{};
  for (const uint32_t e : {extents.z, extents.y, extents.x}) {
    if (e == 1) continue;
    sizes[static_cast<size_t>(t->rank_++)] = static_cast<int>(e);
    t->inverse_scale_ /= 2.0 * e;
  }

  t->in_ = static_cast<double *>(fftw_malloc(sizeof(double) * t->n_));
  t->out_ = static_cast<double *>(fftw_malloc(sizeof(double) * t->n_));
  if (!t->in_ || !t->out_) {
    set_data_error(error, "out of memory for the DCT of a brick of %zu samples", t->n_);
    return nullptr;
  }
  if (t->rank_ == 0) return t;

  const std::array<fftw_r2r_kind, 3> kinds{FFTW_REDFT11, FFTW_REDFT11, FFTW_REDFT11};
  {
    std::lock_guard<std::mutex> lock(fftw_planner_mutex());
    // FFTW_MEASURE (0) tries the arrays while planning; they are filled
    // afterwards.  FFTW keeps what it learnt, so later plans of the same
    // size come quickly.
    t->plan_ = fftw_plan_r2r(t->rank_, sizes.data(), t->in_, t->out_, kinds.data(), FFTW_MEASURE);
  }
  if (!t->plan_) {
    set_data_error(error, "FFTW could not plan a DCT of rank %d over a brick of (%u,%u,%u)", t->rank_,
                   extents.x, extents.y, extents.z);
    return nullptr;
  }
  return t;
}

dct_transform::~dct_transform() {
  if (plan_) {
    std::lock_guard<std::mutex> lock(fftw_planner_mutex());
    fftw_destroy_plan(plan_);
  }
  fftw_free(in_);
  fftw_free(out_);
}

void dct_transform::run() {
  if (plan_)
    fftw_execute(plan_);
  else
    std::copy(in_, in_ + n_, out_);
}

}  // namespace zemio
