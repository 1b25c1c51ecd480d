// The tiles of a volume handed to the compression workers and not yet
// compressed.
//
// The thread that fills tiles hands each finished gather over and goes on
// with the next.  Left to run ahead it would fill every gather of the input
// before the workers caught up, each in memory of its own: the whole
// volume uncompressed in memory, faulted in page by page on the filling
// thread -- the one thread whose work more workers cannot share.  So the
// filler waits while a few more tiles than there are workers wait or are
// being compressed; the buffers of compressed tiles go back to the tile
// buffer pool (tile_buffer_pool.h) and are filled again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace zemio {

class compression_backlog {
 public:
  // The filling thread: counts a tile handed over.
  void handed_over();
  // Whoever compressed it: a tile's compression is over.
  void compressed();
  // The filling thread: waits while `limit` or more tiles are handed over
  // and not compressed.
  void wait_below(size_t limit);

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  size_t in_flight_ = 0;
};

}  // namespace zemio
