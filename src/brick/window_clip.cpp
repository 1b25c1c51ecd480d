/*
 * Trims a sample window to the stored samples: with ns 100, [-5, 109] gives first 0, count 100,
 * pad_before 5, pad_after 10.
 */
#include "brick/window_clip.h"

namespace zemio {

clipped_window clip_window(int64_t first, int64_t last, int64_t ns) {
  clipped_window w;
  w.first = first;
  w.count = last - first + 1;
  if (w.first < 0) {
    w.pad_before = static_cast<int32_t>(-w.first);
    w.count -= w.pad_before;
    w.first = 0;
  }
  if (w.first + w.count > ns) {
    w.pad_after = static_cast<int32_t>(w.first + w.count - ns);
    w.count = ns - w.first;
  }
  return w;
}

}  // namespace zemio
