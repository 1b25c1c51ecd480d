#include "cli/driver.h"

#include <fcntl.h>

#include <memory>

#include "base/modes.h"
#include "base/runtime.h"
#include "brick/brick_module.h"
#include "brick/open_close.h"
#include "cli/config.h"
#include "cli/interactive.h"
#include "cli/run_settings.h"
#include "cli/summary.h"
#include "cli/write_setup.h"
#include "modules/module.h"
#include "modules/su.h"

namespace zemio {

namespace {

// A run stops copying after this many unreadable input traces; what was
// written so far is kept and the volume is closed normally.
constexpr long BAD_TRACE_LIMIT = 5;

// Read mode (a query once, or the interactive protocol).
int run_read_query(module_instance *input, module_instance *output, ErrorSlot &error) {
  as_brick_module(input).settings = volume_settings_from_options();
  as_su_instance(output).settings = su_output_settings_from_options();
  if (config.interactive) {
    read_multiple_queries(input, output, error);
    return 0;
  }
  return read_one_query(input, output, error);
}

// Copies every input trace into the volume.  Between two traces no tile is
// half updated, so that is where a SIGHUP request to write the cache out
// is taken.  -1 with `error` set when the input or the volume failed: the
// run ends there, the volume left as it is (marked incomplete).
int copy_traces(module_instance *input, module_instance *output, ErrorSlot &error) {
  std::unique_ptr<trace_record> trace = zemio_alloc_trace();
  long traces = 0;
  long errors = 0;
  for (;;) {
    if (take_sighup_request() && zemio_module_flush(output, error) != 0) return -1;
    const int r = zemio_module_next_trace(input, trace.get(), error);
    if (error) return -1;
    if (r == -1) break;
    if (r == 0) {
      if (zemio_module_write_trace(output, trace.get(), error) != 0) return -1;
      ++traces;
      continue;
    }
    if (++errors == BAD_TRACE_LIMIT) {
      print_warning("Too many bad traces; aborting.\n");
      break;
    }
  }
  const char *plural = traces == 1 ? "" : "s";
  if (errors)
    print_notice("Processed %ld input trace%s (%ld errors).\n", traces, plural, errors);
  else
    print_notice("Processed %ld input trace%s.\n", traces, plural);
  return 0;
}

// Write and update: SU traces from the input into the output volume.
int write_or_update(module_instance *input, module_instance *output, field_context_t &context,
                    ErrorSlot &error) {
  su_instance &su = as_su_instance(input);
  su.settings = su_input_settings_from_options();
  if (zemio_module_open(input, *config.in_file, O_RDONLY, error) != 0) return 0;
  // An input of the wrong format is refused before a volume is created or
  // an existing one is touched.
  if (zemio_module_check_input(input, error) != 0) return 0;
  brick_module &volume = as_brick_module(output);
  volume_settings settings = volume_settings_from_options();
  int flags = O_RDWR;
  if (config.mode == MODE_WRITE) {
    new_volume_layout layout;
    if (write_setup(layout, context, error) != 0) return 0;
    settings.layout = layout;
    flags = O_RDWR | O_CREAT | O_EXCL;
  } else if (config.mode != MODE_UPDATE) {
    programmer_abort("unexpected mode: %d\n", config.mode);
  }
  if (brick_open(volume, *config.out_file, flags, settings, error) != 0) return 0;
  // An update reads its traces in the volume's own unit.
  su.settings.unit = volume.traces_unit;
  zemio_module_set_vol_header(output, zemio_module_get_vol_header(input));

  if (copy_traces(input, output, error) != 0) return -1;

  if (zemio_module_close(output, error) != 0) return -1;
  if (zemio_module_close(input, error) != 0) return -1;
  return 0;
}

}  // namespace

int read_write(ErrorSlot &error) {
  if (!config.in_file && !config.out_file)
    programmer_abort("assertion failed: config.in_file || config.out_file\n");
  if (!config.in_file) config.in_file = "-";
  if (!config.out_file) config.out_file = "-";
  module_instance *input = config.input_module.get();
  module_instance *output = config.output_module.get();
  field_context_t context{0, 0};
  input->field_context = &context;
  output->field_context = &context;
  const int result = config.mode == MODE_READ
                         ? run_read_query(input, output, error)
                         : write_or_update(input, output, context, error);
  // The pair lives in this frame only.
  input->field_context = nullptr;
  output->field_context = nullptr;
  return result;
}

int print_summary(ErrorSlot &error) {
  module_instance *in = config.input_module.get();
  if (!in) programmer_abort("assertion failed: in != NULL\n");
  field_context_t context{0, 0};
  in->field_context = &context;
  brick_module &volume = as_brick_module(in);
  int result = 0;
  if (brick_open(volume, config.in_file.value_or("-"), O_RDONLY, volume_settings_from_options(),
                 error) != 0) {
    result = -1;
  } else {
    print_volume_summary(volume, config.csv != 0);
    if (zemio_module_close(in, error) != 0) result = -1;
  }
  in->field_context = nullptr;
  return result;
}

// The volume engine behind these commands is not part of this build yet.
// Until it is, each command ends the run with an error that says so, after
// its options have been fully checked, rather than pretending to succeed.

int merge_volumes(ErrorSlot &error) {
  set_system_error(error, "merging volumes is not available in this build yet");
  return -1;
}

int md_list(ErrorSlot &error) {
  set_system_error(error, "volume metadata is not available in this build yet");
  return -1;
}

int md_get(ErrorSlot &error) { return md_list(error); }

int md_set(ErrorSlot &error) { return md_list(error); }

}  // namespace zemio
