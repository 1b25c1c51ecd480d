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

// 0 when the file was opened and its header loaded into `hdr`.  -1 with
// `error` set on failure, and -1 with `error` untouched when the volume has
// no binary index file.  Never called with O_CREAT.
int index_v6_open(const index_context &context, volume_index &vi, idx_hdr &hdr, const std::string &directory,
                  int flags, ErrorSlot &error);

// Passes every entry to `handler` and checks the entries checksum.
int index_v6_read_values(const index_context &context, volume_index &vi, idx_hdr &hdr,
                         const index_volume_facts &facts, const tile_handler &handler,
                         ErrorSlot &error);

// Appends one entry (the tile is already in vi.tiles).
int index_v6_add(const index_context &context, volume_index &vi, idx_hdr &hdr,
                 const index_volume_facts &facts, const tile_t &tile, ErrorSlot &error);

// Rewrites the header when opened for writing and `error` is empty, then
// closes the file.  Non-zero when the header could not be written.
int index_v6_close(const index_context &context, volume_index &vi, idx_hdr &hdr, ErrorSlot &error);

}  // namespace zemio
