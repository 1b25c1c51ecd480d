// The pieces of work a run can do after its options are validated: moving
// traces between SU streams and brick volumes (read, write, update), the
// volume summary and the check.  Merging and the metadata commands have
// files of their own (merge_command.h, metadata_commands.h).  Each reports
// a failure through `error`, which zemio_main prints as the run's last line.
#pragma once

#include "base/error.h"

namespace zemio {

// read, write and update: 0, or -1 when closing a module failed.
int read_write(ErrorSlot &error);
// summary of the input volume.
int print_summary(ErrorSlot &error);
// check of every tile of the input volume (and the way back after an
// interrupted update).
int check_volume(ErrorSlot &error);

}  // namespace zemio
