// Throughput of reading SEG-Y: the sample conversions and the whole stream
// reader, against what reading SU costs (copying the floats).  Each
// benchmark walks an 8 MiB block of samples trace by trace (1501 samples a
// trace) and reports bytes per second of float samples produced.
//
//   BM_FloatCopy          the yardstick: memcpy of the floats
//   BM_IbmToFloat         our IBM conversion
//   BM_IbmToFloatSegyio   copy, then segyio's segy_to_native in place
//   BM_IeeeToFloat        big-endian IEEE (a byte swap)
//   BM_Int16ToFloat       big-endian 2-byte integers
//   BM_ReadSuStream       header and samples of each trace read from a byte
//                         source into the trace, as the SU reader does
//   BM_ReadSegyStream     the SEG-Y reader on the same traces as IBM floats
#include <benchmark/benchmark.h>
#include <segyio/segy.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/byte_stream.h"
#include "base/runtime.h"
#include "modules/segy_reader.h"
#include "modules/segy_samples.h"
#include "modules/segy_writer.h"

namespace {

using namespace zemio;

constexpr int TRACE_SAMPLES = 1501;
constexpr int TRACES = 1400;  // about 8 MiB of floats

const std::vector<float> &traces() {
  static const std::vector<float> data = [] {
    std::vector<float> v(static_cast<size_t>(TRACE_SAMPLES) * TRACES);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (int t = 0; t < TRACES; ++t)
      for (int i = 0; i < TRACE_SAMPLES; ++i) {
        const float x = static_cast<float>(i) / TRACE_SAMPLES;
        v[static_cast<size_t>(t) * TRACE_SAMPLES + i] =
            i < 40 ? 0.0f : 1000.0f * std::exp(-3.0f * x) * (std::sin(300.0f * x * x + 0.01f * t) + noise(rng));
      }
    return v;
  }();
  return data;
}

// The same samples as big-endian words of a format (IBM by segyio's own
// conversion from IEEE).
std::vector<unsigned char> stored(int format) {
  const std::vector<float> &in = traces();
  std::vector<unsigned char> out;
  if (format == SEGY_FORMAT_INT16) {
    out.resize(2 * in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      const auto v = static_cast<uint16_t>(static_cast<int16_t>(std::lround(in[i])));
      out[2 * i] = static_cast<unsigned char>(v >> 8);
      out[2 * i + 1] = static_cast<unsigned char>(v);
    }
    return out;
  }
  out.resize(4 * in.size());
  std::memcpy(out.data(), in.data(), out.size());
  if (segy_from_native(format, static_cast<long long>(in.size()), out.data()) != 0) std::abort();
  return out;
}

void report(benchmark::State &state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * TRACES * TRACE_SAMPLES * 4);
}

void BM_FloatCopy(benchmark::State &state) {
  const std::vector<float> &in = traces();
  std::vector<float> out(TRACE_SAMPLES);
  for (auto _ : state)
    for (int t = 0; t < TRACES; ++t) {
      std::memcpy(out.data(), in.data() + static_cast<size_t>(t) * TRACE_SAMPLES, 4 * TRACE_SAMPLES);
      benchmark::DoNotOptimize(out.data());
    }
  report(state);
}

void convert(benchmark::State &state, int format, int width) {
  const std::vector<unsigned char> raw = stored(format);
  std::vector<float> out(TRACE_SAMPLES);
  for (auto _ : state)
    for (int t = 0; t < TRACES; ++t) {
      segy_samples_to_float(format, segy_byte_order::big,
                            raw.data() + static_cast<size_t>(t) * TRACE_SAMPLES * width,
                            TRACE_SAMPLES, out.data());
      benchmark::DoNotOptimize(out.data());
    }
  report(state);
}

void BM_IbmToFloat(benchmark::State &state) { convert(state, SEGY_FORMAT_IBM, 4); }
void BM_IeeeToFloat(benchmark::State &state) { convert(state, SEGY_FORMAT_IEEE, 4); }
void BM_Int16ToFloat(benchmark::State &state) { convert(state, SEGY_FORMAT_INT16, 2); }

void BM_IbmToFloatSegyio(benchmark::State &state) {
  const std::vector<unsigned char> raw = stored(SEGY_FORMAT_IBM);
  std::vector<float> out(TRACE_SAMPLES);
  for (auto _ : state)
    for (int t = 0; t < TRACES; ++t) {
      std::memcpy(out.data(), raw.data() + static_cast<size_t>(t) * TRACE_SAMPLES * 4, 4 * TRACE_SAMPLES);
      segy_to_native(SEGY_IBM_FLOAT_4_BYTE, TRACE_SAMPLES, out.data());
      benchmark::DoNotOptimize(out.data());
    }
  report(state);
}

void BM_ReadSuStream(benchmark::State &state) {
  const std::vector<float> &in = traces();
  std::string su;
  for (int t = 0; t < TRACES; ++t) {
    su.append(240, '\0');
    su.append(reinterpret_cast<const char *>(in.data() + static_cast<size_t>(t) * TRACE_SAMPLES),
              4 * TRACE_SAMPLES);
  }
  unsigned char header[240];
  std::vector<float> samples(MAX_TRACE_SAMPLES);
  for (auto _ : state) {
    memory_byte_source source(su.data(), su.size());
    for (int t = 0; t < TRACES; ++t) {
      source.read(header, 240);
      source.read(samples.data(), 4 * TRACE_SAMPLES);
      benchmark::DoNotOptimize(samples.data());
    }
  }
  report(state);
}

void BM_ReadSegyStream(benchmark::State &state) {
  const std::vector<unsigned char> raw = stored(SEGY_FORMAT_IBM);
  std::string segy;
  {
    // File headers from the writer, then the IBM traces behind them.
    memory_byte_sink sink;
    segy_writer_settings s;
    s.samples = TRACE_SAMPLES;
    s.interval = 4000;
    segy_writer writer(sink, s);
    ErrorSlot error;
    writer.write_file_header(error);
    segy = sink.bytes();
    segy[3200 + 25] = 1;  // format 1
    for (int t = 0; t < TRACES; ++t) {
      std::string header(240, '\0');
      header[114] = static_cast<char>(TRACE_SAMPLES >> 8);
      header[115] = static_cast<char>(TRACE_SAMPLES & 0xFF);
      segy += header;
      segy.append(reinterpret_cast<const char *>(raw.data()) + static_cast<size_t>(t) * TRACE_SAMPLES * 4,
                  4 * TRACE_SAMPLES);
    }
  }
  unsigned char header[240];
  std::vector<float> samples(MAX_TRACE_SAMPLES);
  for (auto _ : state) {
    memory_byte_source source(segy.data(), segy.size());
    segy_reader reader(source);
    ErrorSlot error;
    if (reader.open(error) != 0) std::abort();
    while (reader.next_trace(header, samples.data(), error) == 0) benchmark::DoNotOptimize(samples.data());
    if (error || reader.traces_read() != TRACES) std::abort();
  }
  report(state);
}

BENCHMARK(BM_FloatCopy);
BENCHMARK(BM_IbmToFloat);
BENCHMARK(BM_IbmToFloatSegyio);
BENCHMARK(BM_IeeeToFloat);
BENCHMARK(BM_Int16ToFloat);
BENCHMARK(BM_ReadSuStream);
BENCHMARK(BM_ReadSegyStream);

}  // namespace

BENCHMARK_MAIN();
