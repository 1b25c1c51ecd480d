// What a failed data-file transfer does: the Nth read, write, sync or close
// of a volume's data files (or sync of its directory) fails (EIO, ENOSPC,
// or a short count) through the fault-injecting file system.  For each: the
// error record the caller gets (the command line prints it as "zemio Error:
// <message>" and exits 1), the warning the user reads, and what is left
// behind -- nothing of a write that failed (it takes back what it
// created), a read volume left unchanged, an update that either finished
// what it changed or stays marked for the check.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/fault_injection.h"
#include "base/modes.h"
#include "base/query_fields.h"
#include "brick/brick_module.h"
#include "brick/open_close.h"
#include "index/tile_index.h"
#include "library_volume.h"
#include "modules/module.h"
#include "test_support.h"

namespace zemio {
namespace {

using testing::check_whole_grid;
using testing::read_file;
using testing::read_small_volume;
using testing::ScratchDir;
using testing::small_grid;
using testing::synthetic_sample;
using testing::write_small_volume;

const std::string INTERRUPTED_UPDATE =
    "This volume is incomplete; \"zemio update\" was interrupted before it finished.";

// Every file of a volume directory with its bytes.
std::map<std::string, std::string> volume_files(const std::string &dir) {
  std::map<std::string, std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    files[entry.path().filename().string()] = read_file(entry.path().string());
  return files;
}

struct fault_case {
  const char *name;
  int compression;  // none: tiles written by the tile writer; zlib: by the caller's thread
  injected_fault fault;
  // Where the caller meets the failure.  The tile writer keeps a failed
  // write for the next tile it is handed or for close, whichever comes
  // first after the write was tried: "write|close" accepts either.
  std::string stage;
  std::string message;  // the error record's message ("<dir>" stands for the volume)
  std::string warning;  // a line the user reads before it, as a regular expression
};

// The volume at `vol` opened for update with its data files behind `files`;
// null (and a failed test) when it does not open.  `context` must outlive it.
module_ptr open_for_update(const std::string &vol, fault_injecting_file_system &files,
                           field_context_t &context) {
  module_ptr volume = io_module_get("su-bricks");
  volume->field_context = &context;
  volume_settings settings;
  settings.mode = MODE_UPDATE;
  settings.files = &files;
  ErrorSlot error;
  if (brick_open(as_brick_module(volume.get()), vol, O_RDWR, settings, error) != 0) {
    ADD_FAILURE() << error->message;
    return nullptr;
  }
  return volume;
}

// A trace header for inline 3, crossline 14 of `grid`: a tile the small
// volume holds, so an update reads it back before writing the trace.
std::unique_ptr<trace_record> trace_for_tile_3_14(const small_grid &grid) {
  std::unique_ptr<trace_record> trace = zemio_alloc_trace();
  trace->il = 3;
  trace->second = 14;
  trace->ns = grid.ns;
  trace->dt = 4000;
  trace->is_time = 1;
  return trace;
}

std::string with_dir(std::string text, const std::string &dir) {
  const std::string mark = "<dir>";
  for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), dir);
  return text;
}

