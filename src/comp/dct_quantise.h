// Quantisation of DCT coefficients, and the rebuilding of a brick from its
// codes.  The compressor measures its tries with the same rebuilding the
// decompressor uses, so the SNR it measures is the SNR a reader gets.
#pragma once

#include <cstdint>
#include <span>

#include "comp/dct_payload.h"
#include "comp/dct_transform.h"

namespace zemio {

// codes[i] = coefficients[i] / step rounded to the nearest integer, halves
// away from zero, saturated to the 32-bit range.  REQUIRES: step > 0,
// finite; spans of equal length.
void uniform_quant(std::span<const double> coefficients, double step, std::span<int32_t> codes,
                   bool verbose);

// The three bitmaps that decide what a position of a rebuilt brick holds,
// in order of precedence: a NaN bit gives quiet NaN (0x7FC00000), a zero
// bit gives +0.0, an absent trace gives quiet NaN (the word a never-written
// sample holds), and only the rest comes from the coefficients.
struct dct_brick_bitmaps {
  const unsigned char *nan = nullptr;      // ceil(n / 8) bytes
  const unsigned char *zero = nullptr;     // ceil(n / 8) bytes
  const unsigned char *present = nullptr;  // one bit per trace: ceil(y * z / 8) bytes
};

// Rebuilds the n samples of a brick into `out`.  Without coefficients
// (flags bit 0) only the bitmaps speak.  Otherwise codes * scale go through
// the transform and are multiplied by its inverse scale: `transform` must
// have been made for `extents` (its arrays are overwritten); it may be null
// without coefficients.
void dct_reconstruct(std::span<const int32_t> codes, double scale, bool no_coefficients,
                     const dct_extents &extents, const dct_brick_bitmaps &bitmaps,
                     dct_transform *transform, std::span<float> out, bool verbose);

}  // namespace zemio
