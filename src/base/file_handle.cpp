#include "base/file_handle.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "base/runtime.h"

namespace zemio {

namespace {
ssize_t read_once(int fd, void *buffer, size_t length, int64_t offset);
}  // namespace

// Reads a regular file ahead of its consumer on a thread of its own, into a
// ring of blocks: the copy out of the page cache then overlaps the work on
// the data.  The thread reads with pread() from where the descriptor stood,
// leaving the descriptor's offset alone; the consumer moves it to what it
// has taken when it lets the thread go.  The thread stops at the end of the
// data or at the first failed read without reporting it: the consumer,
// once it has taken every block, reads on by itself, and so meets that end
// or error with the same results and messages as a handle without the
// thread.  A regular file never blocks a read for long, so stopping the
// thread at close is prompt.
//
// A forked child (a death test, say) has the blocks filled before the fork
// but not the thread: it takes those without waiting or locking, then
// reads on by itself from the offset they end at.
struct zemio_fh_reader {
  static constexpr int BLOCKS = 4;
  int fd;
  size_t block_size;
  int64_t start;  // offset of the first byte the thread reads
  pid_t owner;    // the process the thread runs in
  huge_buffer memory;
  size_t lengths[BLOCKS] = {};
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<uint64_t> filled{0};  // blocks the thread has filled
  uint64_t consumed = 0;            // blocks the consumer has given back
  uint64_t taken_bytes = 0;         // bytes of every block the consumer took
  bool holding = false;             // the consumer reads from block `consumed`
  std::atomic<bool> finished{false};  // the thread met the end of the data or an error
  bool stop = false;
  std::thread thread;

  zemio_fh_reader(int descriptor, size_t size, int64_t offset)
      : fd(descriptor), block_size(size), start(offset), owner(::getpid()),
        memory(size * BLOCKS) {
    if (!memory) throw std::bad_alloc();
    thread = std::thread([this] { run(); });
  }
  ~zemio_fh_reader() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    thread.join();
  }

  bool orphaned() const { return ::getpid() != owner; }
  unsigned char *block(uint64_t n) { return memory.data() + (n % BLOCKS) * block_size; }

  void run() {
    int64_t offset = start;
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stop || filled.load() - consumed < BLOCKS; });
      if (stop) return;
      const uint64_t n_block = filled.load();
      lock.unlock();
      const ssize_t n = read_once(fd, block(n_block), block_size, offset);
      lock.lock();
      if (n <= 0) {
        finished.store(true);
        changed.notify_all();
        return;
      }
      offset += n;
      lengths[n_block % BLOCKS] = static_cast<size_t>(n);
      filled.store(n_block + 1);
      changed.notify_all();
    }
  }

  // The next block for the consumer, giving back the one it held; false
  // once the thread has finished (or is gone) and every block was taken.
  bool next(const unsigned char *&data, size_t &length) {
    if (orphaned()) {
      if (holding) ++consumed, holding = false;
      if (filled.load() == consumed) return false;
    } else {
      std::unique_lock lock(mutex);
      if (holding) {
        ++consumed;
        holding = false;
        changed.notify_all();
      }
      changed.wait(lock, [&] { return filled.load() > consumed || finished.load(); });
      if (filled.load() == consumed) return false;
    }
    holding = true;
    data = block(consumed);
    length = lengths[consumed % BLOCKS];
    taken_bytes += length;
    return true;
  }
};

// Lets the handle's reader thread go, leaving the descriptor at the first
// byte not handed out yet.
static void release_reader(zemio_fh *fh) {
  if (!fh->reader) return;
  const int64_t unread = static_cast<int64_t>(fh->ahead_end - fh->ahead_begin);
  const int64_t at = fh->reader->start + static_cast<int64_t>(fh->reader->taken_bytes) - unread;
  if (fh->reader->orphaned())
    (void)fh->reader.release();  // its thread is in the parent: nothing to stop
  else
    fh->reader.reset();
  if (fh->ahead_data != fh->ahead.data()) {
    // Still unread bytes of a ring block: the descriptor is placed after
    // what was handed out, so they are read again from there.
    fh->ahead_begin = fh->ahead_end = 0;
  }
  fh->ahead_data = fh->ahead.data();
  ::lseek(fh->fd, static_cast<off_t>(at), SEEK_SET);
}

