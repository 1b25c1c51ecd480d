// Memory for large buffers that are filled again and again (an output
// buffer, the reader's scratch, tile buffers).
//
// The first touch of every page of fresh memory is a fault, and on a
// virtual machine a fault costs as much as copying tens of kilobytes: a
// process that fills a 1 MiB buffer once spends milliseconds on its 256
// faults.  A huge_buffer is aligned to 2 MiB and advised as a transparent
// huge page where the system offers them (madvise mode), so that filling
// it costs one fault per 2 MiB.  Where huge pages are not available it is
// ordinary memory.  It is not cleared: a page never written is never
// touched.
#pragma once

#include <cstddef>
#include <memory>

namespace zemio {

class huge_buffer {
 public:
  huge_buffer() = default;
  // At least `bytes` bytes (rounded up to whole huge pages); empty when the
  // memory cannot be had.
  explicit huge_buffer(size_t bytes);

  unsigned char *data() const { return memory_.get(); }
  size_t size() const { return size_; }
  explicit operator bool() const { return memory_ != nullptr; }

 private:
  struct release {
    void operator()(unsigned char *p) const;
  };
  std::unique_ptr<unsigned char, release> memory_;
  size_t size_ = 0;
};

inline constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;

}  // namespace zemio
