// The brick volume engine: the module instance behind "su-bricks" and its
// tile cache.  The operations that open, write, read and close a volume
// have a header each: open_close.h, tile_cache.h, write_trace.h,
// tile_output.h, tile_read.h and read_trace.h.
//
// Calling convention: functions that can fail return 0 (or a pointer) on
// success and -1 (or null) on failure with the caller's ErrorSlot filled.
// Nothing here ends the process.  A failure inside cache maintenance while
// writing (a tile that cannot be read or written back to make room) fails
// the trace being written and is kept as the volume's failure: every later
// write fails with it at once, and close reports it and leaves the volume
// marked incomplete -- the trace had nowhere to go, and carrying on would
// silently lose data.
//
// Durability rules the engine keeps:
//   1. A new volume's header row is stored "not clean" at creation and only
//      marked clean by a close that wrote every cached tile, synced the data
//      files, stored the header with a full sync and synced the directory;
//      a killed write leaves a volume that later opens refuse, and a write
//      that fails removes the files it created.
//   4. An update changes nothing until its first tile is written; then the
//      header says "being updated" (synced) until a close that stored every
//      tile.  A tile an update writes is on disk before the index row that
//      points at it (a new tile, or a compressed tile moved), so a killed
//      update leaves every indexed tile whole, old or new.  A failure that
//      only refused a trace still stores the tiles already changed and
//      marks the volume complete; one that left a tile half written leaves
//      it marked, and the check of every tile is the way back.
//   2. A tile is given its place in the index only when its bytes are about
//      to be written, and a failed data-file write fails the run (eviction)
//      or the close; it is never dropped quietly.
//   3. A compressed tile written a second time never overwrites its old
//      place: its new length may be larger than the gap it had.  It goes to
//      the end of the last data file, and its index entry and its single
//      brick sizes row are moved there.
//
// Threads: everything here runs on the thread that drives the module,
// except two kinds of background work, both done by the process's worker
// pool (base/worker_pool.h):
//   - in a plain uncompressed write, the sample conversion, checksums and
//     data-file writes of finished tiles, in order (tile_writer.h); reads
//     of the data files, flushes and close wait for it first;
//   - in a DCT write, the compression of each gather tile, handed over
//     when its last trace arrives or the writer starts the next tile.  A worker touches only the
//     entry it was given and publishes the result under the entry's mutex;
//     the writer waits on `finished` only when it writes that tile, and a
//     trace for a tile whose compression has started is refused.
// Other compressed tiles are compressed on the writer's thread when they
// are written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/data_file.h"
#include "base/error.h"
#include "base/file_handle.h"
#include "brick/geometry.h"
#include "brick/compression_backlog.h"
#include "brick/tile_buffer.h"
#include "brick/volume_settings.h"
#include "index/tile_index.h"
#include "modules/module.h"

namespace zemio {

struct brick_module;
class tile_writer;
class job_queue;
class trace_batch;
struct statistics;

// Code of SU brick volumes in the header's `data_format`.
inline constexpr uint32_t SU_BRICK_DATA_FORMAT = 0x11112222u;
// Disk trace of the SU brick module: a 240-byte header and room for the
// longest trace.
inline constexpr int SU_BRICK_DISK_SIZE = SU_HEADER_BYTES + MAX_TRACE_SAMPLES * 4;

// Name of the file that receives traces the volume cannot hold.
inline constexpr const char *PROBLEM_TRACE_FILE = "invalid-traces.su";

// Life of a cached tile.
enum cache_state : int32_t {
  CACHE_NEW = 1,     // not in the index; buffer filled with quiet-NaN words
  CACHE_DIRTY = 2,   // changed since it was created or loaded
  CACHE_LOADED = 3,  // loaded from disk and unchanged
};

// One cached region of a tile.  The writer always caches whole tiles; the
// reader caches just the bricks a query needs.
struct cache_entry {
  tile_t tile;  // own copy of the key, with file number and offset once known
  int32_t state = CACHE_NEW;
  // The cached bytes of the tile: [c_start, c_start + c_bytes).  After
  // compression the buffer holds the compressed tile (compressed_length
  // bytes) instead.
  byte_buffer c_buf;
  uint32_t c_start = 0;
  uint32_t c_bytes = 0;
  std::list<cache_entry *>::iterator order;  // place in the cache order list
  // Traces present, counted for tiles created by this write (-1: not
  // counted).  A tile whose every slot is taken is written out at once.
  int32_t filled = -1;
  // The quiet-NaN fill of a new tile is deferred: until the tile's bytes
  // are used whole, the slots whose bitmap bit is clear hold stale bytes
  // (everything outside the slots is filled at creation).  With sorted
  // input nearly every slot is overwritten, so filling them first would
  // double the memory traffic of a write.
  bool slots_unfilled = false;

  // Compression hand-over.  The mutex and condition exist once compression
  // was started; `finished` and the results are published under the mutex.
  brick_module *module = nullptr;
  uint64_t compressed_length = 0;
  std::optional<zemsql_brick_sizes> brick_sizes;
  std::unique_ptr<std::mutex> mutex;
  std::unique_ptr<std::condition_variable> cond;
  bool finished = false;
  ErrorSlot error;

  bool compression_started() const { return mutex != nullptr; }
};

using tile_cache_table =
    std::unordered_map<tile_t, std::unique_ptr<cache_entry>, tile_key_hash, tile_key_equal>;

// One trace's place in the volume, as a reader or the writer asks for it.
// The caller sets the location and the sample window; the engine fills the
// tile key, trace index, brick window and sample counts.  The query
// executor's state (query_execute.h) extends it; the writer builds a fresh
// one for every trace.
struct trace_request {
  trace_record *trace = nullptr;  // the record written from (writing)

