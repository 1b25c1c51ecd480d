#include "base/links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_handle.h"

namespace zemio {

namespace {

Error failure(const char *what, const std::string &path, int system_errno) {
  Error e{ZEMIO_ERROR_DOMAIN, ZEMIO_ERROR_SYSTEM,
          format("error %s '%s': %s", what, path.c_str(), zemio_strerror(system_errno).c_str())};
  e.system_errno = system_errno;
  return e;
}

}  // namespace

ErrorSlot make_hard_link(const std::string &existing, const std::string &new_path) {
  // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself rather
  // than what it points at; a data file is a plain file either way, and the
  // new name is created exclusively.
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, new_path.c_str(), 0) == 0)
    return std::nullopt;
  return failure("linking", existing, errno);
}

ErrorSlot sync_file(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return failure("opening", path, errno);
  int rc;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return failure("syncing", path, saved);
  return std::nullopt;
}

ErrorSlot file_length(const std::string &path, uint64_t &length) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failure("examining", path, errno);
  length = static_cast<uint64_t>(st.st_size);
  return std::nullopt;
}

}  // namespace zemio
