// The pieces of work a run can do after its options are validated: moving
// traces between SU streams and brick volumes (read, write, update), the
// volume summary, merging volumes and the metadata commands.  Each reports a
// failure through `error`, which zemio_main prints as the run's last line.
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
// merge of the input volumes into the output volume.
int merge_volumes(ErrorSlot &error);
// md_list, md_get and md_set.
int md_list(ErrorSlot &error);
int md_get(ErrorSlot &error);
int md_set(ErrorSlot &error);

}  // namespace zemio
