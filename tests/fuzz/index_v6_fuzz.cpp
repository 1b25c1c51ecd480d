// libFuzzer target: arbitrary bytes as the binary index file of an old
// volume, opened and loaded through the index, and, when they load in an
// update run, extended by one tile and closed, after which the file must
// open again with the same header and every tile.
//
// The first input byte chooses how the rest is used:
//   bit 0  repair both checksums (in the byte order the magic shows), so
//          that the header and entries behind them are explored too;
//   bit 1  a 2D line ("L1.idx") instead of a 3D volume ("3dvolume.idx");
//   bit 2  an update run, opened for writing; else a read run;
//   bit 3  an interrupted update: the update mark beside the file, opened
//          by the check, whose clean close must store a header that opens
//          again and remove the mark.
// Every input must open and load, or give an error: never a crash, a leak,
// an exit or an out-of-bounds read.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/byteorder.h"
#include "base/checksum.h"
#include "base/modes.h"
#include "base/runtime.h"
#include "index/fnv.h"
#include "index/index_v6_format.h"
#include "index/tile_index.h"
#include "brick/geometry.h"
#include "modules/module.h"

namespace {

using namespace zemio;

// Kept for the whole run (never destroyed), so that the clean-up at exit
// can still name it.
const std::string &scratch_dir() {
  static const std::string *dir = [] {
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    auto *made = new std::string(std::string(base) + "/zemio-index-v6-fuzz-XXXXXX");
    if (!mkdtemp(made->data())) __builtin_trap();
    return made;
  }();
  static const bool cleanup_registered = [] {
    std::atexit([] {
      for (const char *name :
           {"/3dvolume.idx", "/L1.idx", "/3dvolume.idx.updating", "/L1.idx.updating", ""})
        ::remove((scratch_dir() + name).c_str());
    });
    return true;
  }();
  (void)cleanup_registered;
  return *dir;
}

void write_whole(const std::string &path, const uint8_t *data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) __builtin_trap();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) __builtin_trap();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Both checksums made right for whatever the bytes hold, in the order of
// the file's magic.
void repair_checksums(std::vector<uint8_t> &file) {
  if (file.size() < V6_HEADER_BYTES) return;
  uint32_t magic;
  std::memcpy(&magic, file.data(), 4);
  if (magic != V6_MAGIC && magic != V6_MAGIC_SWAPPED) return;
  const bool swapped = magic == V6_MAGIC_SWAPPED;
  const size_t entries = (file.size() - V6_HEADER_BYTES) / V6_ENTRY_BYTES * V6_ENTRY_BYTES;
  uint32_t sum = zemio_csum(0, file.data() + V6_HEADER_BYTES, entries);
  if (swapped) swab4(&sum, 1);
  std::memcpy(file.data() + v6::entries_checksum.offset, &sum, 4);
  v6_header_bytes header;
  std::copy(file.begin(), file.begin() + V6_HEADER_BYTES, header.begin());
  uint32_t hsum = v6_header_checksum(header);
  if (swapped) swab4(&hsum, 1);
  std::memcpy(file.data() + v6::hdr_checksum.offset, &hsum, 4);
}

// The index opened as the volume open does it: header, then the geometry
// the brick engine works out from it, then the entries.  The geometry must
// turn down, not trip over, whatever header the index lets through.
struct Loaded {
  index_context context;
  module_instance m;
  volume_index vi;
  idx_hdr hdr;
  brick_geometry geom;
  ErrorSlot error;
  std::vector<uint64_t> lengths;
  uint64_t next = 0;

  Loaded(int mode, bool line) {
    context.mode = mode;
    if (line) context.line_name = "L1";
  }
  ~Loaded() {
    ErrorSlot quiet = Error{};
    index_close(context, vi, hdr, quiet);
    index_cleanup(vi);
  }
  index_volume_facts facts() {
    return {lengths, geom.tile_bytes, &next, geom.tiles2d, geom.tiles3d, geom.tiles4d};
  }
  // 0 when the file opened and every entry loaded.
  int load(int flags) {
    vertical_unit unit;
    if (index_open(context, vi, hdr, scratch_dir(), flags, unit, error) != 0) {
      if (!error) __builtin_trap();  // a failure must say why
      if (vi.v6_fd > 0) __builtin_trap();  // and leave nothing open
      return -1;
    }
    if (vi.v6_fd <= 0) __builtin_trap();  // the file exists, so it is the index
    if (brick_precalculate(m, geometry_settings{context.mode, 4095, 2048}, hdr, geom, error) != 0) {
      if (!error) __builtin_trap();
      return -1;
    }
    lengths.assign(std::min<uint32_t>(hdr.file_count, 64), uint64_t{1} << 40);
    if (index_read_values(context, vi, hdr, facts(), error) != 0) {
      if (!error) __builtin_trap();
      return -1;
    }
    if (error) __builtin_trap();
    return 0;
  }
};

