// The SQLite index against real database files: what is stored, how it
// reads back, and how damaged or unfinished databases are refused.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "index_fixture.h"
#include "v6_fixture.h"

namespace zemio::testing {
namespace {

// Writes real SQLite databases in scratch directories and checks them through the index code or
// with direct queries. Typically write_volume or an IndexUnderTest in a write mode fills the file,
// raw_sql may then alter it from outside, and a second IndexUnderTest opens it, so that the
// results come from disk and not from the writer's memory. The writer is closed or destroyed
// before that, except where a test drops a table under an open update on purpose. A clean close
// stores a finished header; a teardown without one leaves a new volume marked unfinished.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  // The search resumes behind the inserted text, so a replacement that itself contains from is not
  // expanded again. from must not be empty, because an empty string is found at every position.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Compares the whole message, so callers fill in paths before the call. The ASSERT returns only
// from this helper, which protects the dereferences below but lets the calling test go on.
void expect_error(const ErrorSlot &error, int code, const std::string &message) {
  ASSERT_TRUE(error.has_value()) << "expected: " << message;
  EXPECT_EQ(error->domain, ZEMIO_ERROR_DOMAIN);
  EXPECT_EQ(error->code, code) << error->message;
  EXPECT_EQ(error->message, message);
}

class SqliteIndex : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string vol() const { return dir.path().string(); }
  std::string db() const { return index_3d(dir); }
};

// Every stored field gets a value of its own, with the extremes of its
// width, so that a swapped column, a lost sign or a cut word shows.
idx_hdr distinct_header() {
  // The header also has to pass the check made when the volume is opened again, so fields with a
  // fixed set of values hold legal ones, such as survey_type 3, and each sg minimum stays below
  // its maximum.
  idx_hdr h;
  h.version = 9;
  h.data_format = 0x11112222;
  h.brick_indexed = 1;
  h.hdr_bytes = 240;
  h.sample_bytes = 2;
  h.samples_per_brick = 0xFFFFFFF0u;
  h.file_count = 3;
  // Needs 37 bits, so passing through a 32-bit integer would leave only 0x34567890.
  h.max_file_size = 0x1234567890ull;
  h.survey_type = 3;
  h.il_anchor = -7;
  h.cl_anchor = INT_MIN + 1;
  h.fourth_anchor = 11;
  h.sg_il_min = -1001;
  h.sg_il_max = INT_MAX;
  h.il_increment = 3;
  h.sg_cl_min = 13;
  h.sg_cl_max = 14;
  h.cl_increment = 15;
  h.second_field = 2;
  h.fourth_field = 3;
  h.sg_fourth_min = 17;
  h.sg_fourth_max = 18;
  h.fourth_increment = 19;
  h.max_bin_count = 20;
  h.il_min = 21;
  h.il_max = 22;
  h.cl_min = 23;
  h.cl_max = 24;
  h.fourth_min = INT_MIN;
  h.fourth_max = INT_MAX;
  h.trace_ns = 27;
  h.trace_dt = 28;
  h.trace_delrt = -29;
  h.il_tile_width = 30;
  h.cl_tile_width = 31;
  h.trace_count = 0x7FFFFFFFFFll;
  h.vertical_dimension = 2;
  h.compression = 1;
  h.optimize_gathers = 1;
  h.dct_target = 34;
  return h;
}


TEST_F(SqliteIndex, HeaderRoundTripsEveryField) {
  const idx_hdr want = distinct_header();
  write_volume(vol(), want, {});
  // A fatal failure inside write_volume only leaves that helper, so this check is what stops the
  // test when no volume could be written.
  ASSERT_FALSE(HasFatalFailure());

  IndexUnderTest r(MODE_READ);
  ASSERT_EQ(r.open(vol(), O_RDONLY), 0) << r.message();
  expect_same_header(r.hdr, want);
}

TEST_F(SqliteIndex, CreationSetsVersionAndEmptyExtents) {
  struct Case {
    int compression_type;
    int optimize_gathers;
    uint32_t version;
    uint32_t compression;
    uint32_t dct_target;
  };
  // Either compression or optimize_gathers raises the version from 8 to 9 and keeps the requested
  // dct_target; with neither, the 77 asked for is stored as 0.
  const Case cases[] = {{0, 0, 8, 0, 0}, {1, 0, 9, 1, 77}, {2, 1, 9, 2, 77}, {0, 1, 9, 0, 77}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "compression " << c.compression_type << " gathers "
                                      << c.optimize_gathers);
    ScratchDir d;
    {
      IndexUnderTest w(MODE_WRITE);
      w.context.new_survey_type = 3;
      w.context.compression = c.compression_type;
      w.context.optimize_gathers = c.optimize_gathers != 0;
      w.context.dct_target = 77;
      ASSERT_EQ(w.open(d.path().string(), O_CREAT | O_EXCL | O_RDWR), 0) << w.message();
      EXPECT_EQ(w.hdr.version, c.version);
      EXPECT_EQ(w.hdr.compression, c.compression);
      EXPECT_EQ(w.hdr.dct_target, c.dct_target);
      // An empty extent is inverted, minimum INT_MAX and maximum INT_MIN, so whatever coordinate
      // is compared with it first lies at or beyond both ends and can set them without a special
      // case.
      EXPECT_EQ(w.hdr.il_min, INT_MAX);
      EXPECT_EQ(w.hdr.cl_min, INT_MAX);
      EXPECT_EQ(w.hdr.fourth_min, INT_MAX);
      EXPECT_EQ(w.hdr.il_max, INT_MIN);
      EXPECT_EQ(w.hdr.cl_max, INT_MIN);
      EXPECT_EQ(w.hdr.fourth_max, INT_MIN);
      // Left without a clean close, which would rewrite the row.
    }
    // The row stored at creation is marked unfinished.
    EXPECT_EQ(raw_rows(index_3d(d), "SELECT clean FROM volume"), std::vector<std::string>{"0"});
  }
}

