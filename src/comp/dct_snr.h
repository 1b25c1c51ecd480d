// Signal-to-noise ratio of a reconstructed brick.
//
// Over the samples that count (present traces, not NaN):
//   signal = sum |input|
//   noise  = sum |reconstructed - input|   (each difference in single
//                                           precision, the sums in double)
//   SNR    = 20 * ln(signal / noise)        natural logarithm, not base 10:
//                                           an SNR of 60 is signal/noise = e^3
// A reconstruction without noise has an infinite SNR.
#pragma once

#include <cstdint>
#include <span>

namespace zemio {

double snr_from(double signal, double noise);

struct snr_measurement {
  double signal = 0.0;
  double noise = 0.0;
  double snr = 0.0;
};

// `counts[i]` is non-zero for the samples that enter the sums.
// REQUIRES: the three spans have the same length.
snr_measurement measure_snr(std::span<const float> input, std::span<const float> reconstructed,
                            std::span<const uint8_t> counts);

}  // namespace zemio
