/*
 * Writes a small brick volume filled with computed samples, reads it back through a query and
 * compares the result with the same formula. The writer and the checker share synthetic_sample and
 * the grid loops, so no reference data is needed. Reading ends in a capture module whose callback
 * appends traces to the vector that the file-level pointer captured refers to. That pointer is set
 * just around query_execute, so reads must not overlap. Both the write and the read report the
 * first error together with the stage where it arose.
 */
#include "library_volume.h"

#include <fcntl.h>

#include <cmath>
#include <memory>

#include "base/modes.h"
#include "base/query_fields.h"
#include "brick/brick_module.h"
#include "brick/open_close.h"
#include "modules/module.h"
#include "modules/su_header.h"
#include "query/query_execute.h"
#include "query/query_parser.h"

namespace zemio::testing {

namespace {

// The output of a read: keeps what it is given.
std::vector<read_trace_result> *captured = nullptr;

// Copies ns samples into a vector of its own, so the result does not depend on the record after
// the call. Needs captured to be set.
int capture_trace(module_instance *, trace_record *t, ErrorSlot &) {
  captured->push_back({t->il, t->second, std::vector<float>(t->samples, t->samples + t->ns)});
  return 0;
}

// The function table is built on first use and lives until the program ends, so modules made from
// its address can keep pointing to it.
const trace_module &capture_module() {
  static const trace_module functions = [] {
    trace_module f;
    f.name = "capture";
    f.write_trace = capture_trace;
    return f;
  }();
  return functions;
}

}  // namespace

// Quarter steps are exact in a float while the value stays below 2^22, which lets the check
// compare without a tolerance. For il 2, cl 5, s 3 the sample is 2005 + 0.75 = 2005.75.
float synthetic_sample(int il, int cl, int s) {
  return static_cast<float>(il * 1000 + cl) + static_cast<float>(s) * 0.25f;
}

write_result write_small_volume(const std::string &dir, const small_grid &grid,
                                file_system *files) {
  write_result result;
  module_ptr volume = io_module_get("su-bricks");
  field_context_t context{TRACE_CL, 0};
  volume->field_context = &context;

  volume_settings settings;
  settings.mode = MODE_WRITE;
  settings.sample_bits = 32;
  settings.compression = grid.compression;
  settings.files = files;
  new_volume_layout layout;
  layout.survey_type = 3;
  // These axes must describe the same positions as the write loops below: inlines in steps of 1,
  // the second axis in steps of cl_step.
  layout.inlines = grid_axis{grid.il0, grid.il1, 1};
  layout.seconds = grid_axis{grid.cl0, grid.cl1, grid.cl_step};
  layout.tile_size = grid.tile;
  settings.layout = layout;
  if (brick_open(as_brick_module(volume.get()), dir, O_RDWR | O_CREAT | O_EXCL, settings,
                 result.error) != 0) {
    result.stage = "open";
    return result;
  }

  const std::unique_ptr<trace_record> trace = zemio_alloc_trace();
  // Both loops test result.error, so the first write that fills it ends the run, and
  // traces_written keeps the number of traces written before it.
  for (int il = grid.il0; il <= grid.il1 && !result.error; ++il) {
    for (int cl = grid.cl0; cl <= grid.cl1 && !result.error; cl += grid.cl_step) {
      *trace = trace_record{};
      trace->il = il;
      trace->second = cl;
      trace->ns = grid.ns;
      trace->dt = 4000;
      trace->is_time = 1;
      trace->trid = 1;
      // The same number as the first sample of the trace, for example 2005 for il 2, cl 5.
      su_set_i32(trace->header, SU_CDP, il * 1000 + cl);
      for (int s = 0; s < grid.ns; ++s) trace->samples[s] = synthetic_sample(il, cl, s);
      if (zemio_module_write_trace(volume.get(), trace.get(), result.error) != 0) {
        result.stage = "write";
      } else {
        ++result.traces_written;
      }
    }
  }
  // The volume is closed even after a failed write. The separate slot keeps a close failure from
  // replacing the earlier, more telling error.
  ErrorSlot close_error;
  if (zemio_module_close(volume.get(), close_error) != 0 && !result.error) {
    result.error = close_error;
    result.stage = "close";
  }
  return result;
}

read_result read_small_volume(const std::string &dir, const std::string &query_text,
                              file_system *files) {
  read_result result;
  module_ptr volume = io_module_get("su-bricks");
  field_context_t context{0, 0};
  volume->field_context = &context;
  brick_module &bm = as_brick_module(volume.get());
  volume_settings settings;
  settings.mode = MODE_READ;
  settings.files = files;
  if (brick_open(bm, dir, O_RDONLY, settings, result.error) != 0) {
    result.stage = "open";
    return result;
  }
  // Kept in a named variable because query_parse takes its address.
  const query_volume described = query_volume_of(bm);
  // A query that does not parse yields no value; the code then skips the read but still goes on to
  // close the volume.
  const std::optional<query> q = query_parse(&described, query_text, result.error);
  if (!q) {
    result.stage = "parse";
  } else {
    module_ptr output = zemio_module_new(&capture_module());
    output->field_context = &context;
    // Directs capture_trace to this result. The pointer is cleared right after the query, since
    // result is local and must not be referred to later.
    captured = &result.traces;
    query_execute(*q, bm, output.get(), nullptr, read_settings{}, result.error);
    captured = nullptr;
    // Success is judged by the error slot, not by a return value. Traces captured before a failure
    // stay in the result.
    if (result.error) result.stage = "read";
  }
  ErrorSlot close_error;
  if (zemio_module_close(volume.get(), close_error) != 0 && !result.error) {
    result.error = close_error;
    result.stage = "close";
  }
  return result;
}

// Returns an empty string on a full match, otherwise a description of the first mismatch. Traces
// must arrive with il as the slow axis and cl as the fast one.
std::string check_whole_grid(const small_grid &grid, const read_result &read) {
  if (read.error) return read.stage + ": " + read.error->message;
  if (static_cast<int>(read.traces.size()) != grid.locations())
    return "read " + std::to_string(read.traces.size()) + " traces of " +
           std::to_string(grid.locations());
  size_t k = 0;
  for (int il = grid.il0; il <= grid.il1; ++il) {
    // k runs on across inlines. With il 1 to 2 and cl 10 to 14 in steps of 2, k = 4 must be 2/12.
    for (int cl = grid.cl0; cl <= grid.cl1; cl += grid.cl_step, ++k) {
      const read_trace_result &t = read.traces[k];
      if (t.il != il || t.cl != cl)
        return "trace " + std::to_string(k) + " is at " + std::to_string(t.il) + "/" +
               std::to_string(t.cl);
      // Checked before the samples are indexed, so the loop below stays within the vector.
      if (static_cast<int>(t.samples.size()) != grid.ns) return "short trace";
      for (int s = 0; s < grid.ns; ++s)
        if (t.samples[s] != synthetic_sample(il, cl, s))
          return "sample " + std::to_string(s) + " of " + std::to_string(il) + "/" +
                 std::to_string(cl);
    }
  }
  return "";
}

}  // namespace zemio::testing