// The declared widths do not limit what SQLite stores: INT2 UNSIGNED gives a column integer
// affinity and nothing more, so data_format 0x11112222 still comes back whole as 286335522.
TEST_F(SqliteIndex, SchemaMatchesTheStoredFormat) {
  write_volume(vol(), grid_header(), {tile(100, 1, 0, 0)});
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(raw_rows(db(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid"),
            (std::vector<std::string>{"volume", "tile_index", "brick_sizes_index",
                                      "brick_checksums_index", "metadata"}));

  // name|declared type|not null
  const std::vector<std::string> volume = {
      "id|INT1 UNSIGNED|1",           "version|INT2 UNSIGNED|1",
      "clean|INT1|1",                 "data_format|INT2 UNSIGNED|1",
      "hdr_bytes|INT4 UNSIGNED|1",    "sample_bytes|INT4 UNSIGNED|1",
      "samples_per_brick|INT4 UNSIGNED|1", "file_count|INT4 UNSIGNED|1",
      "max_file_size|INT8 UNSIGNED|1", "survey_type|INT2 UNSIGNED|1",
      "il_anchor|INT4|1",             "cl_anchor|INT4|1",
      "sg_il_min|INT4|1",             "sg_il_max|INT4|1",
      "sg_cl_min|INT4|1",             "sg_cl_max|INT4|1",
      "sg_fourth_min|INT4|1",         "sg_fourth_max|INT4|1",
      "il_increment|INT4|1",          "cl_increment|INT4|1",
      "fourth_field|INT4|1",          "fourth_anchor|INT4|1",
      "fourth_increment|INT4|1",      "max_bin_count|INT2 UNSIGNED|1",
      "il_min|INT4|1",                "il_max|INT4|1",
      "cl_min|INT4|1",                "cl_max|INT4|1",
      "fourth_min|INT4|1",            "fourth_max|INT4|1",
      "trace_ns|INT4 UNSIGNED|1",     "trace_dt|INT4 UNSIGNED|1",
      "trace_delrt|INT4|1",           "il_tile_width|INT4 UNSIGNED|1",
      "cl_tile_width|INT4 UNSIGNED|1", "trace_count|INT8|1",
      "vertical_dimension|INT2 UNSIGNED|1", "brick_indexed|INT1|1",
      "second_field|INT2 UNSIGNED|1", "compression|INT1 UNSIGNED|1",
      "optimize_gathers|INT1 UNSIGNED|1", "dct_target|INT4 UNSIGNED|1",
  };
  const std::vector<std::string> tiles = {
      "D1|INT4|1", "D2|INT4|1", "D4|INT4|1", "D5|INT4|1",
      "part|INT4 UNSIGNED|1", "filenum|INT4 UNSIGNED|1", "offset|INT8 UNSIGNED|1"};
  const std::vector<std::string> sizes = {
      "offset|INT8 UNSIGNED|1", "filenum|INT4 UNSIGNED|1", "start|INT4 UNSIGNED|1",
      "nr|INT4 UNSIGNED|1", "sizes|BLOB|1"};
  const std::vector<std::string> checksums = {
      "offset|INT8 UNSIGNED|1", "filenum|INT4 UNSIGNED|1", "start|INT4 UNSIGNED|1",
      "checksums|BLOB|1"};
  const std::vector<std::string> metadata = {"key|TEXT|1", "value|BLOB|0"};
  const std::pair<const char *, const std::vector<std::string> *> tables[] = {
      {"volume", &volume}, {"tile_index", &tiles}, {"brick_sizes_index", &sizes},
      {"brick_checksums_index", &checksums}, {"metadata", &metadata}};
  for (const auto &[table, want] : tables) {
    const std::string sql =
        std::string("SELECT name, type, \"notnull\" FROM pragma_table_info('") + table + "')";
    EXPECT_EQ(raw_rows(db(), sql), *want) << table;
  }

  // id and key are unique: that is what keeps one header row and one
  // value per key.
  const auto unique_columns = raw_rows(
      db(),
      "SELECT m.name, ii.name FROM sqlite_master m, pragma_index_list(m.name) il, "
      "pragma_index_info(il.name) ii WHERE m.type='table' AND il.\"unique\" ORDER BY m.name");
  // The join goes from table to index to indexed column, so a unique index over two columns would
  // show up as two rows. id appears because its type is INT1 UNSIGNED; an INTEGER PRIMARY KEY
  // would be the rowid itself and have no index.
  EXPECT_EQ(unique_columns, (std::vector<std::string>{"metadata|key", "volume|id"}));

  // One header row, finished, with the 64-bit values; tile rows carry part 0.
  EXPECT_EQ(raw_rows(db(), "SELECT id, clean, data_format FROM volume"),
            std::vector<std::string>{"1|1|286335522"});
  EXPECT_EQ(raw_rows(db(), "SELECT D1, D2, D4, D5, part, filenum, offset FROM tile_index"),
            std::vector<std::string>{"100|1|0|0|0|0|0"});
}

TEST_F(SqliteIndex, NewVolumeUsesTheWritingPragmas) {
  IndexUnderTest w(MODE_WRITE);
  w.context.new_survey_type = 3;
  ASSERT_EQ(w.open(vol(), O_CREAT | O_EXCL | O_RDWR), 0) << w.message();
  sql_statement stmt;
  struct Case {
    const char *pragma;
    const char *value;
  };
  for (const Case &c : {Case{"pragma page_size", "4096"}, Case{"pragma journal_mode", "off"},
                        Case{"pragma synchronous", "0"}, Case{"pragma locking_mode", "exclusive"}}) {
    ASSERT_EQ(stmt.prepare(w.vi.db, c.pragma), 0) << c.pragma;
    ASSERT_EQ(stmt.step(), SQLITE_ROW) << c.pragma;
    EXPECT_EQ(stmt.column_bytes(0), c.value) << c.pragma;
    stmt.finalize();
  }
}

// In grid_header an inline tile spans 10 steps of 2, so tiles start at 100, 120, 140 and so on,
// and crossline tiles at 1, 11 and up to 91. The third tile adds the offset 1 << 33, 8589934592,
// and nonzero D4 and D5, which would expose a cut offset or a dropped key column.
TEST_F(SqliteIndex, TilesRoundTrip) {
  const std::vector<tile_t> tiles = {tile(100, 1, 0, 0), tile(120, 11, 0, 4096),
                                     tile(140, 91, 1, 1ull << 33, 7, 2)};
  write_volume(vol(), grid_header(), tiles);
  ASSERT_FALSE(HasFatalFailure());

  IndexUnderTest r(MODE_READ);
  ASSERT_EQ(r.open(vol(), O_RDONLY), 0) << r.message();
  // Lengths of files 0 and 1, long enough for the tiles: the last in file 0 ends at 4096 + 4096 =
  // 8192 of 1048576 bytes, the one in file 1 at 2^33 + 4096 of 2^34.
  const uint64_t lengths[] = {1 << 20, 1ull << 34};
  index_volume_facts facts;
  facts.file_lengths = lengths;
  facts.tile_bytes = 4096;
  ASSERT_EQ(index_read_values(r.context, r.vi, r.hdr, facts, r.error), 0) << r.message();
  EXPECT_EQ(r.vi.tiles.size(), tiles.size());
  for (const tile_t &want : tiles) {
    // The key carries wrong values for filenum, offset and file_valid, so a hit shows that lookup
    // goes by D1, D2, D4 and D5 and that the location came from the stored row.
    tile_t key = tile(want.D1, want.D2, 99, 99, want.D4, want.D5);
    key.file_valid = 0;
    const std::optional<tile_t> stored = index_lookup(r.vi, key);
    ASSERT_TRUE(stored) << tile_string(want);
    EXPECT_EQ(stored->filenum, want.filenum);
    EXPECT_EQ(stored->offset, want.offset);
    EXPECT_EQ(stored->file_valid, 1);
  }
  EXPECT_FALSE(index_lookup(r.vi, tile(160, 1, 0, 0)));
}

// ---- Refused databases ---------------------------------------------------------

TEST_F(SqliteIndex, DamagedOrUnfinishedHeadersAreRefused) {
  const std::string incomplete =
      "This volume is incomplete; \"zemio write\" was interrupted before it finished.  Remove it "
      "and write it again.";
  const std::string unusable = "volume index is corrupt: unusable volume header (%s)";
  struct Case {
    const char *name;
    const char *sql;
    int mode;
    int code;
    std::string message;  // {db} and {dir} stand for the paths
  };
  // clean decides the message: 0 is a write that did not finish, 2 an update that did not finish,
  // 1 a finished volume, and 7 is treated like 0. Version 10 gets a message of its own although
  // the header check rejects it too, so the version has to be tested before that check. The second
  // header row is made with id 2 because id is unique.
  const Case cases[] = {
      {"interrupted write, read", "UPDATE volume SET clean=0", MODE_READ, 1040, incomplete},
      {"interrupted write, merge", "UPDATE volume SET clean=0", MODE_MERGE, 1040, incomplete},
      {"interrupted write, summary", "UPDATE volume SET clean=0", MODE_SUMMARY, 1040, incomplete},
      {"interrupted update, update", "UPDATE volume SET clean=2", MODE_UPDATE, 1040,
       "This volume is incomplete; \"zemio update\" was interrupted before it finished.  "
       "\"zemio check file={dir}\" checks every tile and, when all are sound, marks it complete "
       "again."},
      {"interrupted update, read", "UPDATE volume SET clean=2", MODE_READ, 1040,
       "This volume is incomplete; \"zemio update\" was interrupted before it finished.  "
       "\"zemio check file={dir}\" checks every tile and, when all are sound, marks it complete "
       "again."},
      {"clean neither 0, 1 nor 2", "UPDATE volume SET clean=7", MODE_UPDATE, 1040, incomplete},
      {"newer version", "UPDATE volume SET version=10", MODE_READ, 1040,
       "This volume was written with a newer version of zemio (index version 10).  This version "
       "of zemio is too old to open it."},
      {"two header rows",
       "CREATE TEMP TABLE t AS SELECT * FROM volume; UPDATE t SET id=2; "
       "INSERT INTO volume SELECT * FROM t",
       MODE_READ, 1041, "more than one header in zemio index ({db})"},
      // A write killed after creating its tables and before storing its
      // first header row leaves exactly this: the tables, and no rows.
      {"no header row, no tile yet", "DELETE FROM volume; DELETE FROM tile_index", MODE_READ,
       1040, incomplete},
      {"no header row, no tile yet, summary", "DELETE FROM volume; DELETE FROM tile_index",
       MODE_SUMMARY, 1040, incomplete},
      {"only the volume table, empty",
       "DELETE FROM volume; DROP TABLE tile_index; DROP TABLE brick_sizes_index; "
       "DROP TABLE brick_checksums_index; DROP TABLE metadata",
       MODE_READ, 1040, incomplete},
      // The same absence after tiles were stored is damage, not a write
      // that never got going.
      {"no header row, tiles", "DELETE FROM volume", MODE_READ, 1040,
       "No data found in zemio index header ({db})"},
      {"no volume table", "DROP TABLE volume", MODE_READ, 1040,
       "couldn't read zemio index: no such table: volume"},
      {"header of version 0", "UPDATE volume SET version=0", MODE_READ, 1040,
       "{dir} has a metadata index, but no volume index."},
      {"zero tile width", "UPDATE volume SET il_tile_width=0", MODE_READ, 1040,
       replace_all(unusable, "%s", "il_tile_width is 0")},
      {"field number past the field table", "UPDATE volume SET second_field=99", MODE_READ, 1040,
       replace_all(unusable, "%s", "second_field is 99")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    const std::string path = index_3d(d);
    // Each case begins as a finished, closed volume with one tile, so the SQL run next is the only
    // cause of a refusal. That tile is also what tells the two kinds of missing header row apart.
    write_volume(d.path().string(), grid_header(), {tile(100, 1, 0, 0)});
    ASSERT_FALSE(HasFatalFailure());
    raw_sql(path, c.sql);
    ASSERT_FALSE(HasFatalFailure());

    IndexUnderTest r(c.mode);
    EXPECT_EQ(r.open(d.path().string(), c.mode == MODE_UPDATE ? O_RDWR : O_RDONLY), -1);
    expect_error(r.error,
                 c.code, replace_all(replace_all(c.message, "{db}", path), "{dir}",
                                     d.path().string()));
    EXPECT_FALSE(r.vi.db) << "a refused index must not stay open";
  }
}

// The version 10 case above is the other side of this limit. The header stays uncompressed, so
// version 9 must be accepted by its number, without the features that make creation choose it.
TEST_F(SqliteIndex, VersionNineIsTheNewestAccepted) {
  idx_hdr h = grid_header();
  h.version = 9;
  write_volume(vol(), h, {});
  ASSERT_FALSE(HasFatalFailure());
  IndexUnderTest r(MODE_READ);
  EXPECT_EQ(r.open(vol(), O_RDONLY), 0) << r.message();
  EXPECT_EQ(r.hdr.version, 9u);
}

// Metadata reaches the database when it is set, not at close, so it survives although the header
// row still has clean 0. MODE_READ refuses such a volume, while MODE_MD_LIST opens it.
TEST_F(SqliteIndex, InterruptedWriteKeepsItsMetadataReadable) {
  // A write that never reaches close leaves the row stored at creation.
  {
    IndexUnderTest w(MODE_WRITE);
    w.context.new_survey_type = 3;
    w.hdr = grid_header();
    ASSERT_EQ(w.open(vol(), O_CREAT | O_EXCL | O_RDWR), 0) << w.message();
    ASSERT_EQ(zemsql_metadata_set(w.vi, "owner", "survey crew", w.error), 0) << w.message();
    // Destroyed without a clean close, as a killed process would leave it.
  }
  {
    IndexUnderTest r(MODE_READ);
    EXPECT_EQ(r.open(vol(), O_RDONLY), -1);
    expect_error(r.error, 1040,
                 "This volume is incomplete; \"zemio write\" was interrupted before it finished.  "
                 "Remove it and write it again.");
  }
  IndexUnderTest l(MODE_MD_LIST);
  ASSERT_EQ(l.open(vol(), O_RDONLY), 0) << l.message();
  EXPECT_EQ(zemsql_metadata_list(l.vi), std::vector<std::string>{"owner"});
}

TEST_F(SqliteIndex, CloseWithAnErrorPendingLeavesTheVolumeUnfinished) {
  {
    IndexUnderTest w(MODE_WRITE);
    w.context.new_survey_type = 3;
    w.hdr = grid_header();
    ASSERT_EQ(w.open(vol(), O_CREAT | O_EXCL | O_RDWR), 0) << w.message();
    // index_close gets this same slot, and an error already in it keeps clean from being set to 1.
    set_system_error(w.error, "write failed");
    w.close();
  }
  EXPECT_EQ(raw_rows(db(), "SELECT clean FROM volume"), std::vector<std::string>{"0"});
}

TEST_F(SqliteIndex, FailedHeaderStoreAtCloseIsAFailure) {
  write_volume(vol(), grid_header(), {});
  ASSERT_FALSE(HasFatalFailure());
  IndexUnderTest u(MODE_UPDATE);
  ASSERT_EQ(u.open(vol(), O_RDWR), 0) << u.message();
  // Goes through a second connection while u is open, so it works only if u holds no lock on the
  // file at this point; otherwise the DROP would fail as busy and raw_sql would report it.
  raw_sql(db(), "DROP TABLE volume");  // the header has nowhere to go
  EXPECT_NE(u.close(), 0);
  // SQLite notices the dropped table either when preparing or when
  // stepping, depending on its schema cache; both are reported.
  ASSERT_TRUE(u.error);
  EXPECT_NE(u.error->message.find("main index header " + db() + ": no such table: volume"),
            std::string::npos)
      << u.error->message;
  EXPECT_FALSE(u.vi.db);
}

// ---- Metadata --------------------------------------------------------------------

TEST_F(SqliteIndex, MetadataValuesKeepEveryByte) {
  // The lengths are spelled out because a std::string built from a bare literal stops at the first
  // zero byte; the embedded value would shrink from 5 bytes to 1.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"zeros", std::string("\0\0\0", 3)},
      {"embedded", std::string("a\0b\0c", 5)},
      {"binary", std::string("\xff\x00\x80\x7f", 4)},
      {"empty", std::string()},
      {"_HDR:offset", "0-3000[25]"},
  };
  {
    IndexUnderTest w(MODE_WRITE);
    w.context.new_survey_type = 3;
    w.hdr = grid_header();
    ASSERT_EQ(w.open(vol(), O_CREAT | O_EXCL | O_RDWR), 0) << w.message();
    for (const auto &[key, value] : values)
      ASSERT_EQ(zemsql_metadata_set(w.vi, key, value, w.error), 0) << w.message();
    ASSERT_EQ(w.close(), 0) << w.message();
  }
  IndexUnderTest r(MODE_MD_GET);
  ASSERT_EQ(r.open(vol(), O_RDONLY), 0) << r.message();
  for (const auto &[key, value] : values) {
    std::string_view got;
    ASSERT_EQ(zemsql_metadata_get(r.vi, key, got), 0) << key;
    EXPECT_EQ(std::string(got), value) << key;
  }
  std::vector<std::string> keys = zemsql_metadata_list(r.vi);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"_HDR:offset", "binary", "embedded", "empty", "zeros"}));
  std::string_view none;
  // An absent key gives -2, while the key stored with an empty value gave 0, so the two can be
  // told apart.
  EXPECT_EQ(zemsql_metadata_get(r.vi, "absent", none), -2);
}

