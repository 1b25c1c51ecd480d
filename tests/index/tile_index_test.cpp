// The tile index: file naming, opening rules, and the checks every stored
// entry passes on its way into memory.
#include <filesystem>

#include "index_fixture.h"

namespace zemio::testing {
namespace {

// Each test gets a fresh scratch directory that serves as the volume directory itself, so vol() is
// that directory and db() the 3D index inside it. Tests that walk through several volumes make a
// ScratchDir per case instead, since a second volume of the same type and name in one directory
// would be refused.
class TileIndex : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string vol() const { return dir.path().string(); }
  std::string db() const { return index_3d(dir); }
};

// The file name has two inputs that count differently by mode. A write run takes the word 2D or 3D
// from new_survey_type; the other modes tried here take it from whether a line name is set. So
// survey type 3 with line L12 gives 3D-L12 when writing but 2D-L12 when reading.
TEST(IndexFileName, FollowsSurveyTypeAndLine) {
  struct Case {
    int mode;
    int new_survey_type;
    std::optional<std::string> line;
    const char *name;
  };
  const Case cases[] = {
      {MODE_WRITE, 3, std::nullopt, "vol/3D-3dvolume.single.idx"},
      {MODE_WRITE, 2, "L12", "vol/2D-L12.single.idx"},
      // When writing, the survey decides the word, whatever the line option says.
      {MODE_WRITE, 3, "L12", "vol/3D-L12.single.idx"},
      {MODE_READ, 0, std::nullopt, "vol/3D-3dvolume.single.idx"},
      {MODE_READ, 3, "L12", "vol/2D-L12.single.idx"},
      {MODE_MD_SET, 0, "L12", "vol/2D-L12.single.idx"},
  };
  for (const Case &c : cases) {
    index_context context;
    context.mode = c.mode;
    context.new_survey_type = c.new_survey_type;
    context.line_name = c.line;
    EXPECT_EQ(index_file_name(context, "vol"), c.name);
  }
}

// The write set-up always names the survey type; anything else is a
// mistake in the calling code.
TEST(IndexFileNameDeathTest, WriteNeedsASurveyType) {
  // index_file_name has no error slot to report through, so a bad survey type ends the process.
  // The call runs in a child process, which must die by SIGABRT after printing exactly this line;
  // a plain exit or a returned name would fail the test.
  index_context context;
  context.mode = MODE_WRITE;
  context.new_survey_type = 4;
  EXPECT_EXIT(index_file_name(context, "vol"), ::testing::KilledBySignal(SIGABRT),
              "^programming error: invalid survey type 4\n$");
}

TEST_F(TileIndex, CreatingOverAnExistingIndexLeavesItAlone) {
  write_volume(vol(), grid_header(), {tile(100, 1, 0, 0)});
  ASSERT_FALSE(HasFatalFailure());
  // The index is compared as raw bytes before and after, so even a rewrite that left the same rows
  // could show up.
  const std::string before = read_file(db());

  IndexUnderTest w(MODE_WRITE);
  w.context.new_survey_type = 3;
  // O_EXCL turns the existing file into a failure. It must surface as the volume's own message
  // with code 1040.
  EXPECT_EQ(w.open(vol(), O_CREAT | O_EXCL | O_RDWR), -1);
  ASSERT_TRUE(w.error);
  EXPECT_EQ(w.error->code, 1040);
  EXPECT_EQ(w.error->message, "A volume of that type and name already exists");
  EXPECT_EQ(read_file(db()), before);
}

TEST_F(TileIndex, DirectoryWithoutAnIndexIsNamed) {
  struct Case {
    int mode;
    std::optional<std::string> line;
    std::string message;
  };
  // The wording follows the line option, not the mode: with a line the message names it, without
  // one it speaks of a 3D volume.
  const Case cases[] = {
      {MODE_READ, std::nullopt, vol() + " does not contain a 3D zemio volume"},
      {MODE_UPDATE, "L12", vol() + " does not contain line L12"},
      {MODE_MD_LIST, std::nullopt, vol() + " does not contain a 3D zemio volume"},
  };
  for (const Case &c : cases) {
    IndexUnderTest r(c.mode, c.line);
    // Neither set of flags holds O_CREAT, and the emptiness check after the loop shows that no
    // index file was left behind by the failed attempts.
    EXPECT_EQ(r.open(vol(), c.mode == MODE_UPDATE ? O_RDWR : O_RDONLY), -1);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, 1040);
    EXPECT_EQ(r.error->message, c.message);
  }
  // Nothing may be created by a failed open.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(TileIndex, TwoDimensionalLinesLiveSideBySide) {
  idx_hdr h = grid_header();
  h.survey_type = 2;
  // The inline axis is opened to the full range of int: starting at INT_MIN with increment 1 and
  // tiles one inline wide, any inline number is a tile start.
  h.il_anchor = INT_MIN;
  h.il_increment = 1;
  h.il_tile_width = 1;
  h.sg_il_min = INT_MIN;
  h.sg_il_max = INT_MAX;
  for (const char *line : {"L12", "L13"}) {
    IndexUnderTest w(MODE_WRITE, std::string(line));
    w.context.new_survey_type = 2;
    ASSERT_EQ(w.open(vol(), O_CREAT | O_EXCL | O_RDWR), 0) << w.message();
    // The header is filled in between open and close, so it is in place when close runs.
    w.hdr = h;
    ASSERT_EQ(w.close(), 0) << w.message();
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("2D-L12.single.idx")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("2D-L13.single.idx")));
  IndexUnderTest r(MODE_READ, std::string("L13"));
  EXPECT_EQ(r.open(vol(), O_RDONLY), 0) << r.message();
  // Both lines exist by now, so the path shows that the line option picked the file and not merely
  // that some index was found.
  EXPECT_EQ(r.vi.sqlite_path, dir.file("2D-L13.single.idx"));
}

