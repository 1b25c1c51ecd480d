// The data-file seam: positioned transfers through the POSIX files, and the
// fault-injecting file system failing the Nth operation the way the system
// would -- same record, same warning, and for short counts the same bytes
// left behind.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/data_file.h"
#include "base/fault_injection.h"
#include "base/runtime.h"
#include "test_support.h"

namespace zemio {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

class DataFile : public ::testing::Test {
 protected:
  void SetUp() override { zemio_init("zemio"); }
  ScratchDir dir;
};

TEST_F(DataFile, PosixFilesTransferWholeRegionsAtOffsets) {
  const std::string path = dir.file("d.0");
  ErrorSlot error;
  std::unique_ptr<data_file> f = posix_file_system().open(path, O_CREAT | O_EXCL | O_RDWR, error);
  ASSERT_TRUE(f) << error->message;
  EXPECT_EQ(f->size_at_open(), 0u);
  EXPECT_FALSE(f->write_at(4, "world", 5));
  EXPECT_FALSE(f->write_at(0, "hey ", 4));
  EXPECT_FALSE(f->sync());
  char got[9] = {};
  EXPECT_FALSE(f->read_at(0, got, 9));
  EXPECT_EQ(std::string(got, 9), "hey world");

  // Reading past the end: the record says so without an errno, and only a
  // read that found some bytes is warned about.
  ::testing::internal::CaptureStderr();
  ErrorSlot at_end = f->read_at(9, got, 4);
  ErrorSlot across_end = f->read_at(7, got, 4);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(at_end && across_end);
  EXPECT_EQ(at_end->system_errno, 0);
  EXPECT_EQ(across_end->system_errno, 0);
  EXPECT_EQ(warnings, "zemio Warning: expected 4 bytes at offset 7, read 2\n");

  EXPECT_FALSE(f->close());
  EXPECT_FALSE(f->close());  // a second close does nothing
  EXPECT_EQ(read_file(path), "hey world");

  std::unique_ptr<data_file> again = posix_file_system().open(path, O_RDONLY, error);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size_at_open(), 9u);
}

TEST_F(DataFile, PosixOpenFailuresNameTheFile) {
  write_file(dir.file("taken"), "x");
  ErrorSlot error;
  EXPECT_FALSE(posix_file_system().open(dir.file("taken"), O_CREAT | O_EXCL | O_RDWR, error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ZEMIO_ERROR_SYSTEM);
  EXPECT_EQ(error->message,
            "error creating file '" + dir.file("taken") + "' for reading: File exists");
}

// Each fault, struck on the second operation of its kind: what the caller
// gets, what the user reads, and what is left in the file.
TEST_F(DataFile, InjectedFaultsFailTheNthOperationAsTheSystemWould) {
  struct Case {
    const char *name;
    injected_fault fault;
    int expected_errno;
    std::string warnings;  // sync and close name the file: filled in below
    std::string file_after;  // after writing "AAAA" at 0 and "BBBBBBBB" at 4
    std::string read_back;   // what the second read of 4 bytes at 0 left
  };
  const std::string before = "AAAA";
  const std::vector<Case> cases = {
      {"write EIO", {file_operation::write, 2, EIO}, EIO,
       "zemio Warning: error writing 8 bytes at offset 4: Input/output error\n", "AAAA", ""},
      {"write ENOSPC", {file_operation::write, 2, ENOSPC}, ENOSPC,
       "zemio Warning: error writing 8 bytes at offset 4: No space left on device\n", "AAAA", ""},
      {"write short", {file_operation::write, 2, 0}, ENOSPC,
       "zemio Warning: tried to write 8 bytes at offset 4, wrote 4\n"
       "zemio Warning: error writing 8 bytes at offset 4: No space left on device\n",
       "AAAABBBB", ""},
      {"read EIO", {file_operation::read, 2, EIO}, EIO,
       "zemio Warning: error reading 4 bytes at offset 0: Input/output error\n", "AAAABBBBBBBB",
       ""},
      {"read short", {file_operation::read, 2, 0}, 0,
       "zemio Warning: expected 4 bytes at offset 0, read 2\n", "AAAABBBBBBBB", "AA"},
      {"close EIO", {file_operation::close, 1, EIO}, EIO, "", "AAAABBBBBBBB", ""},
      {"sync EIO", {file_operation::sync, 1, EIO}, EIO, "", "AAAABBBBBBBB", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string path = scratch.file("3dvolume.0");
    fault_injecting_file_system files({c.fault});
    ErrorSlot error;
    std::unique_ptr<data_file> f = files.open(path, O_CREAT | O_EXCL | O_RDWR, error);
    ASSERT_TRUE(f);

    ::testing::internal::CaptureStderr();
    ErrorSlot first_write = f->write_at(0, before.data(), before.size());
    ErrorSlot second_write = f->write_at(4, "BBBBBBBB", 8);
    char first_read[4] = {};
    ErrorSlot first = f->read_at(0, first_read, 4);
    char second_read[4] = {};
    ErrorSlot second = f->read_at(0, second_read, 4);
    ErrorSlot synced = f->sync();
    ErrorSlot closed = f->close();
    const std::string warnings = ::testing::internal::GetCapturedStderr();

    EXPECT_FALSE(first_write);
    EXPECT_FALSE(first);
    EXPECT_EQ(files.faults_injected(), 1);
    const ErrorSlot *struck = c.fault.operation == file_operation::write ? &second_write
                              : c.fault.operation == file_operation::read ? &second
                              : c.fault.operation == file_operation::sync ? &synced
                                                                          : &closed;
    ASSERT_TRUE(*struck);
    EXPECT_EQ((*struck)->code, ZEMIO_ERROR_SYSTEM);
    EXPECT_EQ((*struck)->system_errno, c.expected_errno);
    // Only the struck operation failed.
    EXPECT_EQ(!!second_write + !!second + !!synced + !!closed, 1);

    std::string expected_warnings = c.warnings;
    if (c.fault.operation == file_operation::sync)
      expected_warnings = "zemio Warning: error syncing file '" + path + "': Input/output error\n";
    if (c.fault.operation == file_operation::close)
      expected_warnings = "zemio Warning: error closing file '" + path + "': Input/output error\n";
    EXPECT_EQ(warnings, expected_warnings);
    EXPECT_EQ(read_file(path), c.file_after);
    if (c.fault.operation == file_operation::read) {
      EXPECT_EQ(std::string(second_read, c.read_back.size()), c.read_back);
    }
  }
}

}  // namespace
}  // namespace zemio
