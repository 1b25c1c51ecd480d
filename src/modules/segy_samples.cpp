#include "modules/segy_samples.h"

#include <bit>

namespace zemio {

namespace {

// The public functions come in two builds, picked once at load time: the
// baseline x86-64 has no vector byte swap (SSSE3's pshufb), so big-endian
// words only vectorise in the AVX2 build.  The loops below are forced
// inline so that each build compiles them for its own target.  Not under
// ThreadSanitizer: the loader runs the build-picking resolver before the
// sanitizer's runtime is set up, and the instrumented resolver crashes.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define SEGY_VECTOR_BUILDS __attribute__((target_clones("avx2", "default")))
#else
#define SEGY_VECTOR_BUILDS
#endif
#define SEGY_LOOP __attribute__((always_inline)) inline

constexpr uint32_t SIGN_BIT = 0x80000000u;
constexpr uint32_t IBM_FRACTION = 0x00FFFFFFu;
constexpr uint32_t IEEE_INFINITY = 0x7F800000u;

// An IBM float is (-1)^s * 0.f * 16^(e - 64) with a 24-bit fraction f and a
// 7-bit exponent e: f * 2^(4e - 280) for the fraction as an integer.  The
// fraction converts exactly to a float, which normalises it; the power of
// two is then added to that float's exponent field.  The sum is right when
// the result exponent stays within 1..254; `out_of_range` tells the caller
// to redo the word otherwise.
SEGY_LOOP uint32_t ibm_fast(uint32_t word, uint32_t &out_of_range) {
  const uint32_t fraction = word & IBM_FRACTION;
  const uint32_t normalised = std::bit_cast<uint32_t>(static_cast<float>(static_cast<int32_t>(fraction)));
  const int32_t scale = static_cast<int32_t>((word >> 22) & 0x1FC) - 280;  // 4e - 280
  const int32_t exponent = static_cast<int32_t>(normalised >> 23) + scale;
  const uint32_t nonzero = fraction != 0 ? ~0u : 0u;
  out_of_range |= nonzero & (static_cast<uint32_t>(exponent - 1) >= 254u ? 1u : 0u);
  // A zero fraction is a zero of the word's sign, whatever its exponent.
  return ((normalised + (static_cast<uint32_t>(scale) << 23)) & nonzero) | (word & SIGN_BIT);
}

template <segy_byte_order Order>
SEGY_LOOP void ibm_block(const unsigned char *raw, size_t count, float *out) {
  uint32_t out_of_range = 0;
  for (size_t i = 0; i < count; ++i)
    out[i] = std::bit_cast<float>(ibm_fast(segy_load<uint32_t>(raw + 4 * i, Order), out_of_range));
  if (out_of_range == 0) return;
  for (size_t i = 0; i < count; ++i) {
    uint32_t again = 0;
    const uint32_t word = segy_load<uint32_t>(raw + 4 * i, Order);
    (void)ibm_fast(word, again);
    if (again) out[i] = segy_ibm_word_to_float(word);
  }
}

template <typename T, segy_byte_order Order>
SEGY_LOOP void integers_to_float(const unsigned char *raw, size_t count, float *out) {
  for (size_t i = 0; i < count; ++i)
    out[i] = static_cast<float>(segy_load<T>(raw + sizeof(T) * i, Order));
}

template <segy_byte_order Order>
SEGY_LOOP void ieee_to_float(const unsigned char *raw, size_t count, float *out) {
  for (size_t i = 0; i < count; ++i)
    out[i] = std::bit_cast<float>(segy_load<uint32_t>(raw + 4 * i, Order));
}

template <segy_byte_order Order>
SEGY_LOOP void float_to_ieee(const float *in, size_t count, unsigned char *out) {
  for (size_t i = 0; i < count; ++i)
    segy_store<uint32_t>(out + 4 * i, std::bit_cast<uint32_t>(in[i]), Order);
}

template <segy_byte_order Order>
SEGY_LOOP void to_float(int format, const unsigned char *raw, size_t count, float *out) {
  switch (format) {
    case SEGY_FORMAT_IBM: ibm_block<Order>(raw, count, out); break;
    case SEGY_FORMAT_INT32: integers_to_float<int32_t, Order>(raw, count, out); break;
    case SEGY_FORMAT_INT16: integers_to_float<int16_t, Order>(raw, count, out); break;
    case SEGY_FORMAT_IEEE: ieee_to_float<Order>(raw, count, out); break;
    case SEGY_FORMAT_INT8: integers_to_float<int8_t, Order>(raw, count, out); break;
    default: break;  // not readable: the reader refused the stream before any trace
  }
}

}  // namespace

float segy_ibm_word_to_float(uint32_t word) {
  const uint32_t sign = word & SIGN_BIT;
  const uint32_t fraction = word & IBM_FRACTION;
  if (fraction == 0) return std::bit_cast<float>(sign);
  // The fraction with its leading one at bit 23, and the IEEE biased
  // exponent that goes with it.
  const int leading_zeros = std::countl_zero(fraction) - 8;
  const uint32_t mantissa = fraction << leading_zeros;
  const int exponent = static_cast<int>((word >> 22) & 0x1FC) - 130 - leading_zeros;
  // 24 significant bits at most: nothing is lost above the subnormals, and
  // the largest IBM values are far beyond the largest float.
  if (exponent >= 255) return std::bit_cast<float>(sign | IEEE_INFINITY);
  if (exponent > 0)
    return std::bit_cast<float>(sign | (static_cast<uint32_t>(exponent) << 23) |
                                (mantissa & 0x7FFFFFu));
  // Subnormal: round to nearest, ties to even, as any IEEE conversion of
  // the exact value does.  A carry out of the top gives the smallest
  // normal float, which is the right bit pattern too.
  const int shift = 1 - exponent;
  if (shift > 24) return std::bit_cast<float>(sign);
  const uint32_t kept = mantissa >> shift;
  const uint32_t rest = mantissa & ((1u << shift) - 1);
  const uint32_t half = 1u << (shift - 1);
  const uint32_t rounded = kept + ((rest > half || (rest == half && (kept & 1))) ? 1 : 0);
  return std::bit_cast<float>(sign | rounded);
}

SEGY_VECTOR_BUILDS void segy_ibm_to_float(const unsigned char *raw, segy_byte_order order,
                                          size_t count, float *out) {
  if (order == segy_byte_order::big)
    ibm_block<segy_byte_order::big>(raw, count, out);
  else
    ibm_block<segy_byte_order::little>(raw, count, out);
}

SEGY_VECTOR_BUILDS void segy_samples_to_float(int format, segy_byte_order order, const unsigned char *raw,
                           size_t count, float *out) {
  if (order == segy_byte_order::big)
    to_float<segy_byte_order::big>(format, raw, count, out);
  else
    to_float<segy_byte_order::little>(format, raw, count, out);
}

SEGY_VECTOR_BUILDS void segy_float_to_ieee(const float *in, size_t count, unsigned char *out,
                                           segy_byte_order order) {
  if (order == segy_byte_order::big)
    float_to_ieee<segy_byte_order::big>(in, count, out);
  else
    float_to_ieee<segy_byte_order::little>(in, count, out);
}

}  // namespace zemio
