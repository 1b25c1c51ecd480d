// Writing brick volumes in-process and taking the files apart afterwards:
// tile and brick layout, checksums, bitmaps, stored headers and samples for
// every sample size, zlib bricks and their sizes rows, bins, the problem
// trace file, update-mode replacement, a cache too small for one tile, and
// SIGHUP-style flushes in the middle of a write.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <tuple>

#include "base/modes.h"
#include "base/runtime.h"
#include "brick/brick_module.h"
#include "brick/open_close.h"
#include "brick/tile_output.h"
#include "comp/zlib_comp.h"
#include "modules/module.h"
#include "modules/su_header.h"
#include "survey/survey.h"
#include "test_support.h"
#include "volume_files.h"

namespace zemio {
namespace {

using testing::ScratchDir;
using testing::read_index;
using testing::stored_index;
using testing::tile_layout;

constexpr int NS = 70;  // not a multiple of any samples_per_brick used: the last brick is partial
constexpr double AMPLITUDE = 100;

float sample_value(int id, int s) {
  if (s == 3) return 0.0f;  // exact in every stored form
  return static_cast<float>(AMPLITUDE * std::sin(0.05 * s + 0.37 * id));
}

struct grid {
  int il0 = 1, il1 = 12, il_step = 1;
  int cl0 = 10, cl1 = 30, cl_step = 2;
};

struct write_options {
  int sample_size = 16;
  int samples_per_brick = 0;
  bool no_headers = false;
  int compression = COMPRESSION_NONE;
  std::array<int, 2> tile{5, 4};
  int bin_count = 0;
  int tile_cache = 2048;
  invalid_trace_policy invalid = invalid_trace_policy::keep;
  bool gathers = false;
};

// A trace at (il, cl) whose cdp field carries `id` and whose samples are
// sample_value(id, s).
void fill_trace(trace_record &t, int il, int cl, int id) {
  t = trace_record{};
  t.il = il;
  t.second = cl;
  t.ns = NS;
  t.dt = 4000;
  t.delrt = 0;
  t.is_time = 1;
  t.trid = 1;
  su_set_i32(t.header, SU_CDP, id);
  su_set_i32(t.header, SU_TRACL, id);
  for (int s = 0; s < NS; ++s) t.samples[s] = sample_value(id, s);
}

// One open volume module of the run, with its own field context.
struct open_volume {
  field_context_t context{TRACE_CL, 0};
  module_ptr m;
  std::unique_ptr<trace_record> trace = zemio_alloc_trace();

