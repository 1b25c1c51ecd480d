// The settings the core is handed, filled once from the command line's
// options.  The core never sees the configuration record itself.
#pragma once

#include "brick/volume_settings.h"
#include "modules/segy.h"
#include "modules/su.h"
#include "query/query_execute.h"
#include "query/query_parser.h"

namespace zemio {

// The volume of a read, write, update, summary or metadata run (a new
// volume's layout is added by the write set-up).
volume_settings volume_settings_from_options();
// The SU stream a write, update or analyse run reads.
su_settings su_input_settings_from_options();
// The SU stream a read run writes (standard output, a file or the
// interactive connection).
su_settings su_output_settings_from_options();
// What the textual header of a SEG-Y answer says: the volume, the query
// and the date of the run.
segy_output_settings segy_output_settings_from_options();
// How a read run reads.
read_settings read_settings_from_options();
// What the query parser is told about the run, beside the volume.
query_volume query_volume_for_options(const brick_module &volume);

}  // namespace zemio
