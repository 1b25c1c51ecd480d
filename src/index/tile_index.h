// The volume index: tile keys, the volume header and the in-memory index
// state a brick volume keeps while it is open.
//
// Every tile of a volume is stored once, at some offset of some data file.
// The tile table maps a tile's key (D1, D2, D4, D5) to that place.  The
// header record `idx_hdr` describes the whole volume; its field names are
// the column names of the SQLite `volume` table.
//
// The brick engine owns one `volume_index` and one `idx_hdr` per open
// volume (inside its module instance) and is the only writer of both.  The
// index functions take what they need explicitly: an `index_context` (the
// run's mode, the volume's name and what a new volume is created with),
// the index state, the header, and, where entries are checked against the
// data files, an `index_volume_facts` filled from the engine's own state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/modes.h"
#include "index/sqlite_handle.h"

namespace zemio {

// Values of the header's `compression`.
inline constexpr int COMPRESSION_NONE = 0;
inline constexpr int COMPRESSION_ZLIB = 1;
inline constexpr int COMPRESSION_DCT = 2;

// The vertical unit of traces; the numbers are those of the header's
// `vertical_dimension`.
enum class vertical_unit : uint32_t { unspecified = 0, time = 1, depth = 2 };

// Tile key and location.  Only D1, D2, D4 and D5 form the key: two records
// are the same tile when those four are equal, whatever their location.
struct tile_t {
  int32_t D1 = 0;       // inline of the tile's first grid point; 0 in 2D volumes
  int32_t D2 = 0;       // second-dimension value of the first grid point
  int32_t D4 = 0;       // fourth-dimension value, or the bin number without a fourth field
  int32_t D5 = 0;       // bin inside one fourth-dimension value
  uint32_t filenum = 0; // data file holding the tile
  uint64_t offset = 0;  // byte offset of the tile's first byte in that file
  int32_t file_valid = 0;  // filenum and offset have been given
};

// Hash and equality over the key part only, for every table keyed by tile.
struct tile_key_hash {
  size_t operator()(const tile_t &key) const noexcept;
};
struct tile_key_equal {
  bool operator()(const tile_t &a, const tile_t &b) const noexcept;
};

// The volume header.  Field order and widths are fixed: the merge command
// copies whole headers between volumes, and the binary index file of old
// volumes is laid out from the same fields.
struct idx_hdr {
  uint32_t version = 0;  // 1..6 binary index; 8 new volumes, 9 with compression/optimize_gathers
  uint32_t data_format = 0;  // code of the trace module that wrote the volume
  int32_t brick_indexed = 0;
  uint32_t hdr_bytes = 0;  // trace header bytes stored per trace (0 = none)
  uint32_t sample_bytes = 0;
  uint32_t samples_per_brick = 0;
  uint32_t file_count = 0;
  uint64_t max_file_size = 0;  // MB
  uint32_t survey_type = 0;    // 2 = 2D line, 3 = 3D subgrid
  int32_t il_anchor = 0;       // known-good grid point the tiles are anchored on
  int32_t cl_anchor = 0;
  int32_t fourth_anchor = 0;
  int32_t sg_il_min = 0;
  int32_t sg_il_max = 0;
  int32_t il_increment = 0;
  int32_t sg_cl_min = 0;
  int32_t sg_cl_max = 0;
  int32_t cl_increment = 0;
  int32_t second_field = 0;  // query field number of the second dimension
  int32_t fourth_field = 0;  // query field number of the fourth dimension; 0 = none
  int32_t sg_fourth_min = 0;
  int32_t sg_fourth_max = 0;
  int32_t fourth_increment = 0;
  uint32_t max_bin_count = 0;
  int32_t il_min = 0;  // extents of the tiles actually written
  int32_t il_max = 0;
  int32_t cl_min = 0;
  int32_t cl_max = 0;
  int32_t fourth_min = 0;
  int32_t fourth_max = 0;
  uint32_t trace_ns = 0;
  uint32_t trace_dt = 0;     // us (time) or dm (depth)
  int32_t trace_delrt = 0;   // us or dm
  uint32_t il_tile_width = 0;
  uint32_t cl_tile_width = 0;
  int64_t trace_count = 0;
  uint32_t vertical_dimension = 0;  // 1 = time, 2 = depth
  uint32_t hdr_checksum = 0;        // binary index file only
  uint32_t entries_checksum = 0;    // binary index file only
  uint32_t compression = 0;         // 0 none, 1 zlib, 2 DCT
  int32_t optimize_gathers = 0;
  uint32_t dct_target = 0;
};

// Stored lengths of the bricks of one compressed tile, in tile order.
struct zemsql_brick_sizes {
  uint64_t offset = 0;   // the tile's offset, as in the tile table
  uint32_t filenum = 0;  // the tile's data file
  uint32_t start = 0;    // offset inside the uncompressed tile of the first brick described
  std::vector<uint32_t> sizes;  // one per brick
  // Checksum (zemio_csum, seed 0) of each brick's stored bytes, or empty
  // when the volume keeps none for this tile.
  std::vector<uint32_t> checksums;
  uint32_t nr() const { return static_cast<uint32_t>(sizes.size()); }
};

// Brick sizes records are found by the place of their tile.
struct brick_sizes_key {
  uint64_t offset = 0;
  uint32_t filenum = 0;
  bool operator==(const brick_sizes_key &) const = default;
};
struct brick_sizes_key_hash {
  size_t operator()(const brick_sizes_key &key) const noexcept;
};

using tile_table = std::unordered_set<tile_t, tile_key_hash, tile_key_equal>;
// Metadata values are byte strings of any content, zero bytes included.
using metadata_table = std::unordered_map<std::string, std::string>;
using brick_sizes_table = std::unordered_map<brick_sizes_key, zemsql_brick_sizes, brick_sizes_key_hash>;

// Who opens an index and how: the run's mode, the volume's name, and for a
// new volume the choices its header records.
struct index_context {
  int mode = MODE_NONE;
  std::optional<std::string> line_name;  // 2D volumes are named after their line
  int new_survey_type = 0;               // 2 or 3: the volume being created
  // Creating only: they decide the header's version and compression fields.
  int compression = COMPRESSION_NONE;
  bool optimize_gathers = false;
  int dct_target = 60;
  // The unit the run was told its traces are in ("time" or "depth").
  vertical_unit requested_unit = vertical_unit::unspecified;
  // The rules of the tile library (the Java binding), which lays out tiles
  // itself: new volumes are version 8 with the 39-column header row and no
  // brick sizes table; version 9 volumes are refused; a database without a
  // metadata table is refused; every stored tile offset must be a whole
  // multiple of the tile size; and stored tiles of the last data file move
  // the next tile offset in every mode, not only in updates.
  bool tile_library = false;
  // Read and update runs check every entry against the lengths of the data
  // files.  The tile library leaves that out unless its run mode is read:
  // tiles it reserved but wrote only in part end beyond their data file.
  // The file number is checked either way.
  bool check_file_lengths = true;
};

// Index state of one open volume (everything but the header).
struct volume_index {
  int open_flags = 0;     // POSIX flags the index was opened with
  std::string directory;  // volume directory the index belongs to
  tile_table tiles;
  metadata_table metadata;
  brick_sizes_table brick_sizes;
  // SQLite index (new volumes; metadata-only store beside old ones).
  sql_connection db;
  std::string sqlite_path;
  // Binary index file of volumes of version 6 and older.
  int v6_fd = -1;  // -1 (or 0) when none is open
  std::string v6_path;
  bool v6_update_marked = false;  // this run put the update mark on disk
  uint64_t v6_entries_end = 0;    // after an interrupted update: the bytes kept
  // The binary index file was written on a machine of the other byte
  // order: so was the whole volume, and its trace data must be swapped.
  bool swab = false;
  // The header says an update was interrupted (loaded only by the check).
  bool interrupted_update = false;
  // An empty volume is reported once, however often it is opened.
  bool zero_traces_reported = false;
  // The SQLite index has the table of stored-brick checksums (volumes made
  // before it existed do not; their compressed tiles get none).
  bool has_brick_checksums = false;
  // Highest D4 and D5 of the tiles in the table (-1 while there are none):
  // how many bins hold traces at all (index_bins_in_use).
  int64_t highest_D4 = -1;
  int64_t highest_D5 = -1;
  // The `volume` table has the compression, optimize_gathers and
  // dct_target columns (tables created by the tile library lack them).
  bool header_has_format_columns = true;
};

// What the brick engine knows about its data files and geometry that index
// entries are checked against and the binary index is encoded with.
struct index_volume_facts {
  // Length of every data file, taken when it was opened; files created
  // during the run belong here too (with their length at creation), or
  // their tiles are refused as pointing at missing files.
  std::span<const uint64_t> file_lengths;
  uint64_t tile_bytes = 0;                 // bytes of one uncompressed tile
  uint64_t *next_tile_offset = nullptr;    // next tile offset in the last data file (update runs raise it)
  int32_t tiles2d = 0;
  int32_t tiles3d = 0;
  int32_t tiles4d = 0;
};

// Receives every entry of a stored index as it is loaded.
using tile_handler = std::function<int(const tile_t &entry, ErrorSlot &error)>;

bool index_compression_enabled(const idx_hdr &hdr);

// Name of the SQLite index file of the volume in `directory`:
// "<dir>/3D-3dvolume.single.idx" or "<dir>/2D-<line>.single.idx".
std::string index_file_name(const index_context &context, const std::string &directory);

// Creates (flags with O_CREAT) or opens the index of the volume in
// `directory`.  0, or -1 with the error set.  `unit` receives the unit the
// run's traces are in: what was requested, except that in update runs the
// volume's own unit wins (with a warning when the request contradicts it).
int index_open(const index_context &context, volume_index &vi, idx_hdr &hdr,
               const std::string &directory, int flags, vertical_unit &unit, ErrorSlot &error);

// Loads every stored tile entry (checked against `facts`) into the tile
// table and, for compressed volumes, the brick sizes.
int index_read_values(const index_context &context, volume_index &vi, idx_hdr &hdr,
                      const index_volume_facts &facts, ErrorSlot &error);

// Adds a tile whose filenum and offset are set, and stores it.
int index_add(const index_context &context, volume_index &vi, idx_hdr &hdr,
              const index_volume_facts &facts, const tile_t &tile, ErrorSlot &error);

// Records on disk that an update is changing the volume, with the header
// as it is now (a data file the update added must be named in it): the
// SQLite index stores the header marked as being updated, a binary index
// puts its update mark beside it.  A volume left so is refused until the
// check finds every tile sound.  Called before an update writes its first
// tile and for every data file it adds.
int index_mark_update_started(volume_index &vi, const idx_hdr &hdr, ErrorSlot &error);

// How many bins of a location a read needs to look at: bins from this
// number up have no tile in the index, so they cannot hold a trace.  At
// most the header's max_bin_count; for gather volumes without a fourth
// field, whose bins are the slots of one tile, max_bin_count.
uint32_t index_bins_in_use(const volume_index &vi, const idx_hdr &hdr);

// The stored record of the tile with `key`'s key (with its file number and
// offset), or nothing when the tile is not indexed.
std::optional<tile_t> index_lookup(const volume_index &vi, const tile_t &key);

// Closes whichever stores are open, storing the header first when the
// volume was opened for writing and `error` is empty.  Non-zero on failure.
int index_close(const index_context &context, volume_index &vi, idx_hdr &hdr, ErrorSlot &error);

// Frees the paths and tables.
void index_cleanup(volume_index &vi);

}  // namespace zemio
