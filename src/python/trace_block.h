// The traces of one query, held in memory for a host program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace zemio::python {

// Leaves the elements a vector grows by uninitialised: a read writes every
// byte of its block, and zeroing megabytes of headers first would only
// double the memory traffic.
template <typename T>
struct uninitialised_allocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = uninitialised_allocator<U>;
  };
  uninitialised_allocator() = default;
  template <typename U>
  uninitialised_allocator(const uninitialised_allocator<U> &) noexcept {}
  template <typename U>
  void construct(U *p) noexcept {
    ::new (static_cast<void *>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};

template <typename T>
using block_vector = std::vector<T, uninitialised_allocator<T>>;

// `traces` rows of `samples_per_trace` floats, and beside them one 240-byte
// SU header per trace in this machine's byte order: the bytes `zemio read`
// writes for the same query, split into headers and samples.
struct trace_block {
  block_vector<float> samples;
  block_vector<unsigned char> headers;
  size_t traces = 0;
  int32_t samples_per_trace = 0;
  // Delay of the first sample of every trace, in the volume's units (us
  // for time, dm for depth); the traces of one query share their window.
  int64_t first_delay = 0;
};

}  // namespace zemio::python
