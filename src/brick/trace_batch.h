// Reading many traces of one sample window together.
//
// A query walks its locations in the order it writes them, which is rarely
// the order of the tiles: an inline meets each tile for a run of traces, a
// time slice taken inline by inline comes back to every tile once per
// inline.  Rather than read trace by trace, the query collects the traces
// it wants in a trace_batch, in writing order; load_trace_batch then visits
// each tile of the batch once, reads only what the batch needs of it, and
// decodes every trace's header and samples into the batch, from where the
// query writes them in order.
//
// What is read of a tile, for the traces the batch wants of it:
//   - of each brick that holds wanted bytes (the header brick when headers
//     are wanted, the sample bricks of the window), a brick of at most
//     WHOLE_BRICK_BYTES is read whole and its checksum checked, as every
//     read of the volume always was; a larger one is read only where the
//     wanted traces' slices and its bitmap are, since one system call
//     costs about as much as copying tens of kilobytes, but copying a
//     brick of megabytes for a few slices costs far more (such partial
//     reads cannot be held to the brick's checksum);
//   - ranges closer together than MERGE_GAP_BYTES are read in one call,
//     into a read buffer that is reused from tile to tile (and from query
//     to query), never freshly mapped memory: on a virtual machine every
//     first touch of a page costs more than copying it many times over;
//   - compressed bricks are read whole (they can only be expanded whole).
// With `keep_in_cache` the regions go through the tile cache instead and
// stay there for later queries (a viewer's session asks for the same
// slices again and again), checked once when loaded.  A query that comes
// back to a tile in a later batch (whole traces of many inlines: a batch
// holds a few hundred of them, a tile 22 inlines) takes that tile through
// the cache from its second visit on, so that it is read at most twice,
// not once per batch.
//
// A volume that cannot be read (a short data file, a failed read, a brick
// that fails its checksum under the `check` policy) stops the load with
// the error; a trace that contradicts its tile (present in the bitmap, but
// with a header that was never written) is left out with a warning, as a
// single-trace read leaves it out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/huge_buffer.h"
#include "brick/brick_module.h"

namespace zemio {

// The part of every trace of a batch that is read: a window of samples
// (already clipped to the trace, as brick_calculate clips it) and whether
// the stored headers are wanted.
struct batch_window {
  int32_t first_sample = 0;
  int32_t sample_count = 0;
  bool with_headers = true;
  // NaN samples the caller puts before and after the stored ones (the
  // window reaches beyond the trace); not read, carried for the caller.
  int32_t pad_before = 0;
  int32_t pad_after = 0;
  // The length and delay of every trace written from the batch (found or
  // not), for the caller.
  int32_t written_samples = 0;
  int32_t delay = 0;
  bool operator==(const batch_window &) const = default;
};

// One trace of a batch.
struct batch_trace {
  uint32_t tile = NO_TILE;  // index into the batch's tiles; NO_TILE: off the grid
  int32_t slot = 0;         // the trace's place inside its tile
  int32_t il = 0;           // the location, for the caller
  int32_t second = 0;
  int32_t fourth = 0;
  bool present = false;     // set by load_trace_batch: the tile holds the trace
  static constexpr uint32_t NO_TILE = UINT32_MAX;
};

class trace_batch {
 public:
  trace_batch();
  ~trace_batch();
  trace_batch(const trace_batch &) = delete;
  trace_batch &operator=(const trace_batch &) = delete;

  // Empties the batch for traces of `window`.  The memory of earlier
  // batches is kept for the next.
  void start(const batch_window &window);
  const batch_window &window() const { return window_; }

  // Appends a trace of `tile` (null: a location off the grid, which
  // carries nothing to read); returns false, taking nothing, when the
  // batch is full and must be loaded and emptied first.
  bool add(const tile_t *tile, int32_t slot, int32_t il, int32_t second, int32_t fourth);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const batch_trace &trace(size_t i) const { return traces_[i]; }
  batch_trace &trace(size_t i) { return traces_[i]; }
  // The distinct tiles of the batch's traces, in order of first appearance.
  const std::vector<tile_t> &tiles() const { return tiles_; }

  // Forgets the tiles earlier batches visited: a new query starts.
  void start_query() { visited_.clear(); }
  // Notes a visit of the tile by this query; false when an earlier batch
  // of the query visited it already.
  bool first_visit(const tile_t &tile) { return visited_.insert(tile).second; }

  // Where trace i's decoded data is: its stored header (240 bytes, zero
  // beyond what the volume stores; only with headers) and its
  // `sample_count` samples.
  unsigned char *header(size_t i) { return data_ + i * stride_; }
  float *samples(size_t i) {
    return reinterpret_cast<float *>(data_ + i * stride_ +
                                     (window_.with_headers ? SU_HEADER_BYTES : 0));
  }

  // Memory of the loader, kept from batch to batch: a read buffer of at
  // least `bytes`, and room for one index per trace.
  unsigned char *read_buffer(size_t bytes);
  uint32_t *trace_indices() { return indices_; }

  // One block of huge pages holds everything a batch needs, so that a
  // whole batch costs a fault or two: the read buffer (reads of a tile are
  // at most this long, unless one brick is longer), the traces, their
  // indices grouped by tile, and their decoded data.
  static constexpr size_t READ_BYTES = 256 * 1024;

 private:
  static constexpr size_t MAX_TRACES = 32768;
  static constexpr size_t DATA_BYTES = HUGE_PAGE_BYTES - READ_BYTES -
                                       MAX_TRACES * (sizeof(batch_trace) + sizeof(uint32_t));

  batch_window window_;
  size_t stride_ = 0;      // bytes of decoded data per trace
  size_t capacity_ = 0;    // traces the batch takes for this window
  size_t count_ = 0;
  huge_buffer block_;
  batch_trace *traces_ = nullptr;
  uint32_t *indices_ = nullptr;
  unsigned char *data_ = nullptr;
  std::vector<tile_t> tiles_;
  std::unordered_map<tile_t, uint32_t, tile_key_hash, tile_key_equal> tile_index_;
  std::unordered_set<tile_t, tile_key_hash, tile_key_equal> visited_;
  uint32_t last_tile_ = 0;
  huge_buffer large_read_;  // for reads longer than READ_BYTES
  huge_buffer large_data_;  // for a trace longer than the data block
};

// Largest brick read whole for a few of its traces, and the gap below which
// two wanted ranges are read in one call.
inline constexpr uint64_t WHOLE_BRICK_BYTES = 128 * 1024;
inline constexpr uint64_t MERGE_GAP_BYTES = 4 * 1024;

// Reads and decodes every readable trace of the batch and sets its
// `present` flag.  0, or -1 with `error` set when the volume could not be
// read (the batch's traces are then undefined).
int load_trace_batch(brick_module &bm, trace_batch &batch, bool keep_in_cache, ErrorSlot &error);

// The batch the query code of one open volume reuses (made on first use,
// freed with the volume).
trace_batch &reusable_trace_batch(brick_module &bm);

}  // namespace zemio