TEST_F(SqliteIndex, MetadataSetReplacesAndDeleteRemoves) {
  write_volume(vol(), grid_header(), {});
  ASSERT_FALSE(HasFatalFailure());
  {
    IndexUnderTest s(MODE_MD_SET);
    ASSERT_EQ(s.open(vol(), O_RDWR), 0) << s.message();
    ASSERT_EQ(zemsql_metadata_set(s.vi, "k", "first", s.error), 0) << s.message();
    ASSERT_EQ(zemsql_metadata_set(s.vi, "k", "second", s.error), 0) << s.message();
    ASSERT_EQ(zemsql_metadata_set(s.vi, "gone", "x", s.error), 0) << s.message();
    std::string_view got;
    ASSERT_EQ(zemsql_metadata_get(s.vi, "k", got), 0);
    EXPECT_EQ(got, "second");

    // -2 means that there was nothing to delete. It does not count as an error: the slot stays
    // unset, as checked below, and the close still succeeds.
    EXPECT_EQ(zemsql_metadata_delete(s.vi, "never-set", s.error), -2);
    EXPECT_EQ(zemsql_metadata_delete(s.vi, "gone", s.error), 0);
    EXPECT_EQ(zemsql_metadata_get(s.vi, "gone", got), -2);
    EXPECT_EQ(zemsql_metadata_delete(s.vi, "gone", s.error), -2);
    EXPECT_FALSE(s.error) << s.message();
    ASSERT_EQ(s.close(), 0) << s.message();
    EXPECT_EQ(zemsql_metadata_delete(s.vi, "k", s.error), -2) << "no connection is open";
  }
  // Exactly one row: the second set of k replaced the first, and the deleted key left nothing
  // behind.
  EXPECT_EQ(raw_rows(db(), "SELECT key, value FROM metadata"), std::vector<std::string>{"k|second"});
  // md_set does not touch the header.
  EXPECT_EQ(raw_rows(db(), "SELECT clean FROM volume"), std::vector<std::string>{"1"});
}

