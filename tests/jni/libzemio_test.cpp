// The tile library's C interface: brick numbering and byte counts, the
// region checks and their messages, whole tiles and single bricks, the
// index rules it opens volumes with, and failures of the disk.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/byteorder.h"
#include "base/checksum.h"
#include "base/fault_injection.h"
#include "base/modes.h"
#include "base/query_fields.h"
#include "brick/open_close.h"
#include "index/fnv.h"
#include "jni/libzemio.h"
#include "library_volume.h"
#include "test_support.h"

namespace zemio {
namespace {

using testing::ScratchDir;

// A 3D grid of inlines and crosslines 1..8 in tiles of 4 x 4, time, with
// stored headers and 32-bit samples.
struct layout {
  // The defaults give 1000 / 32, rounded up, or 32 sample bricks, the last holding only 8 samples.
  // Many tests use {50, 16} instead: four bricks, the last with 2 samples.
  uint32_t ns = 1000;
  uint32_t samples_per_brick = 32;
  // Without stored headers a tile has no header brick, but sample bricks are still numbered from
  // 1.
  bool headers = true;
};

// The survey type is fixed at 3D. libzemio_new returns null for a mode it does not know, and the
// helpers below use the result unchecked, so they must be given a valid mode.
std::unique_ptr<libzemio_volume> new_volume(int mode, ErrorSlot &error) {
  return libzemio_new(mode, 3, error);
}

// Fills in everything a new volume needs before libzemio_open. The 8 x 8 grid makes four tiles,
// starting at 1 and 5 on each axis, with 16 trace slots each. The tests of refusals start from
// this and take single settings away.
void describe(libzemio_volume &v, const layout &l) {
  v.file_size_mb = 100;
  v.tile_size = {4, 4};
  v.vertical_dimension = 1;
  idx_hdr &h = v.hdr();
  h.sample_bytes = 4;
  h.samples_per_brick = l.samples_per_brick;
  h.sg_il_min = 1;
  h.sg_il_max = 8;
  h.il_increment = 1;
  h.sg_cl_min = 1;
  h.sg_cl_max = 8;
  h.cl_increment = 1;
  h.second_field = TRACE_CL;
  h.trace_ns = l.ns;
  h.trace_dt = 4000;
  h.trace_delrt = 8000;
  h.hdr_bytes = l.headers ? 240 : 0;
}

// The order is describe, open, geometry: the settings must be there when the volume is opened, and
// tests take brick sizes from the geometry. Failures are reported with EXPECT because a function
// that returns a value cannot use ASSERT, so the volume comes back even after a failure.
std::unique_ptr<libzemio_volume> create(const std::string &path, const layout &l = {}) {
  ErrorSlot error;
  auto v = new_volume(MODE_WRITE, error);
  describe(*v, l);
  EXPECT_EQ(libzemio_open(*v, path.c_str(), error), 0) << (error ? error->message : "");
  EXPECT_EQ(libzemio_geometry(*v, error), 0) << (error ? error->message : "");
  return v;
}

// Returns null if the open fails, with the reason left in the caller's slot. No description is set
// here, since an existing volume brings its own, and the geometry is not worked out: callers that
// need it call libzemio_geometry themselves.
std::unique_ptr<libzemio_volume> open_volume(const std::string &path, int mode, ErrorSlot &error) {
  auto v = new_volume(mode, error);
  if (libzemio_open(*v, path.c_str(), error) != 0) return nullptr;
  return v;
}

// Each sample spells out its own place: inline 3, crossline 3, sample 20 gives 303020. Sample
// numbers stay below 1000, so two places never share a value, and the largest, 808999, is still
// exact in a float.
float sample_of(int il, int cl, int s) { return static_cast<float>(il * 100000 + cl * 1000 + s); }

// A whole tile starting at (d1, d2) with the traces of `present` slots:
// SU headers naming their place, samples, bitmaps in every brick.
std::vector<unsigned char> make_tile(const libzemio_volume &v, int d1, int d2,
                                     const std::vector<int> &present) {
  const brick_geometry &g = v.geometry();
  const idx_hdr &h = v.bricks->hdr;
  // Everything starts at zero, so absent slots, the unused end of the last brick and the checksum
  // fields are zero until something is stored there.
  std::vector<unsigned char> tile(g.tile_bytes, 0);
  const int spb = static_cast<int>(h.samples_per_brick);
  for (int slot : present) {
    // Slots run along the crosslines first, four to an inline: in the tile at 1,1, slot 10 is
    // inline 1 + 2 = 3 and crossline 1 + 2 = 3.
    const int il = d1 + slot / 4;
    const int cl = d2 + slot % 4;
    if (g.hdr_brick_bytes > 0) {
      unsigned char *header = tile.data() + slot * 240;
      // Byte offsets 188, 192 and 114 in the 240-byte SU header hold the inline, the crossline and
      // the number of samples.
      store<int32_t>(header + 188, il);
      store<int32_t>(header + 192, cl);
      store<uint16_t>(header + 114, static_cast<uint16_t>(h.trace_ns));
      // The bitmap of present traces starts g.extra bytes before the end of the brick, one bit per
      // slot with the lowest bit first. Slot 10 sets bit 2 of byte 1. A trace without its bit
      // counts as absent, whatever its samples are.
      tile[g.hdr_brick_bytes - g.extra + slot / 8] |= static_cast<unsigned char>(1u << (slot % 8));
    }
    for (int b = 0; b < libzemio_sample_bricks(v); ++b) {
      unsigned char *brick = tile.data() + g.hdr_brick_bytes + static_cast<size_t>(b) * g.ns_brick_bytes;
      for (int k = 0; k < spb; ++k) {
        const int s = b * spb + k;
        // Within a brick each slot has spb samples in a row. The last brick runs past the end of
        // the trace when spb does not divide it: with 50 samples and 16 per brick, only samples 48
        // and 49 are stored in it.
        if (s < static_cast<int>(h.trace_ns)) store<float>(brick + slot * spb * 4 + k * 4, sample_of(il, cl, s));
      }
      brick[g.ns_brick_bytes - g.extra + slot / 8] |= static_cast<unsigned char>(1u << (slot % 8));
    }
  }
  return tile;
}

// Any position inside a tile gives the key of the whole tile, so key_of(v, 2, 3) and key_of(v, 1,
// 1) name the same one. The position must lie on the volume's grid, or the expectation fails.
tile_t key_of(libzemio_volume &v, int il, int cl) {
  tile_t key;
  EXPECT_EQ(libzemio_make_tile(v, key, il, cl, 0, 0), 0);
  return key;
}

std::string message(const ErrorSlot &error) { return error ? error->message : "(no error)"; }

// Returns the first column of the first row as a number, so it also serves to read single values
// such as the version. It gives -1 if the statement cannot be prepared or yields no row. The
// read-only open cannot create a missing database, and the statement is finalized before the close
// because SQLite will not close a connection that still has one.
int64_t count_rows(const std::string &db_path, const std::string &sql) {
  sqlite3 *db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt *stmt = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    n = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

// ASSERT needs a void function, and a failure leaves only this function, not the calling test. The
// flags leave out creation, so a wrong path fails and does not make an empty database.
void run_sql(const std::string &db_path, const std::string &sql) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(LibzemioNumbering, BrickStartsAndByteCounts) {
  ScratchDir dir;
  auto v = create(dir.file("v"));
  const brick_geometry &g = v->geometry();
  EXPECT_EQ(libzemio_sample_bricks(*v), 32);  // ceil(1000 / 32)
  const uint32_t hdr = static_cast<uint32_t>(g.hdr_brick_bytes);
  const uint32_t ns = static_cast<uint32_t>(g.ns_brick_bytes);
  struct Case {
    int32_t start, count;
    uint32_t bytes;
  };
  // Brick 0 is the header brick and 1 to 32 are the sample bricks, so a range has the header size
  // in it only if it starts at 0: start 0, count 3 is hdr + 2 * ns, while start 5, count 4 is 4 *
  // ns.
  for (const Case &c : {Case{0, 1, hdr}, Case{1, 1, ns}, Case{0, 3, hdr + 2 * ns},
                        Case{5, 4, 4 * ns}, Case{0, 33, hdr + 32 * ns}}) {
    EXPECT_EQ(get_brick_read_bytes(*v, c.start, c.count), c.bytes) << c.start << "," << c.count;
  }
  EXPECT_EQ(get_brick_start(*v, 0), 0u);
  EXPECT_EQ(get_brick_start(*v, 1), hdr);
  EXPECT_EQ(get_brick_start(*v, 3), hdr + 2 * ns);
  // All 33 bricks add up to exactly one tile, so nothing lies between or after them.
  EXPECT_EQ(static_cast<uint64_t>(get_brick_read_bytes(*v, 0, 33)), g.tile_bytes);
}

TEST(LibzemioNumbering, RegionChecksAndMessages) {
  ScratchDir dir;
  auto v = create(dir.file("v"));
  ErrorSlot error;
  const tile_t key = key_of(*v, 1, 1);
  std::vector<unsigned char> tile = make_tile(*v, 1, 1, {0});
  ASSERT_EQ(libzemio_write_tile(*v, key, tile.data(), static_cast<int64_t>(tile.size()), error), 0)
      << message(error);
  std::vector<unsigned char> buffer(v->geometry().tile_bytes);
  const int64_t whole = static_cast<int64_t>(buffer.size());
  struct Case {
    const char *what;
    int32_t start, count;
    int64_t buffer_bytes;
    const char *message;  // null: the read succeeds
  };
  // There are 33 bricks, numbered 0 to 32. Start 1 with count 33 would need 34. Start 33 with
  // count 0 breaks two rules and must report the count, which fixes the order of the checks. The
  // buffer test is exact: one byte too few is refused.
  const Case cases[] = {
      {"every brick", 0, 33, whole, nullptr},
      {"the last brick", 32, 1, whole, nullptr},
      {"one brick too many", 1, 33, whole,
       "startBrick + brickCount is larger than the total number of bricks"},
      {"a start past the last", 33, 0, whole, "brickCount must be at least 1"},
      {"a negative start", -1, 1, whole, "bad startBrick (-1) -- must be between 0 and 32"},
      {"no bricks", 0, 0, whole, "brickCount must be at least 1"},
      {"a buffer one byte short", 0, 33, whole - 1,
       "receiving buffer is smaller than retrieved brick data"},
  };
  for (const Case &c : cases) {
    // Each case has a slot of its own, so a message can only come from the call just made.
    ErrorSlot e;
    const int rc = libzemio_read_bricks(*v, key, c.start, c.count, buffer.data(), c.buffer_bytes, e);
    if (!c.message) {
      EXPECT_EQ(rc, 0) << c.what << ": " << message(e);
      continue;
    }
    EXPECT_EQ(rc, -1) << c.what;
    EXPECT_EQ(message(e), c.message) << c.what;
    EXPECT_EQ(e ? e->code : 0, ZEMIO_ERROR_INCONSISTENT) << c.what;
  }
  // A tile that was never written: -1 and no error.
  ErrorSlot missing;
  EXPECT_EQ(libzemio_read_bricks(*v, key_of(*v, 5, 5), 0, 1, buffer.data(), whole, missing), -1);
  EXPECT_FALSE(missing) << message(missing);
  // The plain region read of nothing succeeds.
  EXPECT_EQ(libzemio_read_tile_region(*v, key, 0, 0, buffer.data(), missing), 0);
}

TEST(LibzemioOpen, RefusalsComeInOrderAndCreateNothing) {
  ScratchDir dir;
  ErrorSlot error;
  // A refused constructor gives no object at all, so the slot is the one place where the reason
  // can be found.
  EXPECT_EQ(libzemio_new(3, 3, error), nullptr);
  EXPECT_EQ(message(error), "programmer error: invalid mode");
  error.reset();
  EXPECT_EQ(libzemio_new(MODE_READ, 1, error), nullptr);
  EXPECT_EQ(message(error), "programmer error: invalid survey type");

  struct Case {
    const char *what;
    void (*change)(libzemio_volume &);
    std::optional<std::string> line;
    const char *message;
  };
  // The first four cases also pin down the order of the checks by clearing more than one setting:
  // with both the file size and the unit missing, the file size is reported, and with the unit and
  // the tile widths missing, the unit is.
  const Case cases[] = {
      {"no file size", [](libzemio_volume &v) { v.file_size_mb = 0; v.vertical_dimension = 0; },
       std::nullopt, "initialise max_file_size before libzemio_open"},
      {"no unit", [](libzemio_volume &v) { v.vertical_dimension = 0; v.tile_size = {0, 0}; },
       std::nullopt, "initialise vertical_dimension before libzemio_open"},
      {"no inline tile width", [](libzemio_volume &v) { v.tile_size = {0, 0}; }, std::nullopt,
       "initialise il_tile_size before libzemio_open"},
      {"no crossline tile width", [](libzemio_volume &v) { v.tile_size = {4, 0}; }, std::nullopt,
       "initialise cl_tile_size before libzemio_open"},
      {"no second field", [](libzemio_volume &v) { v.hdr().second_field = 0; }, std::nullopt,
       "initialise second_field before libzemio_open"},
      {"a line name that climbs out", [](libzemio_volume &) {}, std::string("../out"),
       "invalid line name \"../out\""},
      {"a line name with a separator", [](libzemio_volume &) {}, std::string("a/b"),
       "invalid line name \"a/b\""},
      {"a line name of dots", [](libzemio_volume &) {}, std::string(".."),
       "invalid line name \"..\""},
  };
  // One path serves all the cases, which works only because a refused open leaves nothing there
  // for the next one to trip over.
  const std::string path = dir.file("refused");
  for (const Case &c : cases) {
    ErrorSlot e;
    auto v = new_volume(MODE_WRITE, e);
    describe(*v, {});
    c.change(*v);
    v->line_name = c.line;
    EXPECT_EQ(libzemio_open(*v, path.c_str(), e), -1) << c.what;
    // rfind with position 0 asks whether the text starts with the expected message, so a longer
    // ending is allowed.
    EXPECT_EQ(message(e).rfind(c.message, 0), 0u) << c.what << ": " << message(e);
    EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.0"))) << c.what;
  }
  ErrorSlot e;
  auto v = new_volume(MODE_READ, e);
  EXPECT_EQ(libzemio_open(*v, nullptr, e), -1);
  EXPECT_EQ(message(e), "programmer error: volume == NULL");
}

TEST(LibzemioTiles, WholeTilesCountTracesCarryChecksumsAndReadBackEverywhere) {
  ScratchDir dir;
  const std::string path = dir.file("v");
  // 50 samples at 16 to a brick make four sample bricks, holding samples 0..15, 16..31, 32..47 and
  // 48..49.
  const layout small{50, 16, true};
  {
    auto v = create(path, small);
    const brick_geometry &g = v->geometry();
    ErrorSlot error;
    const tile_t key = key_of(*v, 2, 3);  // the tile at 1,1
    EXPECT_EQ(key.D1, 1);
    EXPECT_EQ(key.D2, 1);
    std::vector<unsigned char> tile = make_tile(*v, 1, 1, {0, 1, 5, 10, 15});
    // The size must match exactly. The refused call must not place the tile either, or the correct
    // write that follows would be turned down as a re-write.
    EXPECT_EQ(libzemio_write_tile(*v, key, tile.data(), static_cast<int64_t>(tile.size()) - 1, error), -1);
    EXPECT_EQ(message(error), format("expected a buffer of size %llu (buffer provided is %d)",
                                     static_cast<unsigned long long>(g.tile_bytes),
                                     static_cast<int>(g.tile_bytes) - 1));
    error.reset();
    ASSERT_EQ(libzemio_write_tile(*v, key, tile.data(), static_cast<int64_t>(tile.size()), error), 0)
        << message(error);
    // The count is the number of slots marked present in the tile, not its 16 slots.
    EXPECT_EQ(v->hdr().trace_count, 5);
    // Every brick carries its checksum, in the caller's buffer too.
    for (size_t at = 0; at < tile.size();) {
      const size_t length = at == 0 ? static_cast<size_t>(g.hdr_brick_bytes)
                                    : static_cast<size_t>(g.ns_brick_bytes);
      EXPECT_EQ(load<uint32_t>(tile.data() + at + length - 4), zemio_csum(0, tile.data() + at, length - 4))
          << "brick at " << at;
      at += length;
    }
    // A tile is written whole only once; even a tile with other contents is refused at a place
    // already in the index.
    std::vector<unsigned char> again = make_tile(*v, 1, 1, {0});
    EXPECT_EQ(libzemio_write_tile(*v, key, again.data(), static_cast<int64_t>(again.size()), error), -1);
    EXPECT_EQ(message(error), "re-writing an existing tile not yet supported");

    // One trace out of bricks the caller holds: bricks 2 and 3 hold
    // samples 16..47.
    std::vector<unsigned char> bricks(2 * static_cast<size_t>(g.ns_brick_bytes));
    error.reset();
    ASSERT_EQ(libzemio_read_bricks(*v, key, 2, 2, bricks.data(), static_cast<int64_t>(bricks.size()), error), 0);
    auto trace = zemio_alloc_trace();
    // Inline 3 and crossline 3 are slot 10, which is present. The buffer starts with brick 2, and
    // samples 20..29 come out of it, numbered from 0 in the trace.
    ASSERT_EQ(libzemio_get_trace(*v, key, bricks.data(), static_cast<int64_t>(bricks.size()), 3, 3,
                                 2, 20, 10, *trace, error), 0)
        << message(error);
    EXPECT_EQ(trace->ns, 10);
    EXPECT_EQ(trace->il, 3);
    EXPECT_EQ(trace->second, 3);
    EXPECT_EQ(trace->dt, 4000);
    // The start time moves with the first sample asked for: 20 samples of 4000 on top of the
    // volume's 8000 make 88000.
    EXPECT_EQ(trace->delrt, 20 * 4000 + 8000);
    EXPECT_EQ(trace->is_time, 1);
    for (int s = 0; s < 10; ++s) EXPECT_EQ(trace->samples[s], sample_of(3, 3, 20 + s)) << s;

    struct Bad {
      const char *what;
      int il, cl, brick, first, count;
      std::string message;
    };
    // The upper bound in the tile messages is exclusive, so inline 5 belongs to the next tile. The
    // buffer holds samples 16..47: a request for 40 to 50 ends inside the trace but outside the
    // buffer. One for 45 to 55 breaks both limits and reports the trace, so that check comes
    // first. Inline 2, crossline 1 is slot 4, which was never marked.
    const Bad bad[] = {
        {"an inline past the tile", 5, 3, 2, 20, 10,
         "tile il=1,cl=1,4D=0,5D=0 contains inlines between 1 and 5, but you asked for 5"},
        {"a crossline before the tile", 3, 0, 2, 20, 10,
         "tile il=1,cl=1,4D=0,5D=0 contains crosslines between 1 and 5, but you asked for 0"},
        {"samples outside the bricks held", 3, 3, 2, 40, 10, "samples 40 - 50 are not in the"},
        {"samples before the bricks held", 3, 3, 2, 0, 10, "samples 0 - 10 are not in the"},
        {"samples past the trace", 3, 3, 2, 45, 10, "samples 45 - 55 are not in the traces"},
        {"an empty slot", 2, 1, 2, 20, 10, "no trace at IL/CL 2/1"},
    };
    for (const Bad &b : bad) {
      ErrorSlot e;
      EXPECT_EQ(libzemio_get_trace(*v, key, bricks.data(), static_cast<int64_t>(bricks.size()), b.il,
                                   b.cl, b.brick, b.first, b.count, *trace, e), -1)
          << b.what;
      EXPECT_EQ(message(e).rfind(b.message, 0), 0u) << b.what << ": " << message(e);
    }
    // The header brick read with the bricks: the SU header of the trace.
    std::vector<unsigned char> whole(g.tile_bytes);
    ASSERT_EQ(libzemio_read_bricks(*v, key, 0, 2, whole.data(), static_cast<int64_t>(whole.size()), error), 0);
    // The byte count passed covers just the two bricks read, not the larger buffer. Brick 0 is the
    // header brick here and brick 1 gives samples 0..15; inline 2, crossline 2 is slot 5.
    ASSERT_EQ(libzemio_get_trace(*v, key, whole.data(), g.hdr_brick_bytes + g.ns_brick_bytes, 2, 2, 0,
                                 0, 16, *trace, error), 0)
        << message(error);
    EXPECT_EQ(load<int32_t>(trace->header + 188), 2);
    EXPECT_EQ(load<int32_t>(trace->header + 192), 2);
    EXPECT_EQ(trace->samples[15], sample_of(2, 2, 15));
    ASSERT_EQ(libzemio_close(v.get(), error), 0) << message(error);
  }
  // The program's reader finds the traces the tile carried, and only them.
  const testing::read_result read = testing::read_small_volume(path, "il:1-4+cl:1-4");
  ASSERT_FALSE(read.error) << read.error->message;
  ASSERT_EQ(read.traces.size(), 5u);
  for (const testing::read_trace_result &t : read.traces)
    for (int s = 0; s < 50; ++s) ASSERT_EQ(t.samples[s], sample_of(t.il, t.cl, s)) << t.il << "/" << t.cl;
}

TEST(LibzemioBricks, BricksFindTheirTilesPlaceAndWidenTheExtents) {
  ScratchDir dir;
  const std::string path = dir.file("v");
  auto v = create(path, {50, 16, false});
  const brick_geometry &g = v->geometry();
  ASSERT_EQ(g.hdr_brick_bytes, 0);
  ErrorSlot error;
  std::vector<unsigned char> brick(static_cast<size_t>(g.ns_brick_bytes), 0x11);
  const tile_t key = key_of(*v, 5, 5);
  // The buffer length of 3 would be wrong for any brick, yet the call returns 0: brick 0 is passed
  // over before the size is looked at, and the tile gets no entry in the index.
  EXPECT_EQ(libzemio_write_brick(*v, key, 0, brick.data(), 3, error), 0) << "brick 0 is ignored";
  EXPECT_FALSE(index_lookup(v->bricks->index, key));

  struct Bad {
    const char *what;
    int32_t brick;
    int64_t bytes;
    std::string message;
  };
  // Fifty samples in bricks of 16 make four sample bricks, so brick 5 is the first one past the
  // end. The tile is not in the index yet, which lets the check after the loop show that the
  // refusals come before a place is given out.
  const Bad bad[] = {
      {"a negative brick", -1, g.ns_brick_bytes,
       "unable to write an indexed brick without a valid brick index"},
      {"a brick of the wrong size", 1, g.ns_brick_bytes - 1,
       format("unable to write brick (%d bytes): not the same as volume data brick size (%d bytes)",
              g.ns_brick_bytes - 1, g.ns_brick_bytes)},
      {"a brick past the last", 5, g.ns_brick_bytes,
       "unable to write brick 5: the tiles of this volume have bricks 1 to 4"},
  };
  for (const Bad &b : bad) {
    ErrorSlot e;
    EXPECT_EQ(libzemio_write_brick(*v, key, b.brick, brick.data(), b.bytes, e), -1) << b.what;
    EXPECT_EQ(message(e), b.message) << b.what;
  }
  EXPECT_FALSE(index_lookup(v->bricks->index, key)) << "refused bricks place nothing";

  // Places no tile can have: off the grid, outside it, or a negative bin
  // (which the engine's key maker takes for its own mistake).
  struct NoPlace {
    const char *what;
    int32_t il, cl, bin, fifth;
  };
  const NoPlace no_place[] = {
      {"an inline outside the grid", 40, 5, 0, 0},
      {"a crossline outside the grid", 5, -4, 0, 0},
      {"a negative bin", 5, 5, -1, 0},
      {"a negative fifth value", 5, 5, 0, -3},
      {"the most negative bin", 5, 5, INT32_MIN, 0},
  };
  // These must come back as -1 from libzemio_make_tile, before a key exists that could be passed
  // on. INT32_MIN is tried separately because it has no positive counterpart in 32 bits.
  for (const NoPlace &p : no_place) {
    tile_t nowhere;
    EXPECT_EQ(libzemio_make_tile(*v, nowhere, p.il, p.cl, p.bin, p.fifth), -1) << p.what;
  }

  // The first brick accepted gives the whole tile its place in the index, although it is brick 2
  // and brick 1 has not been written.
  ASSERT_EQ(libzemio_write_brick(*v, key, 2, brick.data(), g.ns_brick_bytes, error), 0) << message(error);
  const std::optional<tile_t> placed = index_lookup(v->bricks->index, key);
  ASSERT_TRUE(placed);
  // The checksum is stored into the caller's buffer, over its last four bytes. The comparison
  // after the read relies on that, since it includes those bytes.
  EXPECT_EQ(load<uint32_t>(brick.data() + brick.size() - 4), zemio_csum(0, brick.data(), brick.size() - 4));
  std::vector<unsigned char> other(static_cast<size_t>(g.ns_brick_bytes), 0x22);
  // Position 8,8 lies in the tile that starts at 5,5, so this brick and the next one go to the
  // same tile and the same brick 4. Unlike a whole tile, a brick may be written again.
  ASSERT_EQ(libzemio_write_brick(*v, key_of(*v, 8, 8), 4, other.data(), g.ns_brick_bytes, error), 0);
  ASSERT_EQ(libzemio_write_brick(*v, key, 4, other.data(), g.ns_brick_bytes, error), 0);
  EXPECT_EQ(index_lookup(v->bricks->index, key)->offset, placed->offset) << "same tile, same place";

  // The buffer is twice the size needed: a larger one is accepted, and the comparisons look at the
  // first brick only.
  std::vector<unsigned char> back(2 * brick.size());
  ASSERT_EQ(libzemio_read_bricks(*v, key, 2, 1, back.data(), static_cast<int64_t>(back.size()), error), 0);
  EXPECT_TRUE(std::equal(brick.begin(), brick.end(), back.begin()));
  ASSERT_EQ(libzemio_read_bricks(*v, key, 4, 1, back.data(), static_cast<int64_t>(back.size()), error), 0);
  EXPECT_TRUE(std::equal(other.begin(), other.end(), back.begin()));
  // Whole tiles' extents: 5..8 on both axes.
  EXPECT_EQ(v->hdr().il_min, 5);
  EXPECT_EQ(v->hdr().il_max, 8);
  EXPECT_EQ(v->hdr().cl_max, 8);
  EXPECT_EQ(libzemio_close(v.get(), error), 0) << message(error);
}

// A written volume with two whole tiles, closed.
std::string two_tile_volume(const ScratchDir &dir, const std::string &name) {
  const std::string path = dir.file(name);
  auto v = create(path, {50, 16, true});
  ErrorSlot error;
  // The tiles start at inlines 1 and 5, both at crossline 1. Slots 0 and 3 put traces at
  // crosslines 1 and 4, which makes four traces in the volume. It is closed before the path is
  // returned, so tests can open it again or change its database.
  for (int d1 : {1, 5}) {
    std::vector<unsigned char> tile = make_tile(*v, d1, 1, {0, 3});
    EXPECT_EQ(libzemio_write_tile(*v, key_of(*v, d1, 1), tile.data(),
                                  static_cast<int64_t>(tile.size()), error), 0)
        << message(error);
  }
  EXPECT_EQ(libzemio_close(v.get(), error), 0) << message(error);
  return path;
}

TEST(LibzemioIndex, VersionEightTablesAndTheRulesOfOpening) {
  ScratchDir dir;
  const std::string path = two_tile_volume(dir, "v");
  const std::string db = path + "/3D-3dvolume.single.idx";
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM pragma_table_info('volume')"), 39);
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM sqlite_master WHERE name='brick_sizes_index'"), 0);
  // count_rows hands back the first column whatever it is, here the version itself.
  EXPECT_EQ(count_rows(db, "SELECT version FROM volume"), 8);

  // The program updates such a volume and keeps its header row whole.
  {
    brick_module bm;
    field_context_t context{0, 0};
    bm.field_context = &context;
    volume_settings settings;
    settings.mode = MODE_UPDATE;
    ErrorSlot error;
    ASSERT_EQ(brick_open(bm, path, O_RDWR, settings, error), 0) << message(error);
    EXPECT_EQ(brick_close(&bm, error), 0) << message(error);
    // A complete open and close in update mode has to leave the clean mark set, even when nothing
    // was added in between.
    EXPECT_EQ(count_rows(db, "SELECT clean FROM volume"), 1);
  }

  struct Case {
    const char *what;
    const char *sql;
    int code;
    std::string message;
  };
  // The two error codes tell the causes apart as the library reports them. In the last case the
  // second tile is moved by 4 bytes, so that it no longer starts on a multiple of the tile size.
  // That message is compared only up to its opening bracket, since the number after it depends on
  // the brick sizes.
  const Case cases[] = {
      {"a version 9 volume", "UPDATE volume SET version = 9", ZEMIO_ERROR_SYSTEM,
       "This volume was written with a newer version of zemio (index version 9).  This version "
       "of zemio is too old to open it."},
      {"no metadata table", "DROP TABLE metadata", ZEMIO_ERROR_INCONSISTENT,
       "failed preparing to read metadata: no such table: metadata"},
      {"a tile between two places", "UPDATE tile_index SET offset = offset + 4 WHERE D1 = 5",
       ZEMIO_ERROR_SYSTEM, "volume index is corrupt: item->offset ("},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string copy = dir.file("copy" + std::to_string(n++));
    // Each case damages its own copy, so the sound volume stays as it was and no case sees the
    // changes of another. The copy is recursive because a volume is a directory.
    std::filesystem::copy(path, copy, std::filesystem::copy_options::recursive);
    run_sql(copy + "/3D-3dvolume.single.idx", c.sql);
    ErrorSlot error;
    EXPECT_EQ(open_volume(copy, MODE_READ, error), nullptr) << c.what;
    EXPECT_EQ(message(error).rfind(c.message, 0), 0u) << c.what << ": " << message(error);
    EXPECT_EQ(error ? error->code : 0, c.code) << c.what;
  }
}

TEST(LibzemioIndex, TilesAddedInUpdateModeGoAfterTheStoredOnes) {
  ScratchDir dir;
  const std::string path = two_tile_volume(dir, "v");
  ErrorSlot error;
  auto v = open_volume(path, MODE_UPDATE, error);
  ASSERT_TRUE(v) << message(error);
  // An opened volume has its header but the brick sizes are read from the geometry, so this call
  // comes before tile_bytes and make_tile.
  ASSERT_EQ(libzemio_geometry(*v, error), 0);
  const uint64_t tile_bytes = v->geometry().tile_bytes;
  std::vector<unsigned char> tile = make_tile(*v, 1, 5, {1});
  ASSERT_EQ(libzemio_write_tile(*v, key_of(*v, 1, 5), tile.data(), static_cast<int64_t>(tile.size()), error), 0)
      << message(error);
  // The stored tiles take up offsets 0 and tile_bytes, so the next free place is 2 * tile_bytes.
  // An offset of 0 would mean that the new tile had overwritten the first one.
  EXPECT_EQ(index_lookup(v->bricks->index, key_of(*v, 1, 5))->offset, 2 * tile_bytes);
  ASSERT_EQ(libzemio_close(v.get(), error), 0) << message(error);
  const testing::read_result read = testing::read_small_volume(path, "il:1-8+cl:1-8");
  ASSERT_FALSE(read.error) << read.error->message;
  EXPECT_EQ(read.traces.size(), 5u) << "the two stored tiles' four traces and the new one";
}

TEST(LibzemioDisk, AFailedWriteIsAnErrorAndTheVolumeClosesUnclean) {
  struct Case {
    const char *what;
    injected_fault fault;
    const char *message;
  };
  // Each fault names the operation, which call of it is hit, counted from 1, and the error to
  // give. An error of 0 stands for a write that comes up short without setting errno; it must be
  // reported as a full disk.
  const Case cases[] = {
      {"a full disk", {file_operation::write, 1, ENOSPC}, "write failed: No space left on device"},
      {"a short write", {file_operation::write, 1, 0}, "write failed: No space left on device"},
      {"an I/O error", {file_operation::write, 1, EIO}, "write failed: Input/output error"},
  };
  for (const Case &c : cases) {
    ScratchDir dir;
    // Declared before the volume so that it is destroyed after it: the volume keeps a plain
    // pointer to it.
    fault_injecting_file_system files({c.fault});
    ErrorSlot error;
    auto v = new_volume(MODE_WRITE, error);
    describe(*v, {50, 16, true});
    // Set before the open, so that the volume's files are opened through the object that injects
    // the fault.
    v->files = &files;
    ASSERT_EQ(libzemio_open(*v, dir.file("v").c_str(), error), 0) << message(error);
    ASSERT_EQ(libzemio_geometry(*v, error), 0);
    std::vector<unsigned char> tile = make_tile(*v, 1, 1, {0});
    EXPECT_EQ(libzemio_write_tile(*v, key_of(*v, 1, 1), tile.data(), static_cast<int64_t>(tile.size()), error), -1)
        << c.what;
    EXPECT_EQ(message(error), c.message) << c.what;
    EXPECT_EQ(error ? error->code : 0, ZEMIO_ERROR_SYSTEM) << c.what;
    ErrorSlot closed;
    libzemio_close(v.get(), closed);
  }
}

// A stack request signals one process, never a group: kill() would take 0
// and negative numbers for the caller's process group (or every process).
TEST(LibzemioStacks, OnlyTheNamedProcessIsAsked) {
  // A process of its own group asks its group (0, and its group's number):
  // both are refused, and it lives to say so.
  const pid_t asker = fork();
  ASSERT_GE(asker, 0);
  if (asker == 0) {
    // The new session makes the child the leader of its own process group, whose number is its
    // pid. A request that did reach the group would then hit the child alone and spare the test
    // program.
    setsid();
    // The parts are evaluated from left to right, so each errno is read straight after the call
    // that set it. The second request uses the negated pid, which kill() would take as the child's
    // own group.
    const bool refused = libzemio_request_stacks(0) == -1 && errno == EINVAL &&
                         libzemio_request_stacks(-static_cast<int>(getpid())) == -1 &&
                         errno == EINVAL;
    // _exit leaves without running the exit handlers or flushing the output buffers copied from
    // the parent, which would otherwise happen twice.
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(asker, &status, 0), asker);
  // If a signal had got through, the child would have been killed by it and WIFEXITED would be
  // false; exit status 1 means that a request was not refused with EINVAL.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "a group request reached the group (status " << status << ")";

  // A named process gets SIGQUIT.
  const pid_t target = fork();
  ASSERT_GE(target, 0);
  if (target == 0) {
    // The child only waits to be killed. It does not matter whether it has reached pause() when
    // the signal comes, since the default action of SIGQUIT ends it either way.
    for (;;) pause();
  }
  EXPECT_EQ(libzemio_request_stacks(static_cast<int>(target)), 0);
  // Waiting both collects the child and gives the parent proof of which signal ended it.
  ASSERT_EQ(waitpid(target, &status, 0), target);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) << "status " << status;
}

// Last: it makes the run mode read for the rest of the process.
TEST(LibzemioRunMode, DataFileChecksFollowTheRunMode) {
  ScratchDir dir;
  // A tile given its place by a brick whose write failed: the place lies
  // past the end of the data file.
  const std::string path = dir.file("v");
  {
    // The second write fails, so the first tile's brick is stored and the second tile's is not.
    fault_injecting_file_system files({{file_operation::write, 2, ENOSPC}});
    ErrorSlot error;
    auto v = new_volume(MODE_WRITE, error);
    describe(*v, {50, 16, false});
    v->files = &files;
    ASSERT_EQ(libzemio_open(*v, path.c_str(), error), 0) << message(error);
    ASSERT_EQ(libzemio_geometry(*v, error), 0);
    std::vector<unsigned char> brick(static_cast<size_t>(v->geometry().ns_brick_bytes), 1);
    const int32_t bytes = v->geometry().ns_brick_bytes;
    ASSERT_EQ(libzemio_write_brick(*v, key_of(*v, 1, 1), 1, brick.data(), bytes, error), 0);
    // The tile at 5,5 gets its place before its data is written, so the failure leaves its entry
    // behind. That place is one whole tile into the file, while the data written ends after a
    // single brick.
    ASSERT_EQ(libzemio_write_brick(*v, key_of(*v, 5, 5), 1, brick.data(), bytes, error), -1);
    error.reset();
    ASSERT_EQ(libzemio_close(v.get(), error), 0) << message(error);
  }
  ErrorSlot error;
  // The same volume is opened twice with nothing changed but the run mode. Here the mode is not
  // set yet, and the entry past the end of the data file passes.
  EXPECT_TRUE(open_volume(path, MODE_READ, error)) << "run mode unset: " << message(error);
  // The run mode belongs to the process, not to a volume, so it also governs volumes opened later
  // by other tests.
  libzemio_init(false);
  error.reset();
  EXPECT_FALSE(open_volume(path, MODE_READ, error));
  EXPECT_EQ(message(error).rfind("volume index is corrupt: index contains offset", 0), 0u)
      << message(error);
}

}  // namespace
}  // namespace zemio
