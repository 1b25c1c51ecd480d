// DCT writes of synthetic prestack gathers (hyperbolic events, 31 offsets,
// 1000 samples of 4 ms, weak noise), through the core as an embedding
// program writes them, and what they cost on disk beside gzip -6 and ZFP.
//
// Prints:
//   - the wall time of the same write with the compression on the
//     writing thread, on one worker and on two, and the ratio of one
//     worker's time to two workers' (the pool on 2 cores);
//   - SU bytes : stored bytes (the volume's data files) at the target,
//     beside SU bytes : gzip -6 of the SU file;
//   - sample bytes : compressed sample bytes for the DCT bricks and for
//     ZFP in fixed-accuracy mode, each gather's tolerance tuned so that
//     the gather reaches the SNR the DCT brick of that gather measured
//     (20 ln(sum |x| / sum |error|)).
//
// The volume goes to /dev/shm where there is one (--dir to choose), so
// that the data-file writes and syncs at close cost what the work costs
// rather than what the disk does.  Each configuration is timed --rounds
// times and the best run counts; beside the wall time it prints how much
// of it the writing thread spent handing traces over and how much closing
// (the last gather's compression, the data-file and index writes, syncs).
//
// usage: dct_write_bench [GATHERS [TARGET]] [--dir DIR] [--rounds N]
//                        [--workers W] [--timing-only]
//   (default 1000 gathers, target 60, 5 rounds; --workers times only that
//   configuration, 0 meaning the writing thread; --timing-only skips the
//   size comparison)
#include <fcntl.h>
#include <time.h>
#include <zfp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../tests/comp/dct_test_bricks.h"
#include "base/modes.h"
#include "base/query_fields.h"
#include "base/runtime.h"
#include "base/worker_pool.h"
#include "brick/brick_module.h"
#include "brick/builtin_modules.h"
#include "brick/open_close.h"
#include "brick/read_trace.h"
#include "brick/tile_read.h"
#include "modules/module.h"
#include "modules/su_header.h"

