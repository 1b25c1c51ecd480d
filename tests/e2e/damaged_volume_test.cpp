// Volumes damaged the way disks and broken tools damage them -- header
// values no writer makes, zeroed and overwritten bricks, tiles, brick sizes
// and data files, index rows pointing at another tile, files that are not
// files -- read, summarised and updated through the built program: every
// one is refused with an error and exit status 1, none crashes, hangs or
// answers as if nothing were wrong.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "su_traces.h"
#include "test_support.h"

namespace zemio {
namespace {

using namespace testing;
namespace fs = std::filesystem;

void run_sql(const std::string &db_path, const std::string &sql) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char *message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  const std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
}

// A small 3D volume written from a synthetic stream, in a folder of its own.
struct written_volume {
  ScratchDir dir;
  std::string input;
  std::string path;

  written_volume(const std::string &stream, std::vector<std::string> options) : input(stream) {
    path = dir.file("vol");
    options.insert(options.begin(), {"write", "file=" + path});
    const RunResult r = run_zemio(options, input);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  std::string index() const { return path + "/3D-3dvolume.single.idx"; }
  std::string data() const { return path + "/3dvolume.0"; }
  RunResult read(const std::string &query, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"read", "file=" + path, "query=" + query};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_zemio(args);
  }
};

const std::string CORRUPT = "zemio Error: volume index is corrupt: ";

void expect_refused(const RunResult &r, const std::string &detail) {
  EXPECT_FALSE(r.signalled) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err.rfind(CORRUPT, 0), 0u) << r.err;
  EXPECT_NE(r.err.find(detail), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// Header values no writer makes

TEST(DamagedHeader, EveryCommandRefusesIt) {
  const std::string input = synth({"--il", "1:3", "--xl", "1:4", "--ns", "20"});
  struct Case {
    const char *sql;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"samples_per_brick=0", "unusable volume header (samples_per_brick is 0)"},
      {"sample_bytes=0", "unusable volume header (sample_bytes is 0)"},
      {"second_field=0", "a version 8 header without a second field"},
      {"survey_type=0", "unusable volume header (survey_type is 0)"},
      {"trace_ns=100000", "unusable volume header (trace_ns is 100000, more than a trace can hold)"},
      {"max_bin_count=0", "unusable volume header (max_bin_count is 0)"},
      {"il_increment=-2", "unusable volume header (il_increment is -2)"},
      {"compression=5", "unusable volume header (compression is 5)"},
      {"hdr_bytes=100000", "unusable volume header (hdr_bytes is 100000)"},
      {"max_file_size=0", "unusable volume header (max_file_size is 0)"},
      {"samples_per_brick=-1", "a brick of 17179869180 bytes is too large"},
      {"trace_ns=0", "unusable volume header (trace_ns is 0 in a volume of traces)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    const written_volume vol(input, {"subgrid=il:1-3[1]+cl:1-4[1]", "sample_size=32"});
    run_sql(vol.index(), std::string("UPDATE volume SET ") + c.sql);
    ASSERT_FALSE(HasFatalFailure());
    {
      SCOPED_TRACE("summary");
      expect_refused(run_zemio({"summary", "file=" + vol.path}), c.detail);
    }
    {
      SCOPED_TRACE("read");
      expect_refused(vol.read("il:1+cl:1-4"), c.detail);
    }
    {
      SCOPED_TRACE("update");
      expect_refused(run_zemio({"update", "file=" + vol.path}, input), c.detail);
    }
  }
}

// Every bin of every location used to be looked up: a bin count of two
// billion kept a read of one trace busy for hours.  Bins past the last one
// indexed cannot hold a trace.
TEST(DamagedHeader, AHugeBinCountCostsNothing) {
  const std::string input = synth({"--il", "1:3", "--xl", "1:4", "--ns", "20"});
  const written_volume vol(input, {"subgrid=il:1-3[1]+cl:1-4[1]", "sample_size=32"});
  const RunResult before = vol.read("il:1-3+cl:1-4");
  ASSERT_EQ(before.status, 0) << before.err;
  run_sql(vol.index(), "UPDATE volume SET max_bin_count=2147483647");
  ASSERT_FALSE(HasFatalFailure());
  const auto started = std::chrono::steady_clock::now();
  const RunResult r = run_program("/usr/bin/timeout", {"60", ZEMIO_BINARY, "read",
                                                       "file=" + vol.path,
                                                       "query=il:1-3+cl:1-4"});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, before.out);
  EXPECT_LT(seconds, 30.0);
}

// ---------------------------------------------------------------------------
// Damaged tiles: what a lost write, a stray copy or a bad index row leaves

int64_t sql_int(const std::string &db_path, const std::string &sql) {
  sqlite3 *db = nullptr;
  EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt *st = nullptr;
  int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    value = sqlite3_column_int64(st, 0);
  else
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return value;
}

void set_brick_sizes(const std::string &db_path, int64_t offset, const std::vector<uint32_t> &sizes) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt *st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "UPDATE brick_sizes_index SET nr = ?1, sizes = ?2 "
                               "WHERE filenum = 0 AND offset = ?3",
                               -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_int64(st, 1, static_cast<int64_t>(sizes.size()));
  sqlite3_bind_blob(st, 2, sizes.data(), static_cast<int>(sizes.size() * 4), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 3, offset);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// The stored sizes of the bricks of the tile at `offset` of data file 0.
std::vector<uint32_t> brick_sizes(const std::string &db_path, int64_t offset) {
  sqlite3 *db = nullptr;
  EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt *st = nullptr;
  std::vector<uint32_t> sizes;
  const std::string sql =
      "SELECT sizes FROM brick_sizes_index WHERE filenum=0 AND offset=" + std::to_string(offset);
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    sizes.resize(static_cast<size_t>(sqlite3_column_bytes(st, 0)) / 4);
    std::memcpy(sizes.data(), sqlite3_column_blob(st, 0), sizes.size() * 4);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return sizes;
}

void patch(const std::string &path, uint64_t offset, const std::string &bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.good()) << path;
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good());
}

