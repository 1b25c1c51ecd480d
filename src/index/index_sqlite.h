// The SQLite index and metadata store.
//
// One database file per volume holds the volume header (a single `volume`
// row), one `tile_index` row per tile, one `brick_sizes_index` row per
// compressed tile and a `metadata` key/value table.  Everything is read
// into the in-memory tables of `volume_index` when the volume is opened;
// writes go to the database row by row (and, for metadata, to the
// in-memory copy too).  Old volumes indexed by a binary index file may
// carry a database that holds the metadata table only.
//
// All functions return 0 on success and fill `error` on failure unless
// stated otherwise.  Every value reaches SQLite as a bound parameter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "index/tile_index.h"

namespace zemio {

// Highest index version this program can read.
inline constexpr uint32_t ZEMSQL_MAX_VERSION = 9;

// Opens (or, with O_CREAT in `flags`, creates) the database at
// vi.sqlite_path (vi.directory names the volume, as index_open sets it).  `metadata_only` creates a database with the metadata
// table alone; metadata commands on an old volume get one when none exists.
int zemsql_index_open(const index_context &context, volume_index &vi, idx_hdr &hdr, int flags,
                      bool metadata_only, ErrorSlot &error);

// Stores the header as clean when the volume was written and `error` is
// empty, then closes the connection.  -1 when either failed.
int zemsql_index_close(const index_context &context, volume_index &vi, const idx_hdr &hdr,
                       ErrorSlot &error);

// The `clean` column: what the last write or update left.  Every value but
// `complete` makes a volume refused by the commands that read it, so an
// older program refuses an interrupted update too.
enum class volume_state : int64_t {
  being_written = 0,  // created; a write is filling it (or was killed doing so)
  complete = 1,
  being_updated = 2,  // an update is changing tiles (or was killed doing so)
};

// Stores `hdr` as the single `volume` row, in `state`.  Does nothing for
// the metadata-only database beside a binary index.
int zemsql_write_header(volume_index &vi, const idx_hdr &hdr, volume_state state,
                        ErrorSlot &error);

// Loads the `volume` row into `hdr`, refusing interrupted writes and
// updates and volumes newer than this program.  With `accept_interrupted_update`
// a volume an update left unfinished is loaded (its state in `state`), so
// that its tiles can be checked.  Volumes of a version above `max_version`
// are refused (the tile library reads up to 8).
int read_master_volume_db(volume_index &vi, idx_hdr &hdr, ErrorSlot &error,
                          bool accept_interrupted_update = false,
                          volume_state *state = nullptr,
                          uint32_t max_version = ZEMSQL_MAX_VERSION);

// Tile rows.
int zemsql_index_add(volume_index &vi, const tile_t &tile, ErrorSlot &error);
// Calls `callback` for every stored tile; a non-zero result stops with -1.
int zemsql_index_read_values(volume_index &vi, const tile_handler &callback, ErrorSlot &error);

// Brick sizes rows.
zemsql_brick_sizes zemsql_brick_sizes_alloc(uint32_t nr);
// Stores one row; the in-memory table is not changed.
int zemsql_brick_sizes_add(volume_index &vi, const zemsql_brick_sizes &record, ErrorSlot &error);
// Loads every row into vi.brick_sizes (a later row for the same tile
// replaces an earlier one: it describes the last write of that tile).
int zemsql_read_brick_sizes(volume_index &vi, ErrorSlot &error);
// nullptr when no sizes are known for the tile.
const zemsql_brick_sizes *zemsql_brick_sizes_lookup(const volume_index &vi, uint32_t filenum,
                                                    uint64_t offset);

// Carries the rows that belong to one tile of another volume's index (the
// `input`'s stored place of it is `stored`) into this index, with their file
// number raised by `filenum_shift`, as a merge renumbers the data files it
// links.  Every table keyed by a tile's (filenum, offset) is carried: today
// the brick sizes of a compressed volume, which every tile of one must have.
int zemsql_carry_tile_rows(volume_index &vi, const idx_hdr &hdr, const volume_index &input,
                           const tile_t &stored, uint32_t filenum_shift, ErrorSlot &error);

// Metadata.  Reads answer from the in-memory table only.
std::vector<std::string> zemsql_metadata_list(const volume_index &vi);  // any order
// 0 with `value` viewing the stored bytes (valid until the key is next set
// or deleted); -2 when the key is not stored (no error).
int zemsql_metadata_get(const volume_index &vi, const std::string &key, std::string_view &value);
int zemsql_metadata_set(volume_index &vi, const std::string &key, std::string_view value,
                        ErrorSlot &error);
// 0 when deleted; -2 when no database is open or the key was not stored; -1 on failure.
int zemsql_metadata_delete(volume_index &vi, const std::string &key, ErrorSlot &error);

}  // namespace zemio
