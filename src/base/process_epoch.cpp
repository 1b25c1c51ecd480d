#include "base/process_epoch.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace zemio {

namespace {

std::atomic<uint64_t> epoch{1};

void count_fork_in_child() { epoch.fetch_add(1, std::memory_order_relaxed); }

// Registered before the first epoch is handed out, so that any fork after
// which an earlier epoch is compared counts.
const bool registered = [] {
  return ::pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
}();

}  // namespace

uint64_t process_epoch() {
  // Without the handler (no memory for it) the process id has to do.
  if (!registered) return static_cast<uint64_t>(::getpid());
  return epoch.load(std::memory_order_relaxed);
}

}  // namespace zemio
