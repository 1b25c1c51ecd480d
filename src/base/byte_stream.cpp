/*
 * Moves bytes in order through a descriptor or a block of memory. Descriptor reads drain the
 * private buffer first, then refill it or go straight to the caller's memory; descriptor writes
 * gather in the buffer until a piece does not fit. Buffered output leaves on such a write, on
 * flush or at destruction, so a caller that needs to know the outcome must flush first.
 */
#include "base/byte_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zemio {

namespace {

// One read(), restarted after signals: the byte count (0 at the end) or -errno.
int64_t read_once(int fd, void *buffer, size_t length) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, length);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

// Every byte, restarted after signals and partial writes: 0 or -errno.
int write_all(int fd, const unsigned char *data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

fd_byte_source::fd_byte_source(int fd, size_t buffer_size)
    : fd_(fd),
      buffer_(std::make_unique<unsigned char[]>(std::max<size_t>(buffer_size, 1))),
      capacity_(std::max<size_t>(buffer_size, 1)) {}

int64_t fd_byte_source::read(void *buffer, size_t length) {
  auto *out = static_cast<unsigned char *>(buffer);
  size_t done = 0;
  while (done < length) {
    if (begin_ < end_) {
      const size_t n = std::min(end_ - begin_, length - done);
      std::memcpy(out + done, buffer_.get() + begin_, n);
      begin_ += n;
      done += n;
      continue;
    }
    const size_t want = length - done;
    int64_t n;
    // With a capacity of 8 and 3 bytes buffered, a read of 10 copies the 3, finds 7 still wanted,
    // refills, and leaves 1 byte for the next call if the refill brings 8.
    if (want >= capacity_) {
      n = read_once(fd_, out + done, want);
      if (n > 0) done += static_cast<size_t>(n);
    } else {
      begin_ = end_ = 0;
      n = read_once(fd_, buffer_.get(), capacity_);
      if (n > 0) end_ = static_cast<size_t>(n);
    }
    if (n < 0) return n;
    if (n == 0) break;
  }
  return static_cast<int64_t>(done);
}

int64_t memory_byte_source::read(void *buffer, size_t length) {
  // position_ never passes size_, so the subtraction cannot wrap; at the end n is 0.
  const size_t n = std::min(length, size_ - position_);
  if (n > 0) std::memcpy(buffer, data_ + position_, n);
  position_ += n;
  return static_cast<int64_t>(n);
}

fd_byte_sink::fd_byte_sink(int fd, size_t buffer_size)
    : fd_(fd),
      buffer_(std::make_unique<unsigned char[]>(std::max<size_t>(buffer_size, 1))),
      capacity_(std::max<size_t>(buffer_size, 1)) {}

fd_byte_sink::~fd_byte_sink() { (void)flush(); }

int fd_byte_sink::write(const void *data, size_t length) {
  const auto *in = static_cast<const unsigned char *>(data);
  if (used_ + length <= capacity_) {
    std::memcpy(buffer_.get() + used_, in, length);
    used_ += length;
    return 0;
  }
  // Earlier bytes must go out first, or a large piece written directly would overtake them.
  if (const int rc = flush(); rc != 0) return rc;
  if (length >= capacity_) return write_all(fd_, in, length);
  std::memcpy(buffer_.get(), in, length);
  used_ = length;
  return 0;
}

int fd_byte_sink::flush() {
  const size_t n = used_;
  // Cleared before the write, so bytes from a failed flush are dropped and not sent again by a
  // later flush or the destructor.
  used_ = 0;
  return write_all(fd_, buffer_.get(), n);
}

int memory_byte_sink::write(const void *data, size_t length) {
  bytes_.append(static_cast<const char *>(data), length);
  return 0;
}

}  // namespace zemio
