// The binary index file of volumes written with index versions 1 to 6: a
// fixed 388-byte header followed by 16-byte tile entries.  Such volumes are
// opened, read and extended, never created.
//
// These operations are called by the tile index (tile_index.cpp) in the
// same places as their SQLite counterparts; vi.v6_fd is positive while the
// file is open.
#pragma once

#include <string>

#include "base/error.h"
#include "index/tile_index.h"

namespace zemio {

// "<dir>/3dvolume.idx", or "<dir>/<line>.idx" for a 2D line.
std::string index_v6_file_name(const index_context &context, const std::string &directory);

// "<index file>.updating": present from the start of an update until its
// header is rewritten at a clean close.  The file format has no room for
// such a mark, and a header alone cannot tell a killed update (entries
// appended after the last header) from a damaged file: with the mark there,
// the volume is refused as an interrupted update, and the check is the way
// back.
std::string index_v6_update_mark_name(const std::string &index_path);

// 0 when the file was opened and its header loaded into `hdr`.  -1 with
// `error` set on failure, and -1 with `error` untouched when the volume has
// no binary index file.  Never called with O_CREAT.
int index_v6_open(const index_context &context, volume_index &vi, idx_hdr &hdr, const std::string &directory,
                  int flags, ErrorSlot &error);

// An interrupted update is refused, except by the check (MODE_CHECK),
// which gets vi.interrupted_update set.

// Passes every entry to `handler` and checks the entries checksum.  After
// an interrupted update (the check only) the entries are taken as they
// are: a piece of an entry, or whole entries of zeros, at the end are what
// a killed append leaves, and are left out (and cut off at close).

int index_v6_read_values(const index_context &context, volume_index &vi, idx_hdr &hdr,
                         const index_volume_facts &facts, const tile_handler &handler,
                         ErrorSlot &error);

// Appends one entry (the tile is already in vi.tiles).
int index_v6_add(const index_context &context, volume_index &vi, idx_hdr &hdr,
                 const index_volume_facts &facts, const tile_t &tile, ErrorSlot &error);

// The first time: puts the update mark on disk.  Every time: stores the
// header as it is now (a new data file must be named in it).  Called
// before the first tile of an update is written and for each data file an
// update adds.
int index_v6_mark_update_started(volume_index &vi, const idx_hdr &hdr, ErrorSlot &error);

// Rewrites the header when opened for writing and `error` is empty (the
// check only when the update was interrupted), puts it on disk, removes
// the update mark, then closes the file.  Non-zero when the header could
// not be written or the mark not removed.
int index_v6_close(const index_context &context, volume_index &vi, idx_hdr &hdr, ErrorSlot &error);

}  // namespace zemio
