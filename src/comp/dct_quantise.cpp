/*
 * Turns coefficients into integer codes, and turns codes plus three bitmaps back into samples.
 * Rebuilding scales the codes into the transform's input, runs it, then lets the bitmaps override
 * its output position by position. The transform's arrays are shared working space, so filling,
 * running and reading must stay in that order.
 */
#include "comp/dct_quantise.h"

#include <bit>
#include <cmath>

#include "base/runtime.h"

namespace zemio {

namespace {

const float QUIET_NAN = std::bit_cast<float>(NAN_WORD);

int32_t saturated_code(double q) {
  // Converting an out-of-range double to int32_t is undefined, so both ends are caught before the
  // cast. NaN fails both comparisons and reaches its own test.
  if (q >= 2147483647.0) return INT32_MAX;
  if (q <= -2147483648.0) return INT32_MIN;
  if (std::isnan(q)) return 0;
  return static_cast<int32_t>(q);
}

// The value of a position that the bitmaps decide, if they do.
bool decided_by_bitmaps(const dct_brick_bitmaps &bitmaps, uint64_t i, uint32_t x, float &value) {
  if (bitmap_bit(bitmaps.nan, i)) {
    value = QUIET_NAN;
  } else if (bitmap_bit(bitmaps.zero, i)) {
    value = 0.0f;
  } else if (!bitmap_bit(bitmaps.present, i / x)) {
    // Samples of a trace are contiguous: with x = 100, sample 250 belongs to trace 2.
    value = QUIET_NAN;
  } else {
    return false;
  }
  return true;
}

}  // namespace

void uniform_quant(std::span<const double> coefficients, double step, std::span<int32_t> codes,
                   bool verbose) {
  const size_t n = coefficients.size();
  for (size_t i = 0; i < n; ++i) codes[i] = saturated_code(std::round(coefficients[i] / step));
  if (verbose && n > 0)
    debug_line(__FILE__, __LINE__, "uniform_quant", "%f -> %d\n", coefficients[n / 2], codes[n / 2]);
}

void dct_reconstruct(std::span<const int32_t> codes, double scale, bool no_coefficients,
                     const dct_extents &extents, const dct_brick_bitmaps &bitmaps,
                     dct_transform *transform, std::span<float> out, bool verbose) {
  const size_t n = out.size();
  const uint32_t x = extents.x;
  if (no_coefficients) {
    for (size_t i = 0; i < n; ++i) {
      // The default stands for positions no bitmap decides, since there is no coefficient to
      // supply a value.
      float v = QUIET_NAN;
      decided_by_bitmaps(bitmaps, i, x, v);
      out[i] = v;
    }
    return;
  }

  const std::span<double> in = transform->input();
  for (size_t i = 0; i < n; ++i) in[i] = codes[i] * scale;
  if (verbose && n > 0)
    debug_line(__FILE__, __LINE__, "uniform_dequant", "%d -> %f\n", codes[n / 2], in[n / 2]);
  transform->run();
  const std::span<const double> values = transform->output();
  const double inverse_scale = transform->inverse_scale();
  for (size_t i = 0; i < n; ++i) {
    float v;
    // The bitmaps must win here, because the transform yields some number even at NaN, zero and
    // absent positions.
    if (!decided_by_bitmaps(bitmaps, i, x, v)) v = static_cast<float>(values[i] * inverse_scale);
    out[i] = v;
  }
}

}  // namespace zemio
