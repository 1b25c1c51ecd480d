// Volumes indexed by the binary index file of old versions, as the
// command line meets them: the summary of volumes from machines of either
// byte order, damaged indexes refused with one error line, and volumes read
// and updated.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <bit>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/byteorder.h"
#include "base/checksum.h"
#include "modules/su_header.h"
#include "test_support.h"
#include "v6_fixture.h"

namespace zemio::testing {
namespace {

namespace fs = std::filesystem;

constexpr ByteOrder HOST_ORDER =
    std::endian::native == std::endian::little ? ByteOrder::little : ByteOrder::big;

std::string synth(const std::vector<std::string> &args) {
  const RunResult r = run_program(tool_path("zemio_synth"), args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Rows of a query on a SQLite file, each a map from column name to value.
std::vector<std::map<std::string, int64_t>> sql_rows(const std::string &path,
                                                     const std::string &query) {
  std::vector<std::map<std::string, int64_t>> rows;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::map<std::string, int64_t> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c)
        row[sqlite3_column_name(stmt, c)] = sqlite3_column_int64(stmt, c);
      rows.push_back(row);
    }
  } else {
    ADD_FAILURE() << query << ": " << sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Turns an uncompressed 3D volume written by this zemio (whose tiles are
// laid out as those of versions 5 and 6, and of version 4 when the tiles are
// square) into the volume an old zemio on a
// machine of byte order `order` would have left: its header and tiles in a
// binary index file, every number in its data files in that order, and no
// SQLite index.  Samples must be 32-bit.
void make_old_volume(const std::string &vol, uint32_t version, ByteOrder order) {
  const std::string sqlite_index = vol + "/3D-3dvolume.single.idx";
  const auto volume_rows = sql_rows(sqlite_index, "SELECT * FROM volume");
  ASSERT_EQ(volume_rows.size(), 1u);
  const std::map<std::string, int64_t> &h = volume_rows[0];
  ASSERT_EQ(h.at("sample_bytes"), 4);
  ASSERT_EQ(h.at("compression"), 0);
  ASSERT_EQ(h.at("fourth_field"), 0);

  V6Fixture f;
  f.order = order;
  for (const char *name :
       {"hdr_bytes", "sample_bytes", "samples_per_brick", "file_count", "max_file_size",
        "survey_type", "sg_il_min", "sg_il_max", "il_increment", "sg_cl_min", "sg_cl_max",
        "cl_increment", "fourth_field", "sg_fourth_min", "sg_fourth_max", "fourth_increment",
        "il_min", "il_max", "cl_min", "cl_max", "fourth_min", "fourth_max", "trace_ns",
        "trace_dt", "trace_delrt", "trace_count", "data_format", "vertical_dimension"})
    f.set(name, h.at(name));
  f.set("magic", 0xD1358008).set("version", version).set("bins_plain", h.at("max_bin_count"));
  f.set("tile_width_120", h.at("il_tile_width")).set("cl_tile_width_140", h.at("cl_tile_width"));

  // Tile numbers, from the grid.
  const int64_t ilw = h.at("il_tile_width"), clw = h.at("cl_tile_width");
  const int64_t t2 = (clw + (h.at("sg_cl_max") - h.at("sg_cl_min")) / h.at("cl_increment")) / clw;
  const int64_t t3 =
      t2 * ((ilw + (h.at("sg_il_max") - h.at("sg_il_min")) / h.at("il_increment")) / ilw);
  const int64_t t4 = t3 * h.at("max_bin_count");
  const auto tiles = sql_rows(sqlite_index, "SELECT D1, D2, D4, D5, filenum, offset FROM tile_index");
  ASSERT_FALSE(tiles.empty());
  for (const auto &t : tiles) {
    const int64_t n = t.at("D4") * t3 + t4 * t.at("D5") +
                      (t.at("D2") - h.at("sg_cl_min")) / h.at("cl_increment") / clw +
                      (t.at("D1") - h.at("sg_il_min")) / h.at("il_increment") / ilw * t2;
    f.entries.push_back({static_cast<int32_t>(n), static_cast<uint32_t>(t.at("filenum")),
                         static_cast<uint64_t>(t.at("offset"))});
  }

  if (order != HOST_ORDER) {
    // Tile layout: a header brick, then the sample bricks; each brick ends
    // in the present-trace bitmap and a checksum over everything before it.
    const int64_t traces = ilw * clw;
    const int64_t extra = (traces + 7) / 8 + 4;
    const int64_t spb = h.at("samples_per_brick");
    const auto round4 = [](int64_t v) { return (v + 3) / 4 * 4; };
    const int64_t hdr_brick = round4(traces * h.at("hdr_bytes") + extra);
    const int64_t ns_brick = round4(traces * spb * 4 + extra);
    const int64_t bricks = (h.at("trace_ns") + spb - 1) / spb;
    for (const auto &t : tiles) {
      const std::string data = vol + "/3dvolume." + std::to_string(t.at("filenum"));
      std::string bytes = read_file(data);
      auto swap_brick = [&](int64_t start, int64_t length, int64_t slot_bytes, bool header) {
        unsigned char *brick = reinterpret_cast<unsigned char *>(bytes.data()) + start;
        const unsigned char *bitmap = brick + length - extra;
        for (int64_t i = 0; i < traces; ++i) {
          if (!((bitmap[i / 8] >> (i % 8)) & 1)) continue;
          unsigned char *slot = brick + i * slot_bytes;
          if (header)
            zemio_swab_structure(slot, su_defn);
          else
            swab4(slot, static_cast<size_t>(spb));
        }
        uint32_t sum = zemio_csum(0, brick, static_cast<size_t>(length - 4));
        swab4(&sum, 1);
        std::memcpy(brick + length - 4, &sum, 4);
      };
      const int64_t tile = t.at("offset");
      swap_brick(tile, hdr_brick, h.at("hdr_bytes"), true);
      for (int64_t k = 0; k < bricks; ++k)
        swap_brick(tile + hdr_brick + k * ns_brick, ns_brick, spb * 4, false);
      write_file(data, bytes);
    }
  }
  write_file(vol + "/3dvolume.idx", f.bytes());
  fs::remove(sqlite_index);
}

TEST(OldVolume, SummaryOfA3DVolumeFromAMachineOfEitherByteOrder) {
  for (ByteOrder order : {ByteOrder::big, ByteOrder::little}) {
    SCOPED_TRACE(order_name(order));
    ScratchDir dir;
    write_file(dir.file("3dvolume.idx"), v6_3d_fixture(6, order).bytes());

    const RunResult r = run_zemio({"summary", "file=" + dir.path().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Tiles of 100 traces: a 240 * 100 byte header brick and four sample
    // bricks of 100 slices of 32 16-bit samples plus the range, each with a
    // 13-byte bitmap and a checksum, padded to 4 bytes.
    EXPECT_EQ(r.out,
              "Format:         su-bricks       # of Samples:         100\n"
              "Traces:         4294967280      Sample Interval (us): 4000\n"
              "Endian:         " + std::string(order == ByteOrder::big ? "Big   " : "Little") +
              "          1st Sample (ms):      -8\n"
              "Trace Size:     640   bytes     Last Sample (ms):     388\n"
              "Tile size:      10 IL/10 CL     Tile bytes:           52900\n"
              "Brick bytes:    7220            Type:                 Tile Indexed\n"
              "4th-D bin count: 2\n"
              "\n"
              "\n"
              "Header    Value Range         Sort(*)   Std Header      Indexed?\n"
              "------------------------------------------------------------------\n"
              "inline    100-296[2]                    INLINE          Yes\n"
              "crossline 2-49[1]                       CROSSLINE       Yes\n"
              "time      -8-388[4]                                     Yes\n"
              "------------------------------------------------------------------\n");
  }
}

// Version 4: one tile width for the line, bitmaps sized from its square;
// version 5 and older: a 500 interval makes a depth volume; a second field
// of 0 is an old volume's cmp.
TEST(OldVolume, SummaryOfA2DLineOfVersion4) {
  ScratchDir dir;
  write_file(dir.file("L1.idx"), v6_2d_fixture(4, ByteOrder::little).bytes());

  const RunResult r = run_zemio({"summary", "file=" + dir.path().string(), "line=L1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Format:         su-bricks       # of Samples:         50\n"
            "Traces:         198             Sample Interval (dm): 500\n"
            "Endian:         Little          1st Sample (m):       5\n"
            "Trace Size:     440   bytes     Last Sample (m):      2455\n"
            "Tile size:      11 cmps         Tile bytes:           4880\n"
            "Brick bytes:    2220            Type:                 Tile Indexed\n"
            "\n"
            "\n"
            "Header    Value Range         Sort(*)   Std Header      Indexed?\n"
            "------------------------------------------------------------------\n"
            "cdp       1000-1197[1]                  COMMON_MIDPOINT Yes\n"
            "depth     5-2455[50]                                    Yes\n"
            "------------------------------------------------------------------\n");
}

TEST(OldVolume, DamagedIndexesEndTheRunWithTheirError) {
  struct Case {
    const char *what;
    std::string bytes;
    std::string err;
  };
  std::string changed = v6_3d_fixture(6, ByteOrder::big).bytes();
  changed[300] = 1;
  const Case cases[] = {
      {"cut short", changed.substr(0, 100),
       "zemio Error: This volume was not properly written (incomplete index).\n"},
      {"a reserved byte set", changed,
       "zemio Error: Index header checksum failed: " +
           [&] {
             char text[64];
             std::snprintf(text, sizeof text, "%x vs. %x",
                           static_cast<unsigned>(get_number(changed, 124, 4, ByteOrder::big)),
                           v6_fixture_header_checksum(changed));
             return std::string(text);
           }() +
           "\n"},
      {"a newer version", v6_3d_fixture(6, ByteOrder::big).set("version", 7).bytes(),
       "zemio Error: Unsupported index version (7); was this volume written with a newer version "
       "of zemio?\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file(dir.file("3dvolume.idx"), c.bytes);
    const RunResult r = run_zemio({"summary", "file=" + dir.path().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A volume written on a machine of either byte order reads back trace for
// trace as the same volume with a SQLite index does, and an update adds
// tiles to it that later reads find.
TEST(OldVolume, ReadAndUpdateOfVolumesFromEitherByteOrder) {
  const std::string first = synth({"--il", "1:8", "--xl", "1:15", "--ns", "40", "--delrt", "4"});
  const std::string rest = synth({"--il", "9:12", "--xl", "1:15", "--ns", "40", "--delrt", "4"});
  const std::vector<std::string> layout = {"subgrid=il:1-12[1]+cl:1-15[1]", "sample_size=32",
                                           "tile_size=5,5"};
  auto write = [&](const std::string &vol, const std::string &input) {
    std::vector<std::string> args = {"write", "file=" + vol};
    args.insert(args.end(), layout.begin(), layout.end());
    const RunResult w = run_zemio(args, input);
    ASSERT_EQ(w.status, 0) << w.err;
  };
  auto read = [](const std::string &vol, const std::string &query) {
    return run_zemio({"read", "file=" + vol, "query=" + query});
  };

  ScratchDir reference_dir;
  const std::string reference = reference_dir.file("vol");
  write(reference, first + rest);
  const RunResult before_update = read(reference, "il:1-8+cl:1-15");
  const RunResult everything = read(reference, "il:1-12+cl:1-15");
  ASSERT_EQ(everything.status, 0) << everything.err;
  ASSERT_EQ(everything.out.size(), 180u * (240 + 40 * 4));

  for (ByteOrder order : {ByteOrder::big, ByteOrder::little}) {
    // With square tiles, versions 4 and later lay tiles out alike.
    for (uint32_t version : {4u, 5u, 6u}) {
      SCOPED_TRACE(::testing::Message() << order_name(order) << "-endian, version " << version);
      ScratchDir dir;
      const std::string vol = dir.file("vol");
      write(vol, first);
      make_old_volume(vol, version, order);
      ASSERT_FALSE(HasFatalFailure());

      const RunResult r = read(vol, "il:1-8+cl:1-15");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.rfind("zemio: Processed 120 input traces", 0), 0u) << r.err;
      EXPECT_TRUE(r.out == before_update.out) << "traces differ";

      const RunResult u = run_zemio({"update", "file=" + vol}, rest);
      ASSERT_EQ(u.status, 0) << u.err;
      EXPECT_FALSE(fs::exists(vol + "/3D-3dvolume.single.idx"));
      EXPECT_FALSE(fs::exists(vol + "/3dvolume.idx.updating"));
      const RunResult all = read(vol, "il:1-12+cl:1-15");
      ASSERT_EQ(all.status, 0) << all.err;
      EXPECT_EQ(all.err.rfind("zemio: Processed 180 input traces", 0), 0u) << all.err;
      EXPECT_TRUE(all.out == everything.out) << "traces differ";
    }
  }
}

// An update killed after it appended its entries but before it stored the
// header leaves the update mark, the old header and (here) a torn append
// at the end.  Every command refuses the volume, naming the check; the
// check reads every tile and, when all are sound, stores a header that
// covers them, after which every trace reads back.  A tile that fails
// keeps the volume refused.
TEST(OldVolume, AnInterruptedUpdateIsRefusedUntilTheCheckFindsItSound) {
  const std::string first = synth({"--il", "1:8", "--xl", "1:15", "--ns", "40"});
  const std::string rest = synth({"--il", "9:12", "--xl", "1:15", "--ns", "40"});
  const std::vector<std::string> layout = {"subgrid=il:1-12[1]+cl:1-15[1]", "sample_size=32",
                                           "tile_size=5,5"};
  ScratchDir reference_dir;
  const std::string reference = reference_dir.file("vol");
  std::vector<std::string> write_args = {"write", "file=" + reference};
  write_args.insert(write_args.end(), layout.begin(), layout.end());
  ASSERT_EQ(run_zemio(write_args, first + rest).status, 0);
  const RunResult everything = run_zemio({"read", "file=" + reference, "query=il:1-12+cl:1-15"});
  ASSERT_EQ(everything.status, 0) << everything.err;

  for (ByteOrder order : {ByteOrder::big, ByteOrder::little}) {
    for (const bool damaged : {false, true}) {
      SCOPED_TRACE(::testing::Message() << order_name(order) << "-endian"
                                        << (damaged ? ", a new tile lost" : ""));
      ScratchDir dir;
      const std::string vol = dir.file("vol");
      write_args[1] = "file=" + vol;
      ASSERT_EQ(run_zemio(write_args, first).status, 0);
      make_old_volume(vol, 6, order);
      ASSERT_FALSE(HasFatalFailure());
      const std::string index = vol + "/3dvolume.idx";
      const std::string mark = index + ".updating";
      const std::string old_header = read_file(index).substr(0, 388);
      const uint64_t data_before = fs::file_size(vol + "/3dvolume.0");
      ASSERT_EQ(run_zemio({"update", "file=" + vol}, rest).status, 0);

      write_file(index, old_header + read_file(index).substr(388) + std::string(16, '\0') + "abc");
      write_file(mark, "");
      if (damaged) {
        // The update's tiles went after the old ones: zeros where the
        // last of them should be.
        std::string data = read_file(vol + "/3dvolume.0");
        ASSERT_GT(data.size(), data_before);
        const size_t tile_bytes = (data.size() - data_before) / 3;
        data.replace(data.size() - tile_bytes, tile_bytes, std::string(tile_bytes, '\0'));
        write_file(vol + "/3dvolume.0", data);
      }
      const std::string refusal =
          "zemio Error: This volume is incomplete; \"zemio update\" was interrupted before it "
          "finished.  \"zemio check file=" + vol + "\" checks every tile and, when all are "
          "sound, marks it complete again.\n";
      for (const std::vector<std::string> &args :
           {std::vector<std::string>{"summary", "file=" + vol},
            std::vector<std::string>{"read", "file=" + vol, "query=*"},
            std::vector<std::string>{"update", "file=" + vol}}) {
        const RunResult r = run_zemio(args, "");
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, refusal) << args[0];
      }

      const RunResult c = run_zemio({"check", "file=" + vol});
      if (damaged) {
        EXPECT_EQ(c.status, 1);
        EXPECT_NE(c.err.find("holds no trace"), std::string::npos) << c.err;
        EXPECT_TRUE(fs::exists(mark));
        EXPECT_EQ(run_zemio({"summary", "file=" + vol}).err, refusal);
        continue;
      }
      ASSERT_EQ(c.status, 0) << c.err;
      EXPECT_NE(c.err.find("every tile is sound"), std::string::npos) << c.err;
      EXPECT_NE(c.err.find("marked complete again"), std::string::npos) << c.err;
      EXPECT_FALSE(fs::exists(mark));
      EXPECT_EQ((fs::file_size(index) - 388) % 16, 0u);
      const RunResult all = run_zemio({"read", "file=" + vol, "query=il:1-12+cl:1-15"});
      ASSERT_EQ(all.status, 0) << all.err;
      EXPECT_EQ(all.err.rfind("zemio: Processed 180 input traces", 0), 0u) << all.err;
      EXPECT_TRUE(all.out == everything.out) << "traces differ";
      const RunResult s = run_zemio({"summary", "file=" + vol});
      EXPECT_NE(s.out.find("Traces:         180 "), std::string::npos) << s.out;
    }
  }
}

}  // namespace
}  // namespace zemio::testing
