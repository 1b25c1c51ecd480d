/*
 * Implements positioned file transfers over POSIX calls, plus the error records and warnings that
 * go with them. Opening checks that the path is a regular file and wraps the descriptor in an
 * object that owns it until close or destruction. Transfers loop until the whole request is done,
 * restarting after signals, and failures pass through shared functions that print a warning and
 * return the record. The file system object is a single instance with no state of its own.
 */
#include "base/data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/directory.h"
#include "base/file_handle.h"
#include "base/runtime.h"

namespace zemio {

namespace {

using ul = unsigned long;
using ull = unsigned long long;

// Only builds the record and prints nothing, so each caller decides whether a warning is due.
Error system_failure(std::string message, int system_errno) {
  Error e{ZEMIO_ERROR_DOMAIN, ZEMIO_ERROR_SYSTEM, std::move(message)};
  e.system_errno = system_errno;
  return e;
}

class posix_data_file final : public data_file {
 public:
  posix_data_file(std::string path, int fd, uint64_t size)
      : data_file(std::move(path), size), fd_(fd) {}
  ~posix_data_file() override { (void)close(); }

  ErrorSlot read_at(uint64_t offset, void *buffer, size_t length) override {
    auto *p = static_cast<unsigned char *>(buffer);
    size_t got = 0;
    while (got < length) {
      // pread takes its own offset and leaves the descriptor's file position alone, so transfers
      // do not depend on the order of earlier ones.
      const ssize_t n = ::pread(fd_, p + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        // The failure names the whole request, not the part that was left when the call failed.
        return read_failure(length, offset, errno);
      }
      // Zero bytes means the file ended early. A request for 100 bytes that got 40 reports 40, and
      // one that starts at the end reports 0.
      if (n == 0) return end_of_data(length, offset, got);
      got += static_cast<size_t>(n);
    }
    return std::nullopt;
  }

  ErrorSlot write_at(uint64_t offset, const void *buffer, size_t length) override {
    const auto *p = static_cast<const unsigned char *>(buffer);
    size_t done = 0;
    while (done < length) {
      const size_t rest = length - done;
      const ssize_t n = ::pwrite(fd_, p + done, rest, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return write_failure(length, offset, errno);
      }
      // A regular file that takes nothing without saying why has no room.
      if (n == 0) return write_failure(length, offset, ENOSPC);
      // A short write is only warned about; the loop goes on from the new position and can still
      // succeed.
      if (static_cast<size_t>(n) < rest) warn_short_write(length, offset, static_cast<size_t>(n));
      done += static_cast<size_t>(n);
    }
    return std::nullopt;
  }

  ErrorSlot sync() override {
    // After close there is no descriptor left to sync, and the call succeeds.
    if (fd_ < 0) return std::nullopt;
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return sync_failure(path(), errno);
    }
    return std::nullopt;
  }

  ErrorSlot close() override {
    if (fd_ < 0) return std::nullopt;
    const int fd = fd_;
    // Forgotten before the close, even if that fails: the number may soon belong to another file,
    // and the destructor calls close again.
    fd_ = -1;
    if (::close(fd) == 0) return std::nullopt;
    return close_failure(path(), errno);
  }

 private:
  int fd_;
};

class posix_files final : public file_system {
 public:
  std::unique_ptr<data_file> open(const std::string &path, int flags, ErrorSlot &error) override {
    // Opened without blocking and looked at before use: a named pipe (or a
    // device) put in a data file's place would otherwise hold the open, or
    // every read, until something wrote to it.
    const int fd = zemio_open_raw(path, flags | O_NONBLOCK, error);
    if (fd < 0) return nullptr;
    struct stat st {};
    // Checks the open descriptor and not the path, so the answer holds for the very file that will
    // be used.
    if (::fstat(fd, &st) != 0) {
      // Saved because the close that follows may overwrite errno.
      const int saved = errno;
      ::close(fd);
      if (!error)
        error = system_failure(format("stat64(%s) failed: %s", path.c_str(), std::strerror(saved)),
                               saved);
      return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      // No system call failed here, so the record carries errno 0.
      error = system_failure(format("data file %s is not a regular file", path.c_str()), 0);
      return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::make_unique<posix_data_file>(path, fd, static_cast<uint64_t>(st.st_size));
  }
};

}  // namespace

ErrorSlot file_system::sync_directory(const std::string &path) {
  // The qualification is needed: a bare sync_directory would find this member and call itself
  // without end.
  ErrorSlot failed = zemio::sync_directory(path);
  if (failed) print_warning("%s\n", failed->message.c_str());
  return failed;
}

file_system &posix_file_system() {
  // Built on the first call and shared by every later one.
  static posix_files files;
  return files;
}

Error read_failure(size_t length, uint64_t offset, int system_errno) {
  std::string text = format("error reading %lu bytes at offset %llu: %s", static_cast<ul>(length),
                            static_cast<ull>(offset), zemio_strerror(system_errno).c_str());
  // Passed as an argument, not as the format, so a percent sign in the text is printed as it
  // stands.
  print_warning("%s\n", text.c_str());
  return system_failure(std::move(text), system_errno);
}

Error end_of_data(size_t length, uint64_t offset, size_t got) {
  std::string text = format("expected %lu bytes at offset %llu, read %d", static_cast<ul>(length),
                            static_cast<ull>(offset), static_cast<int>(got));
  // With got at 0 the record is still returned, only without the warning.
  if (got > 0) print_warning("%s\n", text.c_str());
  return system_failure(std::move(text), 0);
}

Error write_failure(size_t length, uint64_t offset, int system_errno) {
  std::string text = format("error writing %lu bytes at offset %llu: %s", static_cast<ul>(length),
                            static_cast<ull>(offset), zemio_strerror(system_errno).c_str());
  print_warning("%s\n", text.c_str());
  return system_failure(std::move(text), system_errno);
}

void warn_short_write(size_t length, uint64_t offset, size_t wrote) {
  print_warning("tried to write %lu bytes at offset %llu, wrote %d\n", static_cast<ul>(length),
                static_cast<ull>(offset), static_cast<int>(wrote));
}

Error sync_failure(const std::string &path, int system_errno) {
  std::string text =
      format("error syncing file '%s': %s", path.c_str(), zemio_strerror(system_errno).c_str());
  print_warning("%s\n", text.c_str());
  return system_failure(std::move(text), system_errno);
}

Error close_failure(const std::string &path, int system_errno) {
  // An empty path would leave bare quotes in the message, so a placeholder stands in.
  std::string text = format("error closing file '%s': %s", path.empty() ? "unknown" : path.c_str(),
                            zemio_strerror(system_errno).c_str());
  print_warning("%s\n", text.c_str());
  return system_failure(std::move(text), system_errno);
}

}  // namespace zemio
