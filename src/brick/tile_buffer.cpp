#include "brick/tile_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

#include "base/byteorder.h"
#include "base/huge_buffer.h"
#include "base/runtime.h"
#include "brick/tile_buffer_pool.h"

namespace zemio {

void fill_nan_words(unsigned char *buf, uint32_t bytes) {
  std::fill_n(reinterpret_cast<uint32_t *>(buf), bytes / 4, NAN_WORD);
}

void fill_nan_bytes(unsigned char *buf, size_t from, size_t to) {
  unsigned char word[4];
  store<uint32_t>(word, NAN_WORD);
  while (from < to && from % 4 != 0) buf[from] = word[from % 4], ++from;
  const size_t words_end = from + (to - from) / 4 * 4;
  if (words_end > from)
    std::fill_n(reinterpret_cast<uint32_t *>(buf + from), (words_end - from) / 4, NAN_WORD);
  for (from = words_end; from < to; ++from) buf[from] = word[from % 4];
}

void byte_buffer_deleter::operator()(unsigned char *p) const {
  if (pool)
    pool->give_back(p);
  else
    std::free(p);
}

byte_buffer alloc_byte_buffer(size_t bytes, ErrorSlot &error) {
  bytes = std::max<size_t>(bytes, 1);
  // Rounding up to whole huge pages costs at most an eighth more memory
  // here; below that size only the whole huge pages inside the buffer are
  // marked, and the tail stays in small pages.
  const size_t rounded = (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
  const bool round_up = rounded - bytes <= bytes / 8;
  void *p = nullptr;
  if (bytes >= HUGE_PAGE_BYTES || round_up) {
    const size_t room = round_up ? rounded : bytes;
    if (::posix_memalign(&p, HUGE_PAGE_BYTES, room) != 0) p = nullptr;
    if (p) ::madvise(p, room / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES, MADV_HUGEPAGE);
  } else {
    p = std::malloc(bytes);
  }
  if (!p)
    set_system_error(error, "out of memory allocating %llu bytes for a tile",
                     static_cast<unsigned long long>(bytes));
  return byte_buffer(static_cast<unsigned char *>(p));
}

}  // namespace zemio
