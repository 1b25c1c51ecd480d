// Merging volumes written in parts into one, without copying any data.
//
// The parts of a survey too big for one machine are written separately,
// each with the same survey grid (subgrid, tile size, sample format and
// trace layout) and its own share of the traces.  The merge builds a new
// volume whose index lists the tiles of every part and whose data files
// are hard links to the parts' data files: data file n of the first part
// becomes data file n, those of the second follow, and so on, so every
// tile keeps its byte offset and only its file number is shifted.
//
// Rules the merge keeps:
//   1. The inputs are never written: they are opened read-only and their
//      data files only gain a second name.
//   2. Everything it creates is named inside the output directory, which it
//      creates itself (an existing path is refused): the data file links
//      "<out>/3dvolume.<n>" and the index.  No input can name anything
//      else.
//   3. The merged index is marked complete only after every link exists
//      and the directory entries are on stable storage; the index is then
//      synced, then the directory and the one that holds it, and only then
//      is success reported.
//   4. A merge that fails removes every file it created and the output
//      directory, and never anything else.  Should that removal fail, what
//      is left holds an index marked incomplete, which every command
//      refuses.
//   5. Tiles come only from an input's own data files: an entry whose file
//      number or offset lies outside them is refused, so a shifted file
//      number can never land in another input's files.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "index/tile_index.h"

namespace zemio {

// The header check of a merge: the fields every input must share, compared
// in a fixed order; the first difference fails with "Found two indices with
// different values for <field> (<merged> vs. <input>)".
int merge_compare_headers(const idx_hdr &merged, const idx_hdr &input, ErrorSlot &error);

// Merges the 3D volumes `inputs`, in this order, into a new volume at
// `output`.  Prints "Merging <input>" for each input and "Merge complete."
// at the end.  0, or -1 with `error` set.  Needs the "su-bricks" module
// registered (register_builtin_modules).
int brick_merge_volumes(const std::vector<std::string> &inputs, const std::string &output,
                        ErrorSlot &error);

}  // namespace zemio
