#include "cli/merge_command.h"

#include "base/runtime.h"
#include "brick/volume_merge.h"
#include "cli/config.h"

namespace zemio {

int merge_volumes(ErrorSlot &error) {
  // The option table has no line option: a merge joins 3D volumes only.
  if (config.line) programmer_abort("assertion failed: config.line == NULL\n");
  return brick_merge_volumes(config.input_files, *config.out_file, error);
}

}  // namespace zemio
