// md_list, md_get and md_set run as a program: values of any bytes round
// trip exactly, keys of any text are stored as given, deleting and missing
// keys, the header statistics a 2D write stores for a real line, and old
// volumes indexed by a binary file, which get a metadata database of their
// own the first time a key is set.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "v6_fixture.h"

namespace zemio::testing {
namespace {

namespace fs = std::filesystem;

// Writes a fresh volume of 3 inlines by 4 crosslines, 12 traces of 10 samples, by feeding the
// output of synth to the write command. EXPECT is used because the fatal ASSERT macros need a
// function that returns void, so after a failed write the path still comes back and the caller's
// next command fails too.
std::string small_volume(const ScratchDir &dir) {
  const std::string vol = dir.file("vol");
  const RunResult w = run_zemio({"write", "file=" + vol, "subgrid=il:1-3[1]+cl:1-4[1]"},
                                synth({"--il", "1:3", "--xl", "1:4", "--ns", "10"}));
  EXPECT_EQ(w.status, 0) << w.err;
  return vol;
}

// The value travels on standard input and not as an argument, which is what lets it hold zero
// bytes and newlines. The extra arguments go last, such as line=L1 to address a 2D line instead of
// the 3D volume.
RunResult md_set(const std::string &vol, const std::string &key, const std::string &value,
                 const std::vector<std::string> &extra = {}) {
  std::vector<std::string> args = {"md_set", "file=" + vol, "key=" + key};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_zemio(args, value);
}

// Hands back the whole result so that callers can check status, output and error text apart. A key
// with an empty value and a key that was never set look the same here: status 0 and no output.
RunResult md_get(const std::string &vol, const std::string &key,
                 const std::vector<std::string> &extra = {}) {
  std::vector<std::string> args = {"md_get", "file=" + vol, "key=" + key};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_zemio(args);
}

// The output is one key per line with no values, so a single key k gives "k\n" and a volume
// without keys gives an empty string.
RunResult md_list(const std::string &vol, const std::vector<std::string> &extra = {}) {
  std::vector<std::string> args = {"md_list", "file=" + vol};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_zemio(args);
}

std::string every_byte() {
  std::string bytes;
  // The counter must be wider than a byte: an 8-bit one would wrap before reaching 256 and the
  // loop would never end.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

// Looks into the database with SQLite itself, not through the program under test. Read-only mode
// without the create flag means a missing file is not made by looking for it; any failure to open
// or prepare gives an empty list, which the caller's comparison then reports.
std::vector<std::string> table_names(const std::string &db_path) {
  std::vector<std::string> names;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1,
                       &stmt, nullptr);
    // The statement stays null when preparing fails, hence the test before stepping. The text
    // pointer is valid only until the next step, so each name is copied into a string at once.
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
      names.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
  }
  // Runs after a failed open as well, since SQLite normally hands out a handle even then; closing
  // a null handle does nothing.
  sqlite3_close(db);
  return names;
}

TEST(Metadata, ValuesOfAnyBytesRoundTripExactly) {
  struct Case {
    const char *what;
    std::string value;
  };
  // The zero-byte value gives its length, 6, because a string built from the bare literal would
  // end at the first zero, here at once. The long value is 4096 * 3 + 17 + 1 = 12306 bytes, so it
  // ends partway through a 4096-byte block.
  const Case cases[] = {
      {"text", "north block, 2019 reprocessing"},
      {"a trailing newline", "one line\n"},
      {"trailing newlines only", "\n\n"},
      {"zero bytes", std::string("\0a\0\0b\0", 6)},
      {"every byte value", every_byte()},
      {"empty", ""},
      {"longer than one read of standard input", std::string(4096 * 3 + 17, 'x') + "\n"},
  };
  ScratchDir dir;
  const std::string vol = small_volume(dir);
  // All cases share one volume and one key, so each value must fully replace the one before. The
  // empty value follows the 256-byte one and would show any bytes left behind.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult set = md_set(vol, "value", c.value);
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(set.err, "");
    const RunResult get = md_get(vol, "value");
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.err, "");
    // The sizes are compared first for a readable failure; the contents go through EXPECT_TRUE so
    // that a mismatch does not print thousands of binary bytes.
    EXPECT_EQ(get.out.size(), c.value.size());
    EXPECT_TRUE(get.out == c.value);
  }
  // Setting a key again replaced it: one key, the last value.
  EXPECT_EQ(md_list(vol).out, "value\n");
}

