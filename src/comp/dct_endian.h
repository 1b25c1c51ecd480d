// Little-endian loads and stores for the DCT payload.
//
// DCT payloads are little-endian on every machine: the header words and the
// 16- and 32-bit coefficient codes go through these helpers, never through a
// copied struct, so that the layout does not depend on the host.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace zemio {

template <typename T>
inline T load_little_endian(const unsigned char *p) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<U>(U{p[i]} << (8 * i));
  return static_cast<T>(v);
}

template <typename T>
inline void store_little_endian(unsigned char *p, T value) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  const U v = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// An IEEE double travels as the little-endian form of its bit pattern.
inline double load_little_endian_double(const unsigned char *p) {
  return std::bit_cast<double>(load_little_endian<uint64_t>(p));
}
inline void store_little_endian_double(unsigned char *p, double value) {
  store_little_endian<uint64_t>(p, std::bit_cast<uint64_t>(value));
}

}  // namespace zemio