TEST_F(SqliteIndex, NullMetadataValueReadsAsEmpty) {
  write_volume(vol(), grid_header(), {});
  ASSERT_FALSE(HasFatalFailure());
  raw_sql(db(), "INSERT INTO metadata (key, value) VALUES ('blank', NULL)");
  IndexUnderTest r(MODE_MD_GET);
  ASSERT_EQ(r.open(vol(), O_RDONLY), 0) << r.message();
  // Starts with other text, so the test fails if the lookup returns 0 without writing its result.
  std::string_view got = "unchanged";
  ASSERT_EQ(zemsql_metadata_get(r.vi, "blank", got), 0);
  EXPECT_EQ(got, "");
}

// MODE_MD_SET makes a database only where the directory already holds a binary index. The stages
// depend on each other: the empty directory is refused, then the binary file is added and metadata
// set, and the last two opens read what that left.
TEST_F(SqliteIndex, MetadataOnVolumeWithoutSqliteIndexGetsItsOwnDatabase) {
  // A directory with neither index is no volume: nothing is created in it.
  {
    IndexUnderTest s(MODE_MD_SET);
    EXPECT_EQ(s.open(vol(), O_RDWR), -1);
    expect_error(s.error, 1040, vol() + " does not contain a 3D zemio volume");
    EXPECT_FALSE(std::filesystem::exists(db()));
  }
  // An old volume: its binary index file, no SQLite index.
  write_file(dir.file("3dvolume.idx"), v6_3d_fixture(6, ByteOrder::little).bytes());
  {
    IndexUnderTest s(MODE_MD_SET);
    ASSERT_EQ(s.open(vol(), O_RDWR), 0) << s.message();
    ASSERT_EQ(zemsql_metadata_set(s.vi, "k", std::string("v\0w", 3), s.error), 0) << s.message();
    ASSERT_EQ(s.close(), 0) << s.message();
  }
  EXPECT_EQ(raw_rows(db(), "SELECT name FROM sqlite_master WHERE type='table'"),
            std::vector<std::string>{"metadata"});

  {
    IndexUnderTest g(MODE_MD_GET);
    ASSERT_EQ(g.open(vol(), O_RDONLY), 0) << g.message();
    std::string_view got;
    ASSERT_EQ(zemsql_metadata_get(g.vi, "k", got), 0);
    EXPECT_EQ(got, std::string_view("v\0w", 3));
  }
  // The header comes from the binary file, the metadata from the database.
  IndexUnderTest r(MODE_READ);
  ASSERT_EQ(r.open(vol(), O_RDONLY), 0) << r.message();
  EXPECT_EQ(r.hdr.version, 6u);
  EXPECT_GT(r.vi.v6_fd, 0);
  EXPECT_EQ(r.vi.metadata.at("k"), std::string("v\0w", 3));
}

