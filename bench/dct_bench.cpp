// The DCT brick codec on synthetic prestack gathers (hyperbolic events,
// 31 offsets, 1000 samples of 4 ms, weak noise): compress and decompress
// throughput per thread, and what a gather costs on disk at SNR target 60.
//
// Counters:
//   bytes_per_second  float samples compressed (or rebuilt) per second
//   su_ratio          SU bytes of the gathers (240-byte headers + samples) :
//                     stored bytes (the DCT sample brick + the zlib header
//                     brick of a gather volume)
//   sample_ratio      sample bytes : DCT brick bytes
//   tries             quantise-rebuild-measure passes per brick
// BM_Zlib6OfSu is the yardstick: zlib level 6 (gzip -6) over the same SU
// bytes, as su_ratio.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "../tests/comp/dct_test_bricks.h"
#include "comp/dct_compress.h"
#include "comp/dct_decompress.h"
#include "comp/zlib_comp.h"

namespace {

using namespace zemio;

constexpr uint32_t SAMPLES = 1000;
constexpr uint32_t OFFSETS = 31;
constexpr int GATHERS = 16;
constexpr double TARGET = 60.0;

const std::vector<dct_test::test_brick> &gathers() {
  static const std::vector<dct_test::test_brick> all = [] {
    std::vector<dct_test::test_brick> v;
    for (int g = 0; g < GATHERS; ++g) v.push_back(dct_test::synthetic_gather(SAMPLES, OFFSETS, 100 + g));
    // FFTW measures its first plan of a size at length: pay that once,
    // before any timing.
    std::vector<unsigned char> room(v[0].raw_bytes());
    dct_step_memory scratch;
    dct_compress_settings settings;
    settings.step_memory = &scratch;
    ErrorSlot error;
    dct_compress(room, v[0].sample_bytes(), v[0].extents, v[0].tail, settings, error);
    return v;
  }();
  return all;
}

template <typename T>
void put(unsigned char *field, T value) {
  std::memcpy(field, &value, sizeof value);
}

// The 240-byte SU headers of gather g: trace numbers, CDP, offset, source
// and receiver positions, sample count and interval.
std::vector<unsigned char> su_headers(int g) {
  std::vector<unsigned char> headers(OFFSETS * 240, 0);
  for (uint32_t o = 0; o < OFFSETS; ++o) {
    unsigned char *h = headers.data() + o * 240;
    put<int32_t>(h + 0, static_cast<int32_t>(g * OFFSETS + o + 1));
    put<int32_t>(h + 4, static_cast<int32_t>(g * OFFSETS + o + 1));
    put<int32_t>(h + 8, 1000 + g);
    put<int32_t>(h + 12, static_cast<int32_t>(o + 1));
    put<int32_t>(h + 20, 5000 + g);
    put<int32_t>(h + 24, static_cast<int32_t>(o + 1));
    put<int16_t>(h + 28, 1);
    put<int32_t>(h + 36, static_cast<int32_t>(100 * o));
    put<int16_t>(h + 70, 1);
    put<int32_t>(h + 72, 250000 + 25 * g - 50 * static_cast<int32_t>(o));
    put<int32_t>(h + 80, 250000 + 25 * g + 50 * static_cast<int32_t>(o));
    put<uint16_t>(h + 114, SAMPLES);
    put<uint16_t>(h + 116, 4000);
  }
  return headers;
}

size_t zlib_length(const std::vector<unsigned char> &bytes, int level) {
  std::vector<unsigned char> out(compressBound(bytes.size()));
  uLongf n = out.size();
  compress2(out.data(), &n, bytes.data(), bytes.size(), level);
  return n;
}

void BM_DctCompress(benchmark::State &state) {
  const auto &all = gathers();
  std::vector<unsigned char> stored(all[0].raw_bytes());
  // Each thread has a step memory of its own, first taught by one pass over
  // the gathers as a write under way would have been: every thread then
  // does the same work per gather, and one thread's figures compare with
  // two threads'.  (Threads sharing one memory, as compression workers do,
  // see the step learnt for whichever gather finished last.)
  dct_step_memory memory;
  dct_compress_settings settings;
  settings.snr_target = TARGET;
  settings.step_memory = &memory;
  for (const dct_test::test_brick &b : all) {
    ErrorSlot error;
    dct_compress(stored, b.sample_bytes(), b.extents, b.tail, settings, error);
  }
  std::vector<size_t> header_brick_bytes;
  for (int h = 0; h < GATHERS; ++h) header_brick_bytes.push_back(zlib_length(su_headers(h), Z_DEFAULT_COMPRESSION));
  double su = 0, samples = 0, on_disk = 0, brick = 0, tries = 0, bricks = 0;
  int g = 0;
  for (auto _ : state) {
    const dct_test::test_brick &b = all[g];
    ErrorSlot error;
    const dct_compress_result r = dct_compress(stored, b.sample_bytes(), b.extents, b.tail, settings, error);
    if (r.status != dct_compress_status::compressed) {
      state.SkipWithError("a gather did not compress");
      break;
    }
    const size_t headers = header_brick_bytes[g];
    su += OFFSETS * (240.0 + 4.0 * SAMPLES);
    samples += 4.0 * SAMPLES * OFFSETS;
    brick += static_cast<double>(r.length);
    on_disk += static_cast<double>(r.length + headers);
    tries += r.tries;
    ++bricks;
    g = (g + 1) % GATHERS;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SAMPLES * OFFSETS * 4);
  if (bricks > 0) {
    // Each thread reports its own figures; show their mean, not their sum.
    state.counters["su_ratio"] = benchmark::Counter(su / on_disk, benchmark::Counter::kAvgThreads);
    state.counters["sample_ratio"] = benchmark::Counter(samples / brick, benchmark::Counter::kAvgThreads);
    state.counters["tries"] = benchmark::Counter(tries / bricks, benchmark::Counter::kAvgThreads);
  }
}
BENCHMARK(BM_DctCompress)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(2)->UseRealTime();

void BM_DctDecompress(benchmark::State &state) {
  const auto &all = gathers();
  std::vector<std::vector<unsigned char>> stored;
  for (const auto &b : all) {
    std::vector<unsigned char> s(b.raw_bytes());
    dct_compress_settings settings;
    settings.snr_target = TARGET;
    ErrorSlot error;
    const dct_compress_result r = dct_compress(s, b.sample_bytes(), b.extents, b.tail, settings, error);
    s.resize(r.length > 0 ? static_cast<size_t>(r.length) : 0);
    stored.push_back(std::move(s));
  }
  std::vector<unsigned char> samples(SAMPLES * OFFSETS * 4);
  std::vector<unsigned char> tail(all[0].tail.size());
  int g = 0;
  for (auto _ : state) {
    ErrorSlot error;
    if (dct_decompress(samples, all[g].extents, tail, stored[g], false, error) < 0) {
      state.SkipWithError("a gather did not decompress");
      break;
    }
    g = (g + 1) % GATHERS;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SAMPLES * OFFSETS * 4);
}
BENCHMARK(BM_DctDecompress)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(2)->UseRealTime();

void BM_Zlib6OfSu(benchmark::State &state) {
  const auto &all = gathers();
  double su = 0, stored = 0;
  int g = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<unsigned char> bytes;
    const std::vector<unsigned char> headers = su_headers(g);
    const auto *samples = reinterpret_cast<const unsigned char *>(all[g].samples.data());
    for (uint32_t o = 0; o < OFFSETS; ++o) {
      bytes.insert(bytes.end(), headers.begin() + o * 240, headers.begin() + (o + 1) * 240);
      bytes.insert(bytes.end(), samples + o * SAMPLES * 4, samples + (o + 1) * SAMPLES * 4);
    }
    state.ResumeTiming();
    stored += static_cast<double>(zlib_length(bytes, 6));
    su += static_cast<double>(bytes.size());
    g = (g + 1) % GATHERS;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SAMPLES * OFFSETS * 4);
  if (stored > 0) state.counters["su_ratio"] = su / stored;
}
BENCHMARK(BM_Zlib6OfSu)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
