// How a query walks a brick volume: the values each location item visits
// and the sample window every trace carries.
//
// The query executor runs these walks as nested loops, trace by trace; a
// reader that fills a whole grid at once (grid_samples.h) walks the same
// values, so both return the same traces in the same order.
#pragma once

#include <cstdint>
#include <functional>

#include "index/tile_index.h"
#include "query/query.h"

namespace zemio {

// Inclusive sample indices of a time/depth range (volume units).  A volume
// of a single sample may have no interval: its one sample is the window.
struct sample_window {
  int64_t first = 0;
  int64_t last = 0;
  int64_t length() const { return last - first + 1; }
};

// The sample indices of a time/depth range.  A window the parser clipped
// to the volume ends one interval past the last sample; that sample does
// not exist and is dropped.  Protocol 1 (`interactive` 1) windows are not
// clipped and come back as asked, padded where needed.
sample_window window_of(const idx_hdr &h, const query_range &range, int interactive);

// The window every trace of the query carries: the time/depth item's, or
// the whole trace.
sample_window query_window(const idx_hdr &h, const query &q, int interactive);

// Calls `visit` with every value a location item (inline, second or fourth
// dimension, by its slot) takes over one of its ranges, in order, until
// `visit` returns false.  Without pad_query a range reaching beyond what
// the volume holds is narrowed to it first; fourth-dimension values off
// the volume's lattice are skipped.
void walk_range_values(const idx_hdr &h, const query_item &item, const query_range &range,
                       bool pad_query, const std::function<bool(int32_t)> &visit);

}  // namespace zemio
