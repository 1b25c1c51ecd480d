// Reading one trace out of a volume for a query.
#include "brick/read_trace.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "brick/tile_cache.h"
#include "index/fnv.h"
#include "modules/sample_convert.h"

namespace zemio {

namespace {

// Bytes of a trace record in front of its samples: every value and the SU
// header.  The reader starts each trace from a clean record.
void clear_record(trace_record &trace) {
  trace.missing = trace.il = trace.second = trace.fourth = trace.trid = 0;
  trace.ns = trace.dt = trace.delrt = trace.pad_before = trace.pad_after = trace.is_time = 0;
  std::memset(trace.header, 0, sizeof trace.header);
}

// Scratch space for one slice: its stored bytes and the floats decoded from
// them.  Slices of one-brick volumes hold whole traces, so this can be up to
// a trace long; it is kept between calls.
struct slice_scratch {
  std::vector<unsigned char> stored;
  std::vector<float> samples;
};

slice_scratch &scratch_for(size_t slice_bytes, size_t samples) {
  thread_local slice_scratch scratch;
  if (scratch.stored.size() < slice_bytes) scratch.stored.resize(slice_bytes);
  if (scratch.samples.size() < samples) scratch.samples.resize(samples);
  return scratch;
}

// Header part: the trace's stored header, or zeros when the region left the
// header brick out.  -1 with an error when the bitmap says the trace is
// there but its header was never written.
int copy_header(const brick_module &bm, const cache_entry &ce, const trace_request &state,
                unsigned char *destination, ErrorSlot &error) {
  const brick_geometry &g = bm.geom;
  const idx_hdr &h = bm.hdr;
  const size_t header_len = static_cast<size_t>(bm.header_len);
  std::memset(destination, 0, header_len);
  if (g.hdr_brick_bytes == 0 || ce.c_start >= static_cast<uint32_t>(g.hdr_brick_bytes)) return 0;
  if (ce.c_start != 0) programmer_abort("assertion failed: ce->c_start == 0\n");
  if (ce.c_bytes < static_cast<uint32_t>(g.hdr_brick_bytes))
    programmer_abort("assertion failed: ce->c_bytes >= bm->hdr_brick_bytes\n");
  const unsigned char *stored = ce.c_buf.get() + static_cast<size_t>(state.trace_index) * h.hdr_bytes;
  const size_t bytes = std::min<size_t>(h.hdr_bytes, header_len);
  std::memcpy(destination, stored, bytes);
  if (h.version >= 3 && buf_is_empty(stored, h.hdr_bytes)) {
    set_data_error(error,
                   "Corruption detected: header state doesn't match bitmap state in tile %s "
                   "(bitmap=%d)",
                   tile_string(ce.tile).c_str(),
                   bitmap_get(g, ce.c_buf.get(), g.hdr_brick_bytes, state.trace_index) ? 1 : 0);
    return -1;
  }
  return 0;
}

}  // namespace

int copy_trace_to(brick_module &bm, const cache_entry &ce, const trace_request &state,
                  unsigned char *destination, ErrorSlot &error) {
  if (!is_trace_in_cache(bm, ce, state)) return -1;
  if (copy_header(bm, ce, state, destination, error) != 0) return -1;

  const int32_t count = state.sample_count;
  if (count <= 0) return 0;
  const brick_geometry &g = bm.geom;
  const idx_hdr &h = bm.hdr;
  const int32_t spb = static_cast<int32_t>(h.samples_per_brick);
  const int sample_bytes = static_cast<int>(h.sample_bytes);
  const int version = static_cast<int>(h.version);
  slice_scratch &scratch = scratch_for(static_cast<size_t>(g.slice_bytes), static_cast<size_t>(spb));

  // The slice of this trace in the brick that holds the first sample.
  int64_t offset = static_cast<int64_t>(g.hdr_brick_bytes) +
                   static_cast<int64_t>(g.ns_brick_bytes) * (state.first_sample / spb) -
                   ce.c_start + static_cast<int64_t>(state.trace_index) * g.slice_bytes;
  const int64_t usable = static_cast<int64_t>(ce.c_bytes) - g.extra;
  // The module's disk trace: its header, then the samples.
  float *out = reinterpret_cast<float *>(destination + bm.header_len);
  int32_t skip = state.first_sample % spb;
  int32_t stored = 0;
  while (stored < count) {
    if (offset < 0 || offset + g.slice_bytes > usable) {
      set_data_error(error, "programmer error: requested sample outside of input data");
      return -1;
    }
    std::memcpy(scratch.stored.data(), ce.c_buf.get() + offset, static_cast<size_t>(g.slice_bytes));
    if (bm.swab) su_swab_data(scratch.stored.data(), spb, spb, sample_bytes);
    convert_samples(version, scratch.stored.data(), scratch.samples.data(), spb, spb, sample_bytes,
                    4);
    const int32_t take = std::min(spb - skip, count - stored);
    std::memcpy(out + stored, scratch.samples.data() + skip, sizeof(float) * take);
    stored += take;
    skip = 0;
    offset += g.ns_brick_bytes;
  }
  return 0;
}

int copy_trace_from_cache(brick_module &bm, const cache_entry &ce, const trace_request &state,
                          ErrorSlot &error) {
  // Query execution refuses windows longer than a trace record; a header
  // that claims longer traces must not make the copy overrun.
  const int64_t needed = bm.header_len + int64_t{4} * state.sample_count;
  if (needed > bm.disk_size) {
    set_data_error(error, "trace error: sample count too high (%d)", state.sample_count);
    return -1;
  }
  return copy_trace_to(bm, ce, state, bm.disk_trace.data(), error);
}

int brick_read_trace(brick_module &bm, trace_record *output, trace_request *state,
                     bool with_headers, ErrorSlot &error) {
  clear_record(*output);
  ZEMIO_DEBUG("reading il=%d, %s=%d tile=%s\n", state->il, index_field_name(bm.hdr.second_field),
              state->second, tile_string(state->tile).c_str());
  if (!state->location_valid) {
    ZEMIO_DEBUG("invalid tile\n");
    return -1;
  }
  cache_entry *ce =
      get_cached_tile(bm, &state->tile, state->c_start, state->c_bytes, false, error);
  if (!ce) {
    if (!error) ZEMIO_DEBUG("tile not present in the index\n");
    return -1;
  }
  // A tile being written may be read back; its untouched slots read as empty.
  fill_unwritten_slots(bm, *ce);
  ErrorSlot damage;
  if (copy_trace_from_cache(bm, *ce, *state, damage) != 0) {
    // A tile that contradicts itself is damage, not an empty slot: under
    // the check policy the read stops; otherwise the user hears about it,
    // the trace is left out and the read goes on.
    if (damage && bm.settings.checksums == checksum_policy::check) {
      if (!error) error = std::move(damage);
      return -1;
    }
    if (damage) print_warning("%s\n", damage->message.c_str());
    ZEMIO_DEBUG("tile found, but trace empty\n");
    return -1;
  }
  return bm.functions->unpack_trace(&bm, output, with_headers, error);
}

}  // namespace zemio
