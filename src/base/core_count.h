// How many processors the process may use.
#pragma once

namespace zemio {

// Processors available to the process (its CPU affinity), else the
// processors online; 8 when neither is known or the count is not positive.
int core_count();

// The rule behind core_count: the first positive of `available` and
// `online`, else 8.
int core_count_from(long available, long online);

}  // namespace zemio
