// Tile keys: the FNV-1 hash, key equality, the printed form, and the
// mapping of trace coordinates to tile origins.
#include <climits>
#include <cstring>

#include "index_fixture.h"

namespace zemio::testing {
namespace {

// Checks how tiles are identified, from the raw hash up to the mapping of coordinates. The hash
// tests come first because the key tests compute their expected values with the same fnv_32_buf.
// The key tests then fix which fields equality and hashing look at, and the printed form, which
// the mapping tests use to compare keys. The make_tile_t tests build small headers, pass in a
// location and check the return code, the resulting key and what reaches stderr.
TEST(Fnv, KnownFnv1Values) {
  // Published 32-bit FNV-1 test vectors; FNV-1a gives different values
  // for every non-empty input, so these also tell the two apart.
  struct Case {
    const char *text;
    uint32_t hash;
  };
  const Case cases[] = {
      {"", 0x811c9dc5u},
      {"a", 0x050c5d7eu},
      {"foobar", 0x31f0b262u},
  };
  // The length comes from strlen, so the terminating null is left out of the hash.
  for (const Case &c : cases)
    EXPECT_EQ(fnv_32_buf(c.text, std::strlen(c.text), FNV1_32_INIT), c.hash) << '"' << c.text << '"';
}

TEST(Fnv, ContinuesFromTheGivenHash) {
  const char text[] = "foobar";
  const uint32_t first = fnv_32_buf(text, 3, FNV1_32_INIT);
  // Hashing "foo" and feeding the result in as the start value for "bar" must equal one pass over
  // all six bytes, which is what lets a key be hashed field by field.
  EXPECT_EQ(fnv_32_buf(text + 3, 3, first), fnv_32_buf(text, 6, FNV1_32_INIT));
}

TEST(Fnv, HighBytesAreTakenUnsigned) {
  // 0xff as a signed char would xor in 0xffffffff.
  const unsigned char byte = 0xff;
  // FNV-1 multiplies first and xors second, so one byte gives exactly this expression.
  EXPECT_EQ(fnv_32_buf(&byte, 1, FNV1_32_INIT), (FNV1_32_INIT * FNV_32_PRIME) ^ 0xffu);
}

TEST(TileKey, OnlyTheFourKeyFieldsCount) {
  const tile_t a = tile(120, 21, 0, 0, 3, 1);
  // The arguments run inline, crossline, file number, offset, 4D, 5D; only the file number and
  // offset differ from a.
  const tile_t moved = tile(120, 21, 7, 123456789, 3, 1);
  EXPECT_TRUE(tile_equal(a, moved));
  EXPECT_EQ(tile_hash(a), tile_hash(moved));

  int32_t fields[4] = {120, 21, 3, 1};
  // The hash covers 16 bytes, the four values in this order, so reordering them would change every
  // tile hash.
  EXPECT_EQ(tile_hash(a), fnv_32_buf(fields, sizeof fields, FNV1_32_INIT));

  // Each entry changes one key field of a, so an equality test that forgot a field would fail on
  // that entry.
  const tile_t others[] = {tile(122, 21, 0, 0, 3, 1), tile(120, 22, 0, 0, 3, 1),
                           tile(120, 21, 0, 0, 4, 1), tile(120, 21, 0, 0, 3, 2)};
  for (const tile_t &b : others) EXPECT_FALSE(tile_equal(a, b)) << tile_string(b);
}

// The two records differ in the count they are allocated with and in start, yet must compare equal
// because offset and filenum agree.
TEST(TileKey, BrickSizesAreKeyedByPlace) {
  zemsql_brick_sizes a = zemsql_brick_sizes_alloc(3);
  a.offset = 4096;
  a.filenum = 2;
  zemsql_brick_sizes b = zemsql_brick_sizes_alloc(5);
  b.offset = 4096;
  b.filenum = 2;
  b.start = 64;
  EXPECT_TRUE(tile_brick_sizes_equal(a, b));
  EXPECT_EQ(tile_brick_sizes_hash(a), tile_brick_sizes_hash(b));
  uint64_t offset = 4096;
  uint32_t filenum = 2;
  // The offset's 8 bytes go in first and the file number's 4 bytes continue from that hash; the
  // order is part of the result.
  EXPECT_EQ(tile_brick_sizes_hash(a),
            fnv_32_buf(&filenum, 4, fnv_32_buf(&offset, 8, FNV1_32_INIT)));
  b.filenum = 3;
  EXPECT_FALSE(tile_brick_sizes_equal(a, b));
}

TEST(TileKey, PrintedForm) {
  EXPECT_EQ(tile_string(tile(120, -21, 9, 9, 300, 4)), "il=120,cl=-21,4D=300,5D=4");
  EXPECT_EQ(tile_string(tile(INT_MIN, INT_MAX, 0, 0)), "il=-2147483648,cl=2147483647,4D=0,5D=0");
}

// ---- make_tile_t ------------------------------------------------------------

struct TileCase {
  const char *name;
  idx_hdr hdr;
  bool ignore_subgrid;
  int32_t d1, d2, d4, d5;
  int rc;
  tile_t expected;  // key fields only, when rc is 0
};

// With step 1 a tile spans 10 inlines instead of 20. Inline 95 is 5 below the anchor, (2^32 - 5)
// mod 10 = 1, so its tile starts at 94.
idx_hdr wide_anchor_header() {  // anchor 100, increment 1, tile width 10
  idx_hdr h = grid_header();
  h.il_increment = 1;
  return h;
}

idx_hdr two_d_header() {
  idx_hdr h = grid_header();
  h.survey_type = 2;
  // An anchor of INT_MIN with step and width 1 makes each inline its own origin. The distance 7 -
  // INT_MIN does not fit a signed 32-bit int.
  h.il_anchor = INT_MIN;
  h.il_increment = 1;
  h.il_tile_width = 1;
  h.sg_il_min = INT_MIN;
  h.sg_il_max = INT_MAX;
  h.second_field = 8;  // cmp
  h.cl_anchor = 1000;
  h.sg_cl_min = 1000;
  h.sg_cl_max = 2000;
  h.cl_increment = 5;
  // Eleven crosslines at step 5 span 55, so 1060 is 60 past the anchor, 60 mod 55 = 5, and the
  // origin is 1055.
  h.cl_tile_width = 11;
  return h;
}

// Without gathers the fourth value 300 stays in the key as 300; with gathers the same value gives
// 0.
idx_hdr fourth_header(bool gathers) {
  idx_hdr h = grid_header();
  h.fourth_field = 3;  // off
  h.fourth_anchor = 100;
  h.sg_fourth_min = 100;
  h.sg_fourth_max = 1000;
  h.fourth_increment = 100;
  h.optimize_gathers = gathers;
  return h;
}

// An origin is the coordinate less its distance from the anchor modulo step times width. Inline
// 136 is 36 past 100, 36 mod 20 = 16, giving 120; crossline 25 is 24 past 1, 24 mod 10 = 4, giving
// 21.
TEST(MakeTile, MapsCoordinatesToTileOrigins) {
  const TileCase cases[] = {
      {"first grid point", grid_header(), false, 100, 1, 0, 0, 0, tile(100, 1, 0, 0)},
      {"inside a tile", grid_header(), false, 136, 25, 0, 0, 0, tile(120, 21, 0, 0)},
      {"last point of a tile", grid_header(), false, 118, 10, 0, 0, 0, tile(100, 1, 0, 0)},
      {"bin number passes through", grid_header(), false, 136, 25, 3, 2, 0,
       tile(120, 21, 0, 0, 3, 2)},
      // Below the anchor the unsigned remainder wraps: (2^32 - 2) mod 20 = 14.
      {"below the anchor wraps", grid_header(), true, 98, 1, 0, 0, 0, tile(84, 1, 0, 0)},
      {"below the anchor, step 1", wide_anchor_header(), true, 95, 1, 0, 0, 0, tile(94, 1, 0, 0)},
      {"2D keeps D1", two_d_header(), false, 0, 1060, 0, 0, 0, tile(0, 1055, 0, 0)},
      {"fourth value on its step", fourth_header(false), false, 136, 25, 300, 0, 0,
       tile(120, 21, 0, 0, 300, 0)},
      {"gathers put every 4th value in one tile", fourth_header(true), false, 136, 25, 300, 1, 0,
       tile(120, 21, 0, 0, 0, 1)},
      {"inline off the grid", grid_header(), false, 135, 25, 0, 0, -1, {}},
      {"crossline outside the subgrid", grid_header(), false, 136, 101, 0, 0, -1, {}},
      {"inline outside the subgrid", grid_header(), false, 98, 1, 0, 0, -1, {}},
      {"ignore_subgrid lets it in", grid_header(), true, 200, 150, 0, 0, 0, tile(200, 141, 0, 0)},
      {"fourth value off its step", fourth_header(false), false, 136, 25, 250, 0, -1, {}},
      {"fourth value outside its range", fourth_header(false), false, 136, 25, 1100, 0, -1, {}},
      {"2D is not checked on inline", two_d_header(), false, 7, 1000, 0, 0, 0, tile(7, 1000, 0, 0)},
  };
  for (const TileCase &c : cases) {
    SCOPED_TRACE(c.name);
    tile_key_rules rules;
    rules.ignore_subgrid = c.ignore_subgrid;
    // No row expects -5, so a key left unfilled on success would be noticed.
    tile_t key = tile(-5, -5, 77, 999);
    ASSERT_EQ(make_tile_t(c.hdr, key, c.d1, c.d2, c.d4, c.d5, rules), c.rc);
    EXPECT_EQ(key.filenum, 77u);  // the location is not the key maker's business
    EXPECT_EQ(key.offset, 999u);
    if (c.rc == 0) {
      // The printed form leaves out file number and offset, so only the key fields are compared
      // here.
      EXPECT_EQ(tile_string(key), tile_string(c.expected));
    }
  }
}

TEST(MakeTile, ReportsAsWarningsOnlyWhenAsked) {
  struct Case {
    const char *name;
    idx_hdr hdr;
    int32_t d1, d2, d4;
    const char *warning;
  };
  // The values outside the subgrid are still whole steps from the anchor, such as 200 = 100 + 50 x
  // 2, so the range message is expected and not the grid one.
  const Case cases[] = {
      {"inline off grid", grid_header(), 135, 25, 0,
       "zemio Warning: inline value isn't on the grid (il=135; grid is increment=2 relative to "
       "100)\n"},
      {"crossline off grid", [] { auto h = grid_header(); h.cl_increment = 2; return h; }(), 136,
       26, 0,
       "zemio Warning: cl value isn't on the grid (cl=26; grid is increment=2 relative to 1)\n"},
      {"fourth off grid", fourth_header(false), 136, 25, 250,
       "zemio Warning: off value isn't on the grid (off=250; grid is increment=100 relative to "
       "100)\n"},
      {"inline outside", grid_header(), 200, 25, 0,
       "zemio Warning: inline value (200) outside the subgrid\n"},
      {"crossline outside", grid_header(), 136, 0, 0,
       "zemio Warning: cl value (0) outside the subgrid\n"},
      {"fourth outside", fourth_header(false), 136, 25, 0,
       "zemio Warning: off value (0) outside the subgrid\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool writing : {true, false}) {
      tile_t key;
      tile_key_rules rules;
      rules.warn_when_refused = writing;
      ::testing::internal::CaptureStderr();
      const int rc = make_tile_t(c.hdr, key, c.d1, c.d2, c.d4, 0, rules);
      // The capture must end before the next pass starts another, as only one can be active at a
      // time.
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(err, writing ? c.warning : "") << "writing " << writing;
    }
  }
}

TEST(MakeTile, VerboseReadRunsTraceTheReason) {
  set_verbose(true);
  tile_t key;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(make_tile_t(grid_header(), key, 200, 25, 0, 0), -1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Verbose is a global switch, so it goes off again for the tests that follow.
  set_verbose(false);
  // Only the end of the line is matched, from the closing bracket of its prefix onwards.
  EXPECT_NE(err.find(") inline value (200) outside the subgrid\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Warning"), std::string::npos) << err;
}

// Unlike a location off the grid, which returns -1, a negative 4D or 5D aborts. EXPECT_EXIT runs
// each call in a child process, so the test itself survives.
TEST(MakeTileDeathTest, NegativeBinsAreProgrammerErrors) {
  tile_t key;
  EXPECT_EXIT(make_tile_t(grid_header(), key, 100, 1, -1, 0), ::testing::KilledBySignal(SIGABRT),
              "^programmer error: 4thD < 0 \\(-1\\)\n$");
  EXPECT_EXIT(make_tile_t(grid_header(), key, 100, 1, 0, -3), ::testing::KilledBySignal(SIGABRT),
              "^programmer error: 5thD < 0 \\(-3\\)\n$");
}

TEST(MakeTile, HeaderWithoutAGridPlacesNothing) {
  // A zero step would otherwise be a division by zero.
  idx_hdr h = grid_header();
  h.cl_tile_width = 0;
  tile_t key;
  // The location is the anchor itself, so neither range nor step can be the cause of the refusal.
  EXPECT_EQ(make_tile_t(h, key, 100, 1, 0, 0), -1);
  h = fourth_header(false);
  h.fourth_increment = 0;
  EXPECT_EQ(make_tile_t(h, key, 100, 1, 100, 0), -1);
}

TEST(MakeTile, ExtremeValuesDoNotTrap) {
  // INT_MIN % -1 traps on x86; the grid test must not go that way.
  tile_key_rules rules;
  // Without this INT_MIN would be refused as outside the subgrid and might never reach the
  // division.
  rules.ignore_subgrid = true;
  idx_hdr h = grid_header();
  h.il_anchor = 0;
  h.il_increment = -1;
  h.il_tile_width = 1;
  tile_t key;
  EXPECT_EQ(make_tile_t(h, key, INT_MIN, 1, 0, 0, rules), 0);
}

}  // namespace
}  // namespace zemio::testing
