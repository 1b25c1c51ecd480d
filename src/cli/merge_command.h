// zemio merge: joins the volumes of `input_files=` into the new volume
// `output_file=` by hard links (brick/volume_merge.h).
#pragma once

#include "base/error.h"

namespace zemio {

// 0, or -1 with `error` set for zemio_main to print.
int merge_volumes(ErrorSlot &error);

}  // namespace zemio
