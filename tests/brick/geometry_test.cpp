// Volume geometry: tile widths and anchors of new volumes, brick and tile
// sizes by layout version, the present-trace bitmap and data file names.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <vector>

#include "base/modes.h"
#include "brick/geometry.h"
#include "modules/module.h"
#include "query/query.h"

namespace zemio {
namespace {

grid_axis axis(int32_t min, int32_t max, int32_t increment) { return {min, max, increment}; }

// A 3D subgrid over inlines `il` and crosslines `cl`.
new_volume_layout rect(grid_axis il, grid_axis cl) {
  // A caller that wants a 2D survey or gathers changes the returned layout afterwards; the fields
  // not set here keep the defaults of new_volume_layout, so no tile size, fourth dimension or bin
  // count is asked for.
  new_volume_layout layout;
  layout.survey_type = 3;
  layout.inlines = il;
  layout.second_field = TRACE_CL;
  layout.seconds = cl;
  return layout;
}

// ---- Tile widths and anchors ----

TEST(GeometryTileWidth, StepRule) {
  // The expected widths fit one eighteenth of the step count, rounded down and held between 10 and
  // 50: 197 / 18 gives 10, 198 / 18 gives 11, 899 / 18 gives 49, and 900 is the first count to
  // reach 50. The last count, 2^32, does not fit in 32 bits, so the argument has to stay 64 bits
  // wide.
  const std::vector<std::pair<int64_t, uint32_t>> cases = {
      {1, 10}, {197, 10}, {198, 11}, {300, 16}, {899, 49}, {900, 50}, {4294967296, 50}};
  for (const auto &[n, width] : cases) EXPECT_EQ(tile_width_for_steps(n), width) << n;
}

TEST(GeometryTileWidth, ChosenFromTheGrid) {
  struct width_case {
    const char *what;
    // When this is set, il and cl are ignored and the axis becomes the second dimension of the
    // line.
    std::optional<grid_axis> line;  // 2D when set
    grid_axis il, cl;               // 3D subgrid otherwise
    // {0, 0} leaves the choice to the step rule; other values are expected back as the widths,
    // except that a 2D line keeps an inline width of 1.
    std::array<int, 2> tile_size;
    int optimize_gathers;
    uint32_t il_width, cl_width;
  };
  // The 3D cases take one width from the longer axis and use it both ways: 1000 crosslines give
  // 1000 / 18 = 55, held to 50, for the inlines too. An axis of 1 to 2000 by 2 counts as 1000
  // steps, not 2000. 150 steps would give 8, which is raised to 10.
  const std::vector<width_case> cases = {
      {"100 x 1000: the larger range wins for both", {}, {1, 100, 1}, {1, 1000, 1}, {0, 0}, 0, 50, 50},
      {"300 x 300", {}, {1, 300, 1}, {1, 300, 1}, {0, 0}, 0, 16, 16},
      {"150 x 150", {}, {1, 150, 1}, {1, 150, 1}, {0, 0}, 0, 10, 10},
      {"steps are counted in increments", {}, {1, 2000, 2}, {1, 100, 1}, {0, 0}, 0, 50, 50},
      {"tile_size is used unchanged", {}, {1, 100, 1}, {1, 1000, 1}, {40, 20}, 0, 40, 20},
      {"198-point 2D line", grid_axis{1, 198, 1}, {}, {}, {0, 0}, 0, 1, 11},
      {"2D line with tile_size keeps one inline", grid_axis{1, 198, 1}, {}, {}, {20, 20}, 0, 1, 20},
      {"gathers get one-trace-wide tiles", {}, {1, 300, 1}, {1, 300, 1}, {0, 0}, 1, 1, 1},
  };
  for (const width_case &c : cases) {
    SCOPED_TRACE(c.what);
    idx_hdr hdr;
    new_volume_layout layout = rect(c.il, c.cl);
    if (c.line) {
      // A line has no inline axis, so the one rect() filled in must be removed, not just left at
      // zeros. The survey type is set in the layout and in the header alike, since
      // adjust_brick_header is handed both.
      layout.survey_type = 2;
      layout.inlines.reset();
      layout.second_field = TRACE_CMP;
      layout.seconds = *c.line;
      hdr.survey_type = 2;
    } else {
      hdr.survey_type = 3;
    }
    layout.tile_size = c.tile_size;
    layout.optimize_gathers = c.optimize_gathers != 0;
    adjust_brick_header(hdr, layout);
    EXPECT_EQ(hdr.il_tile_width, c.il_width);
    EXPECT_EQ(hdr.cl_tile_width, c.cl_width);
    EXPECT_EQ(hdr.optimize_gathers, c.optimize_gathers);
  }
}

TEST(GeometryTileWidth, GathersWithTileSizeSayWhy) {
  idx_hdr hdr;
  hdr.survey_type = 3;
  new_volume_layout layout = rect({1, 10, 1}, {1, 10, 1});
  // Asking for both is a conflict that gathers win: the 20 x 20 request is dropped with a message
  // on stderr, not refused with an error.
  layout.tile_size = {20, 20};
  layout.optimize_gathers = true;
  ::testing::internal::CaptureStderr();
  adjust_brick_header(hdr, layout);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zemio: setting tile_size=1 because optimize_gathers was specified\n");
  EXPECT_EQ(hdr.il_tile_width, 1u);
}

TEST(GeometryAnchor, TwoDLineSetsTheSecondDimension) {
  new_volume_layout layout;
  layout.survey_type = 2;
  layout.second_field = TRACE_SHOT;
  layout.seconds = axis(1000, 2000, 2);
  layout.fourth_field = TRACE_OFF;
  layout.fourth = axis(100, 3000, 50);
  layout.bin_count = 4;
  idx_hdr hdr;
  hdr.survey_type = 2;
  adjust_brick_header(hdr, layout);
  EXPECT_EQ(hdr.second_field, static_cast<int32_t>(TRACE_SHOT));
  EXPECT_EQ(hdr.sg_cl_min, 1000);
  EXPECT_EQ(hdr.sg_cl_max, 2000);
  EXPECT_EQ(hdr.cl_increment, 2);
  EXPECT_EQ(hdr.cl_anchor, 1000);
  // Without an inline axis the inline range is the whole int32 range, with the minimum as its
  // anchor and an increment of 1. Code that takes a 2D inline range at face value would count
  // about four billion inlines.
  EXPECT_EQ(hdr.sg_il_min, INT_MIN);
  EXPECT_EQ(hdr.sg_il_max, INT_MAX);
  EXPECT_EQ(hdr.il_anchor, INT_MIN);
  EXPECT_EQ(hdr.il_increment, 1);
  EXPECT_EQ(hdr.fourth_field, static_cast<int32_t>(TRACE_OFF));
  EXPECT_EQ(hdr.fourth_anchor, 100);
  EXPECT_EQ(hdr.sg_fourth_min, 100);
  EXPECT_EQ(hdr.sg_fourth_max, 3000);
  EXPECT_EQ(hdr.fourth_increment, 50);
  EXPECT_EQ(hdr.max_bin_count, 4u);
}

TEST(GeometryAnchor, ThreeDSubgridAnchorsOnItsFirstPoint) {
  idx_hdr hdr;
  hdr.survey_type = 3;
  // Setting a value beforehand shows that adjust_brick_header overwrites the bin count and does
  // not merely fill in an empty one.
  hdr.max_bin_count = 7;  // replaced: one trace per location unless bin_count says otherwise
  adjust_brick_header(hdr, rect({1001, 1400, 3}, {2000, 2600, 2}));
  EXPECT_EQ(hdr.second_field, static_cast<int32_t>(TRACE_CL));
  EXPECT_EQ(hdr.il_anchor, 1001);
  EXPECT_EQ(hdr.cl_anchor, 2000);
  EXPECT_EQ(hdr.sg_il_max, 1400);
  EXPECT_EQ(hdr.il_increment, 3);
  EXPECT_EQ(hdr.cl_increment, 2);
  // With no fourth axis in the layout the field is 0, but the increment is still 1, so dividing by
  // it stays defined.
  EXPECT_EQ(hdr.fourth_field, 0);
  EXPECT_EQ(hdr.fourth_increment, 1);
  EXPECT_EQ(hdr.max_bin_count, 1u);
}

// A subgrid given for a 2D survey file: the tiles are one inline wide, as
// for a line.
TEST(GeometryAnchor, SubgridOfA2DSurveyKeepsOneInlinePerTile) {
  idx_hdr hdr;
  hdr.survey_type = 2;
  new_volume_layout layout = rect({1, 300, 1}, {1, 300, 1});
  layout.survey_type = 2;
  adjust_brick_header(hdr, layout);
  // The second dimension still follows the step rule, 300 / 18 = 16. Because the layout does give
  // inlines here, the anchor is their first value, 1, and not INT_MIN as for a line without them.
  EXPECT_EQ(hdr.il_tile_width, 1u);
  EXPECT_EQ(hdr.cl_tile_width, 16u);
  EXPECT_EQ(hdr.il_anchor, 1);
}

// ---- Sizes ----

// The worked example: version 9, 16-bit samples, 240-byte headers, 10 x 10
// tiles, 1000 samples, 32 samples per brick.
idx_hdr example_header() {
  // The sizes that follow from this header, and that later tests rely on: a trace's slice of a
  // brick is 32 x 2 + 8 = 72 bytes; 100 traces need 13 bitmap bytes and 4 more for the checksum,
  // so extra is 17. The header brick is 100 x 240 + 17 = 24017, padded to 24020, and a sample
  // brick 100 x 72 + 17 = 7217, padded to 7220. 1000 samples fill 32 bricks, so a tile is 24020 +
  // 32 x 7220 = 255060 bytes.
  idx_hdr hdr;
  hdr.version = 9;
  hdr.survey_type = 3;
  hdr.sample_bytes = 2;
  hdr.hdr_bytes = 240;
  hdr.il_tile_width = hdr.cl_tile_width = 10;
  hdr.trace_ns = 1000;
  hdr.trace_dt = 4000;
  hdr.samples_per_brick = 32;
  hdr.il_increment = hdr.cl_increment = 1;
  hdr.sg_il_min = 1;
  hdr.sg_il_max = 100;
  hdr.sg_cl_min = 1;
  hdr.sg_cl_max = 300;
  hdr.second_field = TRACE_CL;
  hdr.max_bin_count = 1;
  return hdr;
}

struct size_case {
  const char *what;
  // Applied to a fresh example_header(), so a case states just what differs from it and cases
  // cannot affect one another.
  std::function<void(idx_hdr &)> change;
  // extra is what follows the traces in a brick (bitmap and checksum), slice the bytes one trace
  // takes in a sample brick, and the last two are whole padded bricks.
  int32_t extra, slice, hdr_brick, ns_brick;
  uint64_t tile_bytes;
  // Bytes of one whole trace as packed samples: 1000 x 2 + 32 x 8 = 2256 in the example. The 8
  // bytes per brick are there for 8-bit and 16-bit samples but not for 32-bit ones, which take a
  // plain 1000 x 4 = 4000.
  int packed_size;
};

TEST(GeometrySizes, BrickAndTileBytesByLayout) {
  const std::vector<size_case> cases = {
      {"version 9 example", [](idx_hdr &) {}, 17, 72, 24020, 7220, 255060, 2256},
      {"version 8 is laid out the same", [](idx_hdr &h) { h.version = 8; }, 17, 72, 24020, 7220,
       255060, 2256},
      {"version 4 pads to 4 bytes", [](idx_hdr &h) { h.version = 4; }, 17, 72, 24020, 7220,
       255060, 2256},
      {"version 3 pads to 4096 bytes", [](idx_hdr &h) { h.version = 3; }, 17, 72, 24576, 8192,
       32 * 8192 + 24576, 2256},
      {"version 3 sizes the bitmap from the crossline width squared",
       [](idx_hdr &h) {
         // The tile now holds 2 x 10 = 20 traces, yet the bitmap keeps 10 x 10 bits, 13 bytes.
         // Headers take 20 x 240 + 17 = 4817 bytes, which pads to 8192; samples take 20 x 72 + 17
         // = 1457, which pads to 4096.
         h.version = 3;
         h.il_tile_width = 2;
       },
       17, 72, 8192, 4096, 32 * 4096 + 8192, 2256},
      {"version 5 sizes the bitmap from the traces in the tile",
       [](idx_hdr &h) {
         // Here 20 traces need 3 bitmap bytes, so extra is 3 + 4 = 7. The bricks are 4800 + 7
         // padded to 4808 and 1440 + 7 padded to 1448. Existing volumes can be read only while
         // both bitmap rules are kept apart by version.
         h.version = 5;
         h.il_tile_width = 2;
       },
       7, 72, 4808, 1448, 32 * 1448 + 4808, 2256},
      {"versions 1 and 2 have no bitmap", [](idx_hdr &h) { h.version = 2; }, 4, 72, 24576, 8192,
       32 * 8192 + 24576, 2256},
      {"headers not stored", [](idx_hdr &h) { h.hdr_bytes = 0; }, 17, 72, 0, 7220, 32 * 7220,
       2256},
      {"32-bit samples", [](idx_hdr &h) { h.sample_bytes = 4; }, 17, 128, 24020, 12820,
       32 * 12820 + 24020, 4000},
      {"8-bit samples", [](idx_hdr &h) { h.sample_bytes = 1; }, 17, 40, 24020, 4020,
       32 * 4020 + 24020, 1256},
      {"a partial last brick still takes a whole brick", [](idx_hdr &h) { h.trace_ns = 1025; },
       17, 72, 24020, 7220, 33 * 7220 + 24020, 2050 + 33 * 8},
      {"brick-indexed: one sample of every trace per brick",
       [](idx_hdr &h) {
         // No header brick is counted although hdr_bytes is still 240, and extra holds no bitmap,
         // just 4 bytes. The brick is 100 x 2 sample bytes plus those 4 and 8 more, 212 in all,
         // while packed_size is the same as for the usual layout.
         h.brick_indexed = 1;
         h.version = 8;
       },
       4, 2, 0, 212, 32 * 212, 2256},
      {"gathers hold one fourth-dimension range per tile",
       [](idx_hdr &h) {
         // Offsets 0 to 3000 by 100 make 31 traces per tile, whatever the tile widths are. Their
         // bitmap takes 4 bytes, so extra is 8; the bricks, 31 x 240 + 8 = 7448 and 31 x 72 + 8 =
         // 2240, are multiples of 4 already and get no padding.
         h.optimize_gathers = 1;
         h.il_tile_width = h.cl_tile_width = 1;
         h.fourth_field = TRACE_OFF;
         h.sg_fourth_min = 0;
         h.sg_fourth_max = 3000;
         h.fourth_increment = 100;
       },
       8, 72, 31 * 240 + 8, 31 * 72 + 8, 32 * 2240 + 7448, 2256},
  };
  for (const size_case &c : cases) {
    SCOPED_TRACE(c.what);
    idx_hdr hdr = example_header();
    c.change(hdr);
    module_instance m;
    brick_geometry g;
    ErrorSlot error;
    ASSERT_EQ(brick_precalculate(m, geometry_settings{MODE_READ}, hdr, g, error), 0)
        << error->message;
    EXPECT_EQ(g.precalculated, 1);
    EXPECT_EQ(g.extra, c.extra);
    EXPECT_EQ(g.slice_bytes, c.slice);
    EXPECT_EQ(g.hdr_brick_bytes, c.hdr_brick);
    EXPECT_EQ(g.ns_brick_bytes, c.ns_brick);
    EXPECT_EQ(g.tile_bytes, c.tile_bytes);
    EXPECT_EQ(m.packed_size, c.packed_size);
  }
}

TEST(GeometrySizes, TileCountsAndCacheLimit) {
  // The members are the mode, the largest data file in MB and the tile cache in MB; the cache
  // limit checked below is the last one turned into bytes, 3 x 2^20.
  const geometry_settings read_with_small_cache{MODE_READ, 4095, 3};
  idx_hdr hdr = example_header();
  hdr.sg_cl_max = 205;  // 205 crosslines: 21 tiles of 10, the last one partly used
  hdr.max_bin_count = 2;
  module_instance m;
  brick_geometry g;
  ErrorSlot error;
  ASSERT_EQ(brick_precalculate(m, read_with_small_cache, hdr, g, error), 0);
  // 205 crosslines need 21 tiles of 10, and 100 inlines need 10 rows of them, 210. Two traces per
  // location double that to 420.
  EXPECT_EQ(g.tiles2d, 21);
  EXPECT_EQ(g.tiles3d, 210);
  EXPECT_EQ(g.tiles4d, 420);
  EXPECT_EQ(g.cache_limit, 3u << 20);

  idx_hdr two_d = example_header();
  two_d.survey_type = 2;
  two_d.sg_il_min = INT_MIN;
  two_d.sg_il_max = INT_MAX;
  two_d.il_tile_width = 1;
  two_d.second_field = TRACE_CMP;
  two_d.fourth_field = TRACE_OFF;
  two_d.sg_fourth_min = 0;
  two_d.sg_fourth_max = 3000;
  two_d.fourth_increment = 100;
  // A geometry is worked out once and then left alone, so a second header needs an object of its
  // own; reusing g would give back the counts of the first.
  brick_geometry g2;
  ASSERT_EQ(brick_precalculate(m, read_with_small_cache, two_d, g2, error), 0);
  // 300 cmps in tiles of 10 make 30. The inline range is the whole int32 range, but a 2D survey
  // counts it as one row, so tiles3d is also 30, and the 31 offsets multiply just the last count.
  EXPECT_EQ(g2.tiles2d, 30);
  EXPECT_EQ(g2.tiles3d, 30);
  EXPECT_EQ(g2.tiles4d, 30 * 31);

  // Tiles of one over the whole 32-bit grid, and the most bins: counts
  // that pass 64 bits stop at the largest.
  idx_hdr vast = example_header();
  vast.sg_il_min = vast.sg_cl_min = INT_MIN;
  vast.sg_il_max = vast.sg_cl_max = INT_MAX;
  vast.il_tile_width = vast.cl_tile_width = 1;
  vast.max_bin_count = INT32_MAX;
  brick_geometry g3;
  ASSERT_EQ(brick_precalculate(m, read_with_small_cache, vast, g3, error), 0) << error->message;
  EXPECT_EQ(g3.tiles2d, INT32_MAX);
  EXPECT_EQ(g3.tiles3d, INT32_MAX);
  EXPECT_EQ(g3.tiles4d, INT32_MAX);
}

TEST(GeometrySizes, HeaderDefaultsAndFieldContext) {
  struct default_case {
    uint32_t survey_type, version, dt;
    int32_t second_field;
    uint32_t vertical;
  };
  // The second field is 0 in these headers and gets its default from the survey type. That is
  // allowed for these older versions; RefusesImpossibleLayouts shows a version 9 header without
  // the field being refused.
  const std::vector<default_case> cases = {
      {3, 6, 4000, TRACE_CL, 1},   // old 3D volume: crossline, time
      {2, 7, 500, TRACE_CMP, 2},   // old 2D volume: cmp; dt below 1000 is depth
  };
  for (const default_case &c : cases) {
    idx_hdr hdr = example_header();
    hdr.survey_type = c.survey_type;
    hdr.version = c.version;
    hdr.trace_dt = c.dt;
    hdr.second_field = 0;
    hdr.fourth_field = TRACE_OFF;
    hdr.fourth_increment = 1;
    field_context_t context{0, 0};
    module_instance m;
    // The module is lent a pointer to the local context, and brick_precalculate stores the second
    // and fourth fields through it. The context therefore has to outlive the call.
    m.field_context = &context;
    brick_geometry g;
    ErrorSlot error;
    ASSERT_EQ(brick_precalculate(m, geometry_settings{MODE_READ}, hdr, g, error), 0);
    EXPECT_EQ(hdr.second_field, c.second_field);
    EXPECT_EQ(hdr.vertical_dimension, c.vertical);
    EXPECT_EQ(context[0], c.second_field);
    EXPECT_EQ(context[1], static_cast<int>(TRACE_OFF));
  }
}

TEST(GeometrySizes, RunsOnceAndWaitsForTheFirstTraceInUpdate) {
  const geometry_settings update{MODE_UPDATE};
  module_instance m;
  idx_hdr hdr = example_header();
  // An update can open before the trace length is known. The call then succeeds without working
  // anything out and leaves precalculated at 0, so a return of 0 alone does not mean that the
  // sizes are usable.
  hdr.trace_ns = hdr.trace_dt = 0;
  brick_geometry g;
  ErrorSlot error;
  ASSERT_EQ(brick_precalculate(m, update, hdr, g, error), 0);
  EXPECT_EQ(g.precalculated, 0);
  EXPECT_EQ(g.tile_bytes, 0u);

  hdr.trace_ns = 1000;
  hdr.trace_dt = 4000;
  ASSERT_EQ(brick_precalculate(m, update, hdr, g, error), 0);
  EXPECT_EQ(g.tile_bytes, 255060u);
  // Callers may repeat the call freely, but a header changed after the first full one has no
  // effect on the geometry.
  hdr.trace_ns = 2000;  // already worked out: nothing changes
  ASSERT_EQ(brick_precalculate(m, update, hdr, g, error), 0);
  EXPECT_EQ(g.tile_bytes, 255060u);
}

// A header read from an index describes tiles that were written: sizes
// that no writer could have used mean the index is damaged.
TEST(GeometrySizes, RefusesStoredLayoutsNoWriterMade) {
  struct Case {
    const char *what;
    std::function<void(idx_hdr &)> change;
    const char *message;  // "" when the layout is accepted
  };
  // Two of the byte counts can be followed by hand. With 0xFFFFFFFF samples per brick, one trace's
  // slice is 2 x 4294967295 + 8 = 8589934598 bytes, too large before the other traces are counted.
  // With the huge widths the trace count stops at 2147483647, and the header brick is that times
  // 240 plus 268435456 bitmap bytes and 4, which is 515664510740.
  const std::vector<Case> cases = {
      {"headers of another length", [](idx_hdr &h) { h.hdr_bytes = 100000; },
       "volume index is corrupt: unusable volume header (hdr_bytes is 100000)"},
      {"a tile larger than the data files may be",
       [](idx_hdr &h) { h.max_file_size = 0; },
       "volume index is corrupt: a tile of 255060 bytes does not fit in data files of "
       "max_file_size=0 MB"},
      {"bricks too large",
       [](idx_hdr &h) { h.samples_per_brick = 0xFFFFFFFFu; },
       "volume index is corrupt: a brick of 8589934598 bytes is too large; use smaller tiles "
       "or fewer samples per brick"},
      {"gathers of no trace",
       [](idx_hdr &h) {
         // Without a fourth field a gather tile holds one trace per bin, so a bin count of 0
         // leaves a tile with room for nothing.
         h.optimize_gathers = 1;
         h.max_bin_count = 0;
       },
       "volume index is corrupt: a tile of this layout holds no trace (0)"},
      {"a header of no version", [](idx_hdr &h) { h.version = 0; },
       "volume index is corrupt: unusable volume header (version is 0)"},
      {"tile widths whose product passes 64 bits",
       [](idx_hdr &h) {
         h.il_tile_width = 0xFFFFFF00u;
         h.cl_tile_width = 0x89000001u;
       },
       "volume index is corrupt: a brick of 515664510740 bytes is too large; use smaller tiles "
       "or fewer samples per brick"},
      {"no stored headers", [](idx_hdr &h) { h.hdr_bytes = 0; }, ""},
      {"a tile that fits a data file of 1 MB", [](idx_hdr &h) { h.max_file_size = 1; }, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    module_instance m;
    // The length the module uses for its trace headers. A stored header must have this length or
    // 0, meaning that headers are not stored; both ends of that rule are among the cases.
    m.header_len = 240;
    idx_hdr hdr = example_header();
    // Set before the case's change, so that a case can replace it with its own limit. The example
    // tile of 255060 bytes fits in 1 MB, 1048576 bytes, but not in 0.
    hdr.max_file_size = 4095;
    c.change(hdr);
    brick_geometry g;
    ErrorSlot error;
    geometry_settings stored{MODE_READ};
    // With this set the file size limit comes from the header's max_file_size, and a tile or brick
    // that is too large is reported as a corrupt index. In RefusesImpossibleLayouts, where it is
    // not set, the same faults are worded as a matter of settings.
    stored.header_from_disk = true;
    const int rc = brick_precalculate(m, stored, hdr, g, error);
    if (*c.message == '\0') {
      EXPECT_EQ(rc, 0) << error->message;
      continue;
    }
    EXPECT_EQ(rc, -1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, c.message);
    // A refused layout is not marked as worked out, so a caller cannot mistake half-filled sizes
    // for finished ones.
    EXPECT_EQ(g.precalculated, 0);
  }
}

TEST(GeometrySizes, DctWritesOneSampleBrickPerTile) {
  module_instance m;
  idx_hdr hdr = example_header();
  hdr.compression = COMPRESSION_DCT;
  hdr.sample_bytes = 4;
  brick_geometry g;
  ErrorSlot error;
  ASSERT_EQ(brick_precalculate(m, geometry_settings{MODE_WRITE}, hdr, g, error), 0);
  // The header passed in is itself changed: samples_per_brick goes from 32 to the trace length,
  // 1000. A tile is then one header brick and one sample brick, and the compressor gets the tile
  // as a single block of 1000 x 10 x 10.
  EXPECT_EQ(hdr.samples_per_brick, 1000u);
  EXPECT_EQ(g.tile_bytes, uint64_t(g.ns_brick_bytes) + g.hdr_brick_bytes);
  EXPECT_EQ(brick_comp_dimension(hdr), (std::array<int32_t, 3>{1000, 10, 10}));
}

// A header read from a damaged index, or settings that leave no room for a
// tile: refused with an error, never a crash.
TEST(GeometrySizes, RefusesImpossibleLayouts) {
  struct Case {
    const char *what;
    // Passed as the settings' limit, which is the one that counts for a header not marked as read
    // from disk. Most cases use 4095 so that the limit does not hide the fault being tested.
    int file_size_mb;
    std::function<void(idx_hdr &)> change;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"file size too small", 0, [](idx_hdr &) {},
       "max file size (0 MB) is too small to hold even one tile (255060 bytes)"},
      {"three bytes per sample", 4095, [](idx_hdr &h) { h.sample_bytes = 3; },
       "invalid bytes per sample: 3"},
      {"no second field in a new header", 4095, [](idx_hdr &h) { h.second_field = 0; },
       "volume index is corrupt: a version 9 header without a second field"},
      {"zero crossline tile width", 4095, [](idx_hdr &h) { h.cl_tile_width = 0; },
       "volume index is corrupt: unusable volume header (cl_tile_width is 0)"},
      {"zero inline increment", 4095, [](idx_hdr &h) { h.il_increment = 0; },
       "volume index is corrupt: unusable volume header (il_increment is 0)"},
      {"no survey type", 4095, [](idx_hdr &h) { h.survey_type = 0; },
       "volume index is corrupt: unusable volume header (survey_type is 0)"},
      {"no samples per brick", 4095, [](idx_hdr &h) { h.samples_per_brick = 0; },
       "volume index is corrupt: unusable volume header (samples_per_brick is 0)"},
      {"no sample size", 4095, [](idx_hdr &h) { h.sample_bytes = 0; },
       "volume index is corrupt: unusable volume header (sample_bytes is 0)"},
      // Versions 3 and 4 sized the bitmap from the crossline width alone.
      {"old bitmap narrower than the tile", 4095,
       [](idx_hdr &h) {
         // The bitmap keeps 10 x 10 bits, 13 bytes, while the tile has 20 x 10 = 200 traces.
         // Accepting such a header would let bitmap indexes run past the map into the checksum.
         h.version = 4;
         h.il_tile_width = 20;
       },
       "volume index is corrupt: a brick bitmap of 13 bytes cannot hold the 200 traces of a "
       "tile"},
      // 4 GiB tiles do not fit the cache's 32-bit offsets, whatever the file size.
      {"bricks too large", INT_MAX,
       [](idx_hdr &h) {
         // 4,000,000 traces of 4000 bytes, 500,000 bitmap bytes and 4 for the checksum make
         // 16000500004. INT_MAX as the file size keeps that limit from being the reason for the
         // refusal.
         h.il_tile_width = h.cl_tile_width = 2000;
         h.sample_bytes = 4;
         h.samples_per_brick = 1000;
       },
       "a brick of 16000500004 bytes is too large; use smaller tiles or fewer samples per brick"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    module_instance m;
    idx_hdr hdr = example_header();
    c.change(hdr);
    brick_geometry g;
    ErrorSlot error;
    EXPECT_EQ(brick_precalculate(m, geometry_settings{MODE_READ, c.file_size_mb}, hdr, g, error),
              -1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(g.precalculated, 0);
  }
}

// ---- Messages before a write ----

struct advice_case {
  const char *what;
  int mode;
  // In MB, the same unit as the tile_cache values the messages recommend.
  int tile_cache;
  std::function<void(idx_hdr &)> change;
  // The whole of what goes to stderr, compared exactly; an empty string means that nothing may be
  // printed.
  const char *printed;
};

TEST(GeometryAdvice, CacheRecommendations) {
  // The recommendation is the room for one row of tiles, rounded up to whole MB. Inline-sorted
  // input keeps 30 tiles of 255060 bytes open, 7.3 MB, hence 8; crossline-sorted input keeps 10,
  // 2.4 MB, hence 3. A survey one tile wide gets no advice even with no cache.
  const std::vector<advice_case> cases = {
      {"3D: 10 x 30 tiles of 255060 bytes", MODE_WRITE, 1, [](idx_hdr &) {},
       "zemio Warning: Cache may be too small for an efficient write!  For this data, recommend "
       "tile_cache=8 if input is inline-sorted, or tile_cache=3 if data is crossline-sorted.\n"
       "This calculation assumes that you'll be writing the entire subgrid.\n"},
      {"3D with fourth-dimension bins and two traces per bin", MODE_WRITE, 1,
       [](idx_hdr &h) {
         // 31 offsets of two bins multiply the tiles kept open by 62, which turns 7.3 MB into
         // 452.4 and 2.4 MB into 150.8, rounded up to 453 and 151.
         h.fourth_field = TRACE_OFF;
         h.sg_fourth_min = 0;
         h.sg_fourth_max = 3000;
         h.fourth_increment = 100;
         h.max_bin_count = 2;
       },
       "zemio Warning: Cache may be too small for an efficient write!  For this data, recommend "
       "tile_cache=453 if input is inline-sorted, or tile_cache=151 if data is crossline-sorted.\n"
       "This calculation assumes that you'll be writing the entire subgrid.\n"},
      {"3D cache large enough", MODE_WRITE, 8, [](idx_hdr &) {}, ""},
      {"3D a single tile across", MODE_WRITE, 0, [](idx_hdr &h) { h.sg_il_max = 5; }, ""},
      {"no advice outside write mode", MODE_READ, 0, [](idx_hdr &) {}, ""},
      {"2D with 100 bins", MODE_WRITE, 2,
       [](idx_hdr &h) {
         // A tile of 11 traces is 2648 + 32 x 800 = 28248 bytes. The 100 bins of a location lie in
         // 100 tiles, 2.7 MB together, so a cache of 2 is just too small and 3 is advised.
         h.survey_type = 2;
         h.sg_il_min = INT_MIN;
         h.sg_il_max = INT_MAX;
         h.il_tile_width = 1;
         h.cl_tile_width = 11;
         h.sg_cl_max = 198;
         h.second_field = TRACE_CMP;
         h.max_bin_count = 100;
       },
       "zemio Warning: Cache may be too small for an efficient write!  For this data, recommend "
       "tile_cache=3 if input is cmp-sorted.\nThis calculation assumes that you'll be writing the "
       "entire subgrid.\n"},
      {"gathers", MODE_WRITE, 0,
       [](idx_hdr &h) {
         // A gather fits in one tile of 79128 bytes, so the smallest whole number of MB is enough,
         // whatever the sort order.
         h.optimize_gathers = 1;
         h.il_tile_width = h.cl_tile_width = 1;
         h.fourth_field = TRACE_OFF;
         h.sg_fourth_min = 0;
         h.sg_fourth_max = 3000;
         h.fourth_increment = 100;
       },
       "zemio Warning: Cache is too small for an efficient write!  For this data, recommend "
       "tile_cache=1\n"},
      {"unknown subgrid minimum", MODE_READ, 0, [](idx_hdr &h) { h.sg_il_min = INT_MIN; },
       "zemio Warning: unexpected min values: please tell " ZEMIO_SUPPORT_CONTACT "\n"},
  };
  for (const advice_case &c : cases) {
    SCOPED_TRACE(c.what);
    module_instance m;
    idx_hdr hdr = example_header();
    c.change(hdr);
    brick_geometry g;
    ErrorSlot error;
    ::testing::internal::CaptureStderr();
    // The return value is left out on purpose of the comparison: advice is a warning and is judged
    // by the printed text alone.
    brick_precalculate(m, geometry_settings{c.mode, 4095, c.tile_cache}, hdr, g, error);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed);
  }
}

// ---- Tiles, regions and names ----

TEST(GeometryTile, TracesPerTileAndCompressorExtents) {
  struct tpt_case {
    const char *what;
    std::function<void(idx_hdr &)> change;
    int32_t traces;
    std::array<int32_t, 3> dims;
  };
  // The extents are samples per brick, then the two sides of the tile. Gathers put their traces on
  // the second side and leave the third at 1, and their count ignores the tile widths, still 10
  // here: offsets 100 to 3000 by 50 give 2900 / 50 + 1 = 59. Widths above INT32_MAX are cut to it
  // one by one, as is their product, so that no count turns negative.
  const std::vector<tpt_case> cases = {
      {"patch of the grid", [](idx_hdr &h) { h.il_tile_width = 4; }, 40, {32, 4, 10}},
      {"gather of a fourth dimension",
       [](idx_hdr &h) {
         h.optimize_gathers = 1;
         h.fourth_field = TRACE_OFF;
         h.sg_fourth_min = 100;
         h.sg_fourth_max = 3000;
         h.fourth_increment = 50;
       },
       59, {32, 59, 1}},
      {"gather of bins",
       [](idx_hdr &h) {
         h.optimize_gathers = 1;
         h.max_bin_count = 12;
       },
       12, {32, 12, 1}},
      {"widths whose product passes 64 bits",
       [](idx_hdr &h) {
         h.il_tile_width = 0xFFFFFF00u;
         h.cl_tile_width = 0x89000001u;
       },
       INT32_MAX, {32, INT32_MAX, INT32_MAX}},
  };
  for (const tpt_case &c : cases) {
    SCOPED_TRACE(c.what);
    idx_hdr hdr = example_header();
    c.change(hdr);
    EXPECT_EQ(traces_per_tile(hdr), c.traces);
    EXPECT_EQ(brick_comp_dimension(hdr), c.dims);
  }
}

TEST(GeometryTile, BricksInRegion) {
  brick_geometry g;
  g.hdr_brick_bytes = 24020;
  g.ns_brick_bytes = 7220;
  struct region_case {
    uint64_t start, bytes;
    int32_t bricks;
  };
  // A region that starts at 0 includes the header brick, which counts as one whatever its size:
  // 24020 + 3 x 7220 bytes are 1 + 3 bricks. One that starts later holds sample bricks alone.
  const std::vector<region_case> cases = {
      {0, 24020 + 3 * 7220, 4}, {0, 24020, 1}, {24020, 2 * 7220, 2}, {24020 + 7220, 7220, 1}};
  for (const region_case &c : cases)
    EXPECT_EQ(bricks_in_region(g, c.start, c.bytes), c.bricks) << c.start << "+" << c.bytes;

  brick_geometry headerless = g;
  // With no header brick a region at 0 starts directly with sample bricks, so nothing may be added
  // for a header.
  headerless.hdr_brick_bytes = 0;
  EXPECT_EQ(bricks_in_region(headerless, 0, 3 * 7220), 3);
}

TEST(GeometryTileDeath, RegionsMustFollowBrickBoundaries) {
  // The threadsafe style runs the test program again for the dying statement instead of carrying
  // on in a forked copy, which matters when the process may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  brick_geometry g;
  g.hdr_brick_bytes = 24020;
  g.ns_brick_bytes = 7220;
  // This region ends on a brick boundary, 5 + 24015 + 7220 = 31240, so the wrong start is what
  // must be caught; the next one starts correctly and is one byte too long.
  EXPECT_DEATH(bricks_in_region(g, 5, 24015 + 7220), "start == 0");
  EXPECT_DEATH(bricks_in_region(g, 24020, 7221), "\\(bytes % bm->ns_brick_bytes\\) == 0");
}

TEST(GeometryNames, DataFileNames) {
  EXPECT_EQ(brick_file_name(3, std::nullopt, "vol", 0), "vol/3dvolume.0");
  // A 3D volume has a fixed base name and disregards a line name; a 2D volume uses the line name
  // as the base, so that several lines can share a directory without their files colliding.
  EXPECT_EQ(brick_file_name(3, std::string("ignored"), "/a/b", 7), "/a/b/3dvolume.7");
  EXPECT_EQ(brick_file_name(2, std::string("L1"), "vol", 12), "vol/L1.12");
}

// A damaged header's survey type, or a 2D volume opened without its line,
// is refused before any data file is named.
TEST(GeometryNames, UnknownSurveyTypeOrUnnamedLineAreRefused) {
  struct Case {
    uint32_t survey_type;
    std::optional<std::string> line;
    const char *message;  // null: accepted
  };
  // The survey type is judged apart from the line name: type 0 is refused even with a line, and
  // type 4 without one is reported for its type.
  const Case cases[] = {
      {3, std::nullopt, nullptr},
      {2, std::string("L1"), nullptr},
      {4, std::nullopt, "unexpected survey type: 4"},
      {0, std::string("L1"), "unexpected survey type: 0"},
      {2, std::nullopt, "a 2D volume needs a line name"},
  };
  for (const Case &c : cases) {
    idx_hdr hdr;
    hdr.survey_type = c.survey_type;
    ErrorSlot error;
    EXPECT_EQ(check_volume_naming(hdr, c.line, error), c.message ? -1 : 0) << c.survey_type;
    if (c.message) {
      EXPECT_EQ(error->message, c.message);
    }
  }
}

TEST(GeometryNamesDeath, NamingAnUncheckedVolumeAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // brick_file_name has no error to return, so a caller must have passed check_volume_naming
  // first; the same two bad inputs that it refuses end the process here.
  EXPECT_EXIT(brick_file_name(4, std::nullopt, "vol", 0), ::testing::KilledBySignal(SIGABRT),
              "Programmer error: data file of an unchecked volume \\(survey type 4");
  EXPECT_EXIT(brick_file_name(2, std::nullopt, "vol", 0), ::testing::KilledBySignal(SIGABRT),
              "survey type 2, no line name");
}

TEST(GeometryExtents, WidenToIncludeEachTrace) {
  idx_hdr hdr;
  // Starting with the minimum at the top and the maximum at the bottom lets the first trace set
  // both without a special case for an empty volume.
  hdr.il_min = hdr.cl_min = hdr.fourth_min = INT_MAX;
  hdr.il_max = hdr.cl_max = hdr.fourth_max = INT_MIN;
  brick_accrue_extents(hdr, 10, 200, 5);
  brick_accrue_extents(hdr, 4, 300, 9);
  EXPECT_EQ(hdr.il_min, 4);
  EXPECT_EQ(hdr.il_max, 10);
  EXPECT_EQ(hdr.cl_min, 200);
  EXPECT_EQ(hdr.cl_max, 300);
  // No fourth field: its extents are left alone.
  EXPECT_EQ(hdr.fourth_min, INT_MAX);
  EXPECT_EQ(hdr.fourth_max, INT_MIN);
  hdr.fourth_field = TRACE_OFF;
  brick_accrue_extents(hdr, 4, 200, -50);
  // The offsets 5 and 9 passed earlier left no mark, so the first value accrued after the field is
  // set becomes minimum and maximum at once.
  EXPECT_EQ(hdr.fourth_min, -50);
  EXPECT_EQ(hdr.fourth_max, -50);
}

// ---- Buffers and bitmaps ----

std::vector<unsigned char> words(std::vector<uint32_t> ws, size_t extra_bytes = 0) {
  // The words are copied as raw bits and not through float variables, so the exact NaN patterns
  // reach the function under test. The extra bytes at the end are zeros.
  std::vector<unsigned char> out(ws.size() * 4 + extra_bytes, 0);
  std::memcpy(out.data(), ws.data(), ws.size() * 4);
  return out;
}

TEST(GeometryBuffers, EmptyMeansEveryWordIsNaN) {
  struct empty_case {
    const char *what;
    std::vector<unsigned char> bytes;
    bool empty;
  };
  // A NaN has all exponent bits set and a fraction that is not zero, so 0x7F800001 counts and
  // 0x7F800000, infinity, does not. A buffer without one whole word is not called empty, even
  // though it holds no real value.
  const std::vector<empty_case> cases = {
      {"quiet NaNs", words({0x7FC00000, 0x7FC00000}), true},
      {"other NaN patterns", words({0xFFC00000, 0x7F800001}), true},
      {"one real value", words({0x7FC00000, 0x3F800000}), false},
      {"infinity is not NaN", words({0x7F800000}), false},
      {"zeros", words({0, 0}), false},
      {"trailing bytes are not a word", words({0x7FC00000}, 3), true},
      {"shorter than a word", std::vector<unsigned char>(3, 0xFF), false},
  };
  for (const empty_case &c : cases)
    EXPECT_EQ(buf_is_empty(c.bytes.data(), c.bytes.size()), c.empty) << c.what;
}

TEST(GeometryBitmap, BitsAreLeastSignificantFirstBeforeTheChecksum) {
  brick_geometry g;
  g.extra = 13 + 4;  // 100 traces: 13 bitmap bytes, then the checksum
  std::vector<unsigned char> brick(64, 0xEE);
  bitmap_init(g, 100, brick.data(), brick.size());
  unsigned char *map = bitmap_start(g, brick.data(), brick.size());
  // The map is found from the end of the brick: 64 - 17 = 47, so it covers bytes 47 to 59 and the
  // checksum bytes 60 to 63. The brick size passed in must therefore be the exact one.
  EXPECT_EQ(map, brick.data() + 64 - 17);
  for (int i = 0; i < 13; ++i) EXPECT_EQ(map[i], 0) << i;
  EXPECT_EQ(brick[63], 0xEE);  // the checksum word is not touched
  EXPECT_EQ(brick[46], 0xEE);  // nor the data before the bitmap

  for (int32_t i : {0, 7, 8, 99}) bitmap_set(g, brick.data(), brick.size(), i);
  // Trace i is bit i % 8 of byte i / 8. Traces 0 and 7 give 0x01 + 0x80 in byte 0, trace 8 the
  // lowest bit of byte 1, and trace 99 bit 3 of byte 12, which is 0x08.
  EXPECT_EQ(map[0], 0x81);
  EXPECT_EQ(map[1], 0x01);
  EXPECT_EQ(map[12], 0x08);
  EXPECT_TRUE(bitmap_get(g, brick.data(), brick.size(), 99));
  EXPECT_FALSE(bitmap_get(g, brick.data(), brick.size(), 98));

  EXPECT_EQ(bitmap_find_first_clear(g, brick.data(), brick.size(), 100), 1);
  for (int32_t i = 0; i < 100; ++i) bitmap_set(g, brick.data(), brick.size(), i);
  // A full map returns the count itself, not -1, so callers compare the result with the count. The
  // four spare bits of the last byte, 100 to 103, are still clear but are not offered.
  EXPECT_EQ(bitmap_find_first_clear(g, brick.data(), brick.size(), 100), 100);
  EXPECT_EQ(bitmap_find_first_clear(g, brick.data(), brick.size(), 0), 0);
}

TEST(GeometryBitmapDeath, IndexOutsideTheBitmap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  brick_geometry g;
  g.extra = 13 + 4;
  std::vector<unsigned char> brick(64, 0);
  // Integer division in C++ would take -1 / 8 to 0, so the index has to be rounded down to byte -1
  // for this check to stop it. 104 is the first index whose byte, 13, lies past the 13-byte map
  // and in the checksum.
  EXPECT_DEATH(bitmap_set(g, brick.data(), brick.size(), -1), "byte >= 0");
  EXPECT_DEATH(bitmap_set(g, brick.data(), brick.size(), 104), "byte < bitmap length");
}

}  // namespace
}  // namespace zemio