// Every header field but the header checksum, which a rewrite renews.
bool same_header(const idx_hdr &a, const idx_hdr &b) {
#define SAME(f) (a.f == b.f)
  return SAME(version) && SAME(data_format) && SAME(brick_indexed) && SAME(hdr_bytes) &&
         SAME(sample_bytes) && SAME(samples_per_brick) && SAME(file_count) &&
         SAME(max_file_size) && SAME(survey_type) && SAME(il_anchor) && SAME(cl_anchor) &&
         SAME(fourth_anchor) && SAME(sg_il_min) && SAME(sg_il_max) && SAME(il_increment) &&
         SAME(sg_cl_min) && SAME(sg_cl_max) && SAME(cl_increment) && SAME(second_field) &&
         SAME(fourth_field) && SAME(sg_fourth_min) && SAME(sg_fourth_max) &&
         SAME(fourth_increment) && SAME(max_bin_count) && SAME(il_min) && SAME(il_max) &&
         SAME(cl_min) && SAME(cl_max) && SAME(fourth_min) && SAME(fourth_max) &&
         SAME(trace_ns) && SAME(trace_dt) && SAME(trace_delrt) && SAME(il_tile_width) &&
         SAME(cl_tile_width) && SAME(trace_count) && SAME(vertical_dimension) &&
         SAME(entries_checksum) && SAME(compression) && SAME(optimize_gathers) &&
         SAME(dct_target);
#undef SAME
}

bool same_key_set(const tile_table &a, const tile_table &b) {
  if (a.size() != b.size()) return false;
  for (const tile_t &t : a) {
    auto found = b.find(t);
    if (found == b.end() || found->filenum != t.filenum || found->offset != t.offset) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  std::vector<uint8_t> file(data + 1, data + size);
  if (selector & 1) repair_checksums(file);
  const bool line = selector & 2;
  const bool update = selector & 4;
  const bool interrupted = selector & 8;

  const std::string path = scratch_dir() + (line ? "/L1.idx" : "/3dvolume.idx");
  const std::string mark = path + ".updating";
  ::unlink((scratch_dir() + (line ? "/3dvolume.idx" : "/L1.idx")).c_str());
  ::unlink((scratch_dir() + (line ? "/3dvolume.idx.updating" : "/L1.idx.updating")).c_str());
  write_whole(path, file.data(), file.size());
  if (interrupted)
    write_whole(mark, nullptr, 0);
  else
    ::unlink(mark.c_str());

  tile_table loaded_tiles;
  idx_hdr loaded_hdr;
  if (interrupted) {
    Loaded check(MODE_CHECK, line);
    if (check.load(O_RDWR) != 0) return 0;
    if (!check.vi.interrupted_update) __builtin_trap();
    if (index_close(check.context, check.vi, check.hdr, check.error) != 0) __builtin_trap();
    if (::access(mark.c_str(), F_OK) == 0) __builtin_trap();
    loaded_tiles = check.vi.tiles;
    loaded_hdr = check.hdr;
  } else {
    Loaded first(update ? MODE_UPDATE : MODE_READ, line);
    if (first.load(update ? O_RDWR : O_RDONLY) != 0 || !update) return 0;

    // Extend the volume by the tile one step along the second dimension
    // from a loaded one (or the grid's first), then close cleanly.
    tile_t added;
    if (!first.vi.tiles.empty()) added = *first.vi.tiles.begin();
    added.D1 = first.hdr.survey_type == 2 ? 0 : added.D1;
    added.D2 = static_cast<int32_t>(static_cast<uint32_t>(added.D2) +
                                    static_cast<uint32_t>(first.hdr.cl_increment) *
                                        first.hdr.cl_tile_width);
    added.filenum = 0;
    added.offset = 4096;
    added.file_valid = 1;
    if (!first.lengths.empty() && !index_lookup(first.vi, added))
      (void)index_add(first.context, first.vi, first.hdr, first.facts(), added, first.error);
    if (first.error) return 0;  // the header is not stored after a failure
    if (index_close(first.context, first.vi, first.hdr, first.error) != 0) __builtin_trap();
    loaded_tiles = first.vi.tiles;
    loaded_hdr = first.hdr;
    // An empty volume opened for update waits for its first trace to be
    // sized, so its unit was not derived yet; a read derives it from the
    // interval, as for any volume that stored none.
    if (loaded_hdr.trace_ns == 0 && loaded_hdr.trace_dt == 0 && loaded_hdr.vertical_dimension == 0)
      loaded_hdr.vertical_dimension = 2;
  }

  // What a clean close stored opens again, with the same header and tiles.
  Loaded again(MODE_READ, line);
  if (again.load(O_RDONLY) != 0) __builtin_trap();
  if (!same_header(loaded_hdr, again.hdr)) __builtin_trap();
  if (!same_key_set(loaded_tiles, again.vi.tiles)) __builtin_trap();
  return 0;
}
