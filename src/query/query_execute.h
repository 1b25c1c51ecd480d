// Running a parsed query against an open brick volume.
//
// The items of a query become nested loops, the first item outermost.  When
// every item has fixed its value the location is read from the volume for
// each of its bins and handed to the output module (normally the SU writer
// on standard output or the interactive socket), so traces come out in the
// query's sort order.  A location without a trace is skipped, or written as
// a trace of NaN samples when `pad_query` is set.
//
// Sample window.  Without a time/depth item every trace is returned whole.
// With one, every trace carries exactly the window asked for: samples the
// trace does not have (before its first or after its last sample) are
// filled with NaN and the trace's delay is that of the window's first
// sample.  Queries parsed for the command line and protocol 2 have their
// window clipped to the volume already; protocol 1 clients ask for windows
// as they like and count on getting window-length traces back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "brick/brick_module.h"
#include "query/bitarray.h"
#include "query/query.h"
#include "query/query_parser.h"

namespace zemio {

struct module_instance;
struct zemio_fh;
class trace_batch;
struct arbline_run;

// How a run reads: settings of the whole read, passed in.
struct read_settings {
  bool pad_query = false;  // a location without a trace gives a NaN trace
  int interactive = 0;     // the interactive protocol; 1: windows come unclipped
  // The closing "Processed N traces" notice; a host reading in-process
  // asks for its traces and does not want a line on stderr for each query.
  bool report_count = true;
  // The regions read stay in the volume's tile cache for later queries:
  // worth it when the same volume is asked again and again (a session);
  // a single query reads only what it returns, through reused buffers.
  bool keep_tiles = false;
  // Told the number of traces written so far, every batch of traces (a
  // progress line); may be empty.
  std::function<void(uint64_t traces)> progress;
  // Arbitrary lines: metres between adjacent inline numbers and adjacent
  // crossline numbers (0: not given), and whether a line returns the grid
  // traces near it instead of traces interpolated at its points.
  double il_spacing = 0;
  double cl_spacing = 0;
  bool arbline_nearby_points = false;
};

// The execution record of one query: the trace request the engine fills
// for every location, and where the executor is in the query.
struct query_state : trace_request {
  const query *q = nullptr;    // the query being run
  size_t cursor = 0;           // index in q->items of the item being iterated
  brick_module *volume = nullptr;
  module_instance *output = nullptr;
  zemio_fh *channel = nullptr;  // interactive connection, or none
  read_settings settings;
  uint64_t count = 0;           // traces written so far
  // The arbitrary line being walked and its current point; null outside
  // arbline processing (arbline_execute.h).
  arbline_run *arbline = nullptr;
  double arb_il = 0;            // position of the current arbline point
  double arb_cl = 0;
  int32_t arb_point = 0;        // its number on the line, from 1
  // The grid traces an interpolated point is made from; allocated on the
  // first point and reused for the rest of the execution.
  std::vector<std::unique_ptr<trace_record>> neighbour_traces;
  // Inline value -> second-dimension values already produced (nearby-points
  // arblines).
  std::unordered_map<int32_t, std::shared_ptr<d_bit_array>> dups;
  // The first failure (a volume that could not be read, an output that
  // could not be written); everything stops at it.
  ErrorSlot failure;
  // Traces waiting to be read together and written in order, or null when
  // every trace is read on its own (trace_batch.h).
  trace_batch *batch = nullptr;
};

// What the query parser needs to know about an open brick volume.  The
// interactive protocol and full_headers are the caller's to fill in.
query_volume query_volume_of(const brick_module &volume);

// Runs `q` (at least one item) against `volume`, writing every selected
// trace to `output`.  `channel` is the interactive connection, or null.
// Returns the number of samples written (traces x samples per trace).
// A query that cannot be run at all (a window that runs backwards or is
// longer than a trace can be, an arbitrary line without the spacings to
// measure it) writes nothing, sets `error` and returns 0.  An empty volume
// returns 0 at once.  A volume that cannot be read, or an output that
// cannot be written, stops the query with `error` set (what was written so
// far stays written).
uint64_t query_execute(const query &q, brick_module &volume, module_instance *output,
                       zemio_fh *channel, const read_settings &settings, ErrorSlot &error);

// The loop machinery, exposed for the arbitrary-line code and tests.
// query_execute_r hands an `al` item to do_arbline_query.
void query_execute_r(query_state &state);
void recur(query_state &state);
void do_range(const query_item &item, const query_range &range, query_state &state);
// Reads and writes every bin of one location.  With `dedup`, a location
// already produced during this execution is skipped.
void process_all_dimensions(query_state &state, int32_t il, int32_t second, bool dedup);
// Reads the trace the state names and writes it (or a NaN trace with
// pad_query).  With a batch, the trace joins it and is read and written
// when the batch is full or the query ends; anything that writes to the
// output itself must call write_pending_traces first.
void process_one_trace(query_state &state);
// Reads and writes the traces waiting in the state's batch.
void write_pending_traces(query_state &state);
// After a read of `stored` samples: moves them behind `pad_before` NaNs and
// puts `pad_after` NaNs after them, so the trace spans the whole window.
void apply_padding(trace_record &trace, int32_t pad_before, int32_t stored, int32_t pad_after);

}  // namespace zemio
