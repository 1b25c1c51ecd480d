// "usp-bricks": USP traces in a brick volume, with their 260-byte trace
// headers in the header brick and the line header in a side file of the
// volume directory ("<line>.usp" for a 2D line, "3dvolume.usp" for 3D).
//
// Registered by the tile library only.  The side file is written when an
// input hands its line header over (usp_set_vol_header) and read when the
// volume is opened for reading.
#pragma once

#include <string>

#include "brick/brick_module.h"
#include "modules/usp_format.h"
#include "query/query.h"

namespace zemio {

// Code of USP brick volumes in the header's `data_format`.
inline constexpr uint32_t USP_BRICK_DATA_FORMAT = 0x59595959u;

struct usp_brick_module : brick_module, usp_line_state {
  // Writes the side file.
  int line_header_changed(ErrorSlot &error) override;
};

usp_brick_module &as_usp_brick_module(module_instance *m);

// Registers the "usp-bricks" module.
void usp_brick_init();

// The side file holding the line header of the volume in `directory`.
std::string usp_side_file_name(const std::string &directory,
                               const std::optional<std::string> &line_name);

int usp_brick_open(module_instance *m, const std::string &path, int flags, ErrorSlot &error);
// Refuses a trace whose sample count or interval differs from the line
// header's, then writes it into the volume.
int usp_brick_write_trace(module_instance *m, trace_record *trace, ErrorSlot &error);
void usp_brick_pack_trace(module_instance *m, trace_record *trace);
int usp_brick_unpack_trace(module_instance *m, trace_record *trace, bool with_headers,
                           ErrorSlot &error);

// Works out the record structure of a USP output of `q` (NumRec records of
// NumTrc traces) into the line header, moving a fourth-dimension item to
// the end of the sort order.  1, or -1 with `error` set.
int usp_brick_check_query(module_instance *m, query &q, ErrorSlot &error);

}  // namespace zemio