// ---- Entry checks ------------------------------------------------------------------

// The volume holds two data files of 10000 bytes each; tiles are 1000 bytes.
struct EntryCase {
  const char *name;
  tile_t entry;
  size_t files_found;  // data files the engine managed to open
  bool location_check; // the fault is in where the tile is (checked in read/update runs only)
  std::string message;
};

// Each case stores one sound tile and then plants one bad row by SQL. The open itself succeeds;
// the bad row is met in index_read_values, which must fail with the exact message, except where a
// merge run has nothing to compare the location with.
TEST_F(TileIndex, StoredEntriesAreChecked) {
  const EntryCase cases[] = {
      {"filenum equal to file_count", tile(100, 1, 2, 0), 2, true,
       "volume index is corrupt: invalid filenum (2) >= file_count (2)"},
      {"data file missing", tile(100, 1, 1, 0), 1, true,
       "volume index is corrupt or data files are missing: index contains file index (1) >= the "
       "number of files found (1)"},
      {"offset past the data file", tile(100, 1, 0, 10001), 2, true,
       "volume index is corrupt: index contains offset (10001) larger than the data file "
       "(10000)"},
      {"inline off the tile grid", tile(102, 1, 0, 0), 2, false,
       "found a tile that isn't even on the grid? (inline = 102, anchor = 100, increment = 2)"},
      {"crossline off the tile grid", tile(100, 5, 0, 0), 2, false,
       "found a tile that isn't even on the grid? (cl = 5, anchor = 1, increment = 1)"},
      {"negative fourth value", tile(100, 1, 0, 0, -1), 2, false,
       "found a tile with an invalid 4thD (-1)"},
      {"negative bin", tile(100, 1, 0, 0, 0, -2), 2, false,
       "found a tile with an invalid 5thD (-2)"},
  };
  const uint64_t lengths[] = {10000, 10000};
  for (const EntryCase &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    // The sound tile sits at 120/11, a place that no bad entry uses, so the duplicate check cannot
    // get in the way of the check under test.
    write_volume(d.path().string(), grid_header(), {tile(120, 11, 0, 1000)});
    ASSERT_FALSE(HasFatalFailure());
    // The row goes in behind the library's back because index_add refuses tiles off the grid. The
    // signed conversions keep the negative D4 and D5 values intact.
    raw_sql(index_3d(d), format("INSERT INTO tile_index (D1, D2, D4, D5, part, filenum, offset) "
                                "VALUES (%d, %d, %d, %d, 0, %u, %llu)",
                                c.entry.D1, c.entry.D2, c.entry.D4, c.entry.D5, c.entry.filenum,
                                static_cast<unsigned long long>(c.entry.offset)));
    ASSERT_FALSE(HasFatalFailure());

    for (int mode : {MODE_READ, MODE_UPDATE, MODE_MERGE}) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode);
      IndexUnderTest r(mode);
      ASSERT_EQ(r.open(d.path().string(), mode == MODE_UPDATE ? O_RDWR : O_RDONLY), 0)
          << r.message();
      uint64_t next_offset = 0;
      index_volume_facts facts;
      // The span is cut to the files found. With one file found, filenum 1 still passes the test
      // against file_count 2 and fails the test against the number found; filenum 2 already fails
      // the first test.
      facts.file_lengths = std::span<const uint64_t>(lengths, c.files_found);
      facts.tile_bytes = 1000;
      facts.next_tile_offset = &next_offset;
      const int rc = index_read_values(r.context, r.vi, r.hdr, facts, r.error);
      // Grid and bin faults are judged from the entry and the header alone, so they fail in merge
      // runs too. Only the three location cases are let through here, and both the sound and the
      // bad tile end up in memory.
      if (c.location_check && mode == MODE_MERGE) {
        // Merge runs do not open the data files, so there is nothing to check against.
        EXPECT_EQ(rc, 0) << r.message();
        EXPECT_EQ(r.vi.tiles.size(), 2u);
      } else {
        EXPECT_EQ(rc, -1);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->code, 1040);
        EXPECT_EQ(r.error->message, c.message);
      }
    }
  }
}