namespace {

// errno of the last failed transfer on this thread (zemio_last_error).
thread_local int last_error = 0;

bool write_only(int flags) { return (flags & O_ACCMODE) == O_WRONLY; }

using ull = unsigned long long;
using ul = unsigned long;

// One read() or pread() of what is still missing, restarted after signals.
// Returns the byte count (0 at end of data) or -errno.
ssize_t read_once(int fd, void *buffer, size_t length, int64_t offset) {
  for (;;) {
    ssize_t n = offset < 0 ? ::read(fd, buffer, length)
                           : ::pread(fd, buffer, length, static_cast<off_t>(offset));
    if (n >= 0) return n;
    // A signal that asks the run to stop ends a read that waits on a pipe;
    // any other signal only interrupts it.
    if (errno != EINTR || stop_requested()) {
      last_error = errno;
      return -errno;
    }
  }
}

void warn_read_error(size_t length, int64_t offset, int errnum) {
  if (offset < 0)
    print_warning("error reading %lu bytes: %s\n", static_cast<ul>(length),
                  zemio_strerror(errnum).c_str());
  else
    print_warning("error reading %lu bytes at offset %llu: %s\n", static_cast<ul>(length),
                  static_cast<ull>(offset), zemio_strerror(errnum).c_str());
}

void warn_short_read(size_t length, int64_t offset, size_t got) {
  if (offset < 0)
    print_warning("expected %lu bytes, read %d\n", static_cast<ul>(length), static_cast<int>(got));
  else
    print_warning("expected %lu bytes at offset %llu, read %d\n", static_cast<ul>(length),
                  static_cast<ull>(offset), static_cast<int>(got));
}

// Pipes and sockets hand data over in pieces; keep reading until the request
// is complete, the data ends, or the system reports an error.  `got` receives
// the bytes read; the result is 0 or -errno.
int read_fully(int fd, void *buffer, size_t length, int64_t offset, size_t &got) {
  auto *p = static_cast<unsigned char *>(buffer);
  got = 0;
  while (got < length) {
    ssize_t n = read_once(fd, p + got, length - got,
                          offset < 0 ? -1 : offset + static_cast<int64_t>(got));
    if (n < 0) return static_cast<int>(n);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return 0;
}

// Sequential read served from the handle's read-ahead buffer.  Same results
// and messages as zemio_read_raw.
int read_ahead(zemio_fh *fh, void *buffer, size_t length) {
  auto *dst = static_cast<unsigned char *>(buffer);
  size_t done = 0;
  while (done < length) {
    const size_t avail = fh->ahead_end - fh->ahead_begin;
    if (avail > 0) {
      const size_t n = std::min(avail, length - done);
      std::memcpy(dst + done, fh->ahead_data + fh->ahead_begin, n);
      fh->ahead_begin += n;
      done += n;
      continue;
    }
    if (fh->reader) {
      const unsigned char *data = nullptr;
      size_t got = 0;
      fh->ahead_begin = fh->ahead_end = 0;
      if (fh->reader->next(data, got)) {
        fh->ahead_data = data;
        fh->ahead_end = got;
        continue;
      }
      // The thread met the end of the data (or an error): read on here.
      release_reader(fh);
    }
    const size_t want = length - done;
    ssize_t n;
    if (want >= fh->ahead_capacity) {
      // A request as large as the buffer gains nothing from it.
      n = read_once(fh->fd, dst + done, want, -1);
      if (n > 0) done += static_cast<size_t>(n);
    } else {
      fh->ahead_begin = fh->ahead_end = 0;
      n = read_once(fh->fd, fh->ahead.data(), fh->ahead_capacity, -1);
      if (n > 0) fh->ahead_end = static_cast<size_t>(n);
    }
    if (n < 0) {
      warn_read_error(length, -1, static_cast<int>(-n));
      return static_cast<int>(n);
    }
    if (n == 0) {
      fh->short_read_bytes = done;
      if (done == 0) return -1;
      warn_short_read(length, -1, done);
      return -1;
    }
  }
  return 0;
}

// Writes all of `length` bytes, restarting after signals and partial
// writes.  0, or -errno of the write that failed; says nothing.
int write_quietly(int fd, const void *buffer, size_t length) {
  const auto *p = static_cast<const unsigned char *>(buffer);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, p + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return -ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// A huge page when the system has them: filling the megabyte then costs
// one fault instead of 256.  Without the memory the handle writes through.
void enable_write_buffer(zemio_fh *fh) {
  fh->buffer = huge_buffer(ZEMIO_FH_BUFFER_SIZE);
  if (!fh->buffer) return;
  fh->buffer_size = ZEMIO_FH_BUFFER_SIZE;
  fh->buffered_bytes = 0;
  fh->buffered = true;
}

void advance(zemio_fh *fh, size_t length, int64_t offset) {
  if (offset < 0)
    fh->position += static_cast<int64_t>(length);
  else
    fh->position = offset + static_cast<int64_t>(length);
}

// "socket:PORT": the output of the interactive protocol, a TCP connection to
// a viewer listening on this machine.  Only 127.0.0.1 is ever contacted.
bool open_socket(zemio_fh *fh, const std::string &path, int flags, bool allowed,
                 ErrorSlot &error) {
  const char *digits = path.c_str() + 7;
  char *end = nullptr;
  errno = 0;
  long port = std::strtol(digits, &end, 10);
  // Trailing characters ("socket:80x") make the port as unusable as a value
  // out of range; a port the user did not mean must not be contacted.
  const bool well_formed = end != digits && *end == '\0' && errno == 0;
  if (!well_formed || port < 1 || port > 65535) {
    set_system_error(error, "Invalid port %ld %s.", port, path.c_str());
    return false;
  }
  if ((flags & O_ACCMODE) == O_RDONLY) {
    set_system_error(error, "socket: is only valid for output_file");
    return false;
  }
  if (!allowed) {
    set_system_error(error, "socket: is only valid in interactive mode");
    return false;
  }

  unique_fd sock(::socket(AF_INET, SOCK_STREAM, 0));
  if (!sock) {
    set_system_error(error, "failed to create socket: %s", zemio_strerror(errno).c_str());
    return false;
  }

  // The address is built, not looked up: a name lookup would bring in the
  // resolver's shared libraries, which the statically linked program must
  // not need, for an answer that is always the same.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  int connected;
  do {
    connected = ::connect(sock.get(), reinterpret_cast<const sockaddr *>(&address),
                          sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    set_system_error(error, "connecting to localhost:%ld failed: %s", port,
                     zemio_strerror(errno).c_str());
    return false;
  }

  int one = 1;
  if (setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    set_system_error(error, "failed to set NODELAY: %s", zemio_strerror(errno).c_str());
    return false;
  }

  fh->fd = sock.release();
  fh->name = path;
  fh->is_socket = true;
  return true;
}

// "-": standard input for readers, standard output for writers.
bool open_stream(zemio_fh *fh, int flags, ErrorSlot &error) {
  // Nothing offers a read-write stream: the interactive protocol refuses
  // standard output before it opens anything.
  if ((flags & O_ACCMODE) == O_RDWR) programmer_abort("can't open a stream O_RDWR\n");
  if (write_only(flags)) {
    fh->fd = 1;
    fh->name = "STDOUT";
  } else {
    fh->fd = 0;
    fh->name = "STDIN";
  }
  // Binary traces on a terminal are never what the user wanted.
  if (isatty(fh->fd)) {
    set_system_error(error, "%s is a tty; did you forget a pipe?", fh->name.c_str());
    fh->fd = -1;  // not ours to close
    return false;
  }
  return true;
}

}  // namespace

std::string zemio_strerror(int errnum) { return std::strerror(errnum); }

int zemio_last_error() { return last_error; }

void unique_fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// ---------------------------------------------------------------------------
// Raw level

int zemio_open_raw(const std::string &path, int flags, ErrorSlot &error) {
  if (path == "-") programmer_abort("zemio_open_raw can't be called for \"-\"\n");
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0 && errno == EEXIST && (flags & O_EXCL)) {
    // A named pipe stands for a new output: the reader is waiting on it.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
      fd = ::open(path.c_str(), flags & ~O_EXCL, 0666);
    else
      errno = EEXIST;
  }
  if (fd < 0) {
    const int saved = errno;
    set_system_error(error, "error %s file '%s' for %s: %s", (flags & O_CREAT) ? "creating" : "opening",
                     path.c_str(), write_only(flags) ? "writing" : "reading",
                     zemio_strerror(saved).c_str());
    return -1;
  }
  return fd;
}

namespace {

// zemio_read_raw, telling how many bytes a read that met the end got.
int read_raw_counting(int fd, void *buffer, size_t length, int64_t offset, size_t &got) {
  got = 0;
  int rc = read_fully(fd, buffer, length, offset, got);
  if (rc < 0) {
    warn_read_error(length, offset, -rc);
    return rc;
  }
  if (got == length) return 0;
  if (got > 0) warn_short_read(length, offset, got);
  return -1;
}

}  // namespace

int zemio_read_raw(int fd, void *buffer, size_t length, int64_t offset) {
  size_t got = 0;
  return read_raw_counting(fd, buffer, length, offset, got);
}

int64_t zemio_read_bulk(int fd, void *buffer, size_t length, int64_t offset) {
  size_t got = 0;
  int rc = read_fully(fd, buffer, length, offset, got);
  if (rc < 0) {
    warn_read_error(length, offset, -rc);
    return rc;
  }
  return static_cast<int64_t>(got);
}

int zemio_write_raw(int fd, const void *buffer, size_t length, int64_t offset) {
  const auto *p = static_cast<const unsigned char *>(buffer);
  size_t done = 0;
  while (done < length) {
    const size_t rest = length - done;
    ssize_t n = offset < 0 ? ::write(fd, p + done, rest)
                           : ::pwrite(fd, p + done, rest, static_cast<off_t>(offset) + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      last_error = saved;
      if (offset < 0)
        print_warning("error writing %lu bytes: %s\n", static_cast<ul>(length),
                      zemio_strerror(saved).c_str());
      else
        print_warning("error writing %lu bytes at offset %llu: %s\n", static_cast<ul>(length),
                      static_cast<ull>(offset), zemio_strerror(saved).c_str());
      return -5;
    }
    if (static_cast<size_t>(n) < rest) {
      if (offset < 0)
        print_warning("tried to write %lu bytes, wrote %d\n", static_cast<ul>(length),
                      static_cast<int>(n));
      else
        print_warning("tried to write %lu bytes at offset %llu, wrote %d\n",
                      static_cast<ul>(length), static_cast<ull>(offset), static_cast<int>(n));
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

int zemio_close_raw(int fd, const std::string &path) {
  if (::close(fd) == 0) return 0;
  const int saved = errno;
  print_warning("error closing file '%s': %s\n", path.empty() ? "unknown" : path.c_str(),
                zemio_strerror(saved).c_str());
  return -saved;
}

int zemio_open_unique(const std::string &path, int &unique_counter, ErrorSlot &error) {
  if (path == "-") {
    set_system_error(error, "programmer error: stdio not supported in this context.");
    return -1;
  }
  int attempts = 0;
  for (;;) {
    if (unique_counter >= 100) {
      set_system_error(error, "Failed 100 attempts to create a unique filename based on %s",
                       path.c_str());
      return -1;
    }
    const std::string candidate =
        unique_counter == 0 ? path : format("%s.%d", path.c_str(), unique_counter);
    const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ++attempts;
    if (fd >= 0) {
      if (attempts > 1)
        print_warning("Creating unique file %s, and using .%d as a suffix for subsequent files.\n",
                      candidate.c_str(), unique_counter);
      return fd;
    }
    if (errno != EEXIST) {
      set_system_error(error, "error creating file '%s': %s", path.c_str(),
                       zemio_strerror(errno).c_str());
      return -1;
    }
    ++unique_counter;
  }
}

// ---------------------------------------------------------------------------
// Handle level

zemio_fh::zemio_fh() = default;
zemio_fh::~zemio_fh() { close(); }

int zemio_fh::close() {
  // The thread reads from the descriptor: it stops before the descriptor goes.
  release_reader(this);
  int rc = 0;
  if (buffered && fd >= 0) {
    // The last buffered bytes go now; if they cannot, or an earlier flush
    // failed, the output is incomplete, which the writer must hear about.
    int failed = write_failure;
    if (buffered_bytes > 0) {
      const int written = write_quietly(fd, buffer.data(), buffered_bytes);
      if (written != 0 && failed == 0) failed = -written;
      buffered_bytes = 0;
    }
    if (failed != 0) {
      rc = -failed;
      last_error = failed;
      print_warning("error closing file '%s': %s\n", name.empty() ? "unknown" : name.c_str(),
                    zemio_strerror(failed).c_str());
    }
  }
  if (fd >= 0) {
    const int closed = zemio_close_raw(fd, name);
    if (rc == 0) rc = closed;
    fd = -1;
  }
  buffer = huge_buffer();
  ahead = huge_buffer();
  return rc;
}

zemio_fh_ptr zemio_fh_open(const std::string &path, int flags, const fh_open_options &options,
                           ErrorSlot &error) {
  auto fh = std::make_unique<zemio_fh>();
  const bool writes = (flags & O_ACCMODE) != O_RDONLY;
  if (path == "-") {
    if (!open_stream(fh.get(), flags, error)) return nullptr;
    if (options.buffered && writes) enable_write_buffer(fh.get());
    return fh;
  }
  if (path.size() >= 7 && strncasecmp(path.c_str(), "socket:", 7) == 0) {
    if (!open_socket(fh.get(), path, flags, options.socket_allowed, error)) return nullptr;
    if (options.buffered && writes) enable_write_buffer(fh.get());
    return fh;
  }
  fh->seekable = true;
  fh->fd = zemio_open_raw(path, flags, error);
  if (fh->fd < 0) return nullptr;
  fh->name = path;
  if (options.buffered && (flags & O_ACCMODE) != O_RDONLY) enable_write_buffer(fh.get());
  return fh;
}

void zemio_fh_enable_read_ahead(zemio_fh *fh, size_t size, bool thread) {
  if (!fh || size == 0) return;
  release_reader(fh);
  // Memory that is not cleared first, in huge pages where there are any:
  // on a virtual machine faulting in a megabyte of small pages costs
  // milliseconds.  Without it the handle reads unbuffered.
  fh->ahead = huge_buffer(size);
  fh->ahead_capacity = fh->ahead ? size : 0;
  fh->ahead_data = fh->ahead.data();
  fh->ahead_begin = fh->ahead_end = 0;
  if (!fh->ahead) return;
  // Pipes and sockets keep the synchronous buffer: a thread waiting on one
  // could not be stopped, and data that is not there yet cannot be read
  // ahead anyway.
  struct stat st {};
  if (thread && ::fstat(fh->fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = ::lseek(fh->fd, 0, SEEK_CUR);
    if (at >= 0) fh->reader = std::make_unique<zemio_fh_reader>(fh->fd, size, at);
  }
}

int zemio_fh_read(zemio_fh *fh, void *buffer, size_t length, int64_t offset) {
  if (length == 0) return 0;
  if (!fh->seekable && offset >= 0)
    programmer_abort("Programmer error: can't provide offset >= 0 when reading a stream.\n");
  // Bytes still in the write buffer are part of the file the read sees.
  if (fh->buffered_bytes > 0 && zemio_fh_flush(fh) != 0) return -zemio_last_error();
  fh->short_read_bytes = 0;
  const int rc = (offset < 0 && fh->ahead)
                     ? read_ahead(fh, buffer, length)
                     : read_raw_counting(fh->fd, buffer, length, offset, fh->short_read_bytes);
  if (rc == 0) advance(fh, length, offset);
  return rc;
}

int zemio_fh_flush(zemio_fh *fh) {
  if (!fh->buffered) return 0;
  if (fh->write_failure != 0) {
    // The other side is gone (or the disk full): trying again would only
    // repeat the warning.
    fh->buffered_bytes = 0;
    last_error = fh->write_failure;
    return -5;
  }
  if (fh->buffered_bytes == 0) return 0;
  const size_t length = fh->buffered_bytes;
  fh->buffered_bytes = 0;
  const int rc = write_quietly(fh->fd, fh->buffer.data(), length);
  if (rc == 0) return 0;
  fh->write_failure = -rc;
  last_error = -rc;
  print_warning("error writing %lu bytes: %s\n", static_cast<ul>(length),
                zemio_strerror(-rc).c_str());
  return -5;
}

int zemio_fh_write(zemio_fh *fh, const void *buffer, size_t length, int64_t offset) {
  if (length == 0) return 0;
  if (fh->buffered) {
    if (offset >= 0 || fh->buffered_bytes + length > static_cast<size_t>(fh->buffer_size)) {
      if (zemio_fh_flush(fh) != 0) return -5;
    }
    if (offset < 0 && length < static_cast<size_t>(fh->buffer_size)) {
      std::memcpy(fh->buffer.data() + fh->buffered_bytes, buffer, length);
      fh->buffered_bytes += length;
      advance(fh, length, offset);
      return 0;
    }
  }
  const int rc = zemio_write_raw(fh->fd, buffer, length, offset);
  if (rc != 0) return rc;
  advance(fh, length, offset);
  return 0;
}

int zemio_fh_close(zemio_fh_ptr fh) {
  if (!fh) return 0;
  return fh->close();
}

}  // namespace zemio
