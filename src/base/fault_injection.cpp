/*
 * Puts a wrapper around each successfully opened file and decides, operation by operation, whether
 * the real one runs. A wrapper first asks next() on the file system that made it: null means
 * forward the call unchanged, otherwise the returned fault picks the outcome. Directory syncs take
 * the same route without a wrapper. Counters and the fault list live in the file system, which
 * every wrapper holds by reference, so it must outlive the files it opened.
 */
#include "base/fault_injection.h"

#include <cerrno>

#include "base/file_handle.h"
#include "base/runtime.h"

namespace zemio {

namespace {

class faulty_file final : public data_file {
 public:
  // The base class is initialized before real_, so path() and size_at_open() are read while `real`
  // still owns the file.
  faulty_file(std::unique_ptr<data_file> real, fault_injecting_file_system &owner)
      : data_file(real->path(), real->size_at_open()), real_(std::move(real)), owner_(owner) {}

  ErrorSlot read_at(uint64_t offset, void *buffer, size_t length) override {
    const injected_fault *fault = owner_.next(file_operation::read);
    if (!fault) return real_->read_at(offset, buffer, length);
    if (fault->error_number) return read_failure(length, offset, fault->error_number);
    // Rounds down: a 7-byte read transfers 3 bytes, and a 1-byte read transfers none.
    const size_t half = length / 2;
    if (ErrorSlot e = real_->read_at(offset, buffer, half)) return e;
    return end_of_data(length, offset, half);
  }

  ErrorSlot write_at(uint64_t offset, const void *buffer, size_t length) override {
    const injected_fault *fault = owner_.next(file_operation::write);
    if (!fault) return real_->write_at(offset, buffer, length);
    if (fault->error_number) return write_failure(length, offset, fault->error_number);
    const size_t half = length / 2;
    // The first half really reaches the file, so a caller finds partial data there after the
    // failure. If the real write fails, its own error is returned instead.
    if (ErrorSlot e = real_->write_at(offset, buffer, half)) return e;
    warn_short_write(length, offset, half);
    return write_failure(length, offset, ENOSPC);
  }

  ErrorSlot sync() override {
    const injected_fault *fault = owner_.next(file_operation::sync);
    // A due fault skips the real sync altogether.
    if (!fault) return real_->sync();
    return sync_failure(path(), fault->error_number ? fault->error_number : EIO);
  }

  ErrorSlot close() override {
    // A repeated close succeeds without being counted, so it cannot use up a fault meant for
    // another file.
    if (closed_) return std::nullopt;
    closed_ = true;
    const injected_fault *fault = owner_.next(file_operation::close);
    // The descriptor goes either way, as it does when close(2) fails.
    ErrorSlot real_result = real_->close();
    if (!fault) return real_result;
    return close_failure(path(), fault->error_number ? fault->error_number : EIO);
  }

 private:
  std::unique_ptr<data_file> real_;
  fault_injecting_file_system &owner_;
  bool closed_ = false;
};

}  // namespace

const char *file_operation_name(file_operation operation) {
  switch (operation) {
    case file_operation::read:
      return "read";
    case file_operation::write:
      return "write";
    case file_operation::sync:
      return "sync";
    case file_operation::close:
      return "close";
    case file_operation::directory_sync:
      return "directory sync";
  }
  return "?";
}

fault_injecting_file_system::fault_injecting_file_system(std::vector<injected_fault> faults,
                                                         file_system &real)
    : real_(real), faults_(std::move(faults)) {}

std::unique_ptr<data_file> fault_injecting_file_system::open(const std::string &path, int flags,
                                                             ErrorSlot &error) {
  std::unique_ptr<data_file> file = real_.open(path, flags, error);
  // A failed open leaves `error` as the real file system set it; opens are not counted.
  if (!file) return nullptr;
  return std::make_unique<faulty_file>(std::move(file), *this);
}

ErrorSlot fault_injecting_file_system::sync_directory(const std::string &path) {
  const injected_fault *fault = next(file_operation::directory_sync);
  if (!fault) return real_.sync_directory(path);
  Error e{ZEMIO_ERROR_DOMAIN, ZEMIO_ERROR_SYSTEM,
          format("error syncing directory '%s': %s", path.c_str(),
                 zemio_strerror(fault->error_number ? fault->error_number : EIO).c_str())};
  e.system_errno = fault->error_number ? fault->error_number : EIO;
  print_warning("%s\n", e.message.c_str());
  return e;
}

int fault_injecting_file_system::count(file_operation operation) const {
  std::lock_guard lock(mutex_);
  return counts_[static_cast<int>(operation)];
}

int fault_injecting_file_system::faults_injected() const {
  std::lock_guard lock(mutex_);
  return injected_;
}

// The lock covers only the counting, not the transfer that follows. The returned pointer stays
// valid after unlocking because faults_ is const. Counting starts at 1, so an nth of 0 never
// matches; of two entries with the same operation and nth, the first wins.
const injected_fault *fault_injecting_file_system::next(file_operation operation) {
  std::lock_guard lock(mutex_);
  const int n = ++counts_[static_cast<int>(operation)];
  for (const injected_fault &f : faults_) {
    if (f.operation == operation && f.nth == n) {
      ++injected_;
      return &f;
    }
  }
  return nullptr;
}

}  // namespace zemio