namespace {

using namespace zemio;
namespace fs = std::filesystem;

constexpr uint32_t SAMPLES = 1000;
constexpr uint32_t OFFSETS = 31;

struct setup {
  int gathers = 1000;
  int target = 60;
  int rounds = 5;
  std::optional<int> only_workers;
  bool timing_only = false;
  std::vector<dct_test::test_brick> data;
  fs::path dir;
};

// One timed write: the wall time, and the part of it the writing thread
// spent in the trace calls and in the close.
struct write_time {
  double total = -1;
  double traces = 0;
  double close = 0;
  // Processor time: the writing thread's, and the whole process's.
  double writer_cpu = 0;
  double process_cpu = 0;
};

double cpu_seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

template <typename T>
void put(unsigned char *field, T value) {
  std::memcpy(field, &value, sizeof value);
}

// The SU header of trace o of gather g.
void su_header(unsigned char *h, int g, uint32_t o) {
  std::memset(h, 0, 240);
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

uintmax_t write_su_file(const setup &s, const fs::path &path) {
  std::ofstream out(path, std::ios::binary);
  unsigned char header[240];
  for (int g = 0; g < s.gathers; ++g)
    for (uint32_t o = 0; o < OFFSETS; ++o) {
      su_header(header, g, o);
      out.write(reinterpret_cast<const char *>(header), 240);
      std::vector<float> trace(SAMPLES);
      for (uint32_t i = 0; i < SAMPLES; ++i) trace[i] = s.data[g].samples[o * SAMPLES + i];
      out.write(reinterpret_cast<const char *>(trace.data()), 4 * SAMPLES);
    }
  out.close();
  return fs::file_size(path);
}

// Writes the gathers as a 2D line of CDPs with offset as the fourth
// dimension; a negative total on failure.
write_time write_volume(const setup &s, const fs::path &vol, std::optional<int> workers) {
  fs::remove_all(vol);
  module_ptr volume = io_module_get("su-bricks");
  field_context_t context{TRACE_CMP, TRACE_OFF};
  volume->field_context = &context;
  volume_settings settings;
  settings.mode = MODE_WRITE;
  settings.line_name = "L";
  settings.sample_bits = 32;
  settings.compression = COMPRESSION_DCT;
  settings.dct_snr_target = s.target;
  settings.compression_workers = workers;
  new_volume_layout layout;
  layout.survey_type = 2;
  layout.second_field = TRACE_CMP;
  layout.seconds = grid_axis{5000, 5000 + s.gathers - 1, 1};
  layout.fourth_field = TRACE_OFF;
  layout.fourth = grid_axis{0, 100 * (static_cast<int>(OFFSETS) - 1), 100};
  layout.optimize_gathers = true;
  settings.layout = layout;
  ErrorSlot error;
  using clock = std::chrono::steady_clock;
  const auto seconds_since = [](clock::time_point t) {
    return std::chrono::duration<double>(clock::now() - t).count();
  };
  write_time time;
  const double writer_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const double process_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto start = clock::now();
  if (brick_open(as_brick_module(volume.get()), vol.string(), O_RDWR | O_CREAT | O_EXCL, settings,
                 error) != 0) {
    std::fprintf(stderr, "open: %s\n", error->message.c_str());
    return time;
  }
  const std::unique_ptr<trace_record> trace = zemio_alloc_trace();
  for (int g = 0; g < s.gathers && !error; ++g)
    for (uint32_t o = 0; o < OFFSETS && !error; ++o) {
      // Field by field: the record has room for the longest trace, and
      // clearing all of it per trace would cost more than writing it.
      trace->missing = 0;
      trace->il = 0;
      trace->delrt = 0;
      trace->pad_before = 0;
      trace->pad_after = 0;
      trace->second = 5000 + g;
      trace->fourth = 100 * static_cast<int>(o);
      trace->ns = SAMPLES;
      trace->dt = 4000;
      trace->is_time = 1;
      trace->trid = 1;
      su_header(trace->header, g, o);
      for (uint32_t i = 0; i < SAMPLES; ++i) trace->samples[i] = s.data[g].samples[o * SAMPLES + i];
      const auto handed = clock::now();
      zemio_module_write_trace(volume.get(), trace.get(), error);
      time.traces += seconds_since(handed);
    }
  const auto closing = clock::now();
  if (error || zemio_module_close(volume.get(), error) != 0) {
    std::fprintf(stderr, "write: %s\n", error->message.c_str());
    return time;
  }
  time.close = seconds_since(closing);
  time.total = seconds_since(start);
  time.writer_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - writer_start;
  time.process_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_start;
  return time;
}

uintmax_t data_file_bytes(const fs::path &vol) {
  uintmax_t bytes = 0;
  for (const auto &entry : fs::directory_iterator(vol)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("L.", 0) == 0 && name.find("sqlite") == std::string::npos &&
        name.find("journal") == std::string::npos)
      bytes += entry.file_size();
  }
  return bytes;
}

// The gathers as stored, one reconstructed brick each, and the stored
// length of their sample bricks.
bool read_back(const setup &s, const fs::path &vol, std::vector<std::vector<float>> &rebuilt,
               uint64_t &sample_brick_bytes) {
  module_ptr volume = io_module_get("su-bricks");
  field_context_t context{0, 0};
  volume->field_context = &context;
  brick_module &bm = as_brick_module(volume.get());
  volume_settings settings;
  settings.mode = MODE_READ;
  settings.line_name = "L";
  ErrorSlot error;
  if (brick_open(bm, vol.string(), O_RDONLY, settings, error) != 0) {
    std::fprintf(stderr, "open for reading: %s\n", error->message.c_str());
    return false;
  }
  sample_brick_bytes = 0;
  for (const auto &[key, sizes] : bm.index.brick_sizes)
    for (size_t b = 1; b < sizes.sizes.size(); ++b) sample_brick_bytes += sizes.sizes[b];
  const std::unique_ptr<trace_record> trace = zemio_alloc_trace();
  rebuilt.assign(s.gathers, std::vector<float>(OFFSETS * SAMPLES));
  for (int g = 0; g < s.gathers; ++g)
    for (uint32_t o = 0; o < OFFSETS; ++o) {
      trace_request state;
      state.il = 0;
      state.second = 5000 + g;
      state.fourth = 100 * static_cast<int>(o);
      state.first_sample = 0;
      state.last_sample = SAMPLES - 1;
      if (brick_calculate(bm, state) != 0 || brick_read_trace(bm, trace.get(), &state, true, error) != 0) {
        std::fprintf(stderr, "trace %u of gather %d did not read back\n", o, g);
        return false;
      }
      std::copy(trace->samples, trace->samples + SAMPLES, rebuilt[g].begin() + o * SAMPLES);
    }
  zemio_module_close(volume.get(), error);
  return true;
}

double snr(const std::vector<float> &x, const std::vector<float> &y) {
  double signal = 0, noise = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    signal += std::fabs(x[i]);
    noise += std::fabs(y[i] - x[i]);
  }
  return noise == 0 ? INFINITY : 20.0 * std::log(signal / noise);
}