// The previous test lets MODE_MD_SET create a missing database. Here a directory occupies the
// path, so the open must fail and leave it in place.
TEST_F(SqliteIndex, MetadataSetNeverReplacesAnIndexItCannotOpen) {
  // Something is in the index's place that SQLite cannot open for writing.
  std::filesystem::create_directory(db());
  IndexUnderTest s(MODE_MD_SET);
  EXPECT_EQ(s.open(vol(), O_RDWR), -1);
  expect_error(s.error, 1040, "A volume of that type and name already exists");
  EXPECT_TRUE(std::filesystem::is_directory(db()));
}

// ---- Brick sizes -----------------------------------------------------------------

zemsql_brick_sizes sizes_record(uint32_t filenum, uint64_t offset, std::vector<uint32_t> sizes,
                                uint32_t start = 0) {
  // The count is read before the list is moved from, and the move then replaces whatever list the
  // allocation made. With the steps swapped, the allocation would get the size of a moved-from
  // vector, 0.
  zemsql_brick_sizes r = zemsql_brick_sizes_alloc(static_cast<uint32_t>(sizes.size()));
  r.filenum = filenum;
  r.offset = offset;
  r.start = start;
  r.sizes = std::move(sizes);
  return r;
}

// Compression and version 9 go together, as creation sets them. Brick sizes are read back only for
// a compressed volume, so the tests that expect them start from this header.
idx_hdr compressed_header() {
  idx_hdr h = grid_header();
  h.version = 9;
  h.compression = 1;
  return h;
}

