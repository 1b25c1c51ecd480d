#include "base/huge_buffer.h"

#include <sys/mman.h>

#include <cstdlib>

namespace zemio {

huge_buffer::huge_buffer(size_t bytes) {
  const size_t rounded = (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
  if (rounded == 0) return;
  void *p = std::aligned_alloc(HUGE_PAGE_BYTES, rounded);
  if (!p) return;
#ifdef MADV_HUGEPAGE
  // Only advice: without huge pages the buffer is ordinary memory.
  (void)::madvise(p, rounded, MADV_HUGEPAGE);
#endif
  memory_.reset(static_cast<unsigned char *>(p));
  size_ = rounded;
}

void huge_buffer::release::operator()(unsigned char *p) const { std::free(p); }

}  // namespace zemio
