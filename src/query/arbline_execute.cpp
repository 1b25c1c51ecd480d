#include "query/arbline_execute.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "base/byteorder.h"
#include "base/runtime.h"
#include "brick/brick_module.h"
#include "brick/read_trace.h"
#include "brick/tile_read.h"
#include "brick/trace_batch.h"
#include "modules/su_header.h"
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
  // The points still waiting for their neighbours go out before the line
  // ends: a loop around the line, or the next query, starts afresh.
  // (The nearby grid traces are the batch's own plain traces: they stay.)
  if (!nearby) {
    if (!state.failure) write_pending_arbline_points(state);
    if (state.batch) state.batch->start(batch_window{});
  }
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

namespace {

// Whether the query's window can be a trace: the executor refuses longer
// windows before it starts, so anything else is a fault here.
size_t window_length(const query_state &state) {
  const int64_t window = static_cast<int64_t>(state.last_sample) - state.first_sample + 1;
  if (window <= 0 || window > MAX_TRACE_SAMPLES)
    programmer_abort("Programmer error: arbline window of %lld samples\n",
                     static_cast<long long>(window));
  return static_cast<size_t>(window);
}

void allocate_neighbour_traces(query_state &state) {
  while (state.neighbour_traces.size() < MOST_NEIGHBOURS)
    state.neighbour_traces.push_back(zemio_alloc_trace());
}

// Combines the neighbours' traces into the point's and writes it.
// `sources` is null for a neighbour without a trace; `trid` is the kind of
// trace of the cell's first node.
void write_point(query_state &state, const arbline_pending_point &point,
                 std::span<const arbline_source *const> sources, int trid) {
  const idx_hdr &h = state.volume->hdr;
  const size_t length =
      static_cast<size_t>(static_cast<int64_t>(point.last_sample) - point.first_sample + 1);
  trace_record &out = *state.trace;
  clear_output(out);
  arbline_trace_words words;
  if (arbline_combine(point.cell, sources, std::span(out.samples, length), words,
                      state.failure) != 0)
    return;

  // The traces of a line read as one line: inline 1, the point number as
  // the second value.
  out.il = 1;
  out.second = point.number;
  if (h.fourth_field) out.fourth = point.fourth;
  out.ns = static_cast<int>(length);
  out.dt = static_cast<int>(h.trace_dt);
  const int64_t delay = static_cast<int64_t>(point.first_sample) * h.trace_dt + h.trace_delrt;
  out.delrt = static_cast<int>(std::clamp<int64_t>(delay, std::numeric_limits<int32_t>::min(),
                                                   std::numeric_limits<int32_t>::max()));
  out.is_time = h.vertical_dimension != 2;
  if (words.missing) {
    // Written like a padded trace: NaN samples, marked missing.
    out.missing = 1;
  } else {
    out.trid = trid;
    // Without the stored headers (a time slice) there are no coordinates
    // to interpolate; the words stay 0 as in every minimal header.
    if (state.q->read_headers) su_write_coordinates(out.header, words.coordinates);
  }
  if (zemio_module_write_trace(state.output, &out, state.failure) != 0) return;
  state.count++;
}

arbline_pending_point current_point(const query_state &state) {
  arbline_pending_point point;
  point.number = state.arb_point;
  point.fourth = state.fourth;
  point.first_sample = state.first_sample;
  point.last_sample = state.last_sample;
  point.cell = arbline_cell_of(state.arb_il, state.arb_cl, state.arbline->grid);
  return point;
}

// Volumes read trace by trace (no batch): the neighbours are read one at a
// time through the tile cache, and the point written at once.
void interpolate_one_by_one(query_state &state, const arbline_pending_point &point) {
  const std::span<const arbline_neighbour> needed = point.cell.needed();
  const size_t length = window_length(state);
  allocate_neighbour_traces(state);

  // A needed neighbour without a trace makes the point's trace NaN whatever
  // the others hold, so reading stops at the first one missing; a neighbour
  // outside the grid is not read at all.
  std::array<arbline_source, MOST_NEIGHBOURS> read{};
  std::array<const arbline_source *, MOST_NEIGHBOURS> sources{};
  bool complete = !point.cell.off_grid();
  for (size_t i = 0; i < needed.size() && complete; ++i) {
    trace_record &neighbour = *state.neighbour_traces[i];
    complete = read_arb_trace(state, needed[i].il, needed[i].cl, neighbour);
    if (state.failure) return;
    if (!complete) break;
    read[i] = {std::span<const float>(neighbour.samples, length),
               su_read_coordinates(neighbour.header)};
    sources[i] = &read[i];
  }
  write_point(state, point, std::span(sources.data(), needed.size()),
              state.neighbour_traces[0]->trid);
}

// Where one neighbour lies in the volume, as brick_calculate found it.
struct neighbour_place {
  tile_t tile;
  int32_t slot = 0;
  batch_window window;
};

// Finds the places of the cell's neighbours; false when one of them is no
// readable location (off the grid, or the window misses the trace).
bool place_neighbours(query_state &state, const arbline_pending_point &point,
                      std::array<neighbour_place, MOST_NEIGHBOURS> &places) {
  if (point.cell.off_grid()) return false;
  const std::span<const arbline_neighbour> needed = point.cell.needed();
  bool placed = true;
  for (size_t i = 0; i < needed.size() && placed; ++i) {
    state.il = needed[i].il;
    state.second = needed[i].cl;
    placed = brick_calculate(*state.volume, state, state.q->read_headers) == 0;
    if (placed) {
      batch_window &w = places[i].window;
      w.first_sample = state.first_sample;
      w.sample_count = state.sample_count;
      w.with_headers = state.q->read_headers;
      w.pad_before = state.pad_before;
      w.pad_after = state.pad_after;
      w.written_samples = state.pad_before + state.sample_count + state.pad_after;
      places[i].tile = state.tile;
      places[i].slot = state.trace_index;
    }
    // The reader clips the window in the state to the trace; the next
    // neighbour starts again from the window the query asked for.
    state.first_sample = point.first_sample;
    state.last_sample = point.last_sample;
  }
  return placed;
}

// Adds the point's neighbours to the batch; false, with the batch holding
// some of them, when it is full.
bool add_neighbours(trace_batch &batch, arbline_pending_point &point,
                    const std::array<neighbour_place, MOST_NEIGHBOURS> &places) {
  const std::span<const arbline_neighbour> needed = point.cell.needed();
  for (size_t i = 0; i < needed.size(); ++i) {
    point.entry[i] = static_cast<int64_t>(batch.size());
    if (!batch.add(&places[i].tile, places[i].slot, needed[i].il, needed[i].cl, point.fourth))
      return false;
  }
  return true;
}

}  // namespace