TEST_F(TileIndex, DuplicateEntriesKeepTheFirstCopy) {
  write_volume(vol(), grid_header(), {tile(120, 11, 0, 1000)});
  ASSERT_FALSE(HasFatalFailure());
  // The second copy differs in file and offset only, and 5000 lies well inside the 10000 bytes of
  // file 1. Nothing but the repeated place can therefore be objected to.
  raw_sql(db(), "INSERT INTO tile_index (D1, D2, D4, D5, part, filenum, offset) "
                "VALUES (120, 11, 0, 0, 0, 1, 5000)");
  ASSERT_FALSE(HasFatalFailure());

  IndexUnderTest r(MODE_READ);
  ASSERT_EQ(r.open(vol(), O_RDONLY), 0) << r.message();
  const uint64_t lengths[] = {10000, 10000};
  index_volume_facts facts;
  facts.file_lengths = lengths;
  facts.tile_bytes = 1000;
  ::testing::internal::CaptureStderr();
  // A repeated place is a warning on stderr, not an error: the call returns 0 and the reading goes
  // on with one copy.
  const int rc = index_read_values(r.context, r.vi, r.hdr, facts, r.error);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, 0) << r.message();
  EXPECT_EQ(err,
            "zemio Warning: found multiple copies of the same tile (il=120,cl=11,4D=0,5D=0) in "
            "the index; did you make a multiwrite mistake?  I'm keeping one, and ignoring the "
            "other.\n");
  ASSERT_EQ(r.vi.tiles.size(), 1u);
  // The key carries offset 0 while the stored tile has 1000, so the lookup goes by the tile's
  // place and hands back the stored location.
  const std::optional<tile_t> kept = index_lookup(r.vi, tile(120, 11, 0, 0));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->filenum, 0u);
  EXPECT_EQ(kept->offset, 1000u);
}

