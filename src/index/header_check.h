// The check every volume header read from disk passes before anything is
// computed from it.
//
// A header is only ever written by this program, so a value no writer
// makes -- a zero step or width, an unknown survey type or field, a sample
// size other than 1, 2 or 4, traces longer than a trace record, a bin count
// of zero -- can only come from a damaged index.  Refusing it here, with
// the field and its value named, keeps the geometry, the key maker and the
// query executor from dividing by it, sizing buffers from it or looping
// over it.  What depends on the trace module or on the sizes worked out
// from the header (the header length, a tile that must fit the data files)
// is checked by the geometry (brick/geometry.h).
#pragma once

#include "base/error.h"
#include "index/tile_index.h"

namespace zemio {

// 0 when every value can be used; otherwise -1 with `error` set (code
// 1040): "volume index is corrupt: unusable volume header (<field> is
// <value>)".  A header of version 0 (a metadata-only index) holds no
// volume and is not checked.
int index_check_header(const idx_hdr &hdr, ErrorSlot &error);

}  // namespace zemio