// Writing: 12 x 11 traces in tiles of 5 x 4, inline by inline.  Four tiles
// are completed (and written) while the traces come, five more at close.
// A tile of 20 traces of 50 float samples in bricks of 10 is 8848 bytes: a
// header brick of 4808 and five sample bricks of 808.
TEST(DataFileFaults, AFailedWriteSyncOrCloseRemovesWhatTheWriteCreated) {
  const std::vector<fault_case> cases = {
      {"first tile write, EIO", COMPRESSION_NONE, {file_operation::write, 1, EIO}, "write|close",
       "write failed: Input/output error",
       "error writing 8848 bytes at offset 0: Input/output error"},
      {"third tile write, ENOSPC", COMPRESSION_NONE, {file_operation::write, 3, ENOSPC},
       "write|close", "write failed: No space left on device",
       "error writing 8848 bytes at offset 17696: No space left on device"},
      {"a write cut short", COMPRESSION_NONE, {file_operation::write, 2, 0}, "write|close",
       "write failed: No space left on device",
       "tried to write 8848 bytes at offset 8848, wrote 4424"},
      {"last tile, written at close", COMPRESSION_NONE, {file_operation::write, 9, EIO}, "close",
       "write failed: Input/output error",
       "error writing 8848 bytes at offset 70784: Input/output error"},
      {"zlib tile written by the caller's thread", COMPRESSION_ZLIB,
       {file_operation::write, 2, ENOSPC}, "write", "write failed: No space left on device",
       "error writing [0-9]+ bytes at offset [0-9]+: No space left on device"},
      {"closing the data file", COMPRESSION_NONE, {file_operation::close, 1, EIO}, "close",
       "error closing data file <dir>/3dvolume.0: Input/output error",
       "error closing file '<dir>/3dvolume.0': Input/output error"},
      {"syncing the data file", COMPRESSION_NONE, {file_operation::sync, 1, EIO}, "close",
       "error syncing data file <dir>/3dvolume.0: Input/output error",
       "error syncing file '<dir>/3dvolume.0': Input/output error"},
      {"syncing the data file, no room", COMPRESSION_ZLIB, {file_operation::sync, 1, ENOSPC},
       "close", "error syncing data file <dir>/3dvolume.0: No space left on device",
       "error syncing file '<dir>/3dvolume.0': No space left on device"},
      {"syncing the volume directory", COMPRESSION_NONE,
       {file_operation::directory_sync, 1, EIO}, "close",
       "error syncing directory '<dir>': Input/output error",
       "error syncing directory '<dir>': Input/output error"},
  };
  for (const fault_case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string vol = scratch.file("vol");
    small_grid grid;
    grid.compression = c.compression;
    fault_injecting_file_system files({c.fault});

    ::testing::internal::CaptureStderr();
    const testing::write_result written = write_small_volume(vol, grid, &files);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(files.faults_injected(), 1);
    ASSERT_TRUE(written.error) << "the failure must reach the caller";
    EXPECT_TRUE(std::regex_match(written.stage, std::regex(c.stage))) << written.stage;
    EXPECT_EQ(written.error->domain, ZEMIO_ERROR_DOMAIN);
    EXPECT_EQ(written.error->code, ZEMIO_ERROR_SYSTEM);
    EXPECT_EQ(written.error->message, with_dir(c.message, vol));
    EXPECT_TRUE(std::regex_search(
        printed, std::regex("zemio Warning: " + with_dir(c.warning, vol) + "\n")))
        << printed;
    if (written.stage == "write") {
      EXPECT_LT(written.traces_written, grid.locations()) << "the write stops at the failure";
    }

    // Nothing of a failed write is left to block writing it again.
    EXPECT_FALSE(std::filesystem::exists(vol));
    ASSERT_FALSE(write_small_volume(vol, grid).error);
    EXPECT_EQ(check_whole_grid(grid, read_small_volume(vol, "*")), "");
  }
}

// A directory that was there before the write is not the write's: only
// the files the write created go, and whatever else was in it stays.
TEST(DataFileFaults, AFailedWriteIntoAnExistingDirectoryLeavesItsOtherFiles) {
  ScratchDir scratch;
  const std::string vol = scratch.file("vol");
  std::filesystem::create_directory(vol);
  testing::write_file(vol + "/notes.txt", "kept");
  fault_injecting_file_system files({{file_operation::write, 2, EIO}});
  ::testing::internal::CaptureStderr();
  const testing::write_result written = write_small_volume(vol, small_grid{}, &files);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(written.error);
  std::vector<std::string> left;
  for (const auto &entry : std::filesystem::directory_iterator(vol))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
}

