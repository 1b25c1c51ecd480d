// The AVX2 kernels of the 4 -> 2 and 4 -> 1 sample encoders.
//
// Writing a 16-bit volume converts every sample it stores, and the bricks
// cut traces into short chunks (32 samples is common), so the per-chunk
// range scan matters as much as the scaling.  These kernels do both eight
// samples at a time and give exactly the bytes of the portable encoder:
// the same single-precision difference from the minimum, then one double
// multiply and one double add (never fused) and truncation.
//
// Only call them when avx2_available() says so.
#pragma once

#include <cstdint>

namespace zemio {

// What differs between the 16-bit and the 8-bit codes.
struct code_form {
  int code_bytes;        // 2 or 1
  bool null_reserved;    // -999.25 has a code of its own
  uint32_t zero_code;
  uint32_t null_code;    // unused unless null_reserved
  uint32_t nan_code;
};

struct chunk_scan {
  float min;          // over the ordinary samples; +inf when there are none
  float max;          // -inf when there are none
  bool all_ordinary;  // no NaN, infinity, zero or reserved null
};

// Whether this processor runs AVX2 code (asked once).
bool avx2_available();

// Range of the ordinary samples of a chunk of n (> 0) floats.
chunk_scan scan_chunk_avx2(const unsigned char *src, int n, const code_form &form);

// Codes of a chunk of n floats: ordinary samples scale to
// (code) ((double) (s - min) * factor + 0.5); the others take their reserved
// code.  `all_ordinary` skips the masking.
void encode_codes_avx2(const unsigned char *src, unsigned char *codes, int n, float min,
                       double factor, bool all_ordinary, const code_form &form);

}  // namespace zemio
