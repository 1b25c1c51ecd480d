// Byte swapping, and the table-driven structure swapper.
//
// A `defn` table describes the multi-byte fields of an on-disk structure, a
// row per field, ended by a row of type 0:
//   type 'S'/'s'  a 2-byte value
//   type 'I'/'i'  an integer of `count` bytes (1, 2, 4 or 8)
//   type 'C'/'c'  single bytes, left alone
// Swapping is its own inverse, so one call converts in either direction.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zemio {

struct defn {
  int32_t type;
  int32_t count;
  int32_t offset;
};

void swab2(void *data, size_t n);
void swab4(void *data, size_t n);
void swab8(void *data, size_t n);

// Swaps every field the table describes, in place.  Returns 0.
int zemio_swab_structure(void *structure, const defn *table);

// Byte order of this machine in the 1234 / 4321 notation used by options.
inline constexpr int HOST_BYTE_ORDER = std::endian::native == std::endian::little ? 1234 : 4321;

// "Big" or "Little": the byte order a volume was written in, seen from a
// machine of `host_byte_order` (1234 or 4321) that swaps its data when
// `swapped` is set.
inline const char *volume_byte_order_name(int host_byte_order, bool swapped) {
  return (host_byte_order == 4321) != swapped ? "Big" : "Little";
}

// Unaligned native-order loads and stores.
template <typename T>
inline T load(const void *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
inline void store(void *p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// 2-byte values in a stated byte order, whatever this machine's.
inline uint16_t load_u16_big(const void *p) {
  const auto *b = static_cast<const unsigned char *>(p);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
inline uint16_t load_u16_little(const void *p) {
  const auto *b = static_cast<const unsigned char *>(p);
  return static_cast<uint16_t>(b[1] << 8 | b[0]);
}

}  // namespace zemio
