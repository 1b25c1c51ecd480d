/*
 * Sums absolute values and absolute errors over the counted samples, then takes the logarithm of
 * their ratio.
 */
#include "comp/dct_snr.h"

#include <cmath>

namespace zemio {

double snr_from(double signal, double noise) { return 20.0 * std::log(signal / noise); }

snr_measurement measure_snr(std::span<const float> input, std::span<const float> reconstructed,
                            std::span<const uint8_t> counts) {
  snr_measurement m;
  for (size_t i = 0; i < input.size(); ++i) {
    // Skipped before any arithmetic, as one NaN would spoil both sums.
    if (!counts[i]) continue;
    const float difference = reconstructed[i] - input[i];
    m.noise += std::fabs(difference);
    m.signal += std::fabs(input[i]);
  }
  m.snr = snr_from(m.signal, m.noise);
  return m;
}

}  // namespace zemio