  void write(int il, int cl, int id) {
    fill_trace(*trace, il, cl, id);
    ErrorSlot error;
    ASSERT_EQ(zemio_module_write_trace(m.get(), trace.get(), error), 0)
        << (error ? error->message : "");
  }
  int close() {
    ErrorSlot error;
    const int rc = zemio_module_close(m.get(), error);
    if (error) last_error = error->message;
    return rc;
  }
  std::string last_error;
  ErrorSlot error;  // of the writes
};

// The settings a 3D write over `g` is opened with.
volume_settings write_settings(const grid &g, const write_options &o) {
  volume_settings s;
  s.mode = MODE_WRITE;
  s.sample_bits = o.compression ? 32 : o.sample_size;
  s.samples_per_brick = o.samples_per_brick;
  s.store_headers = !o.no_headers;
  s.compression = o.compression;
  s.tile_cache_mb = o.tile_cache;
  s.invalid = o.invalid;
  new_volume_layout layout;
  layout.survey_type = 3;
  layout.inlines = grid_axis{g.il0, g.il1, g.il_step};
  layout.seconds = grid_axis{g.cl0, g.cl1, g.cl_step};
  layout.tile_size = o.tile;
  layout.bin_count = o.bin_count;
  layout.optimize_gathers = o.gathers;
  s.layout = layout;
  return s;
}

open_volume create_volume(const std::string &dir, const grid &g, const write_options &o) {
  open_volume v;
  v.m = io_module_get("su-bricks");
  v.m->field_context = &v.context;
  ErrorSlot error;
  EXPECT_EQ(brick_open(as_brick_module(v.m.get()), dir, O_RDWR | O_CREAT | O_EXCL,
                       write_settings(g, o), error),
            0)
      << (error ? error->message : "");
  return v;
}

open_volume open_for_update(const std::string &dir) {
  open_volume v;
  v.m = io_module_get("su-bricks");
  v.m->field_context = &v.context;
  volume_settings s;
  s.mode = MODE_UPDATE;
  ErrorSlot error;
  EXPECT_EQ(brick_open(as_brick_module(v.m.get()), dir, O_RDWR, s, error), 0)
      << (error ? error->message : "");
  return v;
}

// What a volume should hold: (il, cl, bin) -> trace id.
using expectation = std::map<std::tuple<int, int, int>, int>;

// Writes every grid location in inline-major order, leaving out every
// seventh location so that tiles have empty slots.
expectation write_grid(open_volume &v, const grid &g, int id_base = 0) {
  expectation expected;
  int n = 0;
  for (int il = g.il0; il <= g.il1; il += g.il_step)
    for (int cl = g.cl0; cl <= g.cl1; cl += g.cl_step) {
      if (++n % 7 == 0) continue;
      const int id = id_base + il * 1000 + cl;
      v.write(il, cl, id);
      expected[{il, cl, 0}] = id;
    }
  return expected;
}

// The tile as stored: read straight, or put together brick by brick from
// the zlib bricks its sizes row describes.
std::string tile_bytes_of(const std::string &dir, const stored_index &ix, const tile_layout &L,
                          const testing::stored_tile &t) {
  const std::string file = dir + "/3dvolume." + std::to_string(t.filenum);
  if (!ix["compression"]) return testing::read_bytes(file, t.offset, L.tile_bytes);
  const testing::stored_sizes *sizes = ix.sizes_of(t);
  if (!sizes) throw std::runtime_error("no brick sizes row for a tile");
  const std::string packed = testing::read_bytes(file, t.offset, sizes->total());
  std::string tile(L.tile_bytes, '\0');
  uint64_t in = 0;
  int64_t k = L.first_brick();
  for (uint32_t stored : sizes->sizes) {
    const int64_t raw = L.brick_length(k);
    char *dest = tile.data() + L.brick_offset(k);
    if (stored == raw) {
      std::memcpy(dest, packed.data() + in, raw);
    } else {
      ErrorSlot error;
      if (zlib_decompress(dest, raw, packed.data() + in, stored, error) != raw)
        throw std::runtime_error("brick does not decompress to its raw size");
    }
    in += stored;
    ++k;
  }
  return tile;
}

// Takes every stored tile apart and checks it against `expected`: sizes,
// checksums, bitmaps, headers and samples of present traces, NaN in empty
// slots, and that every expected trace was found exactly once.
void verify_volume(const std::string &dir, const expectation &expected) {
  const stored_index ix = read_index(dir + "/3D-3dvolume.single.idx");
  const tile_layout L(ix);
  EXPECT_EQ(ix["clean"], 1);
  EXPECT_EQ(ix["trace_count"], static_cast<int64_t>(expected.size()));
  const int64_t clw = ix["cl_tile_width"];
  size_t found = 0;
  for (const testing::stored_tile &t : ix.tiles) {
    SCOPED_TRACE("tile D1=" + std::to_string(t.D1) + " D2=" + std::to_string(t.D2) +
                 " D4=" + std::to_string(t.D4));
    const std::string bytes = tile_bytes_of(dir, ix, L, t);
    const auto *tile = reinterpret_cast<const unsigned char *>(bytes.data());
    if (!ix["compression"]) {
      for (int64_t k = L.first_brick(); k < L.bricks; ++k)
        EXPECT_EQ(L.stored_checksum(tile, k), L.computed_checksum(tile, k)) << "brick " << k;
    }
    for (int64_t i = 0; i < L.traces; ++i) {
      const int il = static_cast<int>(t.D1 + (i / clw) * ix["il_increment"]);
      const int cl = static_cast<int>(t.D2 + (i % clw) * ix["cl_increment"]);
      const auto e = expected.find({il, cl, t.D4});
      const bool present = e != expected.end();
      for (int64_t k = L.first_brick(); k < L.bricks; ++k)
        ASSERT_EQ(L.bit(tile, k, i), present) << "il " << il << " cl " << cl << " brick " << k;
      if (!present) {
        if (L.hdr_bytes) {
          EXPECT_TRUE(testing::is_nan_fill(tile, i * L.hdr_bytes, L.hdr_bytes)) << il << "/" << cl;
        }
        for (int64_t k = 0; k < L.bricks; ++k)
          EXPECT_TRUE(testing::is_nan_fill(tile, L.brick_offset(k) + i * L.slice, L.slice));
        continue;
      }
      ++found;
      if (L.hdr_bytes) {
        const unsigned char *h = L.header(tile, i);
        EXPECT_EQ(su_get_i32(h, SU_CDP), e->second);
        EXPECT_EQ(su_get_i32(h, SU_INLINE), il);
        EXPECT_EQ(su_get_i32(h, SU_CROSSLINE), cl);
        EXPECT_EQ(su_get_u16(h, SU_NS), NS);
      }
      const std::vector<float> got = L.samples(tile, i);
      const double tol = L.tolerance(-AMPLITUDE, AMPLITUDE);
      for (int s = 0; s < NS; ++s)
        ASSERT_NEAR(got[s], sample_value(e->second, s), tol) << "sample " << s << " of " << il
                                                             << "/" << cl;
      EXPECT_EQ(got[3], 0.0f);
    }
  }
  EXPECT_EQ(found, expected.size());
}

class BrickWrite : public ::testing::Test {
 protected:
  ScratchDir scratch;
  std::string dir() const { return scratch.file("vol"); }
};

// ---------------------------------------------------------------------------
// Layout of uncompressed volumes, for every stored sample form.

struct layout_case {
  const char *name;
  int sample_size;
  int samples_per_brick;
  bool no_headers;
  int64_t expected_spb;
};

class BrickLayout : public BrickWrite, public ::testing::WithParamInterface<layout_case> {};

TEST_P(BrickLayout, TilesHoldExactlyWhatWasWritten) {
  const layout_case &c = GetParam();
  const grid g;
  write_options o;
  o.sample_size = c.sample_size;
  o.samples_per_brick = c.samples_per_brick;
  o.no_headers = c.no_headers;
  open_volume v = create_volume(dir(), g, o);
  const expectation expected = write_grid(v, g);
  ASSERT_EQ(v.close(), 0) << v.last_error;

  const stored_index ix = read_index(dir() + "/3D-3dvolume.single.idx");
  EXPECT_EQ(ix["samples_per_brick"], c.expected_spb);
  EXPECT_EQ(ix["sample_bytes"], c.sample_size / 8);
  EXPECT_EQ(ix["hdr_bytes"], c.no_headers ? 0 : 240);
  EXPECT_EQ(ix["version"], 8);
  EXPECT_EQ(ix["file_count"], 1);
  // 12 inlines in tiles of 5, 11 crosslines in tiles of 4: 3 x 3 tiles.
  EXPECT_EQ(ix.tiles.size(), 9u);
  const tile_layout L(ix);
  EXPECT_EQ(std::filesystem::file_size(dir() + "/3dvolume.0"), ix.tiles.size() * L.tile_bytes);
  verify_volume(dir(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    SampleForms, BrickLayout,
    ::testing::Values(layout_case{"float", 32, 0, false, 10},
                      layout_case{"short", 16, 0, false, 32},
                      layout_case{"byte", 8, 0, false, 32},
                      layout_case{"short_no_headers", 16, 0, true, 32},
                      layout_case{"short_7_per_brick", 16, 7, false, 7}),
    [](const auto &info) { return std::string(info.param.name); });

// A hand-worked size: 16-bit samples, headers, 5 x 4 tiles, 70 samples in
// bricks of 32: extra = 3 + 4; header brick 20 x 240 + 7 -> 4808; slice
// 32 x 2 + 8 = 72; sample brick 20 x 72 + 7 -> 1448; 3 sample bricks.
TEST_F(BrickWrite, TileSizeMatchesHandWorkedLayout) {
  open_volume v = create_volume(dir(), grid{}, write_options{});
  v.write(1, 10, 1);
  ASSERT_EQ(v.close(), 0);
  EXPECT_EQ(std::filesystem::file_size(dir() + "/3dvolume.0"), 3u * 1448 + 4808);
}

// ---------------------------------------------------------------------------
// zlib volumes

TEST_F(BrickWrite, ZlibTilesHaveOneSizesRowAndPackedBricks) {
  const grid g;
  write_options o;
  o.compression = COMPRESSION_ZLIB;
  open_volume v = create_volume(dir(), g, o);
  const expectation expected = write_grid(v, g);
  ASSERT_EQ(v.close(), 0) << v.last_error;

  const stored_index ix = read_index(dir() + "/3D-3dvolume.single.idx");
  const tile_layout L(ix);
  EXPECT_EQ(ix["version"], 9);
  EXPECT_EQ(ix["compression"], 1);
  ASSERT_EQ(ix.brick_sizes.size(), ix.tiles.size());
  uint64_t end = 0;
  for (const testing::stored_tile &t : ix.tiles) {
    const testing::stored_sizes *s = ix.sizes_of(t);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->start, 0u);
    EXPECT_EQ(s->nr, static_cast<uint32_t>(L.bricks + 1));
    ASSERT_EQ(s->sizes.size(), s->nr);
    // Tiles lie back to back, each as long as its bricks.
    EXPECT_EQ(t.offset, end);
    end = t.offset + s->total();
    // The header brick is mostly NaN padding and repeated fields.
    EXPECT_LT(s->sizes[0], L.hdr_brick / 2);
  }
  EXPECT_EQ(std::filesystem::file_size(dir() + "/3dvolume.0"), end);
  verify_volume(dir(), expected);
}

TEST_F(BrickWrite, ZlibStoresIncompressibleBricksRaw) {
  write_options o;
  o.compression = COMPRESSION_ZLIB;
  open_volume v = create_volume(dir(), grid{}, o);
  // Random bit patterns as samples: zlib cannot shrink them.
  ::testing::internal::CaptureStderr();
  uint32_t state = 12345;
  std::vector<float> first_trace;
  for (int il = 1; il <= 5; ++il)
    for (int cl = 10; cl <= 16; cl += 2) {
      fill_trace(*v.trace, il, cl, il * 1000 + cl);
      for (int s = 0; s < NS; ++s) {
        state = state * 1664525u + 1013904223u;
        std::memcpy(&v.trace->samples[s], &state, 4);
      }
      if (first_trace.empty()) first_trace.assign(v.trace->samples, v.trace->samples + NS);
      ASSERT_EQ(zemio_module_write_trace(v.m.get(), v.trace.get(), v.error), 0);
    }
  ASSERT_EQ(v.close(), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("zemio Warning: zlib compression of tile il=1,cl=10,4D=0,5D=0 didn't save "
                     "space. The uncompressed tile has been stored."),
            std::string::npos)
      << err;
  const stored_index ix = read_index(dir() + "/3D-3dvolume.single.idx");
  const tile_layout L(ix);
  ASSERT_EQ(ix.brick_sizes.size(), 1u);
  const auto &sizes = ix.brick_sizes[0].sizes;
  for (size_t k = 1; k < sizes.size(); ++k) EXPECT_EQ(sizes[k], L.ns_brick) << "brick " << k;
  // And the raw bricks read back as written.
  const std::string bytes = tile_bytes_of(dir(), ix, L, ix.tiles[0]);
  const auto *tile = reinterpret_cast<const unsigned char *>(bytes.data());
  EXPECT_EQ(std::memcmp(tile + L.brick_offset(0), first_trace.data(), L.spb * 4), 0);
}

// ---------------------------------------------------------------------------
// Bins and problem traces

TEST_F(BrickWrite, BinsTakeTracesAtOneLocationUntilFull) {
  write_options o;
  o.bin_count = 3;
  open_volume v = create_volume(dir(), grid{}, o);
  for (int id = 1; id <= 3; ++id) v.write(3, 12, id);
  ::testing::internal::CaptureStderr();
  v.write(3, 12, 4);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("zemio Warning: No more max_bin_count slots available for (il=3, cl=12) in "
                     "the output volume.  Increase the max_bin_count parameter to write more "
                     "traces.  If you don't know what this means, ask for help!\n"),
            std::string::npos)
      << err;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(v.close(), 0);
  const std::string close_err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(close_err.find("zemio Warning: !! 1 trace was written to the problem trace file.\n"
                           "zemio Warning: !! These were either duplicates or didn't fit the "
                           "grid.\n"),
            std::string::npos)
      << close_err;

  // Bins 0, 1, 2 are tiles D4 = 0, 1, 2 with the trace at the same slot.
  verify_volume(dir(), {{{3, 12, 0}, 1}, {{3, 12, 1}, 2}, {{3, 12, 2}, 3}});
  // The surplus trace went to the problem file, packed as the volume stores it.
  const std::string problem = testing::read_file(dir() + "/invalid-traces.su");
  ASSERT_EQ(problem.size(), 240u + NS * 4);
  const auto *h = reinterpret_cast<const unsigned char *>(problem.data());
  EXPECT_EQ(su_get_i32(h, SU_CDP), 4);
  EXPECT_EQ(su_get_i32(h, SU_INLINE), 3);
  EXPECT_EQ(su_get_i32(h, SU_CROSSLINE), 12);
  float s10;
  std::memcpy(&s10, problem.data() + 240 + 40, 4);
  EXPECT_EQ(s10, sample_value(4, 10));
}

struct problem_case {
  const char *name;
  int il, cl;  // where the extra trace goes
  bool duplicate;  // write the grid point twice
};

class ProblemTraces : public BrickWrite, public ::testing::WithParamInterface<problem_case> {};

TEST_P(ProblemTraces, GoToTheProblemFileOrAreOnlyCountedWhenIgnored) {
  const problem_case &c = GetParam();
  for (const invalid_trace_policy invalid :
       {invalid_trace_policy::keep, invalid_trace_policy::ignore}) {
    const bool ignore = invalid == invalid_trace_policy::ignore;
    SCOPED_TRACE(ignore ? "invalid=ignore" : "default");
    ScratchDir s;
    const std::string vol = s.file("vol");
    write_options o;
    o.invalid = invalid;
    open_volume v = create_volume(vol, grid{}, o);
    v.write(2, 14, 1);
    ::testing::internal::CaptureStderr();
    if (c.duplicate) v.write(2, 14, 2);
    v.write(c.il, c.cl, 3);
    ASSERT_EQ(v.close(), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const int problems = c.duplicate ? 2 : 1;
    const std::string summary =
        "zemio Warning: !! " + std::to_string(problems) + (problems == 1 ? " trace was " : " traces were ") +
        (ignore ? "discarded" : "written to the problem trace file") + ".\n";
    EXPECT_NE(err.find(summary), std::string::npos) << err;
    const bool file = std::filesystem::exists(vol + "/invalid-traces.su");
    EXPECT_EQ(file, !ignore);
    if (file) {
      EXPECT_EQ(std::filesystem::file_size(vol + "/invalid-traces.su"), problems * (240u + NS * 4));
    }
    verify_volume(vol, {{{2, 14, 0}, 1}});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ProblemTraces,
    ::testing::Values(problem_case{"off_grid_crossline", 2, 15, false},
                      problem_case{"outside_subgrid", 13, 14, false},
                      problem_case{"duplicate_and_below_the_subgrid", 2, 8, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A tile whose every slot is taken is written at once; a later trace for it
// is then known to be a duplicate (or to need the next bin) without the
// tile being read back.
TEST_F(BrickWrite, TracesForACompletedTileNeedNoReadBack) {
  const grid g{1, 5, 1, 10, 16, 2};  // exactly one 5 x 4 tile
  for (const int bins : {1, 2}) {
    SCOPED_TRACE(bins);
    ScratchDir s;
    const std::string vol = s.file("vol");
    write_options o;
    o.bin_count = bins;
    open_volume v = create_volume(vol, g, o);
    expectation expected;
    for (int il = 1; il <= 5; ++il)
      for (int cl = 10; cl <= 16; cl += 2) {
        v.write(il, cl, il * 1000 + cl);
        expected[{il, cl, 0}] = il * 1000 + cl;
      }
    // Out of the cache, and (once the tile writer is done) on disk.
    brick_module &bm = as_brick_module(v.m.get());
    EXPECT_TRUE(bm.cache.empty());
    ErrorSlot error;
    ASSERT_EQ(brick_wait_for_tile_writes(bm, error), 0);
    EXPECT_EQ(std::filesystem::file_size(vol + "/3dvolume.0"), bm.geom.tile_bytes);
    ::testing::internal::CaptureStderr();
    v.write(3, 12, 5);
    ASSERT_EQ(v.close(), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("previously-written"), std::string::npos) << err;
    if (bins == 1) {
      EXPECT_NE(err.find("No more max_bin_count slots available for (il=3, cl=12)"),
                std::string::npos)
          << err;
      EXPECT_TRUE(std::filesystem::exists(vol + "/invalid-traces.su"));
    } else {
      expected[{3, 12, 1}] = 5;
    }
    verify_volume(vol, expected);
  }
}

TEST_F(BrickWrite, GathersFillSlotsInArrivalOrder) {
  write_options o;
  o.gathers = true;
  o.bin_count = 4;
  open_volume v = create_volume(dir(), grid{}, o);
  for (int id = 1; id <= 3; ++id) v.write(4, 20, id);
  ASSERT_EQ(v.close(), 0);
  const stored_index ix = read_index(dir() + "/3D-3dvolume.single.idx");
  const tile_layout L(ix);
  ASSERT_EQ(L.traces, 4);
  ASSERT_EQ(ix.tiles.size(), 1u);
  const std::string bytes = tile_bytes_of(dir(), ix, L, ix.tiles[0]);
  const auto *tile = reinterpret_cast<const unsigned char *>(bytes.data());
  for (int slot = 0; slot < 3; ++slot) {
    EXPECT_TRUE(L.bit(tile, 0, slot));
    EXPECT_EQ(su_get_i32(L.header(tile, slot), SU_CDP), slot + 1);
  }
  EXPECT_FALSE(L.bit(tile, -1, 3));
}

// ---------------------------------------------------------------------------
// Update mode

TEST_F(BrickWrite, UpdateReplacesOccupiedSlotsAndAddsNewTiles) {
  for (const int compression : {COMPRESSION_NONE, COMPRESSION_ZLIB}) {
    SCOPED_TRACE(compression ? "zlib" : "uncompressed");
    ScratchDir s;
    const std::string vol = s.file("vol");
    const grid g{1, 12, 1, 10, 30, 2};
    write_options o;
    o.compression = compression;
    {
      open_volume v = create_volume(vol, g, o);
      // Only inlines 1..10: the update below adds inline 11 in a new tile.
      for (int il = 1; il <= 10; ++il)
        for (int cl = 10; cl <= 30; cl += 2) v.write(il, cl, il * 1000 + cl);
      ASSERT_EQ(v.close(), 0);
    }
    expectation expected;
    for (int il = 1; il <= 10; ++il)
      for (int cl = 10; cl <= 30; cl += 2) expected[{il, cl, 0}] = il * 1000 + cl;

    open_volume u = open_for_update(vol);
    u.write(3, 14, 77777);   // replaces a stored trace
    u.write(7, 30, 88888);   // another tile
    u.write(11, 10, 99999);  // a new tile
    ASSERT_EQ(u.close(), 0) << u.last_error;
    expected[{3, 14, 0}] = 77777;
    expected[{7, 30, 0}] = 88888;
    expected[{11, 10, 0}] = 99999;

    verify_volume(vol, expected);
    const stored_index ix = read_index(vol + "/3D-3dvolume.single.idx");
    const tile_layout L(ix);
    // Inlines 1..10 fill 2 x 3 tiles; inline 11 starts a seventh.
    EXPECT_EQ(ix.tiles.size(), 7u);
    if (compression) {
      // Rewritten tiles moved to the end; one sizes row per tile, and no
      // two tiles share a byte.
      ASSERT_EQ(ix.brick_sizes.size(), ix.tiles.size());
      std::vector<std::pair<uint64_t, uint64_t>> spans;
      for (const auto &t : ix.tiles) spans.push_back({t.offset, t.offset + ix.sizes_of(t)->total()});
      std::sort(spans.begin(), spans.end());
      for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first);
      EXPECT_LE(spans.back().second, std::filesystem::file_size(vol + "/3dvolume.0"));
    } else {
      // Tiles keep their place; the new one is appended.
      EXPECT_EQ(std::filesystem::file_size(vol + "/3dvolume.0"), 7 * L.tile_bytes);
    }
  }
}

// ---------------------------------------------------------------------------
// Cache pressure

TEST_F(BrickWrite, CacheSmallerThanATileStillWritesEverything) {
  for (const int compression : {COMPRESSION_NONE, COMPRESSION_ZLIB}) {
    SCOPED_TRACE(compression ? "zlib" : "uncompressed");
    ScratchDir s;
    const std::string vol = s.file("vol");
    const grid g;
    write_options o;
    o.tile_cache = 0;
    o.compression = compression;
    open_volume v = create_volume(vol, g, o);
    // Crossline-major order against inline-major tiles: every tile is
    // left and come back to many times, so it is written and read back.
    expectation expected;
    ::testing::internal::CaptureStderr();
    for (int cl = g.cl0; cl <= g.cl1; cl += g.cl_step)
      for (int il = g.il0; il <= g.il1; ++il) {
        const int id = il * 1000 + cl;
        v.write(il, cl, id);
        expected[{il, cl, 0}] = id;
      }
    ASSERT_EQ(v.close(), 0) << v.last_error;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("zemio Warning: *** read 1 previously-written tile(s)!"), std::string::npos);
    EXPECT_NE(err.find("zemio Warning: *** read 10 previously-written tile(s)!"),
              std::string::npos);
    EXPECT_EQ(err.find("read 2 previously"), std::string::npos);
    verify_volume(vol, expected);
    const stored_index ix = read_index(vol + "/3D-3dvolume.single.idx");
    EXPECT_EQ(ix.tiles.size(), 9u);
    if (compression) {
      EXPECT_EQ(ix.brick_sizes.size(), ix.tiles.size());
    } else {
      EXPECT_EQ(std::filesystem::file_size(vol + "/3dvolume.0"), 9 * tile_layout(ix).tile_bytes);
    }
  }
}

TEST_F(BrickWrite, FlushInTheMiddleKeepsEachTileInOnePlace) {
  const grid g;
  open_volume v = create_volume(dir(), g, write_options{});
  expectation expected;
  int n = 0;
  for (int il = g.il0; il <= g.il1; ++il)
    for (int cl = g.cl0; cl <= g.cl1; cl += g.cl_step) {
      const int id = il * 1000 + cl;
      v.write(il, cl, id);
      expected[{il, cl, 0}] = id;
      // What SIGHUP does between two traces.
      if (++n % 40 == 0) {
        ASSERT_EQ(brick_empty_cache(v.m.get(), v.error), 0);
      }
    }
  ASSERT_EQ(v.close(), 0);
  verify_volume(dir(), expected);
  const stored_index ix = read_index(dir() + "/3D-3dvolume.single.idx");
  EXPECT_EQ(std::filesystem::file_size(dir() + "/3dvolume.0"), 9 * tile_layout(ix).tile_bytes);
}

TEST_F(BrickWrite, NewDataFileWhenTheSizeLimitIsReached) {
  // Long float traces make tiles of about a third of a megabyte, and a
  // 1 MB limit then holds three of them per file.
  const grid g;
  write_options o;
  o.sample_size = 32;
  open_volume v = create_volume(dir(), g, o);
  as_brick_module(v.m.get()).hdr.max_file_size = 1;
  for (int il = g.il0; il <= g.il1; ++il)
    for (int cl = g.cl0; cl <= g.cl1; cl += g.cl_step) {
      fill_trace(*v.trace, il, cl, il * 1000 + cl);
      v.trace->ns = 4000;
      ASSERT_EQ(zemio_module_write_trace(v.m.get(), v.trace.get(), v.error), 0);
    }
  ASSERT_EQ(v.close(), 0);
  const stored_index ix = read_index(dir() + "/3D-3dvolume.single.idx");
  const uint64_t tile_bytes = tile_layout(ix).tile_bytes;
  const uint64_t per_file = (uint64_t{1} << 20) / tile_bytes;
  ASSERT_EQ(per_file, 3u);
  EXPECT_EQ(ix["file_count"], 3);
  std::map<uint32_t, std::vector<uint64_t>> offsets;
  for (const auto &t : ix.tiles) offsets[t.filenum].push_back(t.offset);
  for (uint32_t f = 0; f < 3; ++f) {
    EXPECT_EQ(offsets[f], (std::vector<uint64_t>{0, tile_bytes, 2 * tile_bytes})) << "file " << f;
    EXPECT_EQ(std::filesystem::file_size(dir() + "/3dvolume." + std::to_string(f)),
              3 * tile_bytes);
  }
}

}  // namespace
}  // namespace zemio