TEST_F(TileIndex, UpdateRunsContinueAfterTheLastTile) {
  // File 1 is the last data file; its furthest tile ends at 3000 + 1000.
  write_volume(vol(), grid_header(),
               {tile(100, 1, 0, 9000), tile(100, 11, 1, 3000), tile(100, 21, 1, 0),
                tile(100, 31, 1, 1000)});
  ASSERT_FALSE(HasFatalFailure());
  // File 0 holds a tile at 9000, a larger offset than any in file 1, and it must not count. The
  // furthest tile of file 1 is neither first nor last in the list, so taking the most recent row
  // would give a wrong answer as well.
  const uint64_t lengths[] = {10000, 4000};
  for (int mode : {MODE_UPDATE, MODE_READ}) {
    IndexUnderTest r(mode);
    ASSERT_EQ(r.open(vol(), mode == MODE_UPDATE ? O_RDWR : O_RDONLY), 0) << r.message();
    uint64_t next_offset = 0;
    index_volume_facts facts;
    facts.file_lengths = lengths;
    facts.tile_bytes = 1000;
    facts.next_tile_offset = &next_offset;
    ASSERT_EQ(index_read_values(r.context, r.vi, r.hdr, facts, r.error), 0) << r.message();
    // Only the update run sets the offset, to 3000 + 1000 = 4000. The read run leaves the caller's
    // 0 as it was, though it was given the same pointer.
    EXPECT_EQ(next_offset, mode == MODE_UPDATE ? 4000u : 0u) << "mode " << mode;
  }
}

TEST_F(TileIndex, UpdateRunsAddTilesPastTheOpenedLength) {
  // The last data file was 4000 bytes when opened; the engine appends new
  // tiles after it, compressed ones shorter than tile_bytes.
  idx_hdr h = grid_header();
  h.version = 9;
  h.compression = 1;
  write_volume(vol(), h, {tile(100, 1, 0, 0), tile(100, 11, 1, 3000)});
  ASSERT_FALSE(HasFatalFailure());
  IndexUnderTest u(MODE_UPDATE);
  ASSERT_EQ(u.open(vol(), O_RDWR), 0) << u.message();
  const uint64_t lengths[] = {10000, 4000};
  uint64_t next_offset = 0;
  index_volume_facts facts;
  facts.file_lengths = lengths;
  facts.tile_bytes = 1000;
  // facts holds a pointer to next_offset, so index_add sees each later advance without facts being
  // filled in again. The variable must outlive its use through facts.
  facts.next_tile_offset = &next_offset;
  ASSERT_EQ(index_read_values(u.context, u.vi, u.hdr, facts, u.error), 0) << u.message();
  ASSERT_EQ(next_offset, 4000u);

  for (int32_t cl : {21, 31, 41}) {
    // The tile takes the current offset before it is advanced, which gives places 4000, 4300 and
    // 4600 and leaves next_offset at 4900. All three are accepted though the file was 4000 bytes
    // at the open, so the limit has moved with next_offset.
    const tile_t placed = tile(100, cl, 1, next_offset);
    next_offset += 300;  // its compressed length
    ASSERT_EQ(index_add(u.context, u.vi, u.hdr, facts, placed, u.error), 0) << u.message();
    EXPECT_EQ(next_offset, placed.offset + 300) << "the engine's offset is left as it set it";
  }
  // An offset beyond anything handed out is still refused.
  EXPECT_EQ(index_add(u.context, u.vi, u.hdr, facts, tile(100, 51, 1, next_offset + 1), u.error), -1);
  ASSERT_TRUE(u.error);
  EXPECT_EQ(u.error->message,
            "volume index is corrupt: index contains offset (4901) larger than the data file "
            "(4000)");
}

