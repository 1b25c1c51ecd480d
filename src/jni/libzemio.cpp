/*
 * Provides the library's operations on volumes: make, open, close and destroy them, and read or
 * write their tiles, bricks and traces. A volume goes through libzemio_new, libzemio_open, any
 * number of transfers, libzemio_close and libzemio_destroy, and it can be opened only once. The
 * transfers turn a position into a tile key, find or create the tile through the index, and add a
 * brick offset inside it to reach the bytes. Brick sizes come from libzemio_geometry, which must
 * have succeeded before offsets are computed. Failures come back as non-zero or null results,
 * usually with a message in the error slot.
 */
#include "jni/libzemio.h"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <climits>
#include <cstdint>
#include <bit>
#include <cstring>
#include <vector>

#include "base/byteorder.h"
#include "base/checksum.h"
#include "base/modes.h"
#include "base/runtime.h"
#include "brick/builtin_modules.h"
#include "brick/geometry.h"
#include "brick/open_close.h"
#include "brick/read_trace.h"
#include "brick/tile_read.h"
#include "index/fnv.h"
#include "jni/line_name.h"
#include "jni/usp_bricks.h"
#include "modules/usp.h"

namespace zemio {

namespace {

// The run mode: unset (0) unless libzemio_init made it read.  Shared by
// every volume of the process.
std::atomic<int> run_mode{MODE_NONE};

bool valid_mode(int mode) {
  return mode == MODE_READ || mode == MODE_WRITE || mode == MODE_UPDATE || mode == MODE_METADATA;
}

bool writes_bricks(int mode) { return mode == MODE_WRITE || mode == MODE_UPDATE; }

// What a library volume is opened with.
volume_settings settings_for(const libzemio_volume &volume) {
  volume_settings s;
  s.mode = volume.mode;
  s.line_name = volume.line_name;
  s.tile_library = true;
  // Depends on how the process was started: libzemio_init sets the run mode, while the Java init
  // method does not, so volumes opened after that one alone go without the file length check.
  s.check_file_lengths = run_mode.load() == MODE_READ;
  s.unit = static_cast<vertical_unit>(volume.vertical_dimension);
  s.files = volume.files;
  // An existing volume needs no layout from the caller, so the header fields are not consulted for
  // the other modes.
  if (volume.mode != MODE_WRITE) return s;

  // A new volume: the grid, the tile widths and the brick layout come from
  // the header fields the caller filled.
  const idx_hdr &h = volume.bricks->hdr;
  new_volume_layout layout;
  layout.survey_type = volume.survey_type;
  // A 2D survey has no inline axis, so the layout keeps its default there and the header's inline
  // range is ignored.
  if (volume.survey_type == 3) layout.inlines = grid_axis{h.sg_il_min, h.sg_il_max, h.il_increment};
  layout.second_field = h.second_field;
  layout.seconds = grid_axis{h.sg_cl_min, h.sg_cl_max, h.cl_increment};
  layout.fourth_field = h.fourth_field;
  layout.fourth = grid_axis{h.sg_fourth_min, h.sg_fourth_max, h.fourth_increment};
  layout.tile_size = volume.tile_size;
  s.layout = layout;
  // The header counts bytes and the settings count bits: 2 bytes per sample become 16 bits.
  s.sample_bits = static_cast<int>(h.sample_bytes) * 8;
  s.samples_per_brick = static_cast<int>(h.samples_per_brick);
  s.store_headers = h.hdr_bytes != 0;
  s.file_size_mb = volume.file_size_mb;
  return s;
}

// Create settings are checked in this order, so that a caller learns of
// the first one it forgot.
int check_create_settings(const libzemio_volume &volume, ErrorSlot &error) {
  if (volume.file_size_mb == 0) {
    set_data_error(error, "initialise max_file_size before libzemio_open");
    return -1;
  }
  if (volume.vertical_dimension == 0) {
    set_data_error(error, "initialise vertical_dimension before libzemio_open");
    return -1;
  }
  if (volume.tile_size[0] == 0) {
    set_data_error(error, "initialise il_tile_size before libzemio_open");
    return -1;
  }
  if (volume.tile_size[1] == 0) {
    set_data_error(error, "initialise cl_tile_size before libzemio_open");
    return -1;
  }
  // Without a second field the grid has no second dimension: the volume
  // could be created, but no tile of it ever placed.
  if (volume.bricks->hdr.second_field == 0) {
    set_data_error(error, "initialise second_field before libzemio_open");
    return -1;
  }
  // The tests above look only for 0, the mark of a setting never filled in, so a value such as -1
  // gets this far and is refused here.
  if (volume.file_size_mb < 0 || volume.tile_size[0] < 0 || volume.tile_size[1] < 0) {
    set_data_error(error, "max_file_size and the tile sizes must be positive");
    return -1;
  }
  return 0;
}

// Metadata mode fails here as well: it may change the index but not the bricks.
int check_writable(const libzemio_volume &volume, ErrorSlot &error) {
  if (libzemio_check_open(volume, error) != 0) return -1;
  if (writes_bricks(volume.mode)) return 0;
  set_data_error(error, "the volume was not opened for writing (mode %d)", volume.mode);
  return -1;
}

// Stores the checksum of one brick in its last 4 bytes.
void store_brick_checksum(unsigned char *brick, size_t length, bool swap) {
  // The sum covers everything except its own 4 bytes, so a 4096-byte brick is summed over 4092
  // bytes and the result goes at offset 4092. The length must be at least 4. The brick is changed
  // in place and must hold its final contents by now.
  uint32_t sum = zemio_csum(0, brick, length - 4);
  if (swap) swab4(&sum, 1);
  store<uint32_t>(brick + length - 4, sum);
}

// Traces present in a tile: the set bits of its first brick's bitmap.
int64_t traces_in_bitmap(const libzemio_volume &volume, const unsigned char *tile) {
  const brick_geometry &g = volume.geometry();
  const idx_hdr &h = volume.bricks->hdr;
  const size_t first_brick = static_cast<size_t>(g.hdr_brick_bytes ? g.hdr_brick_bytes
                                                                    : g.ns_brick_bytes);
  // The bitmap starts g.extra bytes before the end of the first brick, which is the header brick
  // when there is one and the first sample brick otherwise.
  const unsigned char *bitmap = tile + first_brick - static_cast<size_t>(g.extra);
  const uint64_t traces = uint64_t{h.il_tile_width} * h.cl_tile_width;
  // One bit per trace position, rounded up to whole bytes: a 9 by 9 tile has 81 positions and
  // takes 11 bytes. Spare bits in the last byte are counted with the rest, so the caller must
  // leave them 0.
  const size_t bytes = static_cast<size_t>((traces + 7) / 8);
  int64_t count = 0;
  for (size_t i = 0; i < bytes; ++i) count += std::popcount(static_cast<unsigned>(bitmap[i]));
  return count;
}

int write_at(libzemio_volume &volume, const tile_t &tile, uint64_t offset,
             const unsigned char *data, size_t bytes, const char *what, ErrorSlot &error) {
  brick_module &bm = *volume.bricks;
  // The file number comes from the index or from tile creation and is tested before it is used to
  // pick an entry of the file list.
  if (tile.filenum >= bm.files.size()) {
    set_system_error(error, "%s: %s", what, "no such data file");
    return -1;
  }
  const ErrorSlot failed = bm.files[tile.filenum]->write_at(offset, data, bytes);
  if (!failed) return 0;
  set_system_error(error, "%s: %s", what, zemio_strerror(failed->system_errno).c_str());
  return -1;
}

// The written extents grow by a whole tile: its first and its last point.
void accrue_tile_extents(idx_hdr &h, const tile_t &key) {
  brick_accrue_extents(h, key.D1, key.D2, key.D4);
  // The last point lies width - 1 steps from the first: a tile starting at inline 100, 8 wide with
  // an increment of 2, ends at 114. The fourth dimension does not change within a tile.
  brick_accrue_extents(h, key.D1 + static_cast<int32_t>(h.il_tile_width - 1) * h.il_increment,
                       key.D2 + static_cast<int32_t>(h.cl_tile_width - 1) * h.cl_increment, key.D4);
}

}  // namespace

int libzemio_check_open(const libzemio_volume &volume, ErrorSlot &error) {
  if (volume.opened && !volume.closed) return 0;
  set_data_error(error, volume.closed ? "the volume was closed" : "the volume is not open");
  return -1;
}

void libzemio_register_modules() {
  // The initialiser of a function-local static runs once, even when several threads arrive
  // together, so libzemio_new and both init routines can call this freely.
  static const bool registered = [] {
    register_builtin_modules();
    usp_init();
    usp_brick_init();
    return true;
  }();
  (void)registered;
}

void libzemio_init(bool verbose) {
  zemio_init("libzemio");
  set_verbose(verbose);
  run_mode.store(MODE_READ);
  libzemio_register_modules();
}

// Makes a volume that is not open yet and belongs to the caller. In write mode the caller then
// fills in the header and create settings; nothing touches the disk before libzemio_open.
std::unique_ptr<libzemio_volume> libzemio_new(int mode, int survey_type, ErrorSlot &error,
                                              const std::string &module_name) {
  if (survey_type != 2 && survey_type != 3) {
    set_data_error(error, "programmer error: invalid survey type");
    return nullptr;
  }
  libzemio_register_modules();
  module_ptr module = io_module_get(module_name);
  // The cast rejects an unknown module name and a module of another kind by the same test. The
  // resulting pointer refers to the object that module owns and stays good only while the volume
  // holds the module.
  auto *bricks = module ? dynamic_cast<brick_module *>(module.get()) : nullptr;
  if (!bricks) {
    set_data_error(error, "programmer error: \"%s\" is not a brick volume module",
                   module_name.c_str());
    return nullptr;
  }
  if (!valid_mode(mode)) {
    set_data_error(error, "programmer error: invalid mode");
    return nullptr;
  }
  auto volume = std::make_unique<libzemio_volume>();
  volume->module = std::move(module);
  volume->bricks = bricks;
  volume->mode = mode;
  volume->survey_type = survey_type;
  bricks->settings.mode = mode;
  // The module now points into the volume, so the volume must stay at this address;
  // libzemio_destroy clears the pointer before the volume goes.
  bricks->field_context = &volume->field_context;
  return volume;
}

// Everything that can be checked without the disk is checked first, so a refused setting creates
// no file. The opened flag is set only on success, so after a failure another attempt is possible.
int libzemio_open(libzemio_volume &volume, const char *path, ErrorSlot &error) {
  if (!path) {
    set_data_error(error, "programmer error: volume == NULL");
    return -1;
  }
  if (volume.survey_type != 2 && volume.survey_type != 3) {
    set_data_error(error, "invalid survey_type: %d", volume.survey_type);
    return -1;
  }
  if (volume.opened) {
    set_data_error(error, "the volume was opened already; a volume is opened once");
    return -1;
  }
  int flags;
  switch (volume.mode) {
    case MODE_READ:
      flags = O_RDONLY;
      break;
    case MODE_WRITE:
      if (check_create_settings(volume, error) != 0) return -1;
      // O_EXCL makes creation fail when the path already exists, so write mode cannot overwrite an
      // existing volume.
      flags = O_CREAT | O_EXCL | O_RDWR;
      break;
    case MODE_UPDATE:
    case MODE_METADATA:
      flags = O_RDWR;
      break;
    default:
      set_data_error(error, "programmer error: invalid mode");
      return -1;
  }
  if (volume.line_name && check_line_name(*volume.line_name, error) != 0) return -1;
  brick_module &bm = *volume.bricks;
  // Built as late as this because the mode, line name, file settings and header may be changed by
  // the caller up to the moment of opening.
  bm.settings = settings_for(volume);
  if (zemio_module_open(volume.module.get(), path, flags, error) != 0) return -1;
  volume.opened = true;
  return 0;
}

// Closing a null, unopened or already closed volume does nothing and counts as success, which lets
// libzemio_destroy call this without looking at the state.
int libzemio_close(libzemio_volume *volume, ErrorSlot &error) {
  if (!volume || !volume->opened || volume->closed) return 0;
  // Set before the module is closed, so a close that fails is not run a second time by
  // libzemio_destroy.
  volume->closed = true;
  return zemio_module_close(volume->module.get(), error);
}

void libzemio_destroy(std::unique_ptr<libzemio_volume> volume) {
  if (!volume) return;
  // A volume given up while open still has its files and index to close.
  ErrorSlot ignored;
  libzemio_close(volume.get(), ignored);
  // Cleared after the close, which may still need the context, and before the volume that holds it
  // is freed.
  volume->bricks->field_context = nullptr;
  volume.reset();
}

// Brings the brick sizes in line with the header as it is now. Each transfer that needs sizes
// calls this again instead of trusting an earlier result, and the offset helpers below take the
// geometry as they find it.
int libzemio_geometry(libzemio_volume &volume, ErrorSlot &error) {
  if (libzemio_check_open(volume, error) != 0) return -1;
  if (volume.mode == MODE_METADATA) {
    set_data_error(error, "the volume was opened for its metadata only");
    return -1;
  }
  brick_module &bm = *volume.bricks;
  geometry_settings g;
  g.mode = bm.settings.mode;
  g.file_size_mb = bm.settings.file_size_mb;
  // The library keeps no tiles in a cache: no advice about its size.
  g.tile_cache_mb = INT32_MAX;
  if (brick_precalculate(bm, g, bm.hdr, bm.geom, error) != 0) return -1;
  // Without a positive sample brick size the offsets and buffer sizes would come out as 0 or
  // negative, so this counts as a failure although the calculation itself succeeded.
  if (!bm.geom.precalculated || bm.geom.ns_brick_bytes <= 0) {
    set_data_error(error, "the volume has no traces yet: its bricks have no size");
    return -1;
  }
  return 0;
}

int libzemio_tile_key(const idx_hdr &h, tile_t &key, int32_t d1, int32_t d2, int32_t d4,
                      int32_t d5) {
  // Bins count from 0: a negative one is a caller's bad argument here, not
  // the engine's mistake that the key maker stops the process for.
  if ((h.fourth_field == 0 && d4 < 0) || d5 < 0) {
    ZEMIO_DEBUG("negative bin (4thD %d, 5thD %d): no tile\n", d4, d5);
    return -1;
  }
  return make_tile_t(h, key, d1, d2, d4, d5);
}

// The checked way to get a key: it refuses a volume that is not open for its bricks, then leaves
// the work to libzemio_tile_key. It returns -1 without a message, as there is no error slot.
int libzemio_make_tile(libzemio_volume &volume, tile_t &key, int32_t d1, int32_t d2, int32_t d4,
                       int32_t d5) {
  ZEMIO_DEBUG("1stD: %d, 2ndD: %d, 4thD: %d, 5thD: %d\n", d1, d2, d4, d5);
  if (!volume.opened || volume.closed || volume.mode == MODE_METADATA) return -1;
  // A 2D line has no inlines, so whatever the caller passes is replaced by 0 and the same trace
  // always gets the same key.
  if (volume.hdr().survey_type == 2) d1 = 0;
  return libzemio_tile_key(volume.hdr(), key, d1, d2, d4, d5);
}

// The caller owns the buffer, which starts out zeroed. The geometry must have been calculated
// before this; until then the size may not be the real one.
std::unique_ptr<unsigned char[]> libzemio_new_brick(const libzemio_volume &volume, bool header) {
  const brick_geometry &g = volume.geometry();
  const size_t bytes = static_cast<size_t>(std::max(header ? g.hdr_brick_bytes : g.ns_brick_bytes, 0));
  // At least one byte is allocated, so a volume without header bricks still gives a usable pointer
  // and not a special case for the caller.
  return std::unique_ptr<unsigned char[]>(new unsigned char[std::max<size_t>(bytes, 1)]());
}

int libzemio_request_stacks(int pid) {
  // For kill(), 0 means the caller's whole process group and negative numbers mean other groups
  // or, for -1, every process it may signal. Only a single process is accepted here.
  if (pid <= 0) {
    errno = EINVAL;
    return -1;
  }
  // A running JVM answers SIGQUIT by printing the stacks of its threads; a process that does not
  // handle the signal is ended by it.
  return kill(static_cast<pid_t>(pid), SIGQUIT);
}

// The result is also the highest valid brick number, since sample bricks count from 1. It is 0
// when the header has no brick length, which avoids a division by zero.
int32_t libzemio_sample_bricks(const libzemio_volume &volume) {
  const idx_hdr &h = volume.bricks->hdr;
  if (h.samples_per_brick == 0) return 0;
  // Rounds up so that a partly filled last brick is counted: 1000 samples at 256 per brick give
  // 1255 / 256 = 4.
  return static_cast<int32_t>((h.trace_ns + h.samples_per_brick - 1) / h.samples_per_brick);
}

// Offset of a brick from the start of its tile. With a 1000-byte header brick and 4096-byte sample
// bricks, brick 1 starts at 1000 and brick 3 at 2 * 4096 + 1000 = 9192. Without header bricks,
// bricks 0 and 1 both start at 0.
uint32_t get_brick_start(const libzemio_volume &volume, int32_t brick) {
  const brick_geometry &g = volume.geometry();
  if (brick == 0) return 0;
  return static_cast<uint32_t>(brick - 1) * static_cast<uint32_t>(g.ns_brick_bytes) +
         static_cast<uint32_t>(g.hdr_brick_bytes);
}

// Only a read that starts at brick 0 includes the header brick, whose size differs. With the sizes
// above, 3 bricks from 0 take 2 * 4096 + 1000 = 9192 bytes and 3 bricks from 1 take 12288. The
// count must be at least 1.
uint32_t get_brick_read_bytes(const libzemio_volume &volume, int32_t start, int32_t count) {
  const brick_geometry &g = volume.geometry();
  if (start != 0) return static_cast<uint32_t>(count) * static_cast<uint32_t>(g.ns_brick_bytes);
  return static_cast<uint32_t>(count - 1) * static_cast<uint32_t>(g.ns_brick_bytes) +
         static_cast<uint32_t>(g.hdr_brick_bytes);
}

// Writes a complete new tile from a buffer of exactly tile_bytes. The caller's buffer is changed:
// the checksum at the end of each brick is filled in before the write.
int libzemio_write_tile(libzemio_volume &volume, const tile_t &key, unsigned char *tile,
                        int64_t bytes, ErrorSlot &error) {
  ZEMIO_DEBUG("writing tile=%s\n", tile_string(key).c_str());
  if (check_writable(volume, error) != 0) return -1;
  if (libzemio_geometry(volume, error) != 0) return -1;
  brick_module &bm = *volume.bricks;
  const brick_geometry &g = bm.geom;
  if (!tile || bytes < 0 || static_cast<uint64_t>(bytes) != g.tile_bytes) {
    set_data_error(error, "expected a buffer of size %llu (buffer provided is %d)",
                   static_cast<unsigned long long>(g.tile_bytes), static_cast<int>(bytes));
    return -1;
  }
  // Tested before anything is changed, so a refused tile leaves the trace count, the index and the
  // files as they were.
  if (index_lookup(bm.index, key)) {
    set_data_error(error, "re-writing an existing tile not yet supported");
    return -1;
  }
  // An update marks the volume as being changed before its first change.
  if (brick_mark_update_started(bm, error) != 0) return -1;
  bm.hdr.trace_count += traces_in_bitmap(volume, tile);

  // Tile creation fills in the file number and offset on this copy; the caller's key stays as it
  // was.
  tile_t placed = key;
  if (brick_create_new_tile(bm, placed, g.tile_bytes, error) != 0) return -1;
  const bool swap = bm.swab != 0;
  size_t at = 0;
  if (g.hdr_brick_bytes > 0) {
    store_brick_checksum(tile, static_cast<size_t>(g.hdr_brick_bytes), swap);
    at = static_cast<size_t>(g.hdr_brick_bytes);
  }
  for (; at + static_cast<size_t>(g.ns_brick_bytes) <= g.tile_bytes; at += g.ns_brick_bytes)
    store_brick_checksum(tile + at, static_cast<size_t>(g.ns_brick_bytes), swap);
  ZEMIO_DEBUG("writing tile to filenum %d at bytes %llu - %llu\n", static_cast<int>(placed.filenum),
              static_cast<unsigned long long>(placed.offset),
              static_cast<unsigned long long>(placed.offset + g.tile_bytes));
  if (write_at(volume, placed, placed.offset, tile, g.tile_bytes, "write failed", error) != 0)
    return -1;
  // Queries are clipped to the written extents: a volume of whole tiles
  // whose extents stayed empty could not be read by query at all.
  accrue_tile_extents(bm.hdr, key);
  return 0;
}

// Writes one sample brick, creating its tile when this is the first brick written there. The last
// 4 bytes of the caller's buffer are overwritten with the checksum. Unlike libzemio_write_tile,
// this leaves the header's trace count alone.
int libzemio_write_brick(libzemio_volume &volume, const tile_t &key, int32_t brick,
                         unsigned char *data, int64_t bytes, ErrorSlot &error) {
  if (check_writable(volume, error) != 0) return -1;
  // A header brick request counts as success although nothing is stored, so callers can loop over
  // bricks from 0. It returns before the size checks, and so data is not looked at.
  if (brick == 0) {
    ZEMIO_DEBUG("request to write header brick ignored");
    return 0;
  }
  if (brick < 0) {
    set_data_error(error, "unable to write an indexed brick without a valid brick index");
    return -1;
  }
  if (libzemio_geometry(volume, error) != 0) return -1;
  brick_module &bm = *volume.bricks;
  const brick_geometry &g = bm.geom;
  ZEMIO_DEBUG("size=%d ns_brick_bytes=%d\n", static_cast<int>(bytes), g.ns_brick_bytes);
  if (!data || bytes != g.ns_brick_bytes) {
    set_data_error(error,
                   "unable to write brick (%d bytes): not the same as volume data brick size (%d "
                   "bytes)",
                   static_cast<int>(bytes), g.ns_brick_bytes);
    return -1;
  }
  // A brick past the last would land in the next tile's place.
  const int32_t last = libzemio_sample_bricks(volume);
  if (brick > last) {
    set_data_error(error, "unable to write brick %d: the tiles of this volume have bricks 1 to %d",
                   brick, last);
    return -1;
  }
  if (brick_mark_update_started(bm, error) != 0) return -1;
  store_brick_checksum(data, static_cast<size_t>(g.ns_brick_bytes), false);

  tile_t placed = key;
  // A tile begun by an earlier brick is reused with its stored place; creating it again would put
  // the bricks of one tile in different places.
  if (const std::optional<tile_t> stored = index_lookup(bm.index, key)) {
    placed = *stored;
  } else if (brick_create_new_tile(bm, placed, g.tile_bytes, error) != 0) {
    return -1;
  }
  const uint64_t inside = get_brick_start(volume, brick);
  ZEMIO_DEBUG("computed brick offset in tile to be %d\n", static_cast<int>(inside));
  const uint64_t at = placed.offset + inside;
  ZEMIO_DEBUG("writing brick to filenum %d at bytes %llu - %llu\n", static_cast<int>(placed.filenum),
              static_cast<unsigned long long>(at),
              static_cast<unsigned long long>(at + static_cast<uint64_t>(g.ns_brick_bytes)));
  if (write_at(volume, placed, at, data, static_cast<size_t>(g.ns_brick_bytes),
               "failed to write brick to data file", error) != 0)
    return -1;
  accrue_tile_extents(bm.hdr, key);
  return 0;
}

// The lowest reading step, for callers that have already checked the volume and the range. A tile
// missing from the index gives -1 with the error slot untouched, which is how callers tell absent
// data from a failed read.
int libzemio_read_tile_region(libzemio_volume &volume, const tile_t &key, uint32_t start,
                              uint32_t bytes, unsigned char *destination, ErrorSlot &error) {
  if (bytes == 0) return 0;
  brick_module &bm = *volume.bricks;
  const std::optional<tile_t> indexed = index_lookup(bm.index, key);
  if (!indexed) {
    ZEMIO_DEBUG("tile %s not found in the index.\n", tile_string(key).c_str());
    return -1;
  }
  return fh_read_tile_bytes(bm, *indexed, destination, bytes, start, error);
}

// Checks the request and reads consecutive bricks straight into the caller's buffer. No checksum
// is compared in this function; the Java read method does that on its own copy.
int libzemio_read_bricks(libzemio_volume &volume, const tile_t &key, int32_t start, int32_t count,
                         unsigned char *buffer, int64_t buffer_bytes, ErrorSlot &error) {
  if (libzemio_check_open(volume, error) != 0) return -1;
  if (libzemio_geometry(volume, error) != 0) return -1;
  brick_module &bm = *volume.bricks;
  if (bm.hdr.brick_indexed && count != 1) {
    set_data_error(error,
                   "unable to read bricks contigiously vertically from brick indexed volume");
    return -1;
  }
  // An absent tile returns -1 without an error, and does so before the brick range is checked, so
  // a bad range on such a tile is not reported.
  if (!index_lookup(bm.index, key)) return -1;
  ZEMIO_DEBUG("reading tile=%s, %d bricks starting at %d\n", tile_string(key).c_str(), count,
              start);
  const int32_t last = libzemio_sample_bricks(volume);
  if (count < 1) {
    set_data_error(error, "brickCount must be at least 1");
    return -1;
  }
  // Widened to 64 bits so the sum cannot overflow. With 4 sample bricks there are 5 brick numbers,
  // so start 0 and count 5 is the largest request that passes.
  if (int64_t{start} + count > int64_t{last} + 1) {
    set_data_error(error, "startBrick + brickCount is larger than the total number of bricks");
    return -1;
  }
  if (start < 0 || start > last) {
    set_data_error(error, "bad startBrick (%d) -- must be between 0 and %d", start, last);
    return -1;
  }
  const uint32_t bytes = get_brick_read_bytes(volume, start, count);
  if (!buffer || buffer_bytes < static_cast<int64_t>(bytes)) {
    set_data_error(error, "receiving buffer is smaller than retrieved brick data");
    return -1;
  }
  return libzemio_read_tile_region(volume, key, get_brick_start(volume, start), bytes, buffer,
                                   error);
}

// Extracts one trace from bricks the caller has already read, without going to the disk. The brick
// argument says which brick the buffer starts with, and first and count choose the samples. The
// record is filled in only after the copy has succeeded.
int libzemio_get_trace(libzemio_volume &volume, const tile_t &key, const unsigned char *bricks,
                       int64_t bricks_bytes, int32_t inline_number, int32_t crossline,
                       int32_t brick, int32_t first, int32_t count, trace_record &trace,
                       ErrorSlot &error) {
  ZEMIO_DEBUG("-----------------------------------------------------\n");
  ZEMIO_DEBUG("Reading samples %u - %u from IL/CL %u/%u\n", static_cast<unsigned>(first),
              static_cast<unsigned>(first + count), static_cast<unsigned>(inline_number),
              static_cast<unsigned>(crossline));
  if (libzemio_check_open(volume, error) != 0) return -1;
  if (libzemio_geometry(volume, error) != 0) return -1;
  brick_module &bm = *volume.bricks;
  const idx_hdr &h = bm.hdr;
  const brick_geometry &g = bm.geom;
  // One step past the tile's last inline, so the comparison below excludes it: start 100, width 8
  // and increment 2 give 116. The product is taken in 64 bits so that it cannot overflow.
  const int64_t il_end = key.D1 + int64_t{h.il_tile_width} * h.il_increment;
  if (inline_number < key.D1 || inline_number >= il_end) {
    set_data_error(error, "tile %s contains inlines between %d and %d, but you asked for %d",
                   tile_string(key).c_str(), key.D1, static_cast<int>(il_end), inline_number);
    return -1;
  }
  const int64_t cl_end = key.D2 + int64_t{h.cl_tile_width} * h.cl_increment;
  if (crossline < key.D2 || crossline >= cl_end) {
    set_data_error(error, "tile %s contains crosslines between %d and %d, but you asked for %d",
                   tile_string(key).c_str(), key.D2, static_cast<int>(cl_end), crossline);
    return -1;
  }
  // The window and the region must hold what the copy reads: checked here
  // so that a caller's mistake is an error, not a read outside the buffer.
  const int32_t last = libzemio_sample_bricks(volume);
  if (first < 0 || count < 0 || count > MAX_TRACE_SAMPLES || int64_t{first} >= h.trace_ns ||
      int64_t{first} + count > int64_t{h.trace_ns}) {
    set_data_error(error, "samples %d - %d are not in the traces of this volume (%u samples)",
                   first, first + count, h.trace_ns);
    return -1;
  }
  if (!bricks || brick < 0 || brick > last || bricks_bytes < 0 || bricks_bytes > UINT32_MAX) {
    set_data_error(error, "bad brick (%d) -- must be between 0 and %d", brick, last);
    return -1;
  }
  const int64_t region_start = get_brick_start(volume, brick);
  const int64_t spb = h.samples_per_brick;
  // Sample bricks count from 1. With 256 samples per brick, first = 200 and count = 100 cover
  // samples 200 to 299, so first_brick is 1 and last_brick is 1 + 299 / 256 = 2. A count of 0 uses
  // the first brick alone.
  const int64_t first_brick = 1 + first / spb;
  const int64_t last_brick = count > 0 ? 1 + (int64_t{first} + count - 1) / spb : first_brick;
  // Compares end offsets within the tile: the buffer must reach the end of the last brick needed.
  // The tests that follow make sure it also starts early enough.
  bool held = region_start + bricks_bytes >= g.hdr_brick_bytes + last_brick * g.ns_brick_bytes;
  if (brick == 0 && g.hdr_brick_bytes > 0)
    held = held && bricks_bytes >= g.hdr_brick_bytes;
  else
    held = held && first_brick >= brick;
  if (!held) {
    set_data_error(error, "samples %d - %d are not in the %lld bytes of bricks given from brick %d",
                   first, first + count, static_cast<long long>(bricks_bytes), brick);
    return -1;
  }

  // The copying code works on a cache entry, so the caller's bytes are put into one. c_start tells
  // it where in the tile they begin, and the entry frees its copy on return.
  cache_entry region;
  region.tile = key;
  region.c_start = static_cast<uint32_t>(region_start);
  region.c_bytes = static_cast<uint32_t>(bricks_bytes);
  region.c_buf = alloc_byte_buffer(static_cast<size_t>(bricks_bytes), error);
  if (!region.c_buf) return -1;
  std::memcpy(region.c_buf.get(), bricks, static_cast<size_t>(bricks_bytes));

  trace_request state;
  state.il = inline_number;
  state.second = crossline;
  state.tile = key;
  state.first_sample = first;
  state.last_sample = first + count - 1;
  state.sample_count = count;
  // Traces lie crossline by crossline within each inline. In a tile 8 crosslines wide starting at
  // 100/200, with increments 2 and 1, the trace at 104/203 has index 3 + 8 * 2 = 19.
  state.trace_index = (crossline - key.D2) / h.cl_increment +
                      static_cast<int32_t>(h.cl_tile_width) * ((inline_number - key.D1) / h.il_increment);
  // The trace header comes first and then 4 bytes for each sample, whatever the sample size in the
  // volume; the two copies below split it the same way.
  std::vector<unsigned char> scratch(static_cast<size_t>(bm.header_len) +
                                     static_cast<size_t>(count) * 4);
  if (copy_trace_to(bm, region, state, scratch.data(), error) != 0) {
    // A failure that set no message means the trace is not in the tile; a real error keeps its own
    // text.
    if (!error) set_data_error(error, "no trace at IL/CL %d/%d in tile %s", inline_number,
                               crossline, tile_string(key).c_str());
    return -1;
  }
  std::memcpy(trace.header, scratch.data(), static_cast<size_t>(bm.header_len));
  std::memcpy(trace.samples, scratch.data() + bm.header_len, static_cast<size_t>(count) * 4);
  trace.il = inline_number;
  trace.second = crossline;
  trace.fourth = key.D4;
  trace.ns = count;
  trace.dt = static_cast<int>(h.trace_dt);
  // The start moves with the first sample copied: from sample 100 at an interval of 4000, it is
  // 400000 past the volume's own start.
  trace.delrt = first * static_cast<int>(h.trace_dt) + h.trace_delrt;
  trace.is_time = h.vertical_dimension == 1 ? 1 : 0;
  return 0;
}

}  // namespace zemio
