// The brick volume engine: the module instance behind "su-bricks", its tile
// cache, and the operations that open, write, read and close a volume.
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
//      marked clean by a close that wrote every cached tile; a killed or
//      failed write leaves a volume that later opens refuse.
//   2. A tile is given its place in the index only when its bytes are about
//      to be written, and a failed data-file write fails the run (eviction)
//      or the close; it is never dropped quietly.
//   3. A compressed tile written a second time never overwrites its old
//      place: its new length may be larger than the gap it had.  It goes to
//      the end of the last data file, and its index entry and its single
//      brick sizes row are moved there.
//
// Threads: everything here runs on the thread that drives the module,
// except the checksums and data-file writes of finished tiles in a plain
// uncompressed write, which the tile writer does (tile_writer.h).  Reads
// of the data files, flushes and close wait for it first.  The
// compression hand-over fields of a cache entry are shaped for a worker
// pool (the writer waits on `finished` under the entry's mutex before it
// writes the tile); compression currently runs on the writer's thread.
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
#include "brick/volume_settings.h"
#include "index/tile_index.h"
#include "modules/module.h"

namespace zemio {

struct brick_module;
class tile_writer;
struct statistics;

// Code of SU brick volumes in the header's `data_format`.
inline constexpr uint32_t SU_BRICK_DATA_FORMAT = 0x11112222u;
// Disk trace of the SU brick module: a 240-byte header and room for the
// longest trace.
inline constexpr int SU_BRICK_DISK_SIZE = SU_HEADER_BYTES + MAX_TRACE_SAMPLES * 4;

// Name of the file that receives traces the volume cannot hold.
inline constexpr const char *PROBLEM_TRACE_FILE = "invalid-traces.su";

// Tile buffers.  Large ones are aligned so that the kernel can back them
// with huge pages: a write fills hundreds of megabytes of fresh tile
// memory, and faulting it in 4 KiB at a time costs more than filling it.
struct byte_buffer_deleter {
  void operator()(unsigned char *p) const;
};
using byte_buffer = std::unique_ptr<unsigned char[], byte_buffer_deleter>;
// Uninitialised room for `bytes` bytes (at least one); null with `error`
// set when there is no memory for it.
byte_buffer alloc_byte_buffer(size_t bytes, ErrorSlot &error);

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
  std::vector<std::unique_ptr<data_file>> files;  // data file n at index n
  std::vector<uint64_t> file_lengths;  // length of each data file when opened
  uint64_t next_tile_offset = 0;     // where the next new tile goes in the last file