TEST(Metadata, KeysAreStoredAsGivenListedSortedAndDeleted) {
  ScratchDir dir;
  const std::string vol = small_volume(dir);
  // Set in an order that is not sorted, so the listing cannot pass by keeping insertion order. The
  // expected order is by byte value: A (0x41), _ (0x5F), q, x, z, then é, whose first UTF-8 byte
  // is 0xC3. The quotes and the SQL text would break a statement that had the key pasted into it.
  const std::vector<std::string> keys = {"zeta", "Alpha key", "quote'd \"key\"",
                                         "x'); DROP TABLE metadata; --", "épaisseur", "_HDR:MINE"};
  for (const std::string &key : keys) {
    const RunResult set = md_set(vol, key, "value of " + key);
    ASSERT_EQ(set.status, 0) << set.err;
  }
  const RunResult list = md_list(vol);
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "Alpha key\n_HDR:MINE\nquote'd \"key\"\nx'); DROP TABLE metadata; --\nzeta\n"
            "épaisseur\n");
  // Read back only after every key is set, so a set that overwrote another key would show.
  for (const std::string &key : keys) EXPECT_EQ(md_get(vol, key).out, "value of " + key) << key;

  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string input;
    std::string list_after;
  };
  // The steps run in order on the same volume, and each expected list includes the effect of the
  // earlier ones: zeta stays gone from the first step on.
  const Case steps[] = {
      {"delete a key", {"key=zeta", "delete"}, "",
       "Alpha key\n_HDR:MINE\nquote'd \"key\"\nx'); DROP TABLE metadata; --\népaisseur\n"},
      {"delete it again: nothing to do", {"key=zeta", "delete"}, "",
       "Alpha key\n_HDR:MINE\nquote'd \"key\"\nx'); DROP TABLE metadata; --\népaisseur\n"},
      {"delete a key never set", {"key=never", "delete"}, "",
       "Alpha key\n_HDR:MINE\nquote'd \"key\"\nx'); DROP TABLE metadata; --\népaisseur\n"},
      {"delete ignores standard input", {"key=Alpha key", "delete"}, "not stored",
       "_HDR:MINE\nquote'd \"key\"\nx'); DROP TABLE metadata; --\népaisseur\n"},
  };
  for (const Case &c : steps) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"md_set", "file=" + vol};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_zemio(args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(md_list(vol).out, c.list_after);
  }
  // A missing key prints nothing and is no failure.
  for (const char *key : {"zeta", "never"}) {
    const RunResult get = md_get(vol, key);
    EXPECT_EQ(get.status, 0);
    EXPECT_EQ(get.out, "");
    EXPECT_EQ(get.err, "");
  }
  // The volume still reads.
  const RunResult read = run_zemio({"read", "file=" + vol, "query=il:2"});
  EXPECT_EQ(read.status, 0) << read.err;
}

TEST(Metadata, CommandsOnWhatIsNoVolumeFailAndCreateNothing) {
  ScratchDir dir;
  fs::create_directory(dir.file("empty"));
  const std::string empty = dir.file("empty");
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string err;
  };
  // The message depends on what was asked for: the 3D volume, or the named line when line= is
  // given. In the last case the directory lacks the line too, yet the error is about the name, so
  // the name must be checked before the lookup.
  const Case cases[] = {
      {"list, no such path", {"md_list", "file=" + dir.file("nowhere")},
       "zemio Error: File not found: " + dir.file("nowhere") + "\n"},
      {"get, empty directory", {"md_get", "file=" + empty, "key=k"},
       "zemio Error: " + empty + " does not contain a 3D zemio volume\n"},
      {"set, empty directory", {"md_set", "file=" + empty, "key=k"},
       "zemio Error: " + empty + " does not contain a 3D zemio volume\n"},
      {"set, empty directory, a line", {"md_set", "file=" + empty, "key=k", "line=L1"},
       "zemio Error: " + empty + " does not contain line L1\n"},
      {"set, a line name that leaves the volume",
       {"md_set", "file=" + empty, "key=k", "line=../elsewhere"},
       "zemio Error: invalid line name \"../elsewhere\": a line name cannot contain '/'\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = run_zemio(c.args, "value");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // The directory is shared by the cases and checked after each, so a set that fails must not
    // leave a database behind.
    EXPECT_TRUE(fs::is_empty(empty));
  }
}

