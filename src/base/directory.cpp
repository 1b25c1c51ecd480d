/*
 * Syncs and removes directory entries and works out parent paths by text alone. The operations
 * that touch the disk share one function that builds their error record, and they treat some errno
 * values as success, so cleanup can be repeated without failing on what is already gone.
 */
#include "base/directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_handle.h"

namespace zemio {

namespace {

Error directory_failure(const char *what, const std::string &path, int system_errno) {
  Error e{ZEMIO_ERROR_DOMAIN, ZEMIO_ERROR_SYSTEM,
          format("error %s '%s': %s", what, path.c_str(), zemio_strerror(system_errno).c_str())};
  e.system_errno = system_errno;
  return e;
}

}  // namespace

ErrorSlot sync_directory(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return directory_failure("opening directory", path, errno);
  int rc;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  // Kept before the close can change errno; it has meaning only when rc is nonzero.
  const int saved = errno;
  ::close(fd);
  // Some file systems cannot sync a directory at all; their entries are
  // as durable as they will ever be.
  if (rc != 0 && saved != EINVAL && saved != ENOTSUP)
    return directory_failure("syncing directory", path, saved);
  return std::nullopt;
}

std::string parent_directory(const std::string &path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // After trailing slashes are dropped, "/data/vol/" gives "/data", "/vol" gives "/", and "vol"
  // has no slash and gives ".".
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

ErrorSlot remove_file(const std::string &path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return directory_failure("removing", path, errno);
}

ErrorSlot remove_empty_directory(const std::string &path) {
  if (::rmdir(path.c_str()) == 0) return std::nullopt;
  // POSIX allows either ENOTEMPTY or EEXIST for a directory that still has entries, so both are
  // accepted.
  if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) return std::nullopt;
  return directory_failure("removing directory", path, errno);
}

}  // namespace zemio
