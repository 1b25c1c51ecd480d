/*
 * Picks a processor count from the affinity mask, then the online count, then a fixed 8.
 */
#include "base/core_count.h"

#include <sched.h>
#include <unistd.h>

namespace zemio {

int core_count_from(long available, long online) {
  if (available > 0) return static_cast<int>(available);
  if (online > 0) return static_cast<int>(online);
  return 8;
}

int core_count() {
  // Stays negative if the affinity call fails, which passes the choice on.
  long available = -1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) available = CPU_COUNT(&set);
  return core_count_from(available, ::sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace zemio
