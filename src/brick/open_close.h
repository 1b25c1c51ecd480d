// Opening, creating and closing brick volumes, and handing out space in the
// data files.
#pragma once

#include <cstdint>
#include <string>
#include "base/error.h"
#include "brick/brick_module.h"
#include "brick/volume_settings.h"

namespace zemio {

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
// Ends a write that cannot be completed: nothing more is written, the
// volume is not marked complete, and the files creating it made (and its
// directory, when the write made that) are removed.  True when everything
// it created is gone.
bool brick_discard(module_instance *m);
// Creates the next data file.
int new_output_file(brick_module &bm, ErrorSlot &error);
// Gives a tile its file and offset (keeping the place of an indexed tile)
// and indexes it.  `length` is what will actually be written.
int brick_create_new_tile(brick_module &bm, tile_t &tile, uint64_t length, ErrorSlot &error);
// Gives a tile of `length` bytes its place at the end of the last data
// file (or in a new one), without indexing it.
int brick_allocate_tile_space(brick_module &bm, tile_t &tile, uint64_t length, ErrorSlot &error);
// Before an update first changes the volume: stores the header marked as
// being updated.  Does nothing in other modes, or when already done.
int brick_mark_update_started(brick_module &bm, ErrorSlot &error);
// Writes back and drops every cached tile (SIGHUP).  0, or -1 with `error`
// set; a failure is kept as the volume's failure.
int brick_empty_cache(module_instance *m, ErrorSlot &error);

}  // namespace zemio
