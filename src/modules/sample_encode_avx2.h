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

#include <cstddef>
#include <cstdint>

namespace zemio {

// What differs between the 16-bit and the 8-bit codes.
struct code_form {
  int code_bytes;        // 2 or 1
  double max_code;       // code of the maximum
  bool null_reserved;    // -999.25 has a code of its own
  uint32_t zero_code;
  uint32_t null_code;    // unused unless null_reserved
  uint32_t nan_code;
};

// Whether this processor runs AVX2 code (asked once).
bool avx2_available();

// Encodes one chunk of n (> 0) floats from `src` into `dst`: the f32
// minimum and maximum of its ordinary samples, then a code per sample.
// Ordinary samples scale to (code) ((double) (s - min) * factor + 0.5) with
// factor = max_code / (double) (max - min), or 0 when max is not above min;
// the others take their reserved code.  Returns false, having written
// nothing, for a chunk wider than the largest float: those scale in double
// throughout, which the portable encoder does.
bool encode_chunk_avx2(const unsigned char *src, unsigned char *dst, int n, const code_form &form);

// Encodes chunks of `samples_per_brick` floats (the last may be shorter)
// from `first` on, chunk k going to dst + k * stride, until `count`
// samples are done or a chunk is too wide.  Returns the index of that
// chunk (the chunk count when all were done).  One call for a whole trace
// lets consecutive chunks overlap in the processor.
int encode_chunks_avx2(const unsigned char *src, unsigned char *dst, size_t stride, int count,
                       int samples_per_brick, int first, const code_form &form);

}  // namespace zemio
