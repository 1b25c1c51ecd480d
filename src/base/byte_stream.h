// Sequential byte sources and sinks: what a stream format reads from and
// writes to when it must not assume it can seek (standard input, a pipe, a
// socket) or when a test hands it bytes in memory.
//
// Calling convention: a source's `read` fills as much of the request as the
// data allows and returns the count (fewer than asked only at the end of the
// data, 0 once it is over) or -errno; a sink's `write` takes every byte or
// returns -errno.  Neither prints anything: the caller turns a failure into
// an error record that says what it was reading or writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zemio {

class byte_source {
 public:
  virtual ~byte_source() = default;
  // Bytes read into `buffer` (fewer than `length` only at the end), or -errno.
  virtual int64_t read(void *buffer, size_t length) = 0;
};

class byte_sink {
 public:
  virtual ~byte_sink() = default;
  // 0 once every byte was taken, or -errno.
  virtual int write(const void *data, size_t length) = 0;
  // Hands buffered bytes on.  0, or -errno.
  virtual int flush() { return 0; }
};

// Reads a descriptor front to back through a buffer of its own, so that a
// stream of small requests (a 240-byte header, then its samples) costs one
// read() per buffer.  Requests at least as large as the buffer bypass it.
// The descriptor is borrowed: it stays open when the source goes.
class fd_byte_source final : public byte_source {
 public:
  explicit fd_byte_source(int fd, size_t buffer_size = size_t(1) << 20);
  int64_t read(void *buffer, size_t length) override;

 private:
  int fd_;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t capacity_;
  size_t begin_ = 0;  // first unread byte in buffer_
  size_t end_ = 0;    // one past the last byte in buffer_
};

// Bytes held in memory; the memory is borrowed and must outlive the source.
class memory_byte_source final : public byte_source {
 public:
  memory_byte_source(const void *data, size_t size)
      : data_(static_cast<const unsigned char *>(data)), size_(size) {}
  int64_t read(void *buffer, size_t length) override;

 private:
  const unsigned char *data_;
  size_t size_;
  size_t position_ = 0;
};

// Writes a descriptor through a buffer of its own; flush() (or destruction,
// which cannot report) hands the rest on.  The descriptor is borrowed.
class fd_byte_sink final : public byte_sink {
 public:
  explicit fd_byte_sink(int fd, size_t buffer_size = size_t(1) << 20);
  ~fd_byte_sink() override;
  int write(const void *data, size_t length) override;
  int flush() override;

 private:
  int fd_;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t capacity_;
  size_t used_ = 0;
};

// Collects everything written, for tests and small outputs.
class memory_byte_sink final : public byte_sink {
 public:
  int write(const void *data, size_t length) override;
  const std::string &bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace zemio
