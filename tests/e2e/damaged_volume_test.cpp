// Volumes damaged the way disks and broken tools damage them -- header
// values no writer makes, zeroed and overwritten bricks, tiles, brick sizes
// and data files, index rows pointing at another tile, files that are not
// files -- read, summarised and updated through the built program: every
// one is refused with an error and exit status 1, none crashes, hangs or
// answers as if nothing were wrong.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "su_traces.h"
#include "test_support.h"

namespace zemio {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string synth(const std::vector<std::string> &args) {
  const RunResult r = run_program(tool_path("zemio_synth"), args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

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

}  // namespace
}  // namespace zemio
