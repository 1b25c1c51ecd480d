#include "brick/tile_buffer_pool.h"

#include <algorithm>

namespace zemio {

namespace {

constexpr size_t CACHE_LINE_BYTES = 64;
// The largest block cut at once; a tile larger than this has a block of
// its own.
constexpr size_t MAX_BLOCK_BYTES = size_t{64} << 20;

size_t round_up(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

}  // namespace

std::shared_ptr<tile_buffer_pool> tile_buffer_pool::create(size_t bytes) {
  return std::shared_ptr<tile_buffer_pool>(new tile_buffer_pool(bytes));
}

tile_buffer_pool::tile_buffer_pool(size_t bytes)
    : bytes_(std::max<size_t>(bytes, 1)), stride_(round_up(bytes_, CACHE_LINE_BYTES)) {}

size_t tile_buffer_pool::next_block_bytes() const {
  // As many buffers as were cut so far: the blocks double until a write's
  // working set fits.
  const size_t wanted = std::min(stride_ * std::max<size_t>(carved_, 1), MAX_BLOCK_BYTES);
  return round_up(std::max(wanted, stride_), HUGE_PAGE_BYTES);
}

byte_buffer tile_buffer_pool::take(ErrorSlot &error) {
  std::lock_guard lock(mutex_);
  unsigned char *buffer = nullptr;
  if (!returned_.empty()) {
    buffer = returned_.back();
    returned_.pop_back();
  } else {
    if (blocks_.empty() || blocks_.back().size() - used_in_last_ < bytes_) {
      huge_buffer block(next_block_bytes());
      if (!block) {
        set_system_error(error, "out of memory allocating %llu bytes for a tile",
                         static_cast<unsigned long long>(bytes_));
        return byte_buffer();
      }
      blocks_.push_back(std::move(block));
      used_in_last_ = 0;
    }
    buffer = blocks_.back().data() + used_in_last_;
    used_in_last_ += stride_;
    ++carved_;
  }
  return byte_buffer(buffer, byte_buffer_deleter{shared_from_this()});
}

void tile_buffer_pool::give_back(unsigned char *buffer) {
  std::lock_guard lock(mutex_);
  returned_.push_back(buffer);
}

}  // namespace zemio
