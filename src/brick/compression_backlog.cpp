/*
 * A mutex-guarded count of unfinished tiles holds the filler back until workers catch up.
 */
#include "brick/compression_backlog.h"

namespace zemio {

void compression_backlog::handed_over() {
  std::lock_guard lock(mutex_);
  ++in_flight_;
}

void compression_backlog::compressed() {
  std::lock_guard lock(mutex_);
  if (in_flight_ > 0) --in_flight_;
  done_.notify_all();
}

void compression_backlog::wait_below(size_t limit) {
  std::unique_lock lock(mutex_);
  // The limit must be at least 1, since no unsigned count is below 0.
  done_.wait(lock, [&] { return in_flight_ < limit; });
}

}  // namespace zemio