TEST_F(TileIndex, AddedTilesAreStoredOnce) {
  {
    IndexUnderTest w(MODE_WRITE);
    w.context.new_survey_type = 3;
    w.hdr = grid_header();
    ASSERT_EQ(w.open(vol(), O_CREAT | O_EXCL | O_RDWR), 0) << w.message();
    // The header is set once more after the open because index_add checks places against the
    // header it is passed; it must hold the grid at this point whatever the open did to it.
    w.hdr = grid_header();
    const index_volume_facts facts;
    ASSERT_EQ(index_add(w.context, w.vi, w.hdr, facts, tile(100, 1, 0, 0), w.error), 0) << w.message();
    // The offset is new but the place is taken, so uniqueness goes by place alone. The code is
    // 1041 here, not the 1040 of a corrupt index.
    EXPECT_EQ(index_add(w.context, w.vi, w.hdr, facts, tile(100, 1, 0, 4096), w.error), -1);
    ASSERT_TRUE(w.error);
    EXPECT_EQ(w.error->code, 1041);
    EXPECT_EQ(w.error->message, "index_add: tile il=100,cl=1,4D=0,5D=0 already in the index");
    w.error.reset();

    // A tile off the grid is refused before it reaches the database.
    EXPECT_EQ(index_add(w.context, w.vi, w.hdr, facts, tile(101, 1, 0, 8192), w.error), -1);
    w.error.reset();
    ASSERT_EQ(w.close(), 0) << w.message();
  }
  // Read through a separate connection after the close: the first tile is there with its first
  // offset, and neither refused one left a row.
  EXPECT_EQ(raw_rows(db(), "SELECT D1, D2, filenum, offset FROM tile_index"),
            std::vector<std::string>{"100|1|0|0"});
}

// Said once for an open volume, however often it is opened again (an
// interactive session reopens nothing, but a host may); two volumes open in
// one process are two volumes.
TEST_F(TileIndex, ZeroTraceWarningComesOncePerVolume) {
  idx_hdr h = grid_header();
  h.trace_count = 0;
  write_volume(vol(), h, {});
  ASSERT_FALSE(HasFatalFailure());
  const std::string warning = "zemio Warning: This volume contains zero traces.\n";
  ::testing::internal::CaptureStderr();
  IndexUnderTest first(MODE_READ);
  ASSERT_EQ(first.open(vol(), O_RDONLY), 0) << first.message();
  // The same object is closed and opened again without index_cleanup in between. What remembers
  // the warning therefore has to survive a close.
  ASSERT_EQ(first.close(), 0) << first.message();
  ASSERT_EQ(first.open(vol(), O_RDONLY), 0) << first.message();
  // The comparison is with the whole captured text, so a second copy of the warning from the
  // second open would fail it.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning);
  ::testing::internal::CaptureStderr();
  // A new object on the same path warns afresh, which rules out a flag shared by the whole process
  // or one kept per path.
  IndexUnderTest second(MODE_READ);
  ASSERT_EQ(second.open(vol(), O_RDONLY), 0) << second.message();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning);
}

