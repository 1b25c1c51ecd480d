// Volumes indexed by the binary index file of old versions, as the
// command line meets them: the summary of volumes from machines of either
// byte order, and damaged indexes refused with one error line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "v6_fixture.h"

namespace zemio::testing {
namespace {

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

}  // namespace
}  // namespace zemio::testing
