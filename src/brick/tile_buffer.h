// Tile buffers: the memory a cached tile lives in, and its quiet-NaN fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"

namespace zemio {

// Tile buffers.  Large ones are aligned so that the kernel can back them
// with huge pages: a write fills hundreds of megabytes of fresh tile
// memory, and faulting it in 4 KiB at a time costs more than filling it.
class tile_buffer_pool;
struct byte_buffer_deleter {
  // The pool the buffer was cut from and goes back to (brick/tile_buffer_pool.h);
  // null for a buffer of its own.
  std::shared_ptr<tile_buffer_pool> pool;
  void operator()(unsigned char *p) const;
};
using byte_buffer = std::unique_ptr<unsigned char[], byte_buffer_deleter>;
// Uninitialised room for `bytes` bytes (at least one); null with `error`
// set when there is no memory for it.
byte_buffer alloc_byte_buffer(size_t bytes, ErrorSlot &error);

// Fills `bytes` / 4 whole words of a buffer with the quiet-NaN word.  The
// buffer is aligned to at least 4 bytes (alloc_byte_buffer's are).
void fill_nan_words(unsigned char *buf, uint32_t bytes);
// The bytes [from, to) of a buffer as fill_nan_words would have left them:
// each byte takes its place in the NaN word by its offset from the start.
void fill_nan_bytes(unsigned char *buf, size_t from, size_t to);

}  // namespace zemio