// Where the bricks of an uncompressed volume's tiles are, from its header.
struct tile_layout {
  uint64_t header_brick = 0;
  uint64_t sample_brick = 0;
  uint64_t tile = 0;
};

tile_layout layout_of(const written_volume &vol) {
  const std::string idx = vol.index();
  const int64_t traces = sql_int(idx, "SELECT il_tile_width * cl_tile_width FROM volume");
  const int64_t spb = sql_int(idx, "SELECT samples_per_brick FROM volume");
  const int64_t bytes = sql_int(idx, "SELECT sample_bytes FROM volume");
  const int64_t ns = sql_int(idx, "SELECT trace_ns FROM volume");
  const int64_t extra = (traces + 7) / 8 + 4;
  auto round4 = [](int64_t n) { return static_cast<uint64_t>((n + 3) / 4 * 4); };
  tile_layout l;
  l.header_brick = round4(traces * 240 + extra);
  l.sample_brick = round4(traces * spb * bytes + extra);
  l.tile = l.header_brick + static_cast<uint64_t>((ns + spb - 1) / spb) * l.sample_brick;
  return l;
}

void expect_corrupt(const RunResult &r, const std::string &detail) {
  EXPECT_FALSE(r.signalled) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(detail), std::string::npos) << r.err;
}

