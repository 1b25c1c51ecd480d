// The core as a library embeds it: this program links the core alone, not
// the command line.  In one process it opens a missing volume, a volume
// with a damaged index row, a volume whose data file was cut short, and
// runs a query that cannot be parsed -- each comes back as an error record
// -- and then reads a good volume, whole and right.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/error.h"
#include "library_volume.h"
#include "test_support.h"

namespace zemio {
namespace {

using testing::check_whole_grid;
using testing::read_small_volume;
using testing::ScratchDir;
using testing::small_grid;
using testing::write_small_volume;

// A copy of the volume in `from`, to damage.
std::string copy_volume(const std::string &from, const std::string &to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
  return to;
}

void run_sql(const std::string &path, const std::string &sql) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(Embedding, EveryFailureComesBackAndTheProcessReadsOn) {
  ScratchDir scratch;
  const small_grid grid;
  const std::string good = scratch.file("good");
  const testing::write_result written = write_small_volume(good, grid);
  ASSERT_FALSE(written.error) << written.error->message;

  // A damaged index row: a tile said to lie far beyond its data file.
  const std::string damaged = copy_volume(good, scratch.file("damaged"));
  run_sql(damaged + "/3D-3dvolume.single.idx",
          "UPDATE tile_index SET offset = 1000000000 WHERE D1 = 1 AND D2 = 10");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // A data file cut short inside its last tile: the volume opens, and the
  // read of that tile fails.
  const std::string truncated = copy_volume(good, scratch.file("truncated"));
  const std::string data = truncated + "/3dvolume.0";
  const auto length = std::filesystem::file_size(data);
  std::filesystem::resize_file(data, length - 1000);

  struct Case {
    const char *what;
    std::string volume;
    std::string query;
    std::string stage;
    std::string domain;
    int code;
    std::string message;  // its start
  };
  const Case cases[] = {
      {"a missing volume", scratch.file("nowhere"), "*", "open", ZEMIO_ERROR_DOMAIN,
       ZEMIO_ERROR_SYSTEM, "File not found: " + scratch.file("nowhere")},
      {"a damaged index row", damaged, "*", "open", ZEMIO_ERROR_DOMAIN, ZEMIO_ERROR_SYSTEM,
       "volume index is corrupt: index contains offset (1000000000) larger than the data file (" +
           std::to_string(length) + ")"},
      {"a truncated data file", truncated, "*", "read", ZEMIO_ERROR_DOMAIN, ZEMIO_ERROR_SYSTEM,
       "unexpected EOF trying to read tile "},
      {"a bad query", good, "colour:1-2", "parse", SURVEY_PARSER_DOMAIN, SURVEY_ERROR_QUERY,
       "Invalid query field \"colour\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    const testing::read_result read = read_small_volume(c.volume, c.query);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.stage, c.stage);
    EXPECT_EQ(read.error->domain, c.domain);
    EXPECT_EQ(read.error->code, c.code);
    EXPECT_EQ(read.error->message.rfind(c.message, 0), 0u) << read.error->message;

    // Still here: the good volume reads whole and right after each failure.
    EXPECT_EQ(check_whole_grid(grid, read_small_volume(good, "*")), "");
  }
}

}  // namespace
}  // namespace zemio
