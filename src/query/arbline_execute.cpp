#include "query/arbline_execute.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "base/runtime.h"
#include "brick/brick_module.h"
#include "brick/read_trace.h"
#include "brick/tile_read.h"
#include "query/arbline_coordinates.h"

namespace zemio {

namespace {

constexpr size_t MOST_NEIGHBOURS = 4;

arbline_spacings spacings_of(const read_settings &settings) {
  return {settings.il_spacing, settings.cl_spacing};
}

// The line's messages go where the executor's go: notices and warnings on
// standard error, behind the program's prefix.
arbline_messages printed_messages() {
  return {[](const std::string &text) { print_notice("%s\n", text.c_str()); },
          [](const std::string &text) { print_warning("%s\n", text.c_str()); }};
}

// Reads the first bin of the grid trace at (il, cl) into `trace`, padded to
// the query's window.  false when there is no trace there (or the volume
// could not be read: then the state's failure is set).
bool read_arb_trace(query_state &state, int32_t il, int32_t cl, trace_record &trace) {
  brick_module &bm = *state.volume;
  // The reader clips the window in the state to the trace; the next read
  // starts again from the window the query asked for.
  const int32_t want_first = state.first_sample;
  const int32_t want_last = state.last_sample;
  state.il = il;
  state.second = cl;
  bool found = false;
  if (brick_calculate(bm, state, state.q->read_headers) == 0 &&
      brick_read_trace(bm, &trace, &state, state.q->read_headers, state.failure) == 0) {
    apply_padding(trace, state.pad_before, state.sample_count, state.pad_after);
    found = true;
  }
  state.first_sample = want_first;
  state.last_sample = want_last;
  return found;
}

void clear_output(trace_record &trace) {
  trace.missing = trace.il = trace.second = trace.fourth = trace.trid = 0;
  trace.ns = trace.dt = trace.delrt = trace.pad_before = trace.pad_after = trace.is_time = 0;
  std::memset(trace.header, 0, sizeof trace.header);
}

}  // namespace

arbline_grid arbline_grid_of(const idx_hdr &h) {
  return {{h.il_min, h.il_max, h.il_increment}, {h.cl_min, h.cl_max, h.cl_increment}};
}

int arbline_check_item(const query_item &item, const idx_hdr &h, const read_settings &settings,
                       ErrorSlot &error) {
  return arbline_check(arbline_from_item(item), arbline_grid_of(h), spacings_of(settings), error);
}

void do_arbline_query(query_state &state, const query_item &item) {
  const idx_hdr &h = state.volume->hdr;
  arbline_run run;
  run.grid = arbline_grid_of(h);
  // Each walk remembers its own nodes: with a fourth-dimension range in
  // front of the line, every value walks the whole line again.
  arbline_seen_nodes seen;
  const bool nearby = state.settings.arbline_nearby_points;

  const arbline_visitor visit = [&](const arbline_point &point) {
    run.point = point;
    state.arb_il = point.il;
    state.arb_cl = point.cl;
    state.arb_point = point.number;
    if (nearby) run.new_nodes = arbline_new_nodes_near(point.il, point.cl, run.grid, seen);
    recur(state);
    return state.failure ? 1 : 0;
  };

  state.arbline = &run;
  ErrorSlot refused;
  arbline_walk(arbline_from_item(item), run.grid, spacings_of(state.settings), visit,
               printed_messages(), refused);
  state.arbline = nullptr;
  state.arb_il = state.arb_cl = 0;
  state.arb_point = 0;
  if (refused && !state.failure) state.failure = std::move(refused);
}

void produce_arbline_point(query_state &state) {
  if (!state.settings.arbline_nearby_points) {
    get_matching_arbline_point(state);
    return;
  }
  // Nodes that are no location (off the grid, a hole) give nothing, or NaN
  // traces with pad_query, exactly as a plain query would give them.
  for (const arbline_node &node : state.arbline->new_nodes) {
    if (state.failure) return;
    process_all_dimensions(state, node.il, node.cl, false);
  }
}

void get_matching_arbline_point(query_state &state) {
  // This trace is written here, not through the batch: whatever waits in
  // the batch goes out first, so the output keeps the query's order.
  write_pending_traces(state);
  if (state.failure) return;
  const idx_hdr &h = state.volume->hdr;
  const arbline_cell cell = arbline_cell_of(state.arb_il, state.arb_cl, state.arbline->grid);
  const std::span<const arbline_neighbour> needed = cell.needed();
  const int64_t window = static_cast<int64_t>(state.last_sample) - state.first_sample + 1;
  if (window <= 0 || window > MAX_TRACE_SAMPLES)
    programmer_abort("Programmer error: arbline window of %lld samples\n",
                     static_cast<long long>(window));
  const size_t length = static_cast<size_t>(window);

  while (state.neighbour_traces.size() < MOST_NEIGHBOURS)
    state.neighbour_traces.push_back(zemio_alloc_trace());

  // A needed neighbour without a trace makes the point's trace NaN whatever
  // the others hold, so reading stops at the first one missing; a neighbour
  // outside the grid is not read at all.
  std::array<arbline_source, MOST_NEIGHBOURS> read{};
  std::array<const arbline_source *, MOST_NEIGHBOURS> sources{};
  bool complete = !cell.off_grid();
  for (size_t i = 0; i < needed.size() && complete; ++i) {
    trace_record &neighbour = *state.neighbour_traces[i];
    complete = read_arb_trace(state, needed[i].il, needed[i].cl, neighbour);
    if (state.failure) return;
    if (!complete) break;
    read[i] = {std::span<const float>(neighbour.samples, length),
               su_read_coordinates(neighbour.header)};
    sources[i] = &read[i];
  }

  trace_record &out = *state.trace;
  clear_output(out);
  arbline_trace_words words;
  if (arbline_combine(cell, std::span(sources.data(), needed.size()),
                      std::span(out.samples, length), words, state.failure) != 0)
    return;

  // The traces of a line read as one line: inline 1, the point number as
  // the second value.
  out.il = 1;
  out.second = state.arb_point;
  if (h.fourth_field) out.fourth = state.fourth;
  out.ns = static_cast<int>(length);
  out.dt = static_cast<int>(h.trace_dt);
  const int64_t delay =
      static_cast<int64_t>(state.first_sample) * h.trace_dt + h.trace_delrt;
  out.delrt = static_cast<int>(std::clamp<int64_t>(delay, std::numeric_limits<int32_t>::min(),
                                                   std::numeric_limits<int32_t>::max()));
  out.is_time = h.vertical_dimension != 2;
  if (words.missing) {
    // Written like a padded trace: NaN samples, marked missing.
    out.missing = 1;
  } else {
    // The kind of trace (seismic data, dead, ...) is that of the cell's
    // first node.
    out.trid = state.neighbour_traces[0]->trid;
    // Without the stored headers (a time slice) there are no coordinates
    // to interpolate; the words stay 0 as in every minimal header.
    if (state.q->read_headers) su_write_coordinates(out.header, words.coordinates);
  }
  if (zemio_module_write_trace(state.output, &out, state.failure) != 0) return;
  state.count++;
}

}  // namespace zemio
