// "usp": streams of USP traces (usp_format.h), read and written.
//
// As an input it reads the line header when opened and yields the live
// traces (dead ones, StaCor 30000, are skipped).  As an output it needs a
// line header handed over first (usp_set_vol_header), and writes the line
// headers in front of its first trace.  Locations without data are written
// as dead traces, so a reader of the output keeps its record structure:
// whoever drives it should pad missing locations (`pads_missing_traces`).
#pragma once

#include <memory>
#include <string>

#include "base/file_handle.h"
#include "index/tile_index.h"
#include "modules/module.h"
#include "modules/usp_format.h"

namespace zemio {

struct usp_settings {
  // The unit the traces are in; unspecified: an interval of 1000 or more
  // is time, anything less depth.
  vertical_unit unit = vertical_unit::unspecified;
};

struct usp_instance : module_instance, usp_line_state {
  usp_settings settings;
  zemio_fh_ptr fh;
  bool wrote_headers = false;
  // A driver of this output writes every location of its query, missing
  // ones as dead traces.
  static constexpr bool pads_missing_traces = true;
  // Announces the interval of a line header handed over.
  int line_header_changed(ErrorSlot &error) override;
};

usp_instance &as_usp_instance(module_instance *m);

// Registers the "usp" module.
void usp_init();

int usp_open(module_instance *m, const std::string &path, int flags, ErrorSlot &error);
int usp_close(module_instance *m, ErrorSlot &error);
// 0 a trace; -1 the end of the input; -2 with `error` set when the input
// cannot go on (a damaged trace).
int usp_next_trace(module_instance *m, trace_record *trace, ErrorSlot &error);
int usp_write_trace(module_instance *m, trace_record *trace, ErrorSlot &error);

}  // namespace zemio
