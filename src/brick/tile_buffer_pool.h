// Whole-tile buffers carved out of blocks of huge pages, and taken back for
// the next tiles.
//
// A write keeps a row of tiles in memory (twenty tiles of a megabyte and
// more with the default tile size) and hands finished ones to the tile
// writer.  A tile buffer of its own would be a mapping of small pages, and
// on a virtual machine the first touch of each small page costs as much as
// copying tens of kilobytes: faulting in the first row of tiles took longer
// than converting their samples.  Buffers cut from one block aligned to and
// advised as huge pages fault in 2 MiB at a time, whatever the tile size.
//
// Invariants:
//   1. Every buffer the pool handed out has exactly `buffer_bytes()` bytes
//      and comes back to it when its byte_buffer goes (from any thread).
//   2. A buffer that came back is handed out again before any new memory
//      is cut, so the pool holds no more buffers than were ever in use at
//      the same time (plus the unused tail of its last block).
//   3. The blocks live as long as the pool, and the pool as long as the
//      last buffer cut from it: buffers may outlive whoever made the pool.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/huge_buffer.h"
#include "brick/tile_buffer.h"

namespace zemio {

class tile_buffer_pool : public std::enable_shared_from_this<tile_buffer_pool> {
 public:
  // A pool of buffers of `bytes` bytes each (at least one).
  static std::shared_ptr<tile_buffer_pool> create(size_t bytes);

  // A buffer of buffer_bytes() bytes, uninitialised (a buffer that came
  // back holds what it held); null with `error` set when there is no
  // memory for it.
  byte_buffer take(ErrorSlot &error);
  size_t buffer_bytes() const { return bytes_; }

 private:
  friend struct byte_buffer_deleter;
  explicit tile_buffer_pool(size_t bytes);
  void give_back(unsigned char *buffer);
  // Room for the next block: geometric, so that a small write maps little
  // and a large one few blocks.
  size_t next_block_bytes() const;

  const size_t bytes_;   // of each buffer
  const size_t stride_;  // between buffers of a block: bytes_, cache-line aligned
  std::mutex mutex_;
  std::vector<unsigned char *> returned_;
  std::vector<huge_buffer> blocks_;
  size_t carved_ = 0;    // buffers cut so far
  size_t used_in_last_ = 0;  // bytes of the last block cut into buffers
};

}  // namespace zemio
