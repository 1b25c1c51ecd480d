// Throughput of the sample conversion, the CPU-bound step of writing and
// reading 8- and 16-bit volumes.  Each benchmark walks an 8 MiB block of
// float samples trace by trace and brick by brick, one conversion call per
// brick as the trace writer and reader make them, and reports bytes per
// second of float samples (the size of the trace data either side of the
// conversion).  BM_Memcpy is the yardstick: copying the same floats.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "modules/sample_convert.h"

namespace {

constexpr int TRACE_SAMPLES = 1501;
constexpr int TRACES = 1400;  // about 8 MiB of floats

// Seismic-looking traces: a decaying chirp plus noise, with a run of exact
// zeros (muted samples) at the top of each trace.
const std::vector<float> &traces() {
  static const std::vector<float> data = [] {
    std::vector<float> v(static_cast<size_t>(TRACE_SAMPLES) * TRACES);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (int t = 0; t < TRACES; ++t)
      for (int i = 0; i < TRACE_SAMPLES; ++i) {
        const float x = static_cast<float>(i) / TRACE_SAMPLES;
        const float value = i < 40 ? 0.0f
                                   : 1000.0f * std::exp(-3.0f * x) *
                                         (std::sin(300.0f * x * x + 0.01f * t) + noise(rng));
        v[static_cast<size_t>(t) * TRACE_SAMPLES + i] = value;
      }
    return v;
  }();
  return data;
}

size_t trace_stored_bytes(int spb, int bytes) {
  return zemio::stored_samples_bytes(TRACE_SAMPLES, spb, bytes);
}

void encode(benchmark::State &state, int bytes) {
  const int spb = static_cast<int>(state.range(0));
  const std::vector<float> &in = traces();
  const size_t stored = trace_stored_bytes(spb, bytes);
  std::vector<unsigned char> out(stored * TRACES);
  for (auto _ : state) {
    for (int t = 0; t < TRACES; ++t) {
      const float *src = in.data() + static_cast<size_t>(t) * TRACE_SAMPLES;
      unsigned char *dst = out.data() + stored * t;
      for (int done = 0; done < TRACE_SAMPLES; done += spb) {
        const int n = std::min(spb, TRACE_SAMPLES - done);
        dst += zemio::convert_samples(8, src + done, dst, n, spb, 4, bytes);
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size() * 4);
}

void decode(benchmark::State &state, int bytes) {
  const int spb = static_cast<int>(state.range(0));
  const std::vector<float> &in = traces();
  const size_t stored = trace_stored_bytes(spb, bytes);
  std::vector<unsigned char> packed(stored * TRACES);
  for (int t = 0; t < TRACES; ++t)
    zemio::convert_samples(8, in.data() + static_cast<size_t>(t) * TRACE_SAMPLES,
                           packed.data() + stored * t, TRACE_SAMPLES, spb, 4, bytes);
  std::vector<float> out(in.size());
  for (auto _ : state) {
    for (int t = 0; t < TRACES; ++t) {
      const unsigned char *src = packed.data() + stored * t;
      float *dst = out.data() + static_cast<size_t>(t) * TRACE_SAMPLES;
      for (int done = 0; done < TRACE_SAMPLES; done += spb) {
        const int n = std::min(spb, TRACE_SAMPLES - done);
        zemio::convert_samples(8, src, dst + done, n, spb, bytes, 4);
        src += zemio::stored_samples_bytes(n, spb, bytes);
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * out.size() * 4);
}

void BM_Encode16(benchmark::State &state) { encode(state, 2); }
void BM_Decode16(benchmark::State &state) { decode(state, 2); }
void BM_Encode8(benchmark::State &state) { encode(state, 1); }
void BM_Decode8(benchmark::State &state) { decode(state, 1); }

void BM_Memcpy(benchmark::State &state) {
  const std::vector<float> &in = traces();
  std::vector<float> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size() * 4);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size() * 4);
}

// 32 samples per brick is the default of 8- and 16-bit volumes.
BENCHMARK(BM_Encode16)->Arg(32)->Arg(256);
BENCHMARK(BM_Decode16)->Arg(32)->Arg(256);
BENCHMARK(BM_Encode8)->Arg(32)->Arg(256);
BENCHMARK(BM_Decode8)->Arg(32)->Arg(256);
BENCHMARK(BM_Memcpy);

}  // namespace

BENCHMARK_MAIN();
