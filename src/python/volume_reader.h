// A volume held open for a host program that reads it many times.
//
// The brick engine, its tile cache and the tile index stay open between
// queries, as in an interactive session, and each query's traces come back
// in memory (trace_block) instead of as an SU stream: the same query
// language, the same traces in the same order, the same header bytes and
// the same sample bits as `zemio read`.
//
// Calling convention: as everywhere in the core, failures return nothing
// (or -1) with the caller's ErrorSlot filled, and nothing ends the
// process.  A reader may be used from several threads: one query runs at
// a time, the others wait.  Different readers share nothing and run side
// by side.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "index/tile_index.h"
#include "modules/module.h"
#include "python/trace_block.h"
#include "query/grid_samples.h"

namespace zemio::python {

// How one query is run.
struct read_options {
  bool pad_query = false;     // a location without a trace gives a NaN trace
  bool full_headers = false;  // time and depth windows keep the stored headers
  // Whether the block gets the traces' headers; without them only the
  // samples are made, which is all a caller drawing a slice needs.
  bool headers = true;
  // Arbitrary lines: metres between adjacent inline numbers and adjacent
  // crossline numbers (0: not given; a line needs them to be measured),
  // and whether a line returns the grid traces near it instead of traces
  // interpolated at its points.
  double il_spacing = 0;
  double cl_spacing = 0;
  bool arbline_nearby_points = false;
};

class volume_reader {
 public:
  // Opens the volume in the directory `path` for reading; a 2D volume is
  // opened by its line's name.  `cache_mb` limits the tile cache.  Needs
  // zemio_init and register_builtin_modules first.
  static std::unique_ptr<volume_reader> open(const std::string &path,
                                             const std::optional<std::string> &line,
                                             int cache_mb, ErrorSlot &error);
  ~volume_reader();
  volume_reader(const volume_reader &) = delete;
  volume_reader &operator=(const volume_reader &) = delete;

  // Runs `query_text`.  A query element that matches nothing gives an
  // empty block (the engine warns about it), not an error.
  std::optional<trace_block> read(const std::string &query_text, const read_options &options,
                                  ErrorSlot &error);

  // The volume header and metadata as the volume was opened with them.
  const idx_hdr &header() const;
  const metadata_table &metadata() const;

  // Closes the volume; later reads fail.  0, or -1 with `error` set.
  // Closing a closed reader does nothing.
  int close(ErrorSlot &error);
  bool is_open() const;

 private:
  volume_reader() = default;
  // The samples of a grid block, read tile by tile (query/grid_samples.h).
  // With `headers`, each trace gets the header of a read that stores none
  // of the traces' own.
  std::optional<trace_block> read_grid(brick_module &volume, const grid_samples_plan &plan,
                                       bool headers, ErrorSlot &error);

  mutable std::mutex mutex_;     // one query (or the close) at a time
  field_context_t context_{0, 0};  // filled by the open; shared by volume and collector
  module_ptr volume_;            // the "su-bricks" instance; empty once closed
  std::atomic<bool> open_{false};  // asked without waiting for a running query
  module_ptr collector_;
  size_t last_traces_ = 0;       // the previous query's size, to reserve for the next
  std::unique_ptr<trace_record> header_record_;  // packs the headers of grid reads
  idx_hdr header_;               // copies taken at open, for after the close too
  metadata_table metadata_;
};

}  // namespace zemio::python
