// Layout of a DCT brick payload: the bytes that zlib compresses into one
// stored sample brick.
//
// All numbers are little-endian.  n = x * y * z samples, b = ceil(n / 8).
//
//   | offset        | bytes | field                                           |
//   |---------------|-------|-------------------------------------------------|
//   | 0             | 8     | scale: the quantisation step, IEEE double       |
//   | 8             | 4     | x (u32): samples of each trace                  |
//   | 12            | 4     | y (u32)                                         |
//   | 16            | 4     | z (u32)                                         |
//   | 20            | 4     | payload size, this header included (u32)        |
//   | 24            | 1     | flags: bit 0 = no coefficients; others 0        |
//   | 25            | b     | NaN bitmap: bit i set when sample i is NaN      |
//   | 25 + b        | b     | zero bitmap: bit i set when sample i is +0/-0   |
//   | 25 + 2b       | ...   | n coefficient codes (dct_codes.h)               |
//   | size - extra  | extra | the brick's last `extra` bytes, unchanged       |
//
// Bitmaps number bits least significant first: bit i is bit i % 8 of byte
// i / 8.  The brick's last `extra` bytes (its tail) start with the
// present-trace bitmap, one bit per trace in the same numbering, followed by
// the checksum word; sample i belongs to trace i / x.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zemio {

inline constexpr size_t DCT_HEADER_BYTES = 25;
inline constexpr uint8_t DCT_FLAG_NO_COEFFICIENTS = 0x01;

// The extents a compressor sees for one sample brick; x varies fastest.
struct dct_extents {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t z = 0;

  uint64_t samples() const { return uint64_t{x} * y * z; }
  uint64_t traces() const { return uint64_t{y} * z; }
  bool operator==(const dct_extents &) const = default;
};

struct dct_header {
  double scale = 0.0;
  dct_extents extents;
  uint32_t payload_size = 0;
  uint8_t flags = 0;
};

// REQUIRES: DCT_HEADER_BYTES at `out` / `in`.
void store_dct_header(unsigned char *out, const dct_header &header);
dct_header load_dct_header(const unsigned char *in);

// Where the parts of a payload lie for a brick of given extents and tail.
struct dct_layout {
  uint64_t samples = 0;
  size_t bitmap_bytes = 0;     // b: bytes of each of the two sample bitmaps
  size_t nan_bitmap_at = 0;
  size_t zero_bitmap_at = 0;
  size_t codes_at = 0;
  size_t extra = 0;            // tail bytes carried at the end
  // The largest payload (every code five bytes), which is also the room a
  // decompressor offers zlib: 25 + 2b + 4 * (n + ceil(n / 4)) + extra.
  size_t working_buffer_bytes = 0;
};

// Fills `layout` and returns true; false when an extent is 0 or the
// largest payload would not fit the 32-bit payload size field.
bool dct_layout_for(const dct_extents &extents, size_t extra, dct_layout &layout);

// Bytes of the present-trace bitmap at the start of a brick's tail.
inline uint64_t present_bitmap_bytes(const dct_extents &extents) { return (extents.traces() + 7) / 8; }

inline bool bitmap_bit(const unsigned char *bitmap, uint64_t i) { return (bitmap[i / 8] >> (i % 8)) & 1u; }
inline void set_bitmap_bit(unsigned char *bitmap, uint64_t i) {
  bitmap[i / 8] = static_cast<unsigned char>(bitmap[i / 8] | (1u << (i % 8)));
}

}  // namespace zemio
