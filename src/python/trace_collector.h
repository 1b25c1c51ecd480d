// The output module of in-memory reads: the query executor hands it every
// trace it would have written to an SU stream, and it appends them to a
// trace_block instead.
//
// Headers are packed by an "su" instance that is never opened, so that the
// indexed values, trid, ns, dt and delrt land in the header exactly as the
// SU output puts them.  A trace standing for a missing location gets NaN
// samples, as on a stream.
#pragma once

#include "modules/module.h"
#include "python/trace_block.h"

namespace zemio::python {

struct trace_collector : module_instance {
  trace_block *block = nullptr;  // where traces go; set for the length of one query
  bool with_headers = true;      // pack every trace's header into the block
  module_ptr header_packer;      // an "su" instance sharing the collector's field context
};

// The module's operations: created by zemio_module_new, it has a
// write_trace and nothing else.  Needs "su" registered.
const trace_module &trace_collector_module();

// The collector behind a module instance made from trace_collector_module.
trace_collector &as_trace_collector(module_instance *m);

}  // namespace zemio::python
