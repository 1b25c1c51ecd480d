/*
 * Gathers a query's traces in memory: the reader points block at its result, runs the executor,
 * which hands over one trace at a time, then clears the pointer. The first trace fixes the window
 * that later ones must match.
 */
#include "python/trace_collector.h"

#include "base/runtime.h"
#include "modules/su.h"

namespace zemio::python {

namespace {

std::unique_ptr<module_instance> create_collector(const trace_module *) {
  auto collector = std::make_unique<trace_collector>();
  collector->header_packer = io_module_get("su");
  if (!collector->header_packer)
    programmer_abort("Programmer error: the \"su\" module is not registered\n");
  return collector;
}

int collect_trace(module_instance *m, trace_record *trace, ErrorSlot &error) {
  trace_collector &collector = as_trace_collector(m);
  if (!collector.block) programmer_abort("Programmer error: a trace collector without a block\n");
  trace_block &block = *collector.block;
  // The first trace replaces the whole-trace width and delay that the reader preset for an empty
  // result.
  if (block.traces == 0) {
    block.samples_per_trace = trace->ns;
    block.first_delay = trace->delrt;
  } else if (trace->ns != block.samples_per_trace) {
    // The executor gives every trace of a query the same window; a trace
    // of another length could not be a row of the samples array.
    set_data_error(error, "trace %zu of the query has %d samples, the first had %d",
                   block.traces + 1, trace->ns, block.samples_per_trace);
    // Nothing of this trace has been appended yet, so the block still holds whole rows.
    return -1;
  }
  if (collector.with_headers) {
    module_instance *packer = collector.header_packer.get();
    // Copied for each trace because the collector is given its context after create_collector has
    // run.
    packer->field_context = m->field_context;
    const size_t at = block.headers.size();
    // The added bytes start uninitialised, so the packer has to fill them all; the third header
    // starts at byte 480.
    block.headers.resize(at + SU_HDR_BYTES);
    su_pack_header(packer, block.headers.data() + at, trace);
  }
  const float *samples = trace->missing ? nan_buffer : trace->samples;
  block.samples.insert(block.samples.end(), samples, samples + trace->ns);
  ++block.traces;
  return 0;
}

}  // namespace

const trace_module &trace_collector_module() {
  static const trace_module functions = [] {
    trace_module f;
    f.name = "memory";
    f.create = create_collector;
    f.write_trace = collect_trace;
    return f;
  }();
  return functions;
}

trace_collector &as_trace_collector(module_instance *m) {
  // The address of the one static table identifies the type, which is what makes the downcast
  // below valid.
  if (!m || m->functions != &trace_collector_module())
    programmer_abort("Programmer error: not a trace collector\n");
  return static_cast<trace_collector &>(*m);
}

}  // namespace zemio::python