void write_pending_arbline_points(query_state &state) {
  if (!state.arbline || !state.batch || state.settings.arbline_nearby_points) return;
  std::vector<arbline_pending_point> &pending = state.arbline->pending;
  trace_batch &batch = *state.batch;
  if (!batch.empty() &&
      load_trace_batch(*state.volume, batch, state.settings.keep_tiles, state.failure) != 0) {
    pending.clear();
    batch.start(batch.window());
    return;
  }
  const batch_window &w = batch.window();
  const bool swapped = state.volume->swab != 0;
  allocate_neighbour_traces(state);
  for (const arbline_pending_point &point : pending) {
    if (state.failure) break;
    const std::span<const arbline_neighbour> needed = point.cell.needed();
    std::array<arbline_source, MOST_NEIGHBOURS> read{};
    std::array<const arbline_source *, MOST_NEIGHBOURS> sources{};
    int trid = 0;
    for (size_t i = 0; i < needed.size(); ++i) {
      if (point.entry[i] < 0) break;
      const size_t e = static_cast<size_t>(point.entry[i]);
      if (!batch.trace(e).present) break;
      // The neighbour padded to the query's window, as a trace read on its
      // own would be.
      trace_record &neighbour = *state.neighbour_traces[i];
      float *samples = neighbour.samples;
      if (w.pad_before > 0) std::memcpy(samples, nan_buffer, sizeof(float) * w.pad_before);
      std::memcpy(samples + w.pad_before, batch.samples(e), sizeof(float) * w.sample_count);
      if (w.pad_after > 0)
        std::memcpy(samples + w.pad_before + w.sample_count, nan_buffer,
                    sizeof(float) * w.pad_after);
      su_coordinates coordinates;
      if (w.with_headers) {
        std::memcpy(neighbour.header, batch.header(e), sizeof neighbour.header);
        if (swapped) zemio_swab_structure(neighbour.header, su_defn);
        coordinates = su_read_coordinates(neighbour.header);
        if (i == 0) trid = su_get_i16(neighbour.header, SU_TRID);
      }
      read[i] = {std::span<const float>(samples, static_cast<size_t>(w.written_samples)),
                 coordinates};
      sources[i] = &read[i];
    }
    write_point(state, point, std::span(sources.data(), needed.size()), trid);
  }
  pending.clear();
  batch.start(w);
}

void get_matching_arbline_point(query_state &state) {
  window_length(state);
  arbline_pending_point point = current_point(state);
  if (!state.batch) {
    interpolate_one_by_one(state, point);
    return;
  }

  // The neighbours join the query's batch, which reads each tile once for
  // many points and only the byte ranges of the wanted traces; the points
  // wait, in order, until their batch is read.
  trace_batch &batch = *state.batch;
  std::array<neighbour_place, MOST_NEIGHBOURS> places{};
  if (place_neighbours(state, point, places)) {
    // Every neighbour is clipped to the same window: the clipping depends
    // only on the window asked for and the volume's trace length.
    const batch_window &window = places[0].window;
    if (!batch.empty() && !(window == batch.window())) write_pending_arbline_points(state);
    if (state.failure) return;
    if (batch.empty()) batch.start(window);
    if (!add_neighbours(batch, point, places)) {
      // Full: the points before this one go out, and this one starts the
      // next batch (what it added to the full one is read but not used).
      write_pending_arbline_points(state);
      if (state.failure) return;
      batch.start(window);
      if (!add_neighbours(batch, point, places)) {
        // A batch too small for one cell (traces of many thousands of
        // samples): this point is read on its own.
        batch.start(window);
        interpolate_one_by_one(state, point);
        return;
      }
    }
  }
  state.arbline->pending.push_back(point);
}

}  // namespace zemio
