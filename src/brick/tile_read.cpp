/*
 * Turns a trace request into a tile key, a byte region and a slot, then loads such regions from
 * the data files. brick_calculate does the arithmetic; brick_read_tile looks the tile up in the
 * index and passes the place found there to read_bricks. For an uncompressed volume that is one
 * plain read, and the loader checks the bricks afterwards with validate_checksums or
 * check_loaded_brick. For a compressed one the brick sizes row gives the stored bytes to read,
 * which are checked as stored and only then expanded. Both ways end in fh_read_tile_bytes, which
 * first waits for pending background writes.
 */
#include "brick/tile_read.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/checksum.h"
#include "base/byteorder.h"
#include "base/modes.h"
#include "brick/brick_module.h"
#include "brick/tile_output.h"
#include "brick/window_clip.h"
#include "comp/dct_decompress.h"
#include "comp/zlib_comp.h"
#include "index/fnv.h"
#include "index/index_sqlite.h"

namespace zemio {

namespace {

// Position of the trace inside its tile.  -1 when the location cannot be
// inside the tile (a fourth value outside the subgrid that was let through
// by ignore_subgrid would otherwise index past the tile).
int32_t inside_offset(const brick_module &bm, const trace_request &state, int32_t il) {
  const idx_hdr &h = bm.hdr;
  int64_t offset = 0;
  if (h.optimize_gathers) {
    if (!h.fourth_field) return 0;  // the writer picks the first free slot
    // Counted in 64 bits so that the subtraction cannot overflow. With a subgrid minimum of 10 and
    // an increment of 5, a fourth value of 20 gives slot (20 - 10) / 5 = 2.
    offset = (static_cast<int64_t>(state.fourth) - h.sg_fourth_min) / h.fourth_increment;
  } else {
    // Differences as unsigned 32-bit values, the way the key maker found the
    // tile origin: they are always inside [0, increment x width).
    const uint32_t dil = static_cast<uint32_t>(il) - static_cast<uint32_t>(state.tile.D1);
    const uint32_t dcl = static_cast<uint32_t>(state.second) - static_cast<uint32_t>(state.tile.D2);
    // Slots run along the second coordinate first. With a tile origin of 100/200, increments 2 and
    // 1 and cl_tile_width 8, the trace at 104/203 is in slot (4 / 2) * 8 + 3 = 19.
    offset = static_cast<int64_t>(dil / static_cast<uint32_t>(h.il_increment)) * h.cl_tile_width +
             dcl / static_cast<uint32_t>(h.cl_increment);
  }
  if (offset < 0 || offset >= bm.traces_in_tile()) return -1;
  return static_cast<int32_t>(offset);
}

}  // namespace

int brick_calculate(brick_module &bm, trace_request &state, bool with_headers) {
  const idx_hdr &h = bm.hdr;
  const brick_geometry &g = bm.geom;
  // Set to 1 only at the very end, so every -1 leaves it 0, even when the sample and region fields
  // have already been rewritten.
  state.location_valid = 0;
  state.pad_before = 0;
  state.pad_after = 0;
  const int32_t last = state.last_sample;
  const clipped_window w = clip_window(state.first_sample, last, h.trace_ns);
  const int32_t first = static_cast<int32_t>(w.first);
  const int64_t count = w.count;
  state.pad_before = w.pad_before;
  state.pad_after = w.pad_after;
  if (count <= 0) {
    // The warning comes once per module; later requests that miss the trace fail without a
    // message. The flag guards only the warning, not the return value.
    if (!bm.empty_window_reported) {
      bm.empty_window_reported = true;
      print_warning("invalid set of samples requested (%d-%d)\n", first, last);
    }
    return -1;
  }
  // The request's own window is overwritten by the clipped one, and the samples cut off survive
  // only in the pad counts. A second call on the same state would therefore start from the clipped
  // window.
  state.first_sample = first;
  state.last_sample = static_cast<int32_t>(first + count - 1);
  state.sample_count = static_cast<int32_t>(count);

  const uint32_t spb = h.samples_per_brick;
  const uint64_t last_read = static_cast<uint64_t>(first + count - 1);
  // The region begins on a brick boundary: at 0 with headers, otherwise at the brick holding the
  // first sample. With a header brick of 1000 bytes, sample bricks of 4000 and 100 samples per
  // brick, samples 250 to 420 start in brick 2, at 1000 + 2 * 4000 = 9000.
  const uint64_t start = with_headers
                             ? 0
                             : g.hdr_brick_bytes + static_cast<uint64_t>(first / spb) *
                                                       static_cast<uint64_t>(g.ns_brick_bytes);
  state.c_start = static_cast<uint32_t>(start);
  // Runs to the end of the brick holding the last sample. In the same example that is brick 4, so
  // 1000 - 9000 + 5 * 4000 = 12000 bytes, or three bricks; with headers it is 21000. The
  // subtraction may wrap in unsigned arithmetic, and the addition brings it back.
  state.c_bytes = static_cast<uint32_t>(g.hdr_brick_bytes - start +
                                        (last_read / spb + 1) * static_cast<uint64_t>(g.ns_brick_bytes));

  // Coordinates the volume does not use become 0. The same `il` must go to make_tile_t and
  // inside_offset, because the slot is measured from the origin the key maker found.
  const int32_t il = h.survey_type == 3 ? state.il : 0;
  const int32_t fourth = h.fourth_field ? state.fourth : 0;
  tile_key_rules rules;
  const int mode = bm.mode();
  rules.warn_when_refused = mode == MODE_WRITE || mode == MODE_MULTIWRITE || mode == MODE_UPDATE;
  rules.ignore_subgrid = bm.settings.ignore_subgrid;
  // Must come before inside_offset, which reads the tile origin from state.tile.
  if (make_tile_t(h, state.tile, il, state.second, fourth, 0, rules) != 0) return -1;
  const int32_t index = inside_offset(bm, state, il);
  if (index < 0) return -1;
  state.location_valid = 1;
  state.trace_index = index;
  return 0;
}

std::string brick_short_file_name(const brick_module &bm, uint32_t filenum) {
  return brick_file_name(bm.hdr.survey_type, bm.settings.line_name, "...", filenum);
}

int fh_read_tile_bytes(brick_module &bm, const tile_t &tile, unsigned char *destination,
                       uint64_t size, uint64_t offset, ErrorSlot &error) {
  ZEMIO_DEBUG("reading %u bytes of tile %s starting at offset %u\n", static_cast<unsigned>(size),
              tile_string(tile).c_str(), static_cast<unsigned>(offset));
  // `offset` counts bytes as they are stored. For a compressed tile it is the sum of the packed
  // bricks before the wanted one, not a position in the expanded tile.
  const uint64_t at = tile.offset + offset;
  // A tile written earlier in this run may still be on its way to disk.
  if (brick_wait_for_tile_writes(bm, error) != 0) return -1;
  // The file number comes from the tile's place and is checked before it indexes `files`.
  if (tile.filenum >= bm.files.size()) {
    set_system_error(error, "failed to read tile %s from file %d offset %llu: %s",
                     tile_string(tile).c_str(), static_cast<int>(tile.filenum),
                     static_cast<unsigned long long>(at), "no such data file");
    return -1;
  }
  const ErrorSlot failed = bm.files[tile.filenum]->read_at(at, destination, size);
  if (!failed) return 0;
  // A failed read without a system error number is reported as the file ending too early; with
  // one, the system's text goes into the message.
  if (failed->system_errno == 0)
    set_system_error(error, "unexpected EOF trying to read tile %s from file %d offset %llu",
                     tile_string(tile).c_str(), static_cast<int>(tile.filenum),
                     static_cast<unsigned long long>(at));
  else
    set_system_error(error, "failed to read tile %s from file %d offset %llu: %s",
                     tile_string(tile).c_str(), static_cast<int>(tile.filenum),
                     static_cast<unsigned long long>(at),
                     zemio_strerror(failed->system_errno).c_str());
  return -1;
}

namespace {

// Decodes one DCT sample brick of `bytes` bytes.  Bytes between the samples
// and the bitmap (none in the layouts written today) read as quiet NaN.
int expand_dct_brick(const brick_module &bm, const tile_t &tile, const unsigned char *in,
                     uint32_t stored, unsigned char *brick, uint32_t bytes, ErrorSlot &error) {
  const std::array<int32_t, 3> dims = brick_comp_dimension(bm.hdr);
  // Negative dimensions become 0 before the unsigned conversion, which would otherwise make them
  // huge. The zero sample count then fails the test below.
  const dct_extents extents{static_cast<uint32_t>(std::max(dims[0], 0)),
                            static_cast<uint32_t>(std::max(dims[1], 0)),
                            static_cast<uint32_t>(std::max(dims[2], 0))};
  const uint64_t sample_bytes = extents.samples() * 4;
  const uint64_t extra = static_cast<uint64_t>(bm.geom.extra);
  // The brick is laid out as samples, gap, then `extra` bytes. This test keeps `bytes - extra`
  // from falling below the end of the samples, which the NaN fill and the bitmap position rely on.
  if (extents.samples() == 0 || bm.hdr.sample_bytes != 4 || sample_bytes + extra > bytes) {
    set_data_error(error, "tile %s: a DCT brick of %u bytes cannot hold its samples and bitmap",
                   tile_string(tile).c_str(), bytes);
    return -1;
  }
  fill_nan_bytes(brick, sample_bytes, bytes - extra);
  return dct_decompress({brick, static_cast<size_t>(sample_bytes)}, extents,
                        {bitmap_start(bm.geom, brick, bytes), static_cast<size_t>(extra)},
                        {in, stored}, verbose(), error) < 0
             ? -1
             : 0;
}

// Unpacks the bricks of a compressed region, stored back to back in `in`,
// into `destination`.  Every brick must expand to exactly its own length:
// a shorter stream written over a brick is damage, not a short brick.
int expand_bricks(const brick_module &bm, const tile_t &tile, const zemsql_brick_sizes &sizes,
                  uint32_t first_brick, int32_t n, uint32_t start, const unsigned char *in,
                  unsigned char *destination, uint32_t buf_bytes, ErrorSlot &error) {
  const brick_geometry &g = bm.geom;
  uint64_t off = 0;
  // Three positions advance together: `pos` in the expanded tile, which tells the header brick
  // from sample bricks, `off` in the destination and `in` through the packed bytes.
  uint64_t pos = start;
  for (int32_t k = 0; k < n; ++k) {
    const bool header_brick = pos < static_cast<uint64_t>(g.hdr_brick_bytes);
    const uint32_t bytes = static_cast<uint32_t>(header_brick ? g.hdr_brick_bytes : g.ns_brick_bytes);
    const uint32_t stored = sizes.sizes[first_brick + k];
    if (bytes > buf_bytes - off) programmer_abort("assertion failed: bytes <= buf_bytes - off\n");
    // A stored length equal to the full length is the only mark of a raw brick. Shorter header
    // bricks are inflated with zlib even in a DCT volume, since the method applies to sample
    // bricks alone.
    if (stored == bytes) {
      std::memcpy(destination + off, in, bytes);
    } else if (header_brick || bm.hdr.compression == COMPRESSION_ZLIB) {
      ErrorSlot failed;
      const int64_t got = zlib_decompress(destination + off, bytes, in, stored, failed);
      if (got != static_cast<int64_t>(bytes)) {
        set_data_error(error,
                       "volume is corrupt: the brick at byte %llu of tile %s does not expand to "
                       "its %u bytes (%s)",
                       static_cast<unsigned long long>(pos), tile_string(tile).c_str(), bytes,
                       failed ? failed->message.c_str()
                              : format("%lld bytes", static_cast<long long>(got)).c_str());
        return -1;
      }
    } else if (bm.hdr.compression == COMPRESSION_DCT) {
      if (expand_dct_brick(bm, tile, in, stored, destination + off, bytes, error) != 0) return -1;
    } else {
      set_data_error(error, "tile %s: compression method %u is not available",
                     tile_string(tile).c_str(), bm.hdr.compression);
      return -1;
    }
    in += stored;
    off += bytes;
    pos += bytes;
  }
  return 0;
}

// Each stored brick is at least one byte and never longer than the brick
// itself (a brick that does not shrink is stored raw), and the row
// describes no more bricks than the tile has.  Anything else is a damaged
// index, which must not size a buffer or a read.
int check_brick_sizes(const brick_module &bm, const tile_t &tile, const zemsql_brick_sizes &sizes,
                      ErrorSlot &error) {
  const brick_geometry &g = bm.geom;
  // The row may begin past the header brick, in which case it describes sample bricks only.
  uint64_t pos = sizes.start;
  for (uint32_t k = 0; k < sizes.nr(); ++k) {
    const bool header_brick = pos < static_cast<uint64_t>(g.hdr_brick_bytes);
    const uint64_t bytes = header_brick ? g.hdr_brick_bytes : g.ns_brick_bytes;
    // With a tile of 21000 bytes and sample bricks of 4000, a row starting at 9000 can hold three
    // bricks; a fourth would end at 25000 and is refused.
    if (pos + bytes > g.tile_bytes) {
      set_system_error(error,
                       "volume index is corrupt: the brick sizes of tile %s describe %u bricks "
                       "from byte %u, more than the tile holds",
                       tile_string(tile).c_str(), sizes.nr(), sizes.start);
      return -1;
    }
    if (sizes.sizes[k] == 0 || sizes.sizes[k] > bytes) {
      set_system_error(error,
                       "volume index is corrupt: brick %u of tile %s is stored as %u bytes; it "
                       "has %llu",
                       k, tile_string(tile).c_str(), sizes.sizes[k],
                       static_cast<unsigned long long>(bytes));
      return -1;
    }
    pos += bytes;
  }
  return 0;
}

// Compares the stored bytes of bricks [first, first + n) of a tile with
// the checksums its index row keeps, when it keeps them.  0 when they
// match, are not kept, or the policy says to warn (after the warning).
int check_stored_bricks(const brick_module &bm, const tile_t &tile, const zemsql_brick_sizes &sizes,
                        uint32_t first, int32_t n, const unsigned char *in, ErrorSlot &error) {
  const checksum_policy policy = read_checksum_policy(bm);
  // A row whose checksum count differs from its brick count is treated as keeping none.
  if (sizes.checksums.size() != sizes.nr() || policy == checksum_policy::skip) return 0;
  for (int32_t k = 0; k < n; ++k) {
    const uint32_t stored = sizes.sizes[first + k];
    // Covers all the stored bytes, packed or raw, whereas brick_validate_checksum leaves out the
    // four bytes at the brick's end.
    const uint32_t calculated = zemio_csum(0, in, stored);
    if (calculated != sizes.checksums[first + k]) {
      const std::string message =
          format("checksum failed: stored brick %u of tile %s in %s (calculated: %08x; index: "
                 "%08x)",
                 first + static_cast<uint32_t>(k), tile_string(tile).c_str(),
                 brick_short_file_name(bm, tile.filenum).c_str(), calculated,
                 sizes.checksums[first + k]);
      // The first mismatch ends the check under `warn`, so a region gives at most one warning and
      // is still expanded.
      if (policy == checksum_policy::warn) {
        print_warning("%s\n", message.c_str());
        return 0;
      }
      set_data_error(error, "%s", message.c_str());
      return -1;
    }
    in += stored;
  }
  return 0;
}

}  // namespace

checksum_policy read_checksum_policy(const brick_module &bm) {
  const int mode = bm.mode();
  if (mode == MODE_UPDATE || mode == MODE_MULTIWRITE) return checksum_policy::check;
  return bm.settings.checksums;
}

int read_bricks(brick_module &bm, unsigned char *destination, uint32_t bytes, uint32_t start,
                const tile_t &tile, ErrorSlot &error) {
  // Here positions in the tile and in the file agree, so the region is read as it is. Its
  // checksums are not looked at; that is left to the caller.
  if (!index_compression_enabled(bm.hdr))
    return fh_read_tile_bytes(bm, tile, destination, bytes, start, error);

  const brick_geometry &g = bm.geom;
  const zemsql_brick_sizes *sizes = zemsql_brick_sizes_lookup(bm.index, tile.filenum, tile.offset);
  if (!sizes) {
    set_data_error(error, "tile %s didn't have a brick sizes entry at filenum=%u, offset=%llu",
                   tile_string(tile).c_str(), tile.filenum,
                   static_cast<unsigned long long>(tile.offset));
    return -1;
  }
  // Has to pass before the stored sizes are added up, because their sum sizes the buffer and the
  // read.
  if (check_brick_sizes(bm, tile, *sizes, error) != 0) return -1;
  if (start < sizes->start) {
    set_data_error(error, "tile %s entry start %u < brick sizes start %u", tile_string(tile).c_str(),
                   start, sizes->start);
    return -1;
  }
  // Walk to the first wanted brick, adding up the stored sizes before it.
  uint64_t pos = sizes->start;
  // Packed bricks begin at the tile's file offset whichever brick the row starts with, so this
  // counts from the row's first brick.
  uint64_t stored_offset = 0;
  uint32_t brick = 0;
  const uint32_t nr = sizes->nr();
  // `start` must be a brick boundary, as brick_calculate makes it. With a header brick of 1000,
  // sample bricks of 4000 and stored sizes 300, 1500, 1200 and 4000, a start of 9000 stops at
  // brick 3 with a stored offset of 3000.
  while (pos < start && brick < nr) {
    pos += pos < static_cast<uint64_t>(g.hdr_brick_bytes) ? g.hdr_brick_bytes : g.ns_brick_bytes;
    stored_offset += sizes->sizes[brick];
    ++brick;
  }
  // Also met by a row with no bricks at all.
  if (brick == nr) {
    set_data_error(error,
                   "tile %s entry start %u is beyond the last byte covered by the brick size "
                   "index: %u",
                   tile_string(tile).c_str(), start, static_cast<unsigned>(pos));
    return -1;
  }
  const int32_t n = bricks_in_region(g, start, bytes);
  if (brick + static_cast<uint32_t>(n) > nr) {
    set_data_error(error,
                   "tile %s wants to read %u bricks from start %u but the brick size index has %u "
                   "bricks from %u",
                   tile_string(tile).c_str(), static_cast<unsigned>(n), start, nr, sizes->start);
    return -1;
  }
  uint64_t stored_bytes = 0;
  // The wanted bricks lie back to back in the file, so a single read fetches them all.
  for (int32_t k = 0; k < n; ++k) stored_bytes += sizes->sizes[brick + k];
  std::vector<unsigned char> packed(stored_bytes);
  if (fh_read_tile_bytes(bm, tile, packed.data(), stored_bytes, stored_offset, error) != 0)
    return -1;
  if (check_stored_bricks(bm, tile, *sizes, brick, n, packed.data(), error) != 0) return -1;
  return expand_bricks(bm, tile, *sizes, brick, n, start, packed.data(), destination, bytes, error);
}

int brick_read_tile(brick_module &bm, const tile_t &tile, uint32_t start, uint32_t bytes,
                    unsigned char *destination, ErrorSlot &error) {
  if (bytes == 0) return 0;
  const std::optional<tile_t> indexed = index_lookup(bm.index, tile);
  // A tile missing from the index returns -1 with `error` left as it was, which lets a caller tell
  // it from a failed read.
  if (!indexed) {
    ZEMIO_DEBUG("tile %s not found in the index.\n", tile_string(tile).c_str());
    return -1;
  }
  if (bm.mode() == MODE_WRITE) {
    if (bm.settings.compression == COMPRESSION_DCT) {
      set_data_error(
          error,
          "Cache is too small for this write. zemio received a trace for a tile that was "
          "already written to disk (tile %s). Each read/modify/write with DCT introduces "
          "additional error, and is thus forbidden. Increase your zemio cache, or sort your "
          "input traces.",
          tile_string(tile).c_str());
      return -1;
    }
    bm.tile_rereads++;
    if (bm.tile_rereads >= bm.reread_warning_threshold) {
      print_warning(
          "*** read %d previously-written tile(s)!  Under normal circumstances with sorted data, "
          "you will see this message only if your tile_cache is too small.  Repeated instances "
          "of this message indicate that your write will take ORDERS OF MAGNITUDE LONGER.\n",
          bm.tile_rereads);
      // The next warning comes at ten times the count. A threshold of 0 or 1 warns at the first
      // reread, then at 10 and at 100; the max keeps a threshold of 0 from staying 0.
      bm.reread_warning_threshold = std::max(bm.reread_warning_threshold, 1) * 10;
    }
  }
  // The caller's tile serves as the lookup key; the file number and offset come from the index
  // entry.
  return read_bricks(bm, destination, bytes, start, *indexed, error);
}

int brick_validate_checksum(const brick_module &bm, const unsigned char *brick, size_t length,
                            uint32_t &calculated, uint32_t &stored) {
  // The last four bytes of a brick hold its checksum and are left out of the sum, so `length` must
  // be at least 4.
  calculated = zemio_csum(0, brick, length - 4);
  stored = load<uint32_t>(brick + length - 4);
  if (bm.swab) swab4(&stored, 1);
  // NAN_WORD marks a checksum that was not computed and passes. Both values are filled in whatever
  // the result, for the caller's message.
  return calculated == stored || stored == NAN_WORD ? 0 : -1;
}

int check_loaded_brick(brick_module &bm, const tile_t &tile, uint64_t at, const unsigned char *brick,
                       size_t length, checksum_policy policy, ErrorSlot &error) {
  uint32_t calculated = 0;
  uint32_t stored = 0;
  if (brick_validate_checksum(bm, brick, length, calculated, stored) == 0) return 0;
  const std::string file = brick_short_file_name(bm, tile.filenum);
  const char *text =
      "checksum failed: tile %s in %s starts at offset %llu; failed brick starts %d bytes "
      "later, at %llu (calculated: %08x; disk: %08x)";
  const std::string name = tile_string(tile);
  const auto tile_offset = static_cast<unsigned long long>(tile.offset);
  const std::string message = format(text, name.c_str(), file.c_str(), tile_offset,
                                     static_cast<int>(at), tile_offset + at, calculated, stored);
  // Returns -1 even after a mere warning, unlike check_stored_bricks; an empty `error` tells the
  // two cases apart. Every policy but `warn` sets the error, `skip` included, so a caller that
  // wants no check must not call this.
  if (policy == checksum_policy::warn)
    print_warning("%s\n", message.c_str());
  else
    set_data_error(error, "%s", message.c_str());
  return -1;
}

int validate_checksums(brick_module &bm, const cache_entry &ce, ErrorSlot &error) {
  // Uses the setting as it stands, without the `check` that read_checksum_policy forces for some
  // modes. A caller that needs it passes that policy to the overload.
  return validate_checksums(bm, ce, bm.settings.checksums, error);
}

int validate_checksums(brick_module &bm, const cache_entry &ce, checksum_policy policy,
                       ErrorSlot &error) {
  const brick_geometry &g = bm.geom;
  const unsigned char *buf = ce.c_buf.get();
  uint64_t offset = 0;
  auto check = [&](uint64_t at, uint32_t length) {
    // `at` counts from the start of the buffer; adding c_start gives the position in the tile that
    // the message reports.
    return check_loaded_brick(bm, ce.tile, ce.c_start + at, buf + at, length, policy, error) == 0;
  };
  // A region that includes any of the header brick must start at 0 and hold all of it.
  if (ce.c_start < static_cast<uint32_t>(g.hdr_brick_bytes)) {
    if (ce.c_start != 0) programmer_abort("assertion failed: ce->c_start == 0\n");
    if (ce.c_bytes < static_cast<uint32_t>(g.hdr_brick_bytes))
      programmer_abort("assertion failed: ce->c_bytes >= bm->hdr_brick_bytes\n");
    if (!check(0, g.hdr_brick_bytes)) return -1;
    offset = g.hdr_brick_bytes;
  }
  // Only whole sample bricks may follow. With a header brick of 1000 and sample bricks of 4000, a
  // region of 9000 bytes from 0 is checked at 0, 1000 and 5000. The first mismatch ends the check.
  for (; offset < ce.c_bytes; offset += g.ns_brick_bytes) {
    if (ce.c_bytes - offset < static_cast<uint64_t>(g.ns_brick_bytes))
      programmer_abort("assertion failed: ce->c_bytes - offset >= bm->ns_brick_bytes\n");
    if (!check(offset, g.ns_brick_bytes)) return -1;
  }
  return 0;
}

}  // namespace zemio
