// Volumes indexed by the binary index file of old versions, as the
// command line meets them: the summary of volumes from machines of either
// byte order, damaged indexes refused with one error line, volumes read
// and updated, and updates that were interrupted and the way back.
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
#include "old_volume.h"
#include "test_support.h"
#include "v6_fixture.h"

namespace zemio::testing {
namespace {

namespace fs = std::filesystem;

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
