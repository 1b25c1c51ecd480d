// A file system that fails on purpose, for tests of what a failed transfer
// does to a volume.
//
// It opens real files through another file system (POSIX by default) and
// passes every operation on, except the ones it was told to fail: the Nth
// read, write, sync or close over all the files it opened (or the Nth sync
// of a directory), counted from 1
// in the order the operations are asked for.  A failure is one of
//   - an error number (EIO, ENOSPC, ...): nothing is transferred and the
//     operation fails as the system call would have;
//   - a short count: half the bytes are transferred, then the transfer
//     stops -- a read meets the end of the data, a write fails with ENOSPC,
//     as a disk that fills up mid-write does.  For sync and close a short
//     count has no meaning; it fails them (and a directory sync) with EIO.
// The failures are reported exactly as the POSIX implementation reports
// its own (data_file.h), warnings included.
//
// Safe to use from several threads: the tile writer writes while the
// caller reads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/data_file.h"

namespace zemio {

enum class file_operation { read, write, sync, close, directory_sync };

struct injected_fault {
  file_operation operation = file_operation::write;
  int nth = 1;           // 1: the first such operation
  int error_number = 0;  // 0: a short count
};

// Name of an operation, for test output: "read", "write", "sync", "close",
// "directory sync".
const char *file_operation_name(file_operation operation);

class fault_injecting_file_system final : public file_system {
 public:
  explicit fault_injecting_file_system(std::vector<injected_fault> faults,
                                       file_system &real = posix_file_system());

  std::unique_ptr<data_file> open(const std::string &path, int flags, ErrorSlot &error) override;
  ErrorSlot sync_directory(const std::string &path) override;

  // Operations of one kind asked for so far, over every file opened.
  int count(file_operation operation) const;
  // Faults that struck so far.
  int faults_injected() const;

  // Called by the files: the fault for the next operation of this kind,
  // if one is due; counts the operation either way.
  const injected_fault *next(file_operation operation);

 private:
  file_system &real_;
  const std::vector<injected_fault> faults_;
  mutable std::mutex mutex_;
  int counts_[5] = {};
  int injected_ = 0;
};

}  // namespace zemio