TEST_F(SqliteIndex, BrickSizesRoundTrip) {
  const std::vector<zemsql_brick_sizes> records = {
      sizes_record(0, 0, {100, 200, 0xFFFFFFFFu}),
      sizes_record(0, 4096, {}),
      sizes_record(1, 1ull << 33, {7}, 512),
      sizes_record(0, 8192, {1, 2}),
      sizes_record(0, 8192, {3, 4, 5}),  // written again: the later row describes the data
  };
  write_volume(vol(), compressed_header(), {tile(100, 1, 0, 0)}, records);
  ASSERT_FALSE(HasFatalFailure());

  IndexUnderTest r(MODE_MERGE);
  ASSERT_EQ(r.open(vol(), O_RDONLY), 0) << r.message();
  index_volume_facts facts;
  facts.tile_bytes = 4096;
  ASSERT_EQ(index_read_values(r.context, r.vi, r.hdr, facts, r.error), 0) << r.message();
  ASSERT_EQ(r.vi.brick_sizes.size(), 4u);
  // Record 3 is left out because record 4 has the same file and offset and replaced it: the lookup
  // at 8192 must give 3, 4, 5. That is also why five rows make four entries.
  for (size_t i : {0, 1, 2, 4}) {
    const auto &want = records[i];
    const zemsql_brick_sizes *got = zemsql_brick_sizes_lookup(r.vi, want.filenum, want.offset);
    ASSERT_NE(got, nullptr) << i;
    EXPECT_EQ(got->sizes, want.sizes) << i;
    EXPECT_EQ(got->start, want.start) << i;
  }
  // File 1 has a record only at 1 << 33, and offset 0 is used only in file 0, so a hit would mean
  // that half of the key was ignored.
  EXPECT_EQ(zemsql_brick_sizes_lookup(r.vi, 1, 0), nullptr);
}

