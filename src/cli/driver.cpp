#include "cli/driver.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <csignal>

#include <memory>
#include <optional>

#include "base/modes.h"
#include "base/runtime.h"
#include "brick/brick_module.h"
#include "brick/open_close.h"
#include "brick/volume_check.h"
#include "cli/config.h"
#include "cli/interactive.h"
#include "cli/progress_line.h"
#include "cli/run_settings.h"
#include "cli/summary.h"
#include "cli/write_setup.h"
#include "modules/module.h"
#include "modules/segy.h"
#include "modules/su.h"

namespace zemio {

namespace {

// A run stops copying after this many bad input traces in a row: the
// input is then not a stream of SU traces (or not in the byte order it is
// read in), and reading on would only skip garbage.  Bad traces among good
// ones are skipped and counted, however many there are.
constexpr long BAD_TRACE_LIMIT = 5;

// Traces between two looks at the clock of the progress line.
constexpr uint32_t PROGRESS_STRIDE = 64;

// The size of the file open on `fd` when it is a regular file: how much
// input a run has before it.
std::optional<uint64_t> regular_file_size(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// Read mode (a query once, or the interactive protocol).
int run_read_query(module_instance *input, module_instance *output, ErrorSlot &error) {
  as_brick_module(input).settings = volume_settings_from_options();
  as_su_instance(output).settings = su_output_settings_from_options();
  if (is_segy_instance(output)) as_segy_instance(output).output = segy_output_settings_from_options();
  if (config.interactive) {
    read_multiple_queries(input, output, error);
    return 0;
  }
  return read_one_query(input, output, error);
}

// How copying the input ended.
struct copy_outcome {
  long traces = 0;   // written into the volume
  long bad = 0;      // bad input traces, skipped
  bool too_many_bad = false;
  int64_t stopped_at = 0;  // input offset where reading stopped early
  int stop_signal = 0;     // SIGINT or SIGTERM asked the run to stop
  bool failed = false;     // the input could not be read on, or the volume refused a trace
};

const char *signal_name(int signo) {
  return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "a signal";
}

// Copies every input trace into the volume.  Between two traces no tile is
// half updated, so that is where a SIGHUP request to write the cache out,
// and a request to stop, are taken.  `error` is set when the copy failed.
copy_outcome copy_traces(module_instance *input, module_instance *output, ErrorSlot &error) {
  std::unique_ptr<trace_record> trace = zemio_alloc_trace();
  zemio_fh *in = zemio_module_get_fh(input);
  copy_outcome out;
  long bad_in_a_row = 0;
  progress_line progress(in ? regular_file_size(in->fd) : std::nullopt, std::chrono::milliseconds(0),
                         PROGRESS_STRIDE);
  for (;;) {
    if (in) progress.update(static_cast<uint64_t>(out.traces), static_cast<uint64_t>(in->position));
    if ((out.stop_signal = stop_requested()) != 0) break;
    if (take_sighup_request() && zemio_module_flush(output, error) != 0) {
      out.failed = true;
      break;
    }
    const int64_t at = in ? in->position : 0;
    const int r = zemio_module_next_trace(input, trace.get(), error);
    if (error) {
      out.failed = true;
      break;
    }
    if (r == -1) break;
    if (r == 0) {
      bad_in_a_row = 0;
      if (zemio_module_write_trace(output, trace.get(), error) != 0) {
        out.failed = true;
        break;
      }
      ++out.traces;
      continue;
    }
    if (r != -2) {
      // A read that failed, or that a stop request cut short.
      if ((out.stop_signal = stop_requested()) != 0) break;
      set_system_error(error, "error reading the input at byte %lld: %s",
                       static_cast<long long>(at), zemio_strerror(-r).c_str());
      out.failed = true;
      break;
    }
    ++out.bad;
    if (++bad_in_a_row == BAD_TRACE_LIMIT) {
      print_warning("Too many bad traces; aborting.\n");
      out.too_many_bad = true;
      out.stopped_at = in ? in->position : 0;
      break;
    }
  }
  progress.erase();
  const char *plural = out.traces == 1 ? "" : "s";
  if (out.bad)
    print_notice("Processed %ld input trace%s (%ld errors).\n", out.traces, plural, out.bad);
  else
    print_notice("Processed %ld input trace%s.\n", out.traces, plural);
  return out;
}

// What the input lost, in words, with a hint about its byte order; "" when
// it lost nothing.
std::string input_losses(const su_instance &su, const copy_outcome &out) {
  std::string text = su_losses_text(su);
  if (out.too_many_bad) {
    if (!text.empty()) text += "; ";
    text += format("reading stopped after %ld bad traces in a row, at byte %lld: the rest of the "
                   "input was not read",
                   BAD_TRACE_LIMIT, static_cast<long long>(out.stopped_at));
  }
  if (text.empty()) return text;
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  text += ".";
  if (const std::optional<std::string> order = su_other_byte_order_hint(su))
    text += format("  The input reads as SU traces in the other byte order: pass endian=%s.",
                   order->c_str());
  return text;
}

// Why a run that stopped early stopped, for the lines that say what was
// and was not done.
void set_stop_error(const copy_outcome &out, ErrorSlot &error) {
  if (out.stop_signal)
    set_system_error(error, "Interrupted by %s.", signal_name(out.stop_signal));
}

// An update that stopped early says plainly what it left: what was
// applied, whether the volume is complete, and the way back when not.
void report_update_outcome(const brick_module &volume, bool volume_complete) {
  if (!volume_complete && volume.update_started) {
    print_notice(
        "The update failed while changing the volume: it is marked as an interrupted update "
        "until \"zemio check file=%s\" finds every tile sound.\n",
        volume.volume_path.c_str());
  } else if (volume.traces_written == 0) {
    print_notice("The update stopped before it changed anything: the volume is as it was.\n");
  } else {
    print_notice(
        "The update stopped early: the %llu trace%s before that point %s applied, and the "
        "volume is complete; the rest of the input was not applied.\n",
        static_cast<unsigned long long>(volume.traces_written),
        volume.traces_written == 1 ? "" : "s", volume.traces_written == 1 ? "was" : "were");
  }
}

// A new volume that did not get written: its files go, so that the same
// command can simply be run again.
int abandon_write(module_instance *input, module_instance *output, ErrorSlot &error) {
  const std::string path = as_brick_module(output).volume_path;
  const bool removed = brick_discard(output);
  ErrorSlot ignored;
  zemio_module_close(input, ignored);
  if (removed)
    print_notice("Nothing was kept: the unfinished volume %s was removed.\n", path.c_str());
  else
    print_notice("The unfinished volume %s could not be removed completely; remove it before "
                 "writing again.\n",
                 path.c_str());
  return -1;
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
  const bool writing = config.mode == MODE_WRITE;
  if (writing) {
    new_volume_layout layout;
    if (write_setup(layout, context, error) != 0) return 0;
    settings.layout = layout;
    flags = O_RDWR | O_CREAT | O_EXCL;
  } else if (config.mode != MODE_UPDATE) {
    programmer_abort("unexpected mode: %d\n", config.mode);
  }
  // From here on an interrupt stops the copy between two traces, so that
  // the volume is left whole: an update finishes the tiles it changed, a
  // write takes back what it created.
  catch_stop_signals();
  if (brick_open(volume, *config.out_file, flags, settings, error) != 0) return 0;
  // An update reads its traces in the volume's own unit.
  su.settings.unit = volume.traces_unit;
  zemio_module_set_vol_header(output, zemio_module_get_vol_header(input));

  const copy_outcome out = copy_traces(input, output, error);
  const std::string lost = input_losses(su, out);

  if (writing && (out.failed || out.stop_signal || out.traces == 0)) {
    set_stop_error(out, error);
    if (!lost.empty()) print_notice("%s\n", lost.c_str());
    if (!error) set_system_error(error, "No trace was written: %s", 
                                 lost.empty() ? "the input holds no traces." : "the input held none that could be read.");
    return abandon_write(input, output, error);
  }

  ErrorSlot close_error;
  const int closed = zemio_module_close(output, close_error);
  ErrorSlot ignored;
  zemio_module_close(input, error ? ignored : close_error);
  if (closed != 0 && !error) error = close_error;

  if (!writing && (out.failed || out.stop_signal || closed != 0)) {
    set_stop_error(out, error);
    report_update_outcome(volume, closed == 0 || !volume.update_started);
    if (!lost.empty()) print_notice("%s\n", lost.c_str());
    return -1;
  }
  if (closed != 0) return -1;
  if (!lost.empty()) {
    set_system_error(error, "%s", lost.c_str());
    return -1;
  }
  if (!writing && out.traces == 0) {
    set_system_error(error, "The input holds no traces: nothing was updated.");
    return -1;
  }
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

int check_volume(ErrorSlot &error) {
  module_instance *in = config.input_module.get();
  if (!in) programmer_abort("assertion failed: in != NULL\n");
  field_context_t context{0, 0};
  in->field_context = &context;
  brick_module &volume = as_brick_module(in);
  const std::string path = config.in_file.value_or("-");
  volume_settings settings = volume_settings_from_options();
  settings.checksums = checksum_policy::check;
  int result = -1;
  if (brick_open(volume, path, O_RDWR, settings, error) == 0) {
    volume_check_outcome outcome;
    ErrorSlot failed;
    const int checked = brick_check_volume(volume, outcome, failed);
    for (const std::string &line : outcome.failures) print_warning("%s\n", line.c_str());
    // A failure in the record keeps close from marking the volume complete.
    ErrorSlot closing = failed;
    const int closed = zemio_module_close(in, closing);
    if (checked != 0) {
      error = failed;
    } else if (closed != 0) {
      error = closing;
    } else {
      print_notice("Checked %llu tile%s holding %llu trace%s: every tile is sound.\n",
                   static_cast<unsigned long long>(outcome.tiles), outcome.tiles == 1 ? "" : "s",
                   static_cast<unsigned long long>(outcome.traces),
                   outcome.traces == 1 ? "" : "s");
      if (outcome.interrupted_update)
        print_notice("The volume is marked complete again.  The interrupted update may have "
                     "been applied only in part: run it again to apply all of it.\n");
      result = 0;
    }
  }
  in->field_context = nullptr;
  return result;
}

}  // namespace zemio
