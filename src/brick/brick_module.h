// The brick volume engine: the module instance behind "su-bricks", its tile
// cache, and the operations that open, write, read and close a volume.
//
// Calling convention: functions that can fail return 0 (or a pointer) on
// success and -1 (or null) on failure with the caller's ErrorSlot filled.
// Failures inside cache maintenance (a tile that cannot be read or written
// back while making room) end the run: the trace being written has nowhere
// to go, and carrying on would silently lose data.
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
#include "index/tile_index.h"
#include "modules/module.h"

namespace zemio {

struct brick_module;
class tile_writer;
struct query;
struct d_bit_array;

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
// Uninitialised room for `bytes` bytes (at least one).
byte_buffer alloc_byte_buffer(size_t bytes);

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

// Per-trace and per-query execution state.  The query executor keeps one
// for a whole query; the writer builds a fresh one for every trace.  The
// engine reads the location and the sample window and fills the tile key,
// trace index, brick window and sample counts.
struct query_state {
  // Query execution.
  const query *q = nullptr;    // the query being run
  size_t cursor = 0;           // index in q->items of the item being iterated
  trace_record *trace = nullptr;  // the record read into / written from
  module_instance *volume = nullptr;
  module_instance *output = nullptr;
  zemio_fh *channel = nullptr;  // interactive connection, or none
  uint64_t count = 0;           // traces written so far
  double arb_il = 0;            // current arbline point; both 0 outside arblines
  double arb_cl = 0;
  int32_t arb_point = 0;
  // Inline value -> second-dimension values already produced (nearby-points
  // arblines).  shared_ptr so that the bit array type may stay incomplete here.
  std::unordered_map<int32_t, std::shared_ptr<d_bit_array>> dups;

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
  idx_hdr hdr;          // volume header
  brick_geometry geom;  // sizes derived from it
  volume_index index;   // tile table, brick sizes, metadata, stores

  std::string volume_path;           // directory of the volume
  // Where the data files come from: POSIX files unless a test hands in
  // another file system.  Never null.
  file_system *files_from = &posix_file_system();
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

  uint64_t traces_written = 0;  // during this open

  // Writes the finished tiles of a plain write on a thread of its own;
  // started with the first of them, gone at close.  Declared last, so that
  // it stops before anything it uses is destroyed.
  std::unique_ptr<tile_writer> writer;

  // Out of line: the tile writer is an incomplete type here.
  brick_module();
  ~brick_module() override;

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

// Creates (O_CREAT in `flags`) or opens the volume directory `path`.
int brick_open(module_instance *m, const std::string &path, int flags, ErrorSlot &error);
// Writes back every cached tile, reports what was written, closes the
// index (marking a written volume clean).  Non-zero on failure.
int brick_close(module_instance *m, ErrorSlot &error);
// `zemio summary`: prints the summary of the configured input volume.
void brick_summary();
// Creates the next data file.
int new_output_file(brick_module &bm, ErrorSlot &error);
// Gives a tile its file and offset (keeping the place of an indexed tile)
// and indexes it.  `length` is what will actually be written.
int brick_create_new_tile(brick_module &bm, tile_t &tile, uint64_t length, ErrorSlot &error);
// Gives the slots of a new tile that no trace reached their quiet-NaN
// bytes (deferred since its creation); nothing when there is nothing to do.
void fill_unwritten_slots(const brick_module &bm, cache_entry &ce);
// Writes back and drops every cached tile; a failure ends the run.  Used
// for SIGHUP.
void brick_empty_cache(module_instance *m);
// Prints the volume summary (table, or CSV with the `csv` setting).
void print_brick_summary(const brick_module &bm);

// ---------------------------------------------------------------------------
// Tile cache and trace writing (cache_write.cpp)

// Finds or loads the byte region [start, start + bytes) of a tile.  Null
// when the tile is not indexed and `may_create` is false.
cache_entry *get_cached_tile(brick_module &bm, const tile_t *tile, uint32_t start, uint32_t bytes,
                             bool may_create);
// Takes an entry out of the cache, writing it first when it is dirty and
// `write_back` is set.  -1 when that write failed (the entry is gone anyway).
int remove_cached_tile(brick_module &bm, cache_entry *ce, ErrorSlot &error, bool write_back);
// Whether the state's trace is present in the cached region.
bool is_trace_in_cache(const brick_module &bm, const cache_entry &ce, const query_state &state);
// Write operation of the brick modules.  0, also for rejected traces.
int brick_write_trace(module_instance *m, trace_record *trace);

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
// there is no worker pool).  Does nothing for no entry.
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
// window misses the trace.
int brick_calculate(brick_module &bm, query_state &state);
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
// Checks the brick checksums of a freshly loaded region; a failure warns
// or ends the run, by the `checksums` setting.  0, or -1 when one failed.
int validate_checksums(brick_module &bm, const cache_entry &ce);
// One brick: 0 when the stored checksum matches or was never computed.
int brick_validate_checksum(const brick_module &bm, const unsigned char *brick, size_t length,
                            uint32_t &calculated, uint32_t &stored);
// Data file name with "..." in place of the volume directory, for messages.
std::string brick_short_file_name(const brick_module &bm, uint32_t filenum);

// ---------------------------------------------------------------------------
// Trace reading (read_trace.cpp)

// Read operation of the brick modules: the trace the state names.
int brick_read_trace(module_instance *m, trace_record *output, query_state *state);

}  // namespace zemio
