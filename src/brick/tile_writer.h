// Filling and writing tiles in the background.
//
// A plain write of an uncompressed volume would spend most of its time on
// the thread that reads the input, converting samples to the stored form.
// The tile writer takes that work, and the checksums and data-file writes
// of finished tiles, off that thread: it is a client of the process's
// worker pool (base/worker_pool.h) that runs one job at a time, so its
// work keeps its order and takes one pool thread while there is any, the
// same threads that compress the tiles of DCT writes:
//   - the caller places each trace (its header, its bitmap bits) itself and
//     hands over its samples with add_trace(); they are converted into the
//     tile's bricks in batches;
//   - a finished tile -- already given its file and offset, and indexed, by
//     the caller -- is handed over whole with submit_tile(): its unfilled
//     slots get their NaN words, its bricks their checksums, and it is
//     written; its buffer comes back for the next tiles.
// Work is done in the order it was handed over, so a tile is written after
// every trace converted into it.  Only the converted bytes of a slot are
// the thread's: the caller may read and set bitmap bits and headers of a
// tile meanwhile.
//
// At most WAITING batches and WAITING_TILES finished tiles wait, the tiles
// within what the cache limit leaves them, so memory stays within the
// cache limit plus a few batches of samples.  A failed write is kept and reported at the next
// hand-over of a tile or at drain(); it fails the run just as a write on
// the caller's thread would.  Anything that reads the data files back,
// frees a tile buffer, flushes the volume or closes the files drains the
// writer first.
//
// A forked child (a death test, say) has the queue but not the pool's
// threads: it does the waiting work, and what it hands over, itself; so
// does a process whose pool has no threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/data_file.h"
#include "base/error.h"
#include "base/huge_buffer.h"
#include "base/worker_pool.h"
#include "brick/brick_module.h"
#include "brick/write_trace.h"

namespace zemio {

class tile_writer {
 public:
  static constexpr size_t WAITING = 4;
  // Finished tiles that may wait: enough to take most of a row of tiles
  // finished together without waiting; more would only mean fresh tile
  // buffers, whose memory costs more to fault in than to wait for.
  static constexpr size_t WAITING_TILES = 8;
  static constexpr size_t TRACES_PER_BATCH = 64;
  // Batches whose sample room is cut from one block (the waiting ones, the
  // one being filled and one being converted), when that block is at most
  // MAX_BATCH_MEMORY; later batches and those of longer traces have their own.
  static constexpr size_t BATCHES_IN_MEMORY = WAITING + 2;
  static constexpr size_t MAX_BATCH_MEMORY = size_t{16} << 20;

  // `bm` must outlive the writer; its geometry and byte order must not
  // change while work is handed over.
  explicit tile_writer(const brick_module &bm);
  // Does whatever still waits (its failures are lost: a close that cared
  // has drained first).
  ~tile_writer();
  tile_writer(const tile_writer &) = delete;
  tile_writer &operator=(const tile_writer &) = delete;

  // Hands over one trace's samples (copied) for slot `index` of a cached
  // tile whose buffer stays put until the tile is handed over or the
  // writer drained.
  void add_trace(const cache_entry &ce, size_t index, const unsigned char *samples);
  // Hands over a dirty entry whose tile has its place: `length` bytes of
  // its buffer go to `offset` of `file`.  Waits while the tiles still to be
  // written would be more than WAITING_TILES or take more than `room`
  // bytes (what the cache limit leaves them).  -1 with the
  // error of an earlier write that failed; the entry is then dropped,
  // since the run is over.
  int submit_tile(std::unique_ptr<cache_entry> entry, data_file *file, uint64_t offset,
                  uint64_t length, uint64_t room, ErrorSlot &error);
  // Waits until everything handed over is done.  -1 with the error of the
  // first write that failed.
  int drain(ErrorSlot &error);
  // Buffers of the tiles written since the last call, for reuse.
  std::vector<byte_buffer> take_free_buffers();
  // Bytes of the tile buffers handed over and not yet taken back.
  uint64_t bytes_held() const;

 private:
  struct trace_batch {
    struct placement {
      unsigned char *tile;
      size_t index;
      bool slots_unfilled;
    };
    std::vector<placement> traces;
    // Room for the floats of TRACES_PER_BATCH traces, back to back: cut
    // from batch_memory_, or `own_samples`.
    unsigned char *samples = nullptr;
    std::unique_ptr<unsigned char[]> own_samples;
  };
  struct tile_job {
    std::unique_ptr<cache_entry> entry;
    data_file *file = nullptr;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  // One of the two: a batch of traces, or a tile.
  struct job {
    std::unique_ptr<trace_batch> batch;
    tile_job tile;
  };

  // The pool job: does the waiting jobs in order until none is left.
  void run_waiting();
  // Converts a batch's samples into their tiles and empties it.
  void convert(trace_batch &batch) const;
  // Does one job with the mutex released; false with `failure` set when a
  // tile's write failed.
  bool do_job(job &j, ErrorSlot &failure);
  // Bookkeeping after a job, with the mutex held.
  void finish(job &j, bool written, ErrorSlot failure);
  // Queues a job, or does it at once in a forked child (the mutex held by
  // `lock`).  Callers wait for room first.
  void enqueue(std::unique_lock<std::mutex> &lock, job j);
  void enqueue_pending_batch(std::unique_lock<std::mutex> &lock);
  // Waits until every job handed over is done (does them, in a forked
  // child).  The mutex is held by `lock`.
  void finish_waiting_work(std::unique_lock<std::mutex> &lock);
  bool orphaned() const;
  // Whether work handed over is done at once on the caller's thread.
  bool works_here() const;
  int first_failure(ErrorSlot &error) const;

  const brick_module &bm_;
  const slice_layout layout_;
  const uint64_t owner_epoch_;  // process_epoch() of the process whose pool threads work here
  // The batch being filled; the caller's alone.
  std::unique_ptr<trace_batch> pending_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<job> waiting_;
  size_t waiting_batches_ = 0;
  uint64_t unwritten_ = 0;  // bytes of the tiles handed over and not yet written
  bool busy_ = false;       // a pool thread holds a job outside the queue
  bool scheduled_ = false;  // run_waiting is queued on the pool or running
  ErrorSlot failure_;  // the first failed write
  std::vector<std::unique_ptr<trace_batch>> spare_batches_;
  // Sample room of the first batches, in one block of huge pages: each
  // batch is filled again and again, and faulting in a quarter megabyte
  // of small pages per batch costs more than the copies into it.
  huge_buffer batch_memory_;
  size_t batches_made_ = 0;  // the caller's alone
  std::vector<byte_buffer> free_;
  uint64_t held_ = 0;
  // Runs run_waiting on the pool, one at a time.  Declared last: it waits
  // for its job before anything that job uses goes.
  std::unique_ptr<job_queue> jobs_;
};

}  // namespace zemio
