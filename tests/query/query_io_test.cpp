// What a query costs in system calls: the reads of the volume's data file,
// counted through the data-file seam, and the writes of its output, counted
// by the kernel for this process.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/fault_injection.h"
#include "base/modes.h"
#include "base/query_fields.h"
#include "brick/brick_module.h"
#include "brick/open_close.h"
#include "library_volume.h"
#include "modules/module.h"
#include "query/query_execute.h"
#include "query/query_parser.h"
#include "test_support.h"

namespace zemio {
namespace {

using testing::check_whole_grid;
using testing::read_small_volume;
using testing::ScratchDir;
using testing::small_grid;
using testing::write_small_volume;

// Data-file reads of one query: a tile is read once for all the traces the
// query wants of it, however many they are, and only its bricks that hold
// them.  The grid (12 inlines x 11 crosslines in tiles of 5 x 4) has 3 x 3
// tiles; its bricks are small enough to be read whole.
TEST(QueryReads, OneReadPerTileTouched) {
  ScratchDir scratch;
  const std::string vol = scratch.file("vol");
  const small_grid grid;  // inlines 1..12, crosslines 10..30 step 2, 50 samples
  ASSERT_FALSE(write_small_volume(vol, grid).error);

  struct Case {
    const char *query;
    int tiles;   // reads
    size_t traces;
  };
  const std::vector<Case> cases = {
      {"time:100", 9, 132},           // a time slice: one brick of every tile
      {"time:0-196", 9, 132},         // every sample, without headers
      {"il:3", 3, 11},                // an inline crosses three tiles
      {"cl:14", 3, 12},               // a crossline too
      {"il:3+cl:14", 1, 1},
      {"il:3-7+cl:16-20+time:40-80", 4, 15},  // a corner of four tiles
      {"*", 9, 132},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    fault_injecting_file_system files({});
    const testing::read_result read = read_small_volume(vol, c.query, &files);
    ASSERT_FALSE(read.error) << read.stage << ": " << read.error->message;
    EXPECT_EQ(read.traces.size(), c.traces);
    EXPECT_EQ(files.count(file_operation::read), c.tiles);
  }
  EXPECT_EQ(check_whole_grid(grid, read_small_volume(vol, "*")), "");
}

// Write system calls this process has made so far (the kernel's count).
std::optional<long long> write_calls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "syscw:") return value;
  return std::nullopt;
}

// The output of a query leaves through a large buffer: 10,000 traces of
// 50 samples (4.4 MB of SU) take a handful of writes, not one or two per
// trace.
TEST(QueryWrites, TenThousandTracesTakeAHandfulOfWrites) {
  if (!write_calls()) GTEST_SKIP() << "the kernel does not count this process's writes";
  ScratchDir scratch;
  const std::string vol = scratch.file("vol");
  small_grid grid;
  grid.il0 = 1;
  grid.il1 = 100;
  grid.cl0 = 1;
  grid.cl1 = 199;  // 100 crosslines, step 2
  grid.tile = {10, 10};
  ASSERT_EQ(grid.locations(), 10000);
  ASSERT_FALSE(write_small_volume(vol, grid).error);

  module_ptr volume = io_module_get("su-bricks");
  field_context_t context{TRACE_CL, 0};
  volume->field_context = &context;
  brick_module &bm = as_brick_module(volume.get());
  volume_settings settings;
  settings.mode = MODE_READ;
  ErrorSlot error;
  ASSERT_EQ(brick_open(bm, vol, O_RDONLY, settings, error), 0) << error->message;
  const query_volume described = query_volume_of(bm);
  const std::optional<query> q = query_parse(&described, "*", error);
  ASSERT_TRUE(q) << error->message;
  module_ptr output = io_module_get("su");
  output->field_context = &context;
  const std::string out = scratch.file("out.su");
  ASSERT_EQ(zemio_module_open(output.get(), out, O_WRONLY | O_CREAT | O_EXCL, error), 0)
      << error->message;

  const long long before = *write_calls();
  read_settings reading;
  reading.report_count = false;
  EXPECT_EQ(query_execute(*q, bm, output.get(), nullptr, reading, error), 10000u * 50u);
  ASSERT_FALSE(error) << error->message;
  ASSERT_EQ(zemio_module_close(output.get(), error), 0);
  const long long writes = *write_calls() - before;
  const long long bytes = 10000LL * (240 + 4 * 50);
  EXPECT_EQ(static_cast<long long>(std::filesystem::file_size(out)), bytes);
  // A 1 MiB buffer: five flushes, one more at close at most.
  EXPECT_GE(writes, 1);
  EXPECT_LE(writes, bytes / (1 << 20) + 2);
  ErrorSlot closing;
  EXPECT_EQ(zemio_module_close(volume.get(), closing), 0);
}

}  // namespace
}  // namespace zemio