// The Alaska line (CMP 101 to 634, one trace each) written as a 2D line:
// its header statistics are metadata keys.
TEST(Metadata, HeaderStatisticsOfARealLine) {
  const std::string input = real_data("alaska_31_81_stack.su");
  if (input.empty()) GTEST_SKIP() << "the shared real data is not on this machine";
  ScratchDir dir;
  const std::string survey = dir.file("survey.txt");
  // The name L31 must match the line= argument of the commands below. The range 101-634 holds 634
  // - 101 + 1 = 534 CMPs, and its ends are the minimum and maximum expected later.
  write_file(survey,
             "survey_type=2D\nsurvey_name=npra\nsurvey_comment=\n\n"
             "line_name=L31\nline=cmp:101-634\n"
             "line_CMP_X_Y=101,612000.0/7801000.0\nline_CMP_X_Y=634,618650.0/7801000.0\n");
  const std::string vol = dir.file("l31.vol");
  const RunResult w = run_zemio({"write", "file=" + vol, "survey=" + survey, "line=L31"},
                                read_file(input));
  ASSERT_EQ(w.status, 0) << w.err;

  const RunResult list = md_list(vol, {"line=L31"});
  ASSERT_EQ(list.status, 0) << list.err;
  // The newline is part of the search text: without it, _HDR:CMP_MAX would also be found inside
  // _HDR:CMP_MAX_FOLD. Searching, not comparing the whole list, leaves room for other keys.
  for (const char *key : {"_HDR:CMP_MIN\n", "_HDR:CMP_MAX\n", "_HDR:CMP_INC\n",
                          "_HDR:CMP_MAX_FOLD\n"})
    EXPECT_NE(list.out.find(key), std::string::npos) << key;
  struct Case {
    const char *key;
    const char *value;
  };
  const Case cases[] = {
      {"_HDR:CMP_MIN", "101"}, {"_HDR:CMP_MAX", "634"}, {"_HDR:CMP_INC", "1"},
      {"_HDR:CMP_MAX_FOLD", "1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    const RunResult get = md_get(vol, c.key, {"line=L31"});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, c.value);  // no newline: the stored text exactly
  }
  // The 3D name of the same directory holds no volume.
  EXPECT_EQ(md_list(vol).err, "zemio Error: " + vol + " does not contain a 3D zemio volume\n");
}

TEST(Metadata, AnOldVolumeGetsAMetadataDatabaseOfItsOwn) {
  struct Case {
    const char *what;
    std::string index_file;
    std::string bytes;
    std::vector<std::string> line;
    std::string database;
  };
  const Case cases[] = {
      {"3D", "3dvolume.idx", v6_3d_fixture(6, ByteOrder::little).bytes(), {},
       "3D-3dvolume.single.idx"},
      {"2D line, other byte order", "L1.idx", v6_2d_fixture(4, ByteOrder::big).bytes(),
       {"line=L1"}, "2D-L1.single.idx"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string vol = dir.path().string();
    // The index file alone makes up the volume here, with no tile data beside it; summary and the
    // metadata commands have to work from that.
    write_file(dir.file(c.index_file), c.bytes);
    std::vector<std::string> summary = {"summary", "file=" + vol};
    summary.insert(summary.end(), c.line.begin(), c.line.end());
    const RunResult summary_before = run_zemio(summary);
    ASSERT_EQ(summary_before.status, 0) << summary_before.err;

    // Nothing set yet: nothing listed, nothing found, nothing created.
    const RunResult empty_list = md_list(vol, c.line);
    EXPECT_EQ(empty_list.status, 0) << empty_list.err;
    EXPECT_EQ(empty_list.out, "");
    const RunResult missing = md_get(vol, "k", c.line);
    EXPECT_EQ(missing.status, 0) << missing.err;
    EXPECT_EQ(missing.out, "");
    // Checked before the first set, because listing and getting must not create the database as a
    // side effect.
    EXPECT_FALSE(fs::exists(dir.file(c.database)));

    // The length covers 6 letters, the zero byte, 5 letters and the newline, 13 in all; without it
    // the value would end at "binary".
    const std::string value = std::string("binary\0value\n", 13);
    const RunResult set = md_set(vol, "k", value, c.line);
    ASSERT_EQ(set.status, 0) << set.err;
    // The new database holds the metadata table and no other, so it carries no index tables that
    // could compete with the binary file.
    EXPECT_EQ(table_names(dir.file(c.database)), std::vector<std::string>{"metadata"});
    EXPECT_TRUE(md_get(vol, "k", c.line).out == value);
    EXPECT_EQ(md_list(vol, c.line).out, "k\n");
    // The binary file still indexes the volume, and is unchanged.
    EXPECT_EQ(read_file(dir.file(c.index_file)), c.bytes);
    const RunResult summary_after = run_zemio(summary);
    EXPECT_EQ(summary_after.status, 0) << summary_after.err;
    // Equal output shows that the database now lying beside the binary index does not change how
    // the volume is opened or described.
    EXPECT_EQ(summary_after.out, summary_before.out);
  }
}

}  // namespace
}  // namespace zemio::testing
