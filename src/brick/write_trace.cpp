#include "brick/write_trace.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/byteorder.h"
#include "base/modes.h"
#include "base/query_fields.h"
#include "brick/tile_cache.h"
#include "brick/tile_output.h"
#include "brick/tile_read.h"
#include "brick/tile_writer.h"
#include "index/fnv.h"
#include "modules/sample_convert.h"
#include "stats/statistics.h"

namespace zemio {

namespace {

bool is_update_mode(int mode) { return mode == MODE_UPDATE || mode == MODE_MULTIWRITE; }

}  // namespace

namespace {

void disable_problem_file(brick_module &bm) {
  bm.problem_disabled = true;
  bm.problem_fd.reset();
}

// Appends the packed trace to the problem trace file, opening it on first
// use.  Any failure is a warning and stops further problem traces.
void write_problem_trace(brick_module &bm) {
  if (bm.problem_disabled) return;
  if (!bm.problem_file_announced) {
    bm.problem_file_announced = true;
    print_warning("writing this trace (and subsequent bad traces) to the problem trace file.\n");
  }
  if (!bm.problem_fd) {
    ErrorSlot ignored;  // the warning below says what it means for the traces
    const int fd = zemio_open_unique(bm.volume_path + "/" + PROBLEM_TRACE_FILE,
                                     bm.problem_file_suffix, ignored);
    if (fd < 0) {
      print_warning(
          "failed to open the problem trace file; discarding this and subsequent problem "
          "traces.\n");
      disable_problem_file(bm);
      return;
    }
    bm.problem_fd = unique_fd(fd);
    if (bm.mode() == MODE_WRITE) {
      const std::string base = bm.volume_path + "/" + PROBLEM_TRACE_FILE;
      bm.created_files.push_back(bm.problem_file_suffix == 0
                                     ? base
                                     : format("%s.%d", base.c_str(), bm.problem_file_suffix));
    }
    if (::lseek(fd, 0, SEEK_END) < 0) {
      print_warning(
          "lseek failed on problem trace file (%s); discarding this and subsequent problem "
          "traces.\n",
          std::strerror(errno));
      disable_problem_file(bm);
      return;
    }
  }
  if (zemio_write_raw(bm.problem_fd.get(), bm.disk_trace.data(),
                      static_cast<size_t>(bm.packed_size), -1) != 0) {
    print_warning(
        "failed to write a problem trace -- discarding this and subsequent problem traces.\n");
    disable_problem_file(bm);
  }
}

int problem_trace(brick_module &bm, trace_record *trace, ErrorSlot &error) {
  bm.functions->pack_trace(&bm, trace);
  bm.problem_count++;
  switch (bm.settings.invalid) {
    case invalid_trace_policy::ignore:
      return 0;
    case invalid_trace_policy::strict:
      set_data_error(error, "Exiting with an error because invalid=strict");
      return -1;
    case invalid_trace_policy::keep:
      break;
  }
  write_problem_trace(bm);
  return 0;
}

int first_trace_sets_geometry(brick_module &bm, const trace_record &trace, ErrorSlot &error) {
  // The volume takes its sample count from this trace; nothing can be
  // stored in traces of none.
  if (trace.ns <= 0) {
    set_data_error(error,
                   "The first trace has no samples (ns is %d); a volume needs traces of at least "
                   "one sample.",
                   trace.ns);
    return -1;
  }
  bm.hdr.trace_ns = static_cast<uint32_t>(trace.ns);
  bm.hdr.trace_dt = static_cast<uint32_t>(trace.dt);
  bm.hdr.trace_delrt = trace.delrt;
  if (trace.dt == 0 && trace.ns > 1) {
    set_data_error(error, "Sample rate (dt) cannot be 0 if there is more than one sample.");
    return -1;
  }
  const geometry_settings sizes{bm.settings.mode, bm.settings.file_size_mb,
                                bm.settings.tile_cache_mb};
  return brick_precalculate(bm, sizes, bm.hdr, bm.geom, error);
}

int check_trace_matches_volume(const brick_module &bm, const trace_record &trace,
                               ErrorSlot &error) {
  const idx_hdr &h = bm.hdr;
  if (static_cast<uint32_t>(trace.ns) != h.trace_ns) {
    set_data_error(error, "This trace doesn't have the same sample count (%d) as the volume (%d).",
                   trace.ns, static_cast<int>(h.trace_ns));
    return -1;
  }
  if (static_cast<uint32_t>(trace.dt) != h.trace_dt) {
    set_data_error(error, "This trace doesn't have the same sample rate (%d) as the volume (%d).",
                   trace.dt, static_cast<int>(h.trace_dt));
    return -1;
  }
  if (trace.delrt != h.trace_delrt) {
    set_data_error(error, "This trace doesn't have the same delrt (%d) as the volume (%d).",
                   trace.delrt, h.trace_delrt);
    return -1;
  }
  return 0;
}

// Clears the present-trace bitmap of every brick of a new tile.
void init_bitmaps(const brick_module &bm, cache_entry &ce) {
  if (bm.hdr.version < 3) return;  // older layouts have no bitmaps
  const brick_geometry &g = bm.geom;
  const int32_t traces = bm.traces_in_tile();
  unsigned char *buf = ce.c_buf.get();
  if (g.hdr_brick_bytes > 0) bitmap_init(g, traces, buf, g.hdr_brick_bytes);
  const int32_t bricks = bm.sample_bricks();
  for (int32_t k = 0; k < bricks; ++k)
    bitmap_init(g, traces, buf + g.hdr_brick_bytes + static_cast<size_t>(k) * g.ns_brick_bytes,
                g.ns_brick_bytes);
}

// Gather volumes without a fourth field take traces of one location in
// arrival order: the first slot whose bit is clear.
int32_t find_free_trace_slot(const brick_module &bm, const cache_entry &ce,
                             const trace_request &state) {
  const brick_geometry &g = bm.geom;
  const int32_t count = static_cast<int32_t>(bm.hdr.max_bin_count);
  const unsigned char *buf = ce.c_buf.get();
  int32_t slot;
  if (g.hdr_brick_bytes > 0) {
    if (ce.c_start != 0) programmer_abort("assertion failed: ce->c_start == 0\n");
    if (ce.c_bytes < static_cast<uint32_t>(g.hdr_brick_bytes))
      programmer_abort("assertion failed: ce->c_bytes >= bm->hdr_brick_bytes\n");
    slot = bitmap_find_first_clear(g, buf, g.hdr_brick_bytes, count);
  } else {
    const size_t offset = static_cast<size_t>(g.ns_brick_bytes) *
                          (state.first_sample / static_cast<int32_t>(bm.hdr.samples_per_brick));
    slot = bitmap_find_first_clear(g, buf + offset, g.ns_brick_bytes, count);
  }
  ZEMIO_DEBUG("free entry %u bin_count %u\n", static_cast<unsigned>(slot),
              static_cast<unsigned>(count));
  return slot < count ? slot : 0;
}

void copy_trace_into_cache(brick_module &bm, cache_entry &ce, trace_request &state) {
  const idx_hdr &h = bm.hdr;
  const brick_geometry &g = bm.geom;
  // The samples come from the packed trace, or straight from the record
  // when the module packs them unchanged.
  const unsigned char *samples;
  if (bm.functions->pack_header) {
    bm.functions->pack_header(&bm, state.trace);
    samples = reinterpret_cast<const unsigned char *>(state.trace->samples);
  } else {
    bm.functions->pack_trace(&bm, state.trace);
    samples = bm.disk_trace.data() + bm.header_len;
  }
  if (ce.c_start != 0) programmer_abort("assertion failed: ce->c_start == 0\n");
  if (ce.c_bytes < static_cast<uint32_t>(g.hdr_brick_bytes))
    programmer_abort("assertion failed: ce->c_bytes >= bm->hdr_brick_bytes\n");
  if (bm.packed_size > bm.disk_size)
    programmer_abort("assertion failed: module->packed_size <= module->disk_size\n");
  ZEMIO_DEBUG("writing to tile %s at inside offset %d\n", tile_string(ce.tile).c_str(),
              state.trace_index);
  if (ce.compression_started())
    programmer_abort("Programmer error: trace written into a tile already being compressed (%s)\n",
                     tile_string(ce.tile).c_str());
  ce.state = CACHE_DIRTY;

  unsigned char *buf = ce.c_buf.get();
  const unsigned char *disk = bm.disk_trace.data();
  const size_t index = static_cast<size_t>(state.trace_index);
  if (g.hdr_brick_bytes > 0) {
    std::memcpy(buf + index * h.hdr_bytes, disk, h.hdr_bytes);
    if (h.version >= 3) bitmap_set(g, buf, g.hdr_brick_bytes, state.trace_index);
  }
  const int32_t ns = static_cast<int32_t>(h.trace_ns);
  if (static_cast<size_t>(ns) * 4 + static_cast<size_t>(bm.header_len) >
      static_cast<size_t>(bm.disk_size))
    programmer_abort("assertion failed: readp + rsize - module->disk_trace <= module->disk_size\n");
  // Every sample brick has its bitmap at the same place: the trace's bit
  // is found once and set brick by brick.
  if (h.version >= 3) {
    if (index >= static_cast<size_t>(bm.traces_in_tile()))
      programmer_abort("assertion failed: trace index inside the tile\n");
    const size_t bit_byte = static_cast<size_t>(g.ns_brick_bytes - g.extra) + index / 8;
    const auto bit = static_cast<unsigned char>(1u << (index % 8));
    unsigned char *brick = buf + g.hdr_brick_bytes;
    for (int32_t k = bm.sample_bricks(); k > 0; --k, brick += g.ns_brick_bytes) brick[bit_byte] |= bit;
  }
  const int32_t bricks = bm.sample_bricks();
  const size_t last_slice_end = static_cast<size_t>(g.hdr_brick_bytes) +
                                static_cast<size_t>(std::max(bricks - 1, 0)) * g.ns_brick_bytes +
                                (index + 1) * g.slice_bytes;
  if (bricks > 0 && last_slice_end > ce.c_bytes)
    programmer_abort("assertion failed: writep + bm->slice_bytes - ce->c_buf <= ce->c_bytes\n");
  // In a plain uncompressed write the tile writer converts the samples, in
  // the order the traces came, ahead of writing their tile.
  if (writes_tiles_in_background(bm)) {
    if (!bm.writer) bm.writer = std::make_unique<tile_writer>(bm);
    bm.writer->add_trace(ce, index, samples);
  } else {
    store_trace_samples(slice_layout_of(bm), buf, index, samples, ce.slots_unfilled);
  }
}

}  // namespace

slice_layout slice_layout_of(const brick_module &bm) {
  slice_layout l;
  l.version = static_cast<int>(bm.hdr.version);
  l.ns = static_cast<int32_t>(bm.hdr.trace_ns);
  l.samples_per_brick = static_cast<int32_t>(bm.hdr.samples_per_brick);
  l.sample_bytes = static_cast<int32_t>(bm.hdr.sample_bytes);
  l.hdr_brick_bytes = static_cast<size_t>(bm.geom.hdr_brick_bytes);
  l.ns_brick_bytes = static_cast<size_t>(bm.geom.ns_brick_bytes);
  l.slice_bytes = static_cast<size_t>(bm.geom.slice_bytes);
  l.swab = bm.swab;
  return l;
}

void store_trace_samples(const slice_layout &l, unsigned char *tile, size_t index,
                         const unsigned char *samples, bool slots_unfilled) {
  // Each brick's chunk of the trace is converted straight into its slice.
  const int32_t spb = l.samples_per_brick;
  unsigned char *first_slice = tile + l.hdr_brick_bytes + index * l.slice_bytes;
  if (l.sample_bytes != 4)
    encode_samples_strided(l.version, samples, first_slice, l.ns_brick_bytes, l.ns, spb,
                           l.sample_bytes);
  // A short last chunk leaves the rest of its slice as a new tile has it;
  // the byte swap below takes those bytes along, as it always has.
  const int32_t last_n = l.ns - (l.ns - 1) / spb * spb;
  const size_t last_bytes = (l.sample_bytes == 4 ? 0 : 8) + static_cast<size_t>(last_n) * l.sample_bytes;
  if (slots_unfilled && l.ns > 0 && last_bytes < l.slice_bytes) {
    const size_t last = static_cast<size_t>(first_slice - tile) + (l.ns - 1) / spb * l.ns_brick_bytes;
    fill_nan_bytes(tile, last + last_bytes, last + l.slice_bytes);
  }
  if (l.sample_bytes == 4 || l.swab) {
    unsigned char *slice = first_slice;
    for (int32_t first = 0; first < l.ns; first += spb, slice += l.ns_brick_bytes) {
      if (l.sample_bytes == 4)
        std::memcpy(slice, samples + 4 * static_cast<size_t>(first),
                    4 * static_cast<size_t>(std::min(l.ns - first, spb)));
      if (l.swab) su_swab_data(slice, spb, spb, l.sample_bytes);
    }
  }
}

namespace {

void count_written_trace(brick_module &bm, const trace_request &state) {
  bm.traces_written++;
  bm.hdr.trace_count++;
  brick_accrue_extents(bm.hdr, state.il, state.second, state.fourth);
  // The statistics read SU header fields; the tile library's volumes may
  // hold other headers (USP), so it gathers none.
  if (bm.mode() == MODE_WRITE && bm.hdr.survey_type == 2 && !bm.settings.tile_library) {
    if (!bm.stats) bm.stats = statistics_create();
    statistics_accrue(bm.stats, state.trace);
  }
}

void warn_no_bin_left(const brick_module &bm, const trace_request &state) {
  const idx_hdr &h = bm.hdr;
  const std::string fourth =
      h.fourth_field ? format(" ,%s=%d", index_field_name(h.fourth_field), state.fourth) : "";
  print_warning(
      "No more max_bin_count slots available for (il=%d, %s=%d%s) in the output volume.  "
      "Increase the max_bin_count parameter to write more traces.  If you don't know what this "
      "means, ask for help!\n",
      state.il, index_field_name(h.second_field), state.second, fourth.c_str());
}

// Where the trace goes: its slot in its tile, trying the next bin while the
// slot is taken.  Null when the trace cannot be stored: without an error it
// is a problem trace; with one the write failed.
cache_entry *find_slot(brick_module &bm, trace_request &state, ErrorSlot &error) {
  const idx_hdr &h = bm.hdr;
  const bool may_create = bm.mode() != MODE_MULTIWRITE;
  const bool dct = bm.settings.compression == COMPRESSION_DCT;
  for (;;) {
    cache_entry *ce = nullptr;
    // A tile completed earlier in this write has no free slot; reading it
    // back would only confirm that.
    if (!bm.completed_tiles.contains(state.tile)) {
      ce = get_cached_tile(bm, &state.tile, 0, static_cast<uint32_t>(bm.geom.tile_bytes),
                           may_create, error);
      // Without creating (multiwrite), a tile nobody allocated cannot take
      // the trace; it is kept as a problem trace rather than lost.
      if (!ce) return nullptr;
      // Its bricks are being compressed, or already are: adding to them
      // would mean decoding and compressing them again, and every lossy
      // round adds error.
      if (ce->compression_started()) {
        set_data_error(error,
                       "Input is not sorted by gather for this write. zemio received a trace for "
                       "a tile whose compression had already started (tile %s). Each "
                       "read/modify/write with DCT introduces additional error, and is thus "
                       "forbidden. Sort your input traces so that the traces of each gather "
                       "arrive together.",
                       tile_string(ce->tile).c_str());
        return nullptr;
      }
      if (ce->state == CACHE_NEW) {
        init_bitmaps(bm, *ce);
        if (bm.mode() == MODE_WRITE) ce->filled = 0;
        // A gather that did not fill its tile is done once the next one
        // starts.
        if (dct && bm.cache_order.size() > 1) {
          cache_entry *previous = *std::next(bm.cache_order.begin());
          if (!previous->compression_started()) start_async_compression(bm, previous, false);
        }
        return ce;
      }
      ZEMIO_DEBUG("fourth %u gather %u\n", static_cast<unsigned>(h.fourth_field),
                  static_cast<unsigned>(h.optimize_gathers));
      if (h.optimize_gathers && !h.fourth_field)
        state.trace_index = find_free_trace_slot(bm, *ce, state);
      if (!is_trace_in_cache(bm, *ce, state)) return ce;
    }
    ZEMIO_DEBUG("tile %s at inside offset %d is not empty\n", tile_string(state.tile).c_str(),
                state.trace_index);
    if (h.fourth_field && static_cast<uint32_t>(state.tile.D5 + 1) < h.max_bin_count) {
      state.tile.D5++;
      continue;
    }
    if (!h.fourth_field && !h.optimize_gathers &&
        static_cast<uint32_t>(state.tile.D4 + 1) < h.max_bin_count) {
      state.tile.D4++;
      continue;
    }
    // Only a write completes tiles, so an update always has the entry.
    if (ce && is_update_mode(bm.mode()) && h.max_bin_count == 1) {
      // The new trace replaces the stored one; the count is restored when
      // it is counted again below.
      bm.hdr.trace_count--;
      return ce;
    }
    warn_no_bin_left(bm, state);
    if (is_update_mode(bm.mode()))
      set_data_error(error, "In the update mode, this is a fatal error.");
    return nullptr;
  }
}

// With sorted input a tile is complete long before the cache is full.
// Writing it at once lets its memory serve the next tile, so a write needs
// about one row of tiles in memory rather than the whole volume.  A DCT
// gather is handed to the compression workers instead, the moment its last
// trace arrives; it is written once compressed (when it leaves the cache).
int note_filled_slot(brick_module &bm, cache_entry *ce, ErrorSlot &error) {
  if (ce->filled < 0 || ++ce->filled < bm.traces_in_tile()) return 0;
  const tile_t key = ce->tile;
  if (bm.settings.compression == COMPRESSION_DCT) {
    start_async_compression(bm, ce, false);
  } else if (remove_cached_tile(bm, ce, error, true) != 0) {
    return -1;
  }
  bm.completed_tiles.insert(key);
  return 0;
}

// The trace's part of a write; -1 with `error` set when it failed.
int write_one_trace(brick_module &bm, trace_record *trace, ErrorSlot &error) {
  if (!bm.geom.precalculated && first_trace_sets_geometry(bm, *trace, error) != 0) return -1;
  if (check_trace_matches_volume(bm, *trace, error) != 0) return -1;

  trace_request state;
  state.trace = trace;
  state.il = bm.hdr.survey_type == 3 ? trace->il : 0;
  state.second = trace->second;
  state.fourth = trace->fourth;
  state.first_sample = 0;
  state.last_sample = static_cast<int32_t>(bm.hdr.trace_ns) - 1;
  if (brick_calculate(bm, state) != 0) return problem_trace(bm, trace, error);
  ZEMIO_DEBUG("writing (il=%d,%s=%d) at inside offset %d\n", state.il,
              index_field_name(bm.hdr.second_field), state.second, state.trace_index);

  cache_entry *ce = find_slot(bm, state, error);
  if (!ce) return error ? -1 : problem_trace(bm, trace, error);
  copy_trace_into_cache(bm, *ce, state);
  count_written_trace(bm, state);
  return note_filled_slot(bm, ce, error);
}

}  // namespace

int brick_write_trace(module_instance *m, trace_record *trace, ErrorSlot &error) {
  brick_module &bm = as_brick_module(m);
  if (bm.failure) {
    if (!error) error = bm.failure;
    return -1;
  }
  ErrorSlot failed;
  if (write_one_trace(bm, trace, failed) == 0) return 0;
  // A trace that refused the write (invalid=strict, a sample count unlike
  // the volume's) ends it as surely as a tile that could not be stored.
  bm.failure = failed;
  if (!error) error = std::move(failed);
  return -1;
}

}  // namespace zemio