// Every brick's checksum is a plain sum, so zeros pass it; a tile row may
// point at another tile's sound bytes.  Each of these used to come back
// as a short or wrong answer with status 0.
TEST(DamagedTiles, ZeroedOrForeignBytesAreReportedAsCorrupt) {
  const std::string input = synth({"--il", "1:3", "--xl", "1:20", "--ns", "100"});
  struct Case {
    const char *name;
    std::function<void(const written_volume &, const tile_layout &)> damage;
    std::string query;
    std::string detail;
  };
  const std::string ZERO_BRICK_DETAIL = "disagrees with the header brick's";
  const std::vector<Case> cases = {
      {"a zeroed sample brick",
       [](const written_volume &v, const tile_layout &l) {
         patch(v.data(), l.header_brick + l.sample_brick, std::string(l.sample_brick, '\0'));
       },
       "il:1-3+cl:1-20", ZERO_BRICK_DETAIL},
      {"a zeroed sample brick, read as a slice without headers",
       [](const written_volume &v, const tile_layout &l) {
         patch(v.data(), l.header_brick, std::string(l.sample_brick, '\0'));
       },
       "time:40+il:1-3+cl:1-20", "is indexed but holds no trace"},
      {"a zeroed header brick",
       [](const written_volume &v, const tile_layout &l) {
         patch(v.data(), 0, std::string(l.header_brick, '\0'));
       },
       "il:1-3+cl:1-20", ZERO_BRICK_DETAIL},
      {"a zeroed tile",
       [](const written_volume &v, const tile_layout &l) {
         patch(v.data(), l.tile, std::string(l.tile, '\0'));
       },
       "il:1-3+cl:1-20", "is indexed but holds no trace"},
      {"a zeroed data file",
       [](const written_volume &v, const tile_layout &) {
         write_file(v.data(), std::string(read_file(v.data()).size(), '\0'));
       },
       "il:1-3+cl:1-20", "is indexed but holds no trace"},
      {"a tile row pointing at the other tile",
       [](const written_volume &v, const tile_layout &l) {
         run_sql(v.index(), "UPDATE tile_index SET offset=" + std::to_string(l.tile) +
                                " WHERE offset=0");
       },
       "il:1-3+cl:1-20", "not one of tile il=1,cl=1"},
      // Each tile holds 30 traces in 100 slots; the rest is never-written
      // fill.  From here, every brick of the second tile's row ends on
      // fill: checksums that say "none", and bitmaps that all agree.
      {"a tile row pointing into the other tile's empty slots",
       [](const written_volume &v, const tile_layout &l) {
         const uint64_t inside = l.header_brick + 5 * l.sample_brick + 3000;
         run_sql(v.index(), "UPDATE tile_index SET offset=" + std::to_string(inside) +
                                " WHERE offset=" + std::to_string(l.tile));
       },
       "il:1-3+cl:1-20", "lists slots past the tile's 100"},
      {"a tile row pointing into the other tile's empty slots, read as a slice without headers",
       [](const written_volume &v, const tile_layout &l) {
         const uint64_t inside = l.header_brick + 5 * l.sample_brick + 3000;
         run_sql(v.index(), "UPDATE tile_index SET offset=" + std::to_string(inside) +
                                " WHERE offset=" + std::to_string(l.tile));
       },
       "time:40+il:1-3+cl:1-20", "lists slots past the tile's 100"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const written_volume vol(input, {"subgrid=il:1-3[1]+cl:1-20[1]", "sample_size=32",
                                     "samples_per_brick=16"});
    const tile_layout layout = layout_of(vol);
    ASSERT_EQ(sql_int(vol.index(), "SELECT count(*) FROM tile_index"), 2);
    ASSERT_EQ(read_file(vol.data()).size(), 2 * layout.tile);
    ASSERT_EQ(vol.read(c.query).status, 0);
    c.damage(vol, layout);
    ASSERT_FALSE(HasFatalFailure());
    const RunResult r = vol.read(c.query);
    expect_corrupt(r, c.detail);
    EXPECT_NE(r.err.find("zemio Error: volume is corrupt: "), std::string::npos);
    // Asked to warn, the read says so and goes on.
    const RunResult warned = vol.read(c.query, {"checksums=warn"});
    EXPECT_EQ(warned.status, 0) << warned.err;
    EXPECT_NE(warned.err.find("zemio Warning: volume is corrupt: "), std::string::npos);
    EXPECT_NE(warned.err.find(c.detail), std::string::npos) << warned.err;
    // An update never builds on such a tile.
    expect_corrupt(run_zemio({"update", "file=" + vol.path}, input),
                   "an update does not rewrite a tile that fails its checksum (volume is corrupt");
  }
}

// Brick sizes of a compressed tile are a length to allocate and an offset to
// read at: 0xFFFFFFFF used to end in an uncaught std::bad_alloc.
TEST(DamagedTiles, BrickSizesNoTileCanHaveAreRefused) {
  const std::string input = synth({"--il", "1:3", "--xl", "1:4", "--ns", "100"});
  struct Case {
    const char *name;
    std::function<void(std::vector<uint32_t> &)> change;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"sizes of 0xFFFFFFFF",
       [](std::vector<uint32_t> &sizes) { sizes.front() = sizes.back() = 0xFFFFFFFFu; },
       "brick 0 of tile il=1,cl=1,4D=0,5D=0 is stored as 4294967295 bytes"},
      {"a zero size", [](std::vector<uint32_t> &sizes) { sizes[1] = 0; },
       "brick 1 of tile il=1,cl=1,4D=0,5D=0 is stored as 0 bytes"},
      {"more bricks than the tile",
       [](std::vector<uint32_t> &sizes) { sizes.insert(sizes.end(), sizes.begin(), sizes.end()); },
       "more than the tile holds"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const written_volume vol(input, {"subgrid=il:1-3[1]+cl:1-4[1]", "compression=zlib"});
    // The sizes on their own, as in volumes older than the checksums of
    // stored bricks (whose row would no longer match the sizes row).
    run_sql(vol.index(), "DROP TABLE brick_checksums_index");
    std::vector<uint32_t> sizes = brick_sizes(vol.index(), 0);
    ASSERT_FALSE(sizes.empty());
    c.change(sizes);
    set_brick_sizes(vol.index(), 0, sizes);
    ASSERT_FALSE(HasFatalFailure());
    expect_refused(vol.read("il:1-3+cl:1-4"), c.detail);
  }
}

// Samples that do not compress: every sample brick of such a tile is stored
// raw.
std::string incompressible(const std::string &su, size_t ns) {
  std::string out = su;
  uint32_t x = 12345;
  for (size_t at = 0; at + 240 + 4 * ns <= out.size(); at += 240 + 4 * ns)
    for (size_t k = 0; k < ns; ++k) {
      x = x * 1664525u + 1013904223u;
      // Any bits but those of a NaN or an infinity.
      uint32_t word = x ^ (x >> 13);
      if ((word & 0x7F800000u) == 0x7F800000u) word &= ~0x00800000u;
      std::memcpy(&out[at + 240 + 4 * k], &word, 4);
    }
  return out;
}

// Bricks of a zlib volume that did not shrink are stored raw, without a
// checksum of their own: the index keeps a sum of each stored brick.  And
// every expanded brick must have exactly its length, which the zlib stream
// alone does not promise.  A volume from before the checksum table reads
// as before.
TEST(DamagedTiles, ZlibBricksAreCheckedAsStoredAndAsExpanded) {
  const std::string input =
      incompressible(synth({"--il", "1:10", "--xl", "1:10", "--ns", "100"}), 100);
  const written_volume vol(input, {"subgrid=il:1-10[1]+cl:1-10[1]", "compression=zlib",
                                   "samples_per_brick=25"});
  ASSERT_EQ(sql_int(vol.index(), "SELECT sample_bytes FROM volume"), 4);
  const std::string query = "il:1-10+cl:1-10";
  const RunResult sound = vol.read(query);
  ASSERT_EQ(sound.status, 0) << sound.err;
  const std::vector<uint32_t> sizes = brick_sizes(vol.index(), 0);
  ASSERT_EQ(sizes.size(), 5u);
  const uint32_t raw_brick = 100 * 25 * 4 + 17 + 3;
  ASSERT_EQ(sizes[2], raw_brick) << "the third brick should be stored raw";
  ASSERT_LT(sizes[0], 24000u) << "the header brick should shrink";
  const uint64_t third = uint64_t{sizes[0]} + sizes[1];
  const std::string stored = read_file(vol.data());

  struct Case {
    const char *name;
    bool checksums_kept;
    std::function<void(const written_volume &)> damage;
    std::string detail;
  };
  // A complete, valid zlib stream of a few bytes where the header brick's
  // stream was.
  std::string short_stream(sizes[0], '\0');
  uLongf packed = sizes[0];
  const std::string few(32, 'a');
  ASSERT_EQ(compress(reinterpret_cast<Bytef *>(short_stream.data()), &packed,
                     reinterpret_cast<const Bytef *>(few.data()), few.size()),
            Z_OK);
  short_stream.resize(packed);
  const std::vector<Case> cases = {
      {"a byte of a raw-stored brick", true,
       [&](const written_volume &v) { patch(v.data(), third + 100, std::string(1, '\x55')); },
       "checksum failed: stored brick 2 of tile"},
      {"a zeroed raw-stored brick", true,
       [&](const written_volume &v) { patch(v.data(), third, std::string(raw_brick, '\0')); },
       "checksum failed: stored brick 2 of tile"},
      {"a short stream over the header brick", false,
       [&](const written_volume &v) { patch(v.data(), 0, short_stream); },
       "volume is corrupt: the brick at byte 0 of tile"},
      {"a zeroed raw-stored brick of an older volume", false,
       [&](const written_volume &v) { patch(v.data(), third, std::string(raw_brick, '\0')); },
       "volume is corrupt: the present-trace bitmap"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(vol.data(), stored);
    if (!c.checksums_kept) run_sql(vol.index(), "DROP TABLE IF EXISTS brick_checksums_index");
    const RunResult older = vol.read(query);
    EXPECT_EQ(older.status, 0) << older.err;
    EXPECT_EQ(older.out, sound.out);
    c.damage(vol);
    ASSERT_FALSE(HasFatalFailure());
    expect_corrupt(vol.read(query), c.detail);
    EXPECT_NE(vol.read(query, {"checksums=warn"}).err.find(c.detail), std::string::npos);
  }
}

// A named pipe where a data or index file belongs used to hold read and
// summary in open() until something wrote to it.
TEST(DamagedFiles, NonRegularFilesAreRefusedNotWaitedOn) {
  const std::string input = synth({"--il", "1:3", "--xl", "1:4", "--ns", "20"});
  struct Case {
    const char *name;
    bool index;
    std::vector<std::string> modes;  // summary opens no data file
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"data file", false, {"read"}, "3dvolume.0 is not a regular file"},
      {"index file", true, {"read", "summary"}, "3D-3dvolume.single.idx is not a regular file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const written_volume vol(input, {"subgrid=il:1-3[1]+cl:1-4[1]"});
    const std::string path = c.index ? vol.index() : vol.data();
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    for (const std::string &mode : c.modes) {
      SCOPED_TRACE(mode);
      std::vector<std::string> args = {"20", ZEMIO_BINARY, mode, "file=" + vol.path};
      if (mode == "read") args.push_back("query=il:1+cl:1");
      const RunResult r = run_program("/usr/bin/timeout", args);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(c.detail), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace zemio