// Reading: the query fails with the record, and the volume is as it was.
TEST(DataFileFaults, AFailedReadLeavesTheVolumeUnchanged) {
  const std::vector<fault_case> cases = {
      {"first read, EIO", COMPRESSION_NONE, {file_operation::read, 1, EIO}, "read",
       "failed to read tile il=1,cl=10,4D=0,5D=0 from file 0 offset 0: Input/output error",
       "error reading 8848 bytes at offset 0: Input/output error"},
      {"fifth read cut short", COMPRESSION_NONE, {file_operation::read, 5, 0}, "read",
       "unexpected EOF trying to read tile il=6,cl=18,4D=0,5D=0 from file 0 offset 26544",
       "expected 8848 bytes at offset 26544, read 4424"},
      {"zlib bricks, EIO", COMPRESSION_ZLIB, {file_operation::read, 2, EIO}, "read",
       "failed to read tile il=1,cl=18,4D=0,5D=0 from file 0 offset ",
       "error reading [0-9]+ bytes at offset [0-9]+: Input/output error"},
  };
  for (const fault_case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string vol = scratch.file("vol");
    small_grid grid;
    grid.compression = c.compression;
    const testing::write_result written = write_small_volume(vol, grid);
    ASSERT_FALSE(written.error) << written.error->message;
    const std::map<std::string, std::string> before = volume_files(vol);

    fault_injecting_file_system files({c.fault});
    ::testing::internal::CaptureStderr();
    const testing::read_result read = read_small_volume(vol, "*", &files);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(files.faults_injected(), 1);
    ASSERT_TRUE(read.error) << "the failure must reach the caller";
    EXPECT_EQ(read.stage, c.stage);
    EXPECT_EQ(read.error->code, ZEMIO_ERROR_SYSTEM);
    EXPECT_EQ(read.error->message.rfind(c.message, 0), 0u) << read.error->message;
    EXPECT_TRUE(std::regex_search(printed, std::regex("zemio Warning: " + c.warning + "\n")))
        << printed;
    // Traces before the failure came out whole; none after it.
    EXPECT_LT(read.traces.size(), static_cast<size_t>(grid.locations()));

    EXPECT_EQ(volume_files(vol), before);
    EXPECT_EQ(check_whole_grid(grid, read_small_volume(vol, "*")), "");
  }
}

// An update reads back the tile a trace goes into; when that read fails
// the trace has nowhere to go and the update stops there.  Nothing was
// changed, so the volume stays complete and reads as before.
TEST(DataFileFaults, AFailedReadBackStopsAnUpdateAndLeavesTheVolumeAsItWas) {
  ScratchDir scratch;
  const std::string vol = scratch.file("vol");
  const small_grid grid;
  ASSERT_FALSE(write_small_volume(vol, grid).error);

  fault_injecting_file_system files({{file_operation::read, 1, EIO}});
  field_context_t context{0, 0};
  module_ptr volume = open_for_update(vol, files, context);
  ASSERT_TRUE(volume);
  ErrorSlot error;
  const std::unique_ptr<trace_record> trace = trace_for_tile_3_14(grid);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(zemio_module_write_trace(volume.get(), trace.get(), error), -1);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message,
            "failed to read tile il=1,cl=10,4D=0,5D=0 from file 0 offset 0: Input/output error");
  // Later writes fail at once with the same record; close reports it.
  ErrorSlot again;
  EXPECT_EQ(zemio_module_write_trace(volume.get(), trace.get(), again), -1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message, error->message);
  ErrorSlot closing;
  EXPECT_EQ(zemio_module_close(volume.get(), closing), -1);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->message, error->message);
  EXPECT_FALSE(as_brick_module(volume.get()).update_started);

  EXPECT_EQ(check_whole_grid(grid, read_small_volume(vol, "*")), "");
}

// An update that fails writing a tile back may have left it half written:
// the volume stays marked as an interrupted update, which the check of
// every tile then finds sound or not.
TEST(DataFileFaults, AFailedTileWriteInAnUpdateLeavesItMarkedForTheCheck) {
  ScratchDir scratch;
  const std::string vol = scratch.file("vol");
  const small_grid grid;
  ASSERT_FALSE(write_small_volume(vol, grid).error);

  fault_injecting_file_system files({{file_operation::write, 1, ENOSPC}});
  field_context_t context{0, 0};
  module_ptr volume = open_for_update(vol, files, context);
  ASSERT_TRUE(volume);
  ErrorSlot error;
  const std::unique_ptr<trace_record> trace = trace_for_tile_3_14(grid);
  for (int i = 0; i < grid.ns; ++i) trace->samples[i] = synthetic_sample(3, 14, i);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(zemio_module_write_trace(volume.get(), trace.get(), error), 0);
  ErrorSlot closing;
  EXPECT_EQ(zemio_module_close(volume.get(), closing), -1);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->message, "write failed: No space left on device");

  const testing::read_result reopened = read_small_volume(vol, "*");
  ASSERT_TRUE(reopened.error);
  EXPECT_EQ(reopened.error->message.rfind(INTERRUPTED_UPDATE, 0), 0u) << reopened.error->message;
}

}  // namespace
}  // namespace zemio
