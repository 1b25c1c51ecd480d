#include "base/checksum.h"

namespace zemio {

// Bricks are megabytes long, so the inner loop matters.  The sums are kept in
// 64-bit registers and reduced to 16 bits once per block: over a block of n
// bytes starting from a and b,
//   a' = a + sum(x_i)
//   b' = b + n*a + sum((n - i) * x_i)       (i from 0)
// and both sums stay far below 2^64 for blocks of a few kilobytes.
uint32_t zemio_csum(uint32_t seed, const void *data, size_t length) {
  if (length == 0) return seed;
  const auto *p = static_cast<const unsigned char *>(data);
  uint64_t a = seed & 0xFFFFu;
  uint64_t b = seed >> 16;
  constexpr size_t BLOCK = 4096;
  while (length > 0) {
    size_t n = length < BLOCK ? length : BLOCK;
    uint64_t sa = 0, sb = 0;
    for (size_t i = 0; i < n; ++i) {
      sa += p[i];
      sb += sa;
    }
    b = (b + n * a + sb) & 0xFFFFu;
    a = (a + sa) & 0xFFFFu;
    p += n;
    length -= n;
  }
  return static_cast<uint32_t>(b << 16 | a);
}

}  // namespace zemio
