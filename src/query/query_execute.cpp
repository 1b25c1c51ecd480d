/*
 * Runs a query as nested loops, one level per item, and writes the traces found to the output
 * module. `query_execute` checks the query and sets up one `query_state`; `query_execute_r`,
 * `do_range` and `recur` then fix one item's value after another in it. At the innermost level
 * `process_all_dimensions` looks up the location and passes each bin to `process_one_trace`, which
 * batches the trace or reads it at once. Errors are kept in `state.failure`, which the loops test
 * in order to stop. Batched traces reach the output through `write_pending_traces`, so a last call
 * is needed after the loops end.
 */
#include "query/query_execute.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "brick/brick_module.h"
#include "brick/read_trace.h"
#include "brick/tile_read.h"
#include "brick/trace_batch.h"
#include "index/fnv.h"
#include "modules/su_header.h"
#include "query/arbline_execute.h"
#include "query/bitarray.h"
#include "query/query_walk.h"

namespace zemio {

namespace {

brick_module &volume_of(const query_state &state) { return *state.volume; }

// Clamps before casting, because casting a double beyond the int32 range is undefined in C++: 3e9
// becomes 2147483647.
int32_t to_i32(double v) {
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

// Refuses queries this executor cannot run, before anything is written.
int check_runnable(const idx_hdr &h, const query &q, const read_settings &settings,
                   ErrorSlot &error) {
  const int interactive = settings.interactive;
  for (const query_item &item : q.items) {
    if (item.field == TRACE_AL) {
      if (arbline_check_item(item, h, settings, error) != 0) return -1;
      continue;
    }
    // Clipping refuses windows that run backwards; protocol 1 queries are
    // not clipped, so the same rule is applied here.
    if (!TIME_OR_DEPTH(item.field)) continue;
    for (const query_range &range : item.ranges) {
      if (range.increment != 1 || range.end < range.start) {
        set_error(error, SURVEY_PARSER_DOMAIN, SURVEY_ERROR_QUERY,
                  "Time/depth increment must be 1 (is: %d).", to_i32(range.increment));
        return -1;
      }
    }
  }
  // The window is measured across the whole query, and an oversized one is refused here, while the
  // output is still untouched.
  const sample_window w = query_window(h, q, interactive);
  if (w.length() > MAX_TRACE_SAMPLES) {
    set_error(error, SURVEY_PARSER_DOMAIN, SURVEY_ERROR_QUERY,
              "the requested window of %lld samples is longer than a trace can be (%d samples)",
              static_cast<long long>(w.length()), MAX_TRACE_SAMPLES);
    return -1;
  }
  return 0;
}

// Maps an item's offset to the state field its loop writes. Offset 0 means no slot and aborts, so
// window items must be handled before this is called, as `do_range` does.
int32_t *slot_of(query_state &state, int32_t offset) {
  switch (offset) {
    case QUERY_SLOT_IL:
      return &state.il;
    case QUERY_SLOT_SECOND:
      return &state.second;
    case QUERY_SLOT_FOURTH:
      return &state.fourth;
    default:
      programmer_abort("assertion failed: item->offset > 0 (%d)\n", offset);
  }
}

}  // namespace

// Widens a trace in place with NaN samples; `samples` must have room for all three parts. With 2
// before, 3 stored and 1 after, samples 0-2 move to 2-4 and NaNs fill 0-1 and 5. The move comes
// first, or the leading NaNs would overwrite stored samples, and it is a memmove because source
// and target can overlap.
void apply_padding(trace_record &trace, int32_t pad_before, int32_t stored, int32_t pad_after) {
  if (pad_before > 0) {
    std::memmove(trace.samples + pad_before, trace.samples, sizeof(float) * stored);
    std::memcpy(trace.samples, nan_buffer, sizeof(float) * pad_before);
  }
  if (pad_after > 0)
    std::memcpy(trace.samples + pad_before + stored, nan_buffer, sizeof(float) * pad_after);
}

// The result borrows `bm.hdr` by pointer, so the module must outlive it.
query_volume query_volume_of(const brick_module &bm) {
  query_volume v;
  v.header = &bm.hdr;
  v.tile_bytes = bm.geom.tile_bytes;
  v.hdr_brick_bytes = static_cast<uint32_t>(bm.geom.hdr_brick_bytes);
  v.ns_brick_bytes = static_cast<uint32_t>(bm.geom.ns_brick_bytes);
  v.cache_limit = bm.geom.cache_limit;
  return v;
}

// Returns traces written times window length, for example 10 traces of 251 samples give 2510. NaN
// traces count too. A result of 0 can mean a failure, an empty volume or no matching trace, so
// callers tell these apart by `error`.
uint64_t query_execute(const query &q, brick_module &volume, module_instance *output,
                       zemio_fh *channel, const read_settings &settings, ErrorSlot &error) {
  if (verbose()) query_print(q);
  const brick_module &bm = volume;
  if (check_runnable(bm.hdr, q, settings, error) != 0) return 0;
  if (bm.hdr.trace_count == 0) return 0;

  query_state state;
  state.q = &q;
  state.cursor = 0;
  state.volume = &volume;
  state.output = output;
  state.channel = channel;
  state.settings = settings;
  state.first_sample = 0;
  // Both window ends are inclusive and start as the whole trace: 1000 samples give 0 to 999. A
  // time or depth item replaces them later.
  state.last_sample = static_cast<int32_t>(bm.hdr.trace_ns) - 1;
  const std::unique_ptr<trace_record> trace = zemio_alloc_trace();
  state.trace = trace.get();
  // Brick-indexed volumes keep one sample per brick; their rare traces go
  // one by one.
  if (!bm.hdr.brick_indexed && bm.hdr.samples_per_brick > 0) {
    // A null `state.batch` is what sends `process_one_trace` down its one-by-one path.
    state.batch = &reusable_trace_batch(volume);
    state.batch->start_query();
    state.batch->start(batch_window{});
  }

  const auto started = std::chrono::steady_clock::now();
  query_execute_r(state);
  // The last batch is usually only partly full, so nothing in the loops has written it yet.
  if (!state.failure) write_pending_traces(state);
  // The traces leave the output's buffer now, also when the query stopped
  // part way: what was written so far stays written.  An interactive
  // reply is flushed by the session, with its trailer.
  if (!channel) {
    // The flush gets its own error slot so that a failure from the query itself is the one
    // reported.
    ErrorSlot lost;
    if (zemio_module_flush(output, lost) != 0 && !state.failure) state.failure = std::move(lost);
  }
  const auto finished = std::chrono::steady_clock::now();
  if (state.failure) {
    if (!error) error = std::move(state.failure);
    return 0;
  }
  const double seconds =
      std::chrono::duration_cast<std::chrono::microseconds>(finished - started).count() / 1e6;
  if (settings.report_count)
    print_notice("Processed %llu input trace%s (%.3f seconds).\n",
                 static_cast<unsigned long long>(state.count), state.count == 1 ? "" : "s",
                 seconds);
  state.dups.clear();
  return state.count *
         static_cast<uint64_t>(query_window(bm.hdr, q, settings.interactive).length());
}

// Runs the item at `state.cursor`, range by range, with the items before it already fixed in the
// state. The cursor must be a valid index: `recur` checks this for deeper levels, and the first
// call needs a query with at least one item.
void query_execute_r(query_state &state) {
  const query_item &item = state.q->items[state.cursor];
  if (item.field == TRACE_AL) {
    do_arbline_query(state, item);
    return;
  }
  for (const query_range &range : item.ranges) {
    if (state.failure) return;
    do_range(item, range, state);
  }
}

void do_range(const query_item &item, const query_range &range, query_state &state) {
  if (!IS_VALID_QUERY_FIELD(item.field))
    programmer_abort("assertion failed: IS_VALID_QUERY_FIELD(item->field)\n");
  const idx_hdr &h = volume_of(state).hdr;

  // A window item does not loop over samples: it sets the window once and runs the remaining items
  // a single time under it. Two window ranges therefore run those items twice.
  if (TIME_OR_DEPTH(item.field)) {
    if (range.end < range.start) programmer_abort("assertion failed: range->end >= range->start\n");
    const sample_window w = window_of(h, range, state.settings.interactive);
    state.first_sample = static_cast<int32_t>(w.first);
    state.last_sample = static_cast<int32_t>(w.last);
    recur(state);
    return;
  }

  int32_t *slot = slot_of(state, item.offset);
  // Returning false from the callback ends the walk, so a failure deeper down stops this loop too.
  walk_range_values(h, item, range, state.settings.pad_query, [&](int32_t v) {
    *slot = v;
    recur(state);
    return !state.failure;
  });
}

// Once every item has fixed its value the location is a grid location, or
// inside an arbitrary line the line's current point.
void recur(query_state &state) {
  // The cursor is put back afterwards because the caller's loop goes on with the next value of the
  // same item.
  const size_t saved = state.cursor;
  state.cursor++;
  if (state.cursor < state.q->items.size())
    query_execute_r(state);
  else if (state.arbline)
    produce_arbline_point(state);
  else
    process_all_dimensions(state, state.il, state.second, false);
  state.cursor = saved;
}

// Writes the traces of one location, bin by bin. With `dedup`, a location already seen in this
// query is skipped. `recur` passes false, so inline ranges 10-20 and 15-25 visit inlines 15 to 20
// twice.
void process_all_dimensions(query_state &state, int32_t il, int32_t second, bool dedup) {
  brick_module &bm = volume_of(state);
  const idx_hdr &h = bm.hdr;
  ZEMIO_DEBUG("il=%d %s=%d\n", il, index_field_name(h.second_field), second);

  if (dedup) {
    // One bit array per inline, created on first use and indexed by the second coordinate.
    std::shared_ptr<d_bit_array> &seen = state.dups[il];
    if (!seen) seen = d_bit_array_new();
    int bit = 0;
    if (d_bit_array_get(*seen, second, bit) && bit) {
      ZEMIO_DEBUG("duplicate location il=%d %s=%d skipped\n", il, index_field_name(h.second_field),
                  second);
      return;
    }
    d_bit_array_set(*seen, second, 1);
  }

  // The reading and record-filling steps take the location from the state, so it must hold the
  // arguments before the lookup.
  state.il = il;
  state.second = second;
  // The reader clips the window to the trace in the state; every location
  // starts again from the window the query asked for.
  const int32_t want_first = state.first_sample;
  const int32_t want_last = state.last_sample;
  if (brick_calculate(bm, state, state.q->read_headers) != 0) {
    if (!state.settings.pad_query) {
      state.first_sample = want_first;
      state.last_sample = want_last;
      return;
    }
    // Every bin is written as a NaN trace of the whole window.
    state.location_valid = 0;
    state.first_sample = want_first;
    state.last_sample = want_last;
    state.pad_before = 0;
    state.pad_after = 0;
    // Both ends count, so 100 to 350 is 251 samples. With the pads cleared, the NaN trace is
    // exactly as wide as the window.
    state.sample_count = want_last - want_first + 1;
  }

  // Bins past the last one indexed hold nothing; only padding needs them.
  const int32_t bins = static_cast<int32_t>(
      state.settings.pad_query ? h.max_bin_count : index_bins_in_use(bm.index, h));
  // The volume's layout decides which coordinate carries the bin number: `D5` with a fourth field,
  // the trace slot for optimized gathers, and `D4` otherwise.
  if (h.fourth_field) {
    for (int32_t b = 0; b < bins && !state.failure; ++b) {
      state.tile.D5 = b;
      process_one_trace(state);
    }
  } else if (h.optimize_gathers) {
    // A gather volume without a fourth field keeps the traces of one
    // location in the slots of one tile, in arrival order.
    for (int32_t b = 0; b < bins && !state.failure; ++b) {
      state.trace_index = b;
      process_one_trace(state);
    }
  } else {
    state.tile.D5 = 0;
    for (int32_t b = 0; b < bins && !state.failure; ++b) {
      state.tile.D4 = b;
      process_one_trace(state);
    }
  }
  state.first_sample = want_first;
  state.last_sample = want_last;
}

namespace {

// Fills the record's location and length the way every written trace gets
// them.
void finish_record(query_state &state, trace_record &trace, int32_t ns, int32_t delrt) {
  const idx_hdr &h = volume_of(state).hdr;
  trace.il = state.il;
  trace.second = state.second;
  // A volume without a fourth field gets 0 here, whatever the state holds.
  trace.fourth = h.fourth_field ? state.fourth : 0;
  trace.ns = ns;
  trace.dt = static_cast<int>(h.trace_dt);
  trace.delrt = delrt;
  trace.is_time = h.vertical_dimension != 2;
  // The padding is in the samples now; nothing is left for the writer to add.
  trace.pad_before = 0;
  trace.pad_after = 0;
}

// Gives the delay of the first written sample, padding included. With first sample 0, 25 pads, an
// interval of 4 and a volume delay of 0 it is -100. The sum is done in 64 bits and clamped to
// int32.
int32_t window_delay(const idx_hdr &h, int32_t first_sample, int32_t pad_before) {
  const int64_t delay = static_cast<int64_t>(first_sample - pad_before) * h.trace_dt +
                        h.trace_delrt;
  return static_cast<int32_t>(std::clamp<int64_t>(delay, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

void write_record(query_state &state) {
  if (zemio_module_write_trace(state.output, state.trace, state.failure) != 0) return;
  // Counts a trace after its write succeeded; a failed one leaves the count alone and its error in
  // `state.failure`.
  state.count++;
}

// Appends the state's location to the batch, reading and writing the
// batch first when it is full or was made for another window.
void add_to_batch(query_state &state) {
  trace_batch &batch = *state.batch;
  const bool readable = state.location_valid != 0;
  // Starting from the batch's own window lets a missing location keep the batch's read settings.
  // It then differs only if its width or delay does, so a gap between readable traces need not
  // split the batch.
  batch_window window = batch.window();
  window.written_samples = state.pad_before + state.sample_count + state.pad_after;
  window.delay = window_delay(volume_of(state).hdr, state.first_sample, state.pad_before);
  if (readable) {
    window.first_sample = state.first_sample;
    window.sample_count = state.sample_count;
    window.with_headers = state.q->read_headers;
    window.pad_before = state.pad_before;
    window.pad_after = state.pad_after;
  }
  // A null tile marks the entry as having no trace, but it still takes its place in the output
  // order.
  const tile_t *tile = readable ? &state.tile : nullptr;
  // The window is compared first, so a trace with another window is not added to this batch.
  if (window == batch.window() && batch.add(tile, state.trace_index, state.il, state.second,
                                            state.fourth))
    return;
  // The old batch is written before the new one starts, which keeps the traces in query order.
  write_pending_traces(state);
  if (state.failure) return;
  batch.start(window);
  batch.add(tile, state.trace_index, state.il, state.second, state.fourth);
}

}  // namespace

// Loads the batch's traces together, then writes them in the order they were added, and leaves the
// batch empty with the same window. Does nothing without a batch or with an empty one.
void write_pending_traces(query_state &state) {
  if (!state.batch || state.batch->empty()) return;
  trace_batch &batch = *state.batch;
  brick_module &bm = volume_of(state);
  if (load_trace_batch(bm, batch, state.settings.keep_tiles, state.failure) != 0) {
    // The entries are dropped on a failed load, so a later call does not try them again.
    batch.start(batch.window());
    return;
  }
  const batch_window &w = batch.window();
  trace_record &trace = *state.trace;
  // `finish_record` takes the location from the state, so each entry's location is put there in
  // turn. `add_to_batch` calls this while the state holds the location it is about to add, which
  // must survive.
  const int32_t saved_il = state.il, saved_second = state.second, saved_fourth = state.fourth;
  for (size_t i = 0; i < batch.size() && !state.failure; ++i) {
    const batch_trace &t = batch.trace(i);
    if (!t.present && !state.settings.pad_query) continue;
    state.il = t.il;
    state.second = t.second;
    state.fourth = t.fourth;
    if (t.present) {
      trace.missing = 0;
      if (w.with_headers) {
        std::memcpy(trace.header, batch.header(i), sizeof trace.header);
        // The header has to be in this machine's byte order before the trace id is read from it.
        if (bm.swab) zemio_swab_structure(trace.header, su_defn);
        trace.trid = su_get_i16(trace.header, SU_TRID);
      } else {
        std::memset(trace.header, 0, sizeof trace.header);
        trace.trid = 0;
      }
      if (w.pad_before > 0) std::memcpy(trace.samples, nan_buffer, sizeof(float) * w.pad_before);
      // The batch holds stored samples without padding, so they are copied in after the leading
      // NaNs.
      std::memcpy(trace.samples + w.pad_before, batch.samples(i), sizeof(float) * w.sample_count);
      if (w.pad_after > 0)
        std::memcpy(trace.samples + w.pad_before + w.sample_count, nan_buffer,
                    sizeof(float) * w.pad_after);
    } else {
      std::memset(trace.header, 0, sizeof trace.header);
      trace.trid = 0;
      // The sample buffer is shared by all entries and not refilled here; `missing` marks this row
      // as having no samples of its own.
      trace.missing = 1;
    }
    finish_record(state, trace, w.written_samples, w.delay);
    write_record(state);
  }
  state.il = saved_il;
  state.second = saved_second;
  state.fourth = saved_fourth;
  batch.start(w);
  if (state.settings.progress) state.settings.progress(state.count);
}

// With a batch, the trace is merely queued, so a read error may show up at a later location or at
// the final write.
void process_one_trace(query_state &state) {
  if (state.batch) {
    add_to_batch(state);
    return;
  }
  const idx_hdr &h = volume_of(state).hdr;
  trace_record &trace = *state.trace;
  if (brick_read_trace(*state.volume, &trace, &state, state.q->read_headers, state.failure) != 0) {
    // A nonzero result without `failure` means there is no trace here, which is skipped unless
    // padding is on. With `failure` set, nothing is written and the callers' loops end.
    if (state.failure || !state.settings.pad_query) return;
    std::memset(trace.header, 0, sizeof trace.header);
    trace.trid = 0;
    trace.missing = 1;
  } else {
    trace.missing = 0;
    // The stored samples sit at the start of the buffer, so they are shifted to make room for the
    // leading NaNs.
    apply_padding(trace, state.pad_before, state.sample_count, state.pad_after);
  }
  finish_record(state, trace, state.pad_before + state.sample_count + state.pad_after,
                window_delay(h, state.first_sample, state.pad_before));
  write_record(state);
}

}  // namespace zemio
