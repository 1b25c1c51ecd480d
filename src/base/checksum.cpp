#include "base/checksum.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zemio {

namespace {

constexpr size_t BLOCK = 4096;

#if defined(__x86_64__)
// The same sums 32 bytes at a time, on processors with AVX2 (asked once):
// writing a volume checksums every brick it stores.  AVX2's unpacks work
// within each 128-bit half, so the low unpack holds bytes 0-7 and 16-23 of
// a chunk and the high one bytes 8-15 and 24-31; the weights follow.
// Takes whole chunks in blocks of at most BLOCK bytes and returns how many
// bytes it took.
__attribute__((target("avx2"))) size_t sum_blocks_avx2(uint64_t &a, uint64_t &b,
                                                       const unsigned char *p, size_t length) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i weights_lo =
      _mm256_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25, 16, 15, 14, 13, 12, 11, 10, 9);
  const __m256i weights_hi =
      _mm256_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17, 8, 7, 6, 5, 4, 3, 2, 1);
  size_t done = 0;
  while (length - done >= 32) {
    const size_t n = std::min(length - done, BLOCK) & ~size_t{31};
    const unsigned char *q = p + done;
    __m256i sum = zero;       // byte sum so far, four 64-bit lanes
    __m256i before = zero;    // running byte sums before each chunk, summed
    __m256i weighted = zero;  // (32 - k) * x_ck, eight 32-bit lanes
    for (size_t c = 0; c < n; c += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + c));
      before = _mm256_add_epi64(before, sum);
      sum = _mm256_add_epi64(sum, _mm256_sad_epu8(v, zero));
      weighted =
          _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_unpacklo_epi8(v, zero), weights_lo));
      weighted =
          _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_unpackhi_epi8(v, zero), weights_hi));
    }
    uint64_t s[4], pre[4];
    uint32_t w[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(s), sum);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(pre), before);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(w), weighted);
    uint64_t weighted_sum = 0;
    for (const uint32_t lane : w) weighted_sum += lane;
    const uint64_t sa = s[0] + s[1] + s[2] + s[3];
    const uint64_t sb = 32 * (pre[0] + pre[1] + pre[2] + pre[3]) + weighted_sum;
    b = (b + n * a + sb) & 0xFFFFu;
    a = (a + sa) & 0xFFFFu;
    done += n;
  }
  return done;
}

bool has_avx2() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}
#endif

}  // namespace

// Bricks are megabytes long, so the inner loop matters.  The sums are kept in
// 64-bit registers and reduced to 16 bits once per block: over a block of n
// bytes starting from a and b,
//   a' = a + sum(x_i)
//   b' = b + n*a + sum((n - i) * x_i)       (i from 0)
// and both sums stay far below 2^64 for blocks of a few kilobytes.
//
// With SSE2 a block is taken 16 bytes (a chunk) at a time.  For chunk c
// with byte sum S_c and bytes x_ck (k = 0..15), over C chunks:
//   sum((n - i) * x_i) = 16 * sum_c (C - 1 - c) * S_c + sum_ck (16 - k) * x_ck
// The first term is 16 times the sum, over the chunks, of the running byte
// sum before each chunk; the second is a weighted sum the vector unit forms
// directly.  The result is bit for bit that of the byte loop, which is
// several times slower and the largest cost of writing a volume.
uint32_t zemio_csum(uint32_t seed, const void *data, size_t length) {
  if (length == 0) return seed;
  const auto *p = static_cast<const unsigned char *>(data);
  uint64_t a = seed & 0xFFFFu;
  uint64_t b = seed >> 16;
#if defined(__x86_64__)
  if (has_avx2()) {
    const size_t done = sum_blocks_avx2(a, b, p, length);
    p += done;
    length -= done;
  }
#endif
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i weights_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i weights_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (length >= 16) {
    const size_t n = (length < BLOCK ? length : BLOCK) & ~size_t{15};
    __m128i sum = zero;       // byte sum so far, two 64-bit lanes
    __m128i before = zero;    // running byte sums before each chunk, summed
    __m128i weighted = zero;  // (16 - k) * x_ck, four 32-bit lanes
    for (size_t c = 0; c < n; c += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + c));
      before = _mm_add_epi64(before, sum);
      sum = _mm_add_epi64(sum, _mm_sad_epu8(v, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weights_lo));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weights_hi));
    }
    uint64_t s[2], pre[2];
    uint32_t w[4];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(s), sum);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(pre), before);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(w), weighted);
    const uint64_t sa = s[0] + s[1];
    const uint64_t sb = 16 * (pre[0] + pre[1]) + w[0] + w[1] + w[2] + w[3];
    b = (b + n * a + sb) & 0xFFFFu;
    a = (a + sa) & 0xFFFFu;
    p += n;
    length -= n;
  }
#endif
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