// ZFP fixed-accuracy compression of one gather (offsets x samples, samples
// fastest); the compressed length, and the rebuilt samples in `out`.
size_t zfp_round_trip(const std::vector<float> &in, double tolerance, std::vector<float> &out) {
  std::vector<float> copy = in;
  zfp_field *field = zfp_field_2d(copy.data(), zfp_type_float, SAMPLES, OFFSETS);
  zfp_stream *zfp = zfp_stream_open(nullptr);
  zfp_stream_set_accuracy(zfp, tolerance);
  std::vector<unsigned char> buffer(zfp_stream_maximum_size(zfp, field));
  bitstream *stream = stream_open(buffer.data(), buffer.size());
  zfp_stream_set_bit_stream(zfp, stream);
  zfp_stream_rewind(zfp);
  const size_t bytes = zfp_compress(zfp, field);
  out.assign(in.size(), 0.0f);
  zfp_field *back = zfp_field_2d(out.data(), zfp_type_float, SAMPLES, OFFSETS);
  zfp_stream_rewind(zfp);
  zfp_decompress(zfp, back);
  zfp_field_free(back);
  zfp_field_free(field);
  zfp_stream_close(zfp);
  stream_close(stream);
  return bytes;
}

// The largest tolerance (to 1 %) whose rebuilt gather reaches `wanted`.
size_t zfp_bytes_at_snr(const std::vector<float> &in, double wanted, double &reached) {
  double lo = 1e-9, hi = 10.0;  // lo reaches it, hi does not
  std::vector<float> out;
  for (int i = 0; i < 40 && hi / lo > 1.01; ++i) {
    const double mid = std::sqrt(lo * hi);
    zfp_round_trip(in, mid, out);
    (snr(in, out) >= wanted ? lo : hi) = mid;
  }
  const size_t bytes = zfp_round_trip(in, lo, out);
  reached = snr(in, out);
  return bytes;
}