TEST_F(SqliteIndex, BrickSizesBlobMustMatchItsCount) {
  struct Case {
    const char *name;
    const char *sql;
  };
  // The stored record has nr 2 and a blob of 8 bytes, 4 for each size. 4294967298 is 2^32 + 2, so
  // it would pass as the right count if it were cut to 32 bits before the comparison.
  const Case cases[] = {
      {"blob too short", "UPDATE brick_sizes_index SET sizes = x'010203'"},
      {"blob too long", "UPDATE brick_sizes_index SET sizes = x'010000000200000003000000'"},
      {"count too large", "UPDATE brick_sizes_index SET nr = 1000000"},
      {"negative count", "UPDATE brick_sizes_index SET nr = -1"},
      {"count past 32 bits", "UPDATE brick_sizes_index SET nr = 4294967298"},
      {"missing blob", "UPDATE brick_sizes_index SET sizes = NULL"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    write_volume(d.path().string(), compressed_header(), {tile(100, 1, 0, 0)},
                 {sizes_record(0, 0, {10, 20})});
    ASSERT_FALSE(HasFatalFailure());
    // NOT NULL would refuse the NULL update; rebuild the table without it.
    if (std::string(c.name) == "missing blob")
      raw_sql(index_3d(d),
              "ALTER TABLE brick_sizes_index RENAME TO old; CREATE TABLE brick_sizes_index "
              "(offset, filenum, start, nr, sizes); INSERT INTO brick_sizes_index SELECT * FROM "
              "old; DROP TABLE old");
    raw_sql(index_3d(d), c.sql);
    ASSERT_FALSE(HasFatalFailure());

    IndexUnderTest r(MODE_MERGE);
    // Opening succeeds because it does not look at the size rows; the damage shows in
    // index_read_values.
    ASSERT_EQ(r.open(d.path().string(), O_RDONLY), 0) << r.message();
    index_volume_facts facts;
    facts.tile_bytes = 4096;
    EXPECT_EQ(index_read_values(r.context, r.vi, r.hdr, facts, r.error), -1);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, 1040);
    EXPECT_EQ(r.error->message.rfind("brick size index is corrupt: entry for filenum 0, offset 0", 0),
              0u)
        << r.error->message;
  }
}

// The size row is stored without an error, and the header decides that it is not loaded.
// MODE_MERGE is the mode of the round trip above, so the mode cannot be the reason for the empty
// result.
TEST_F(SqliteIndex, UncompressedVolumesDoNotLoadBrickSizes) {
  write_volume(vol(), grid_header(), {tile(100, 1, 0, 0)}, {sizes_record(0, 0, {10})});
  ASSERT_FALSE(HasFatalFailure());
  IndexUnderTest r(MODE_MERGE);
  ASSERT_EQ(r.open(vol(), O_RDONLY), 0) << r.message();
  index_volume_facts facts;
  facts.tile_bytes = 4096;
  ASSERT_EQ(index_read_values(r.context, r.vi, r.hdr, facts, r.error), 0) << r.message();
  EXPECT_TRUE(r.vi.brick_sizes.empty());
}

}  // namespace
}  // namespace zemio::testing