  // Sample window: indices into the trace, inclusive; clipped by the engine.
  int32_t first_sample = 0;
  int32_t last_sample = 0;

  // Location and what the engine worked out for it.
  int32_t il = 0;
  int32_t second = 0;
  int32_t fourth = 0;
  tile_t tile;                 // tile key; D4/D5 step through the bins
  int32_t location_valid = 0;  // the tile key could be made
  int32_t trace_index = 0;     // slot of the trace inside its tile
  uint32_t c_start = 0;        // brick window: first byte of the tile needed
  uint32_t c_bytes = 0;        //   and how many
  int32_t sample_count = 0;    // samples each returned trace carries
  int32_t pad_before = 0;
  int32_t pad_after = 0;
};

// The module instance of a brick volume.
struct brick_module : module_instance {
  volume_settings settings;  // what the volume was opened with
  idx_hdr hdr;          // volume header
  brick_geometry geom;  // sizes derived from it
  volume_index index;   // tile table, brick sizes, metadata, stores
  // The unit the run's traces are in, as opening the index decided.
  vertical_unit traces_unit = vertical_unit::unspecified;

  std::string volume_path;           // directory of the volume
  // What creating the volume made, and so what a failed write takes back:
  // the directory (when it did not exist before) and each file, by name.
  bool created_directory = false;
  std::vector<std::string> created_files;
  std::vector<std::unique_ptr<data_file>> files;  // data file n at index n
  std::vector<uint64_t> file_lengths;  // length of each data file when opened
  uint64_t next_tile_offset = 0;     // where the next new tile goes in the last file

  // Tile cache: entries by key, and their use order (most recent first).
  tile_cache_table cache;
  std::list<cache_entry *> cache_order;
  uint64_t cache_bytes = 0;  // sum of c_bytes over the entries
  // Tiles of this write that were filled completely and written out at
  // once (a DCT gather: handed over for compression): every slot of theirs
  // is taken, so a later trace for one of them needs no read-back to learn
  // that its slot is occupied.
  tile_table completed_tiles;
  // Whole-tile buffers of entries that left the cache, reused by the next
  // new tiles so that a long write does not map and fault in fresh memory
  // per tile.  Together with the cache they stay within the cache limit.
  std::vector<byte_buffer> spare_bufs;
  // Where whole-tile buffers are cut from (made with the first one).
  std::shared_ptr<tile_buffer_pool> tile_pool;
  // Tiles handed over for compression and not yet compressed.  Declared
  // before the compression queue, which waits for the jobs that use it.
  compression_backlog tiles_compressing;

  // Tiles written earlier in this run and read back: count and the count
  // at which the reader next warns about it.
  int32_t tile_rereads = 0;
  int32_t reread_warning_threshold = 0;

  // Traces the volume could not hold.
  unique_fd problem_fd;
  uint32_t problem_count = 0;
  bool problem_disabled = false;
  bool problem_file_announced = false;  // the warning is given once
  int problem_file_suffix = 0;          // next ".N" tried for the problem file

  // A read asked for a sample window that misses every trace: said once.
  bool empty_window_reported = false;

  uint64_t traces_written = 0;  // during this open
  statistics *stats = nullptr;  // header statistics of a 2D write

  // The first failure of a write that could not be put right; every later
  // write fails with it, and close reports it (the volume stays unclean).
  ErrorSlot failure;
  // An update marks the volume as being updated just before it first
  // changes a data file or an index row, and complete again at a close
  // that stored everything.  A failure that left a tile or its index row
  // half written damages the volume: it then stays marked, for the check
  // that is the way back.
  bool update_started = false;
  bool update_damaged = false;

  // Buffers of the query reader, kept from query to query (trace_batch.h).
  std::unique_ptr<trace_batch> batch;

  // The volume's tile compressions on the process's worker pool; made with
  // the first tile handed over.  Declared after the cache, so that it waits
  // for its jobs before the entries they use are destroyed.
  std::unique_ptr<job_queue> compressions;

  // Writes the finished tiles of a plain write on a thread of its own;
  // started with the first of them, gone at close.  Declared last, so that
  // it stops before anything it uses is destroyed.
  std::unique_ptr<tile_writer> writer;

  // Out of line: the tile writer is an incomplete type here.
  brick_module();
  ~brick_module() override;

  int mode() const { return settings.mode; }
  // Where the data files are opened.
  file_system &file_source() const {
    return settings.files ? *settings.files : posix_file_system();
  }
  // What the index is opened with.
  index_context index_settings() const;
  // What the index checks its entries against.
  index_volume_facts facts() { return {file_lengths, geom.tile_bytes, &next_tile_offset,
                                       geom.tiles2d, geom.tiles3d, geom.tiles4d}; }
  int32_t traces_in_tile() const { return traces_per_tile(hdr); }
  int32_t sample_bricks() const {
    return hdr.samples_per_brick
               ? static_cast<int32_t>((hdr.trace_ns + hdr.samples_per_brick - 1) /
                                      hdr.samples_per_brick)
               : 0;
  }
};

// The brick module behind a module instance (which must be one).
brick_module &as_brick_module(module_instance *m);
const brick_module &as_brick_module(const module_instance *m);
// Frees the header statistics gathered while writing, if any.
void brick_release_statistics(brick_module &bm);

}  // namespace zemio
