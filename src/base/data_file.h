// Data files: the one way the brick engine moves bytes to and from the data
// files of a volume.
//
// A `data_file` is a file open for positioned transfers; a `file_system`
// opens them.  The engine is handed a file system with the volume's
// settings: the POSIX one in production, a fault-injecting one
// (fault_injection.h) in tests, so that a test can fail the Nth read, write,
// sync or close and watch what the engine and the user make of it.
//
// Calling convention: every operation returns an empty ErrorSlot when it
// did all it was asked, or the error record (domain zemio, code 1040) with
// `system_errno` set to the errno of the call that failed -- or 0 when a
// read met the end of the data before `length` bytes.  Partial transfers
// are continued until they are complete or fail; a caller never sees a
// short count.  Failed and short transfers are also warned about, in the
// words the raw transfers of file_handle.h use, so that a user reads the
// same lines whichever implementation met the failure.
//
// The seam is used per tile or brick region, never per trace: a virtual
// call per transfer costs nothing next to the transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace zemio {

class data_file {
 public:
  data_file(std::string path, uint64_t size_at_open)
      : path_(std::move(path)), size_at_open_(size_at_open) {}
  virtual ~data_file() = default;
  data_file(const data_file &) = delete;
  data_file &operator=(const data_file &) = delete;

  // The path the file was opened with.
  const std::string &path() const { return path_; }
  // The file's length when it was opened.
  uint64_t size_at_open() const { return size_at_open_; }

  // Reads exactly `length` bytes at `offset`.
  virtual ErrorSlot read_at(uint64_t offset, void *buffer, size_t length) = 0;
  // Writes all `length` bytes at `offset`.
  virtual ErrorSlot write_at(uint64_t offset, const void *buffer, size_t length) = 0;
  // Asks the system to put what was written on stable storage.
  virtual ErrorSlot sync() = 0;
  // Closes the file; later calls do nothing and succeed.  A failed close
  // may have lost written bytes, so it is an error like a failed write.
  virtual ErrorSlot close() = 0;

 private:
  std::string path_;
  uint64_t size_at_open_;
};

class file_system {
 public:
  virtual ~file_system() = default;
  // Opens `path` with the POSIX `flags` (mode 0666 when creating).  Null
  // with `error` set (code 1040) when it cannot be opened.
  virtual std::unique_ptr<data_file> open(const std::string &path, int flags,
                                          ErrorSlot &error) = 0;
  // Puts the entries of the directory `path` on stable storage, so that
  // files created in it survive a power loss (directory.h).
  virtual ErrorSlot sync_directory(const std::string &path);
};

// Files through open/pread/pwrite/fsync/close.  Lives for the process.
file_system &posix_file_system();

// The failures every implementation reports, worded and warned about the
// same way.  Each prints its warning and returns the record.
Error read_failure(size_t length, uint64_t offset, int system_errno);
// The data ended after `got` of `length` bytes (warned about only when
// some bytes were read: a read at the very end is how callers find it).
Error end_of_data(size_t length, uint64_t offset, size_t got);
Error write_failure(size_t length, uint64_t offset, int system_errno);
// Warns that a write moved only `wrote` of `length` bytes; the transfer
// goes on with the rest.
void warn_short_write(size_t length, uint64_t offset, size_t wrote);
Error sync_failure(const std::string &path, int system_errno);
Error close_failure(const std::string &path, int system_errno);

}  // namespace zemio
