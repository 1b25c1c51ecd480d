// The traces of one query, held in memory for a host program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zemio::python {

// `traces` rows of `samples_per_trace` floats, and beside them one 240-byte
// SU header per trace in this machine's byte order: the bytes `zemio read`
// writes for the same query, split into headers and samples.
struct trace_block {
  std::vector<float> samples;
  std::vector<unsigned char> headers;
  size_t traces = 0;
  int32_t samples_per_trace = 0;
  // Delay of the first sample of every trace, in the volume's units (us
  // for time, dm for depth); the traces of one query share their window.
  int64_t first_delay = 0;
};

}  // namespace zemio::python
