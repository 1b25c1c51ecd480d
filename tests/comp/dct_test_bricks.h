// Bricks for the DCT codec tests and benchmark: samples and a tail
// (present-trace bitmap plus a recognisable checksum word), real gathers
// read from an SU file, synthetic prestack gathers, and the SNR of a decoded
// brick computed here from its definition.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "comp/dct_payload.h"

namespace zemio::dct_test {

struct test_brick {
  dct_extents extents;
  std::vector<float> samples;
  std::vector<unsigned char> tail;

  explicit test_brick(dct_extents e) : extents(e), samples(e.samples(), 0.0f) {
    tail.assign(present_bitmap_bytes(e) + 4, 0);
    for (uint64_t t = 0; t < e.traces(); ++t) set_present(t, true);
    // A checksum word that must come back as it was.
    const unsigned char word[4] = {0xD4, 0xC3, 0xB2, 0xA1};
    std::memcpy(tail.data() + tail.size() - 4, word, 4);
  }
  void set_present(uint64_t trace, bool present) {
    unsigned char &byte = tail[trace / 8];
    const unsigned char bit = static_cast<unsigned char>(1u << (trace % 8));
    byte = present ? (byte | bit) : (byte & ~bit);
  }
  bool present(uint64_t trace) const { return (tail[trace / 8] >> (trace % 8)) & 1u; }
  float &at(uint64_t trace, uint64_t sample) { return samples[trace * extents.x + sample]; }
  std::span<const unsigned char> sample_bytes() const {
    return {reinterpret_cast<const unsigned char *>(samples.data()), samples.size() * sizeof(float)};
  }
  size_t raw_bytes() const { return samples.size() * sizeof(float) + tail.size(); }
};

// The SNR of `decoded` against `original`, as defined: over present traces'
// samples that are not NaN, 20 ln(sum |x| / sum |x' - x|), each difference
// in single precision.
inline double snr_of(const test_brick &original, const std::vector<float> &decoded) {
  double signal = 0.0, noise = 0.0;
  for (uint64_t t = 0; t < original.extents.traces(); ++t) {
    if (!original.present(t)) continue;
    for (uint64_t s = 0; s < original.extents.x; ++s) {
      const uint64_t i = t * original.extents.x + s;
      if (std::isnan(original.samples[i])) continue;
      signal += std::fabs(original.samples[i]);
      noise += std::fabs(static_cast<float>(decoded[i] - original.samples[i]));
    }
  }
  return 20.0 * std::log(signal / noise);
}

// The traces of a little-endian SU file: 240-byte header, ns (uint16 at
// byte 114), then ns floats.
inline std::vector<std::vector<float>> read_su_traces(const std::string &path) {
  std::vector<std::vector<float>> traces;
  std::ifstream in(path, std::ios::binary);
  unsigned char header[240];
  while (in.read(reinterpret_cast<char *>(header), sizeof header)) {
    const uint16_t ns = static_cast<uint16_t>(header[114] | (header[115] << 8));
    std::vector<unsigned char> bytes(size_t{ns} * 4);
    if (!in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) break;
    std::vector<float> samples(ns);
    for (size_t i = 0; i < ns; ++i) {
      const uint32_t word = uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 |
                            uint32_t{bytes[4 * i + 2]} << 16 | uint32_t{bytes[4 * i + 3]} << 24;
      std::memcpy(&samples[i], &word, 4);
    }
    traces.push_back(std::move(samples));
  }
  return traces;
}

// A synthetic prestack gather: hyperbolic reflections (Ricker wavelets,
// amplitudes falling with time), `offsets` traces 100 m apart, `samples`
// samples of 4 ms, with weak random noise.
inline test_brick synthetic_gather(uint32_t samples, uint32_t offsets, unsigned seed) {
  test_brick b(dct_extents{samples, offsets, 1});
  uint32_t state = seed * 2654435761u + 1;
  const auto uniform = [&state] {  // a small LCG: the same gathers everywhere
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / double(1u << 24);
  };
  struct event {
    double t0, velocity, amplitude;
  };
  std::vector<event> events;
  for (int e = 0; e < 12; ++e)
    events.push_back({0.2 + 3.4 * uniform(), 1500.0 + 2500.0 * uniform(), (uniform() - 0.5) * 2.0});
  const double dt = 0.004, f = 25.0, pi = 3.14159265358979323846;
  for (uint32_t o = 0; o < offsets; ++o) {
    const double x = 100.0 * o;
    for (uint32_t s = 0; s < samples; ++s) {
      const double t = s * dt;
      double v = 0.0;
      for (const event &e : events) {
        const double tx = std::sqrt(e.t0 * e.t0 + x * x / (e.velocity * e.velocity));
        const double a = pi * f * (t - tx);
        v += e.amplitude / (1.0 + tx) * (1.0 - 2.0 * a * a) * std::exp(-a * a);
      }
      v += 0.01 * (uniform() - 0.5);
      b.at(o, s) = static_cast<float>(v);
    }
  }
  return b;
}

}  // namespace zemio::dct_test