  // Tile cache: entries by key, and their use order (most recent first).
  tile_cache_table cache;
  std::list<cache_entry *> cache_order;
  uint64_t cache_bytes = 0;  // sum of c_bytes over the entries
  // Tiles of this write that were filled completely and written out at
  // once: every slot of theirs is taken, so a later trace for one of them
  // needs no read-back to learn that its slot is occupied.
  tile_table completed_tiles;
  // Whole-tile buffers of entries that left the cache, reused by the next
  // new tiles so that a long write does not map and fault in fresh memory
  // per tile.  Together with the cache they stay within the cache limit.
  std::vector<byte_buffer> spare_bufs;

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

// ---------------------------------------------------------------------------
// Open, close, summary (open_close.cpp)

// Creates (O_CREAT in `flags`) or opens the volume directory `path` with
// `settings`, which the volume keeps.
int brick_open(brick_module &bm, const std::string &path, int flags,
               const volume_settings &settings, ErrorSlot &error);
// The open operation of the brick modules: opens with the settings the
// instance holds.
int brick_open(module_instance *m, const std::string &path, int flags, ErrorSlot &error);
// Writes back every cached tile, reports what was written, closes the
// index (marking a written volume clean).  Non-zero on failure, and after
// a write that failed earlier (the volume is then left unclean).
int brick_close(module_instance *m, ErrorSlot &error);
// Creates the next data file.
int new_output_file(brick_module &bm, ErrorSlot &error);
// Gives a tile its file and offset (keeping the place of an indexed tile)
// and indexes it.  `length` is what will actually be written.
int brick_create_new_tile(brick_module &bm, tile_t &tile, uint64_t length, ErrorSlot &error);
// Gives the slots of a new tile that no trace reached their quiet-NaN
// bytes (deferred since its creation); nothing when there is nothing to do.
void fill_unwritten_slots(const brick_module &bm, cache_entry &ce);
// Writes back and drops every cached tile (SIGHUP).  0, or -1 with `error`
// set; a failure is kept as the volume's failure.
int brick_empty_cache(module_instance *m, ErrorSlot &error);

// ---------------------------------------------------------------------------
// Tile cache and trace writing (cache_write.cpp)

// Finds or loads the byte region [start, start + bytes) of a tile.  Null
// without an error when the tile is not indexed and `may_create` is false;
// null with `error` set when it could not be loaded, or room could not be
// made for it.
cache_entry *get_cached_tile(brick_module &bm, const tile_t *tile, uint32_t start, uint32_t bytes,
                             bool may_create, ErrorSlot &error);
// Takes an entry out of the cache, writing it first when it is dirty and
// `write_back` is set.  -1 when that write failed (the entry is gone anyway).
int remove_cached_tile(brick_module &bm, cache_entry *ce, ErrorSlot &error, bool write_back);
// Whether the state's trace is present in the cached region.
bool is_trace_in_cache(const brick_module &bm, const cache_entry &ce, const trace_request &state);
// Write operation of the brick modules.  0, also for traces kept as
// problem traces; -1 with `error` set when the trace refused the write
// (invalid=strict, a sample count or interval unlike the volume's) or the
// volume failed (see above).
int brick_write_trace(module_instance *m, trace_record *trace, ErrorSlot &error);

// Where a trace's samples go in a tile, and in which form; fixed for a
// volume once its first trace set the sample count.
struct slice_layout {
  int version = 0;
  int32_t ns = 0;  // samples per trace
  int32_t samples_per_brick = 0;
  int32_t sample_bytes = 0;
  size_t hdr_brick_bytes = 0;
  size_t ns_brick_bytes = 0;
  size_t slice_bytes = 0;
  bool swab = false;
};
slice_layout slice_layout_of(const brick_module &bm);
// Converts one trace's float samples into its slices of every sample brick
// of a tile buffer (slot `index`).  With `slots_unfilled` a short last
// chunk leaves the rest of its slice as a new tile has it.  Safe on any
// thread: it touches nothing but those slices.
void store_trace_samples(const slice_layout &layout, unsigned char *tile, size_t index,
                         const unsigned char *samples, bool slots_unfilled);

// ---------------------------------------------------------------------------
// Tile output (tile_output.cpp)

// Writes one tile: checksums (uncompressed) or the compressed bricks and
// their sizes row, at the tile's place.
int brick_write_tile(brick_module &bm, cache_entry &ce, ErrorSlot &error);
// Whether the volume's dirty tiles are written by the tile writer: those
// of a plain write of an uncompressed volume.
bool writes_tiles_in_background(const brick_module &bm);
// Gives the tile its place and hands the entry to the tile writer, which
// stores the checksums and writes it.  -1 when placing it failed or an
// earlier background write did.
int brick_write_tile_in_background(brick_module &bm, std::unique_ptr<cache_entry> ce,
                                   ErrorSlot &error);
// Waits for the tile writer (if any) to write everything handed to it.
// -1 with the error of the first write that failed.
int brick_wait_for_tile_writes(brick_module &bm, ErrorSlot &error);
// Starts compressing an entry (runs it now when `synchronous`, or when
// there is no worker pool).  Does nothing for no entry.  A failure is the
// entry's `error`, met when the tile is written.
void start_async_compression(brick_module &bm, cache_entry *ce, bool synchronous);
// Compresses the entry's bricks into a new buffer and publishes the result.
void async_compression_func(cache_entry &ce);
// Stores the checksum of every brick of the cached region.
void calculate_brick_csums(const brick_module &bm, cache_entry &ce);
// Moves an indexed tile from `old_place` to the place now in `tile`:
// index entry (in memory and stored) and brick sizes.
int brick_relocate_tile(brick_module &bm, const tile_t &old_place, const tile_t &tile,
                        ErrorSlot &error);

// ---------------------------------------------------------------------------
// Region reads (read.cpp)

// Works out the state's sample counts, pad counts, brick window, tile key
// and trace index.  -1 when the location is off the grid or the sample
// window misses the trace.  `with_headers`: the region starts with the
// header brick (the traces' headers are wanted).
int brick_calculate(brick_module &bm, trace_request &state, bool with_headers = true);
// Loads the region [start, start + bytes) of a tile into `destination`,
// decompressing when the volume is compressed.  0, or negative.
int read_bricks(brick_module &bm, unsigned char *destination, uint32_t bytes, uint32_t start,
                const tile_t &tile, ErrorSlot &error);
// Loads a region of an indexed tile for the cache (and the shared
// library).  In a write run, reading back a tile written earlier is
// counted and warned about, and refused outright for DCT volumes.  -1 when
// the tile is not indexed or the read failed.
int brick_read_tile(brick_module &bm, const tile_t &tile, uint32_t start, uint32_t bytes,
                    unsigned char *destination, ErrorSlot &error);
// Reads `size` stored bytes at `offset` past the tile's file offset.
int fh_read_tile_bytes(brick_module &bm, const tile_t &tile, unsigned char *destination,
                       uint64_t size, uint64_t offset, ErrorSlot &error);
// Checks the brick checksums of a freshly loaded region.  0 when all
// match; otherwise -1, after a warning (the `warn` policy) or with `error`
// set (the `check` policy).
int validate_checksums(brick_module &bm, const cache_entry &ce, ErrorSlot &error);
// One brick: 0 when the stored checksum matches or was never computed.
int brick_validate_checksum(const brick_module &bm, const unsigned char *brick, size_t length,
                            uint32_t &calculated, uint32_t &stored);
// Data file name with "..." in place of the volume directory, for messages.
std::string brick_short_file_name(const brick_module &bm, uint32_t filenum);

// ---------------------------------------------------------------------------
// Trace reading (read_trace.cpp)

// Reads the trace the state names into `output`.  0 a trace; -1 without an
// error when there is none at that place (or it was left out as damaged,
// with a warning); -1 with `error` set when the volume could not be read.
// `with_headers`: the record gets the stored header values.
int brick_read_trace(brick_module &bm, trace_record *output, trace_request *state,
                     bool with_headers, ErrorSlot &error);

}  // namespace zemio