TEST_F(TileIndex, UpdateRunsTakeTheVolumesVerticalUnit) {
  struct Case {
    uint32_t vertical_dimension;
    int write_time, write_depth;  // as given on the command line
    int time_after, depth_after;
    const char *warning;
  };
  // A header value of 1 means time and 2 means depth, and either beats the command line, with a
  // warning if they disagree. With 0 the header settles nothing and the request stands: {0, 0, 1}
  // ends in depth without a warning.
  const Case cases[] = {
      {1, 0, 0, 1, 0, ""},
      {2, 0, 0, 0, 1, ""},
      {0, 0, 1, 0, 1, ""},
      {1, 0, 1, 1, 0,
       "zemio Warning: this volume is in time; ignoring \"depth\" and reading traces as time.\n"},
      {2, 1, 0, 0, 1,
       "zemio Warning: this volume is in depth; ignoring \"time\" and reading traces as depth.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "vertical " << c.vertical_dimension << " time "
                                      << c.write_time << " depth " << c.write_depth);
    ScratchDir d;
    idx_hdr h = grid_header();
    h.vertical_dimension = c.vertical_dimension;
    write_volume(d.path().string(), h, {});
    ASSERT_FALSE(HasFatalFailure());

    IndexUnderTest u(MODE_UPDATE);
    u.context.requested_unit = c.write_time    ? vertical_unit::time
                               : c.write_depth ? vertical_unit::depth
                                               : vertical_unit::unspecified;
    ::testing::internal::CaptureStderr();
    const int rc = u.open(d.path().string(), O_RDWR);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << u.message();
    // Both units are tested because a unit left unspecified is neither; one comparison alone could
    // pass by accident.
    EXPECT_EQ(u.unit == vertical_unit::time, c.time_after != 0);
    EXPECT_EQ(u.unit == vertical_unit::depth, c.depth_after != 0);
    EXPECT_EQ(err, c.warning);
  }
  // Read runs keep what they asked for.
  IndexUnderTest r(MODE_READ);
  write_volume(vol(), grid_header(), {});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(r.open(vol(), O_RDONLY), 0) << r.message();
  // The request was unspecified and stays so, even though the volume's header was read.
  EXPECT_EQ(r.unit, vertical_unit::unspecified);
}

TEST_F(TileIndex, CleanupForgetsEverything) {
  write_volume(vol(), grid_header(), {tile(100, 1, 0, 0)});
  ASSERT_FALSE(HasFatalFailure());
  // A merge run needs no data file lengths, so tile_bytes is the one fact to supply.
  IndexUnderTest r(MODE_MERGE);
  ASSERT_EQ(r.open(vol(), O_RDONLY), 0) << r.message();
  index_volume_facts facts;
  facts.tile_bytes = 1000;
  ASSERT_EQ(index_read_values(r.context, r.vi, r.hdr, facts, r.error), 0) << r.message();
  // The failed write fills the error slot, which is emptied so that the close starts without an
  // old error in it.
  ASSERT_EQ(zemsql_metadata_set(r.vi, "k", "v", r.error), -1) << "read-only open must not write";
  r.error.reset();
  ASSERT_EQ(r.close(), 0) << r.message();
  index_cleanup(r.vi);
  EXPECT_TRUE(r.vi.tiles.empty());
  EXPECT_TRUE(r.vi.metadata.empty());
  EXPECT_TRUE(r.vi.sqlite_path.empty());
  EXPECT_FALSE(r.vi.db);
  // A lookup after the cleanup must simply find nothing, with the database handle already gone.
  EXPECT_FALSE(index_lookup(r.vi, tile(100, 1, 0, 0)));
}

// Tiles in a volume whose header gives them no size (no samples, no
// interval: an empty volume) can only come from a damaged index.
TEST_F(TileIndex, TilesWithoutASizeAreRefused) {
  write_volume(vol(), grid_header(), {tile(100, 1, 0, 0)});
  ASSERT_FALSE(HasFatalFailure());
  IndexUnderTest r(MODE_MERGE);
  ASSERT_EQ(r.open(vol(), O_RDONLY), 0) << r.message();
  // The tile and the mode are the same as in CleanupForgetsEverything, where tile_bytes of 1000
  // let them through. Leaving the facts at their defaults is the sole difference, so the missing
  // size is what causes the refusal.
  const index_volume_facts unsized;
  EXPECT_EQ(index_read_values(r.context, r.vi, r.hdr, unsized, r.error), -1);
  EXPECT_EQ(r.message(),
            "volume index is corrupt: 1 tiles are indexed in a volume whose header gives them "
            "no size");
}

}  // namespace
}  // namespace zemio::testing
