// File handles and raw I/O.
//
// Every byte that goes through the operating system passes here: SU streams
// on standard input and output, brick data files, the binary index file, the
// interactive socket and a few side files.  Two levels:
//
//  - raw functions on a file descriptor, which retry partial transfers and
//    report short or failed transfers in one wording;
//  - `zemio_fh`, a handle that knows whether it sits on a regular file, a
//    stream ("-") or a TCP connection to the local host.
//
// Offsets: a negative offset (callers pass -1) means "at the current
// position, advancing it"; an offset of 0 or more means a positioned transfer
// that leaves the descriptor's position alone.
//
// Results of reads: 0 when every byte arrived, -1 at end of data (silent when
// nothing was read, a warning when the data ended part way), -errno on a read
// error (with a warning).  Writes: 0, or -5 on a write error (with a warning).
//
// Buffered writers.  A handle opened with `buffered` collects its sequential
// writes in a 1 MiB buffer of its own and hands them to the system when the
// buffer is full, on zemio_fh_flush and at close: a reply of thousands of
// traces then costs a handful of system calls instead of two per trace.
// Whoever writes a unit the other side waits for (a query's reply, say)
// flushes after it; whatever is still buffered at close is flushed by the
// close, whose result says whether it arrived.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/huge_buffer.h"

namespace zemio {

struct zemio_fh_reader;

// ---------------------------------------------------------------------------
// Raw level

// Opens `path` with `flags` and mode 0666.  An existing FIFO is accepted
// where O_EXCL asked for a new file, so a named pipe can be the output.
// Returns the descriptor, or -1 with `error` set (code 1040).
int zemio_open_raw(const std::string &path, int flags, ErrorSlot &error);
int zemio_read_raw(int fd, void *buffer, size_t length, int64_t offset);
int zemio_write_raw(int fd, const void *buffer, size_t length, int64_t offset);
// As zemio_read_raw, but the end of data is not an error: returns the number
// of bytes read (fewer than `length` when the data ended), or -errno.
int64_t zemio_read_bulk(int fd, void *buffer, size_t length, int64_t offset);
// Closes `fd`; a failure is only a warning naming `path` ("unknown" if empty).
// Returns 0, or -1 when close failed.
int zemio_close_raw(int fd, const std::string &path);
// Creates a new file named `path`, or `path.N` when that is taken, starting
// from N = `unique_counter`.  The counter is the caller's (a run's, a
// volume's): it only goes up, so later names of the same owner continue
// from the last suffix used.  Returns the descriptor, or -1 with `error`
// set (code 1040).
int zemio_open_unique(const std::string &path, int &unique_counter, ErrorSlot &error);

// Owns a raw descriptor and closes it on destruction.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
  unique_fd &operator=(unique_fd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~unique_fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Handle level

inline constexpr int ZEMIO_FH_BUFFER_SIZE = 1048576;  // buffer of buffered writers
inline constexpr size_t ZEMIO_READ_AHEAD_SIZE = 1048576;

struct zemio_fh {
  int fd = -1;            // 0 for standard input, 1 for standard output
  bool is_socket = false;  // a TCP connection
  std::string name;       // the path as given, or "STDIN" / "STDOUT"
  // Offset after the last transfer.  64 bits wide so that offsets shown in
  // messages stay right on streams longer than 2 GiB.
  int64_t position = 0;
  // Bytes the last read got before the data ended (0 when it ended at the
  // start, or did not end): how much of a record a cut stream holds.
  size_t short_read_bytes = 0;
  bool seekable = false;   // a regular path: positioned transfers allowed
  bool buffered = false;   // sequential writes collect in `buffer`
  huge_buffer buffer;      // written bytes not handed to the system yet
  int buffer_size = 0;
  size_t buffered_bytes = 0;  // bytes waiting in `buffer`
  // errno of a flush that failed, kept so that the close reports it too.
  int write_failure = 0;
  int64_t size = 0;       // the file's length, kept by the handle's user

  // Read-ahead for sequential reads (see zemio_fh_enable_read_ahead).
  huge_buffer ahead;
  size_t ahead_capacity = 0;
  const unsigned char *ahead_data = nullptr;  // `ahead`, or a block of `reader`
  size_t ahead_begin = 0;  // first unread byte in `ahead_data`
  size_t ahead_end = 0;    // one past the last byte in `ahead_data`
  // Background reader of a regular file (null otherwise): it fills blocks
  // with read() while the caller works on the data already read.
  std::unique_ptr<zemio_fh_reader> reader;

  zemio_fh();
  zemio_fh(const zemio_fh &) = delete;
  zemio_fh &operator=(const zemio_fh &) = delete;
  ~zemio_fh();

  // Flushes and closes.  0, or -errno of a failed flush or close.
  int close();
};

using zemio_fh_ptr = std::unique_ptr<zemio_fh>;

struct fh_open_options {
  bool buffered = false;        // a 1 MiB buffer on anything opened for writing
  bool socket_allowed = false;  // "socket:PORT" may be opened (interactive runs)
};

// Opens "-" (standard input or output), "socket:PORT" (a TCP connection to
// 127.0.0.1) or a path.  Returns the handle, or null with `error` set (code
// 1040) when it cannot be opened: a path that cannot be opened, a socket
// that is malformed, not allowed or cannot connect, a terminal as "-".
zemio_fh_ptr zemio_fh_open(const std::string &path, int flags, const fh_open_options &options,
                           ErrorSlot &error);
int zemio_fh_read(zemio_fh *fh, void *buffer, size_t length, int64_t offset);
// A buffered handle takes sequential writes into its buffer (flushing it
// when full) and flushes it before a positioned write.
int zemio_fh_write(zemio_fh *fh, const void *buffer, size_t length, int64_t offset);
// Hands the buffered bytes to the system.  0, or -5 with a warning when the
// write failed (zemio_last_error() names the reason); nothing to do on an
// unbuffered handle.
int zemio_fh_flush(zemio_fh *fh);
// Closes and frees the handle.  Returns 0, or -errno when the final flush or
// close failed (a warning was printed), so a writer can tell that its output
// is incomplete.
int zemio_fh_close(zemio_fh_ptr fh);

// Serves sequential reads of `fh` from a user-space buffer of `size` bytes,
// refilled with one read() at a time, instead of one system call per request.
// Reads block only until the request is satisfied, so pipes and sockets
// behave as without it.  On a regular file a background thread does the
// reading, a few blocks ahead of the caller, unless `thread` is false; the
// data, results and messages are the same.  Positioned reads bypass the
// buffer.
void zemio_fh_enable_read_ahead(zemio_fh *fh, size_t size = ZEMIO_READ_AHEAD_SIZE,
                                bool thread = true);

// The system's text for an error number (for callers holding -errno results).
std::string zemio_strerror(int errnum);
// The error number of the last failed transfer on this thread.  Writes report
// a bare -5, so a caller that names the reason uses this.
int zemio_last_error();

}  // namespace zemio