uintmax_t gzip6_bytes(const fs::path &su) {
  const std::string command = "gzip -6 -c '" + su.string() + "' | wc -c";
  FILE *p = ::popen(command.c_str(), "r");
  if (!p) return 0;
  unsigned long long bytes = 0;
  if (std::fscanf(p, "%llu", &bytes) != 1) bytes = 0;
  ::pclose(p);
  return bytes;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool parse_arguments(int argc, char **argv, setup &s) {
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--dir" && has_value) {
      s.dir = argv[++i];
    } else if (arg == "--rounds" && has_value) {
      s.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--workers" && has_value) {
      s.only_workers = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--timing-only") {
      s.timing_only = true;
    } else if (arg.rfind("--", 0) != 0 && positional == 0) {
      s.gathers = std::max(1, std::atoi(arg.c_str()));
      ++positional;
    } else if (arg.rfind("--", 0) != 0 && positional == 1) {
      s.target = std::atoi(arg.c_str());
      ++positional;
    } else {
      std::fprintf(stderr,
                   "usage: dct_write_bench [GATHERS [TARGET]] [--dir DIR] [--rounds N] "
                   "[--workers W] [--timing-only]\n");
      return false;
    }
  }
  if (s.dir.empty()) s.dir = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  zemio_init("dct_write_bench");
  register_builtin_modules();
  setup s;
  if (!parse_arguments(argc, argv, s)) return 2;
  for (int g = 0; g < s.gathers; ++g) s.data.push_back(dct_test::synthetic_gather(SAMPLES, OFFSETS, 100 + g));
  s.dir /= "dct_write_bench." + std::to_string(::getpid());
  fs::create_directories(s.dir);
  const fs::path su = s.dir / "gathers.su";
  const uintmax_t su_bytes = s.timing_only ? 0 : write_su_file(s, su);
  const fs::path vol = s.dir / "vol";

  std::printf("%d gathers of %u offsets x %u samples, SNR target %d, pool of %d threads, volume in %s\n",
              s.gathers, OFFSETS, SAMPLES, s.target, process_worker_pool().threads(),
              s.dir.parent_path().c_str());
  // The first run pays for FFTW's first plan and the step search's first
  // brick; it is not timed.
  write_volume(s, vol, 1);
  struct timing {
    const char *label;
    std::optional<int> workers;
    std::vector<write_time> runs;
    write_time best;
  };
  std::vector<timing> timings = {{"on the writing thread", 0, {}, {}}, {"one worker", 1, {}, {}}, {"two workers", 2, {}, {}}};
  if (s.only_workers)
    std::erase_if(timings, [&](const timing &t) { return t.workers != s.only_workers; });
  if (timings.empty()) timings.push_back({"workers", s.only_workers, {}, {}});
  // Rounds alternate the configurations, so that a load that comes and
  // goes touches them alike; the ratios of each round are printed too.
  for (int round = 0; round < s.rounds; ++round)
    for (timing &t : timings) {
      const write_time run = write_volume(s, vol, t.workers);
      if (run.total < 0) return 1;
      t.runs.push_back(run);
      if (t.best.total < 0 || run.total < t.best.total) t.best = run;
    }
  std::printf("best of %d (median); the writing thread's wall time in trace calls + close; "
              "processor time of the writing thread / of the process\n", s.rounds);
  for (const timing &t : timings) {
    std::vector<double> totals;
    for (const write_time &r : t.runs) totals.push_back(r.total);
    std::printf("write, compression %-22s %7.3f s (%.3f) %6.1f MB/s  traces %.3f + close %.3f s  cpu %.3f / %.3f s\n",
                t.label, t.best.total, median(totals), s.gathers * OFFSETS * SAMPLES * 4.0 / t.best.total / 1e6,
                t.best.traces, t.best.close, t.best.writer_cpu, t.best.process_cpu);
  }
  if (timings.size() < 3) {
    fs::remove_all(s.dir);
    return 0;
  }
  const auto print_ratio = [&](const char *label, const timing &slow, const timing &fast) {
    std::vector<double> rounds;
    for (size_t r = 0; r < slow.runs.size(); ++r) rounds.push_back(slow.runs[r].total / fast.runs[r].total);
    std::printf("ratio %-32s %6.2fx best  (per round: min %.2f, median %.2f, max %.2f)\n", label,
                slow.best.total / fast.best.total, *std::min_element(rounds.begin(), rounds.end()),
                median(rounds), *std::max_element(rounds.begin(), rounds.end()));
  };
  print_ratio("one worker : two workers", timings[1], timings[2]);
  print_ratio("writing thread : two workers", timings[0], timings[2]);
  if (s.timing_only) {
    fs::remove_all(s.dir);
    return 0;
  }

  std::vector<std::vector<float>> rebuilt;
  uint64_t brick_bytes = 0;
  if (!read_back(s, vol, rebuilt, brick_bytes)) return 1;
  const uintmax_t stored = data_file_bytes(vol);
  const uintmax_t gzip = gzip6_bytes(su);
  double worst = INFINITY;
  uint64_t zfp_bytes = 0;
  double zfp_worst = INFINITY;
  std::vector<float> sample(OFFSETS * SAMPLES);
  for (int g = 0; g < s.gathers; ++g) {
    for (uint32_t o = 0; o < OFFSETS; ++o)
      for (uint32_t i = 0; i < SAMPLES; ++i) sample[o * SAMPLES + i] = s.data[g].samples[o * SAMPLES + i];
    const double measured = snr(sample, rebuilt[g]);
    worst = std::min(worst, measured);
    double reached = 0;
    zfp_bytes += zfp_bytes_at_snr(sample, measured, reached);
    zfp_worst = std::min(zfp_worst, reached);
  }
  const double sample_bytes = static_cast<double>(s.gathers) * OFFSETS * SAMPLES * 4;
  std::printf("SU bytes                              %10ju\n", su_bytes);
  std::printf("SU : zemio data files (DCT)           %8.2f : 1  (%ju bytes; lowest gather SNR %.2f)\n",
              static_cast<double>(su_bytes) / stored, stored, worst);
  std::printf("SU : gzip -6 of the SU file           %8.2f : 1  (%ju bytes)\n",
              static_cast<double>(su_bytes) / gzip, gzip);
  std::printf("samples : DCT sample bricks           %8.2f : 1  (%llu bytes)\n",
              sample_bytes / brick_bytes, static_cast<unsigned long long>(brick_bytes));
  std::printf("samples : ZFP fixed accuracy          %8.2f : 1  (%llu bytes; same SNR per gather, lowest %.2f)\n",
              sample_bytes / zfp_bytes, static_cast<unsigned long long>(zfp_bytes), zfp_worst);
  fs::remove_all(s.dir);
  return 0;
}
