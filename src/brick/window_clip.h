#pragma once

#include <cstdint>

namespace zemio {

// A requested sample window [first, last] laid over traces of ns samples:
// the stored samples to read, and how many absent samples (NaN) come
// before and after them.  count <= 0 means the window misses the traces.
struct clipped_window {
  int64_t first = 0;
  int64_t count = 0;
  int32_t pad_before = 0;
  int32_t pad_after = 0;
};

clipped_window clip_window(int64_t first, int64_t last, int64_t ns);

}  // namespace zemio
