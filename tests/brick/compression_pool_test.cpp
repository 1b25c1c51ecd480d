// DCT gather volumes written through the worker pool, as a program that
// embeds the core writes them: many gathers compressed side by side, with
// the whole pool, one worker and none, and several volumes written at once
// from threads of their own next to a plain write whose tiles the pool
// writes too.  Every gather must come back at or above its target.  Built
// also under ThreadSanitizer (`make tsan`), where these runs must show no
// race.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../comp/dct_test_bricks.h"
#include "base/modes.h"
#include "base/query_fields.h"
#include "brick/brick_module.h"
#include "brick/open_close.h"
#include "library_volume.h"
#include "modules/module.h"
#include "modules/su_header.h"
#include "test_support.h"

namespace zemio::testing {
namespace {

constexpr uint32_t SAMPLES = 250;
constexpr uint32_t OFFSETS = 24;  // offsets 0, 100, ... 2300
constexpr int TARGET = 60;

struct gather_run {
  int gathers = 48;                        // crosslines 1 .. gathers of inline 1
  std::optional<int> workers;              // the volume's compression_workers
};

const std::vector<dct_test::test_brick> &gathers(int count) {
  static std::vector<dct_test::test_brick> all;
  static std::once_flag made;
  std::call_once(made, [] {
    for (int g = 0; g < 64; ++g) all.push_back(dct_test::synthetic_gather(SAMPLES, OFFSETS, 7 + g));
  });
  EXPECT_LE(count, static_cast<int>(all.size()));
  return all;
}

// Writes the gathers one after another, offsets in increasing order.  ""
// when the write and close succeeded, else what failed.
std::string write_gathers(const std::string &dir, const gather_run &run) {
  module_ptr volume = io_module_get("su-bricks");
  field_context_t context{TRACE_CL, TRACE_OFF};
  volume->field_context = &context;
  volume_settings settings;
  settings.mode = MODE_WRITE;
  settings.sample_bits = 32;
  settings.compression = COMPRESSION_DCT;
  settings.dct_snr_target = TARGET;
  settings.compression_workers = run.workers;
  new_volume_layout layout;
  layout.survey_type = 3;
  layout.inlines = grid_axis{1, 1, 1};
  layout.seconds = grid_axis{1, run.gathers, 1};
  layout.fourth_field = TRACE_OFF;
  layout.fourth = grid_axis{0, 100 * (static_cast<int>(OFFSETS) - 1), 100};
  layout.optimize_gathers = true;
  settings.layout = layout;
  ErrorSlot error;
  if (brick_open(as_brick_module(volume.get()), dir, O_RDWR | O_CREAT | O_EXCL, settings, error) != 0)
    return "open: " + error->message;
  const std::unique_ptr<trace_record> trace = zemio_alloc_trace();
  const std::vector<dct_test::test_brick> &all = gathers(run.gathers);
  for (int g = 0; g < run.gathers && !error; ++g)
    for (uint32_t o = 0; o < OFFSETS && !error; ++o) {
      *trace = trace_record{};
      trace->il = 1;
      trace->second = g + 1;
      trace->fourth = 100 * static_cast<int>(o);
      trace->ns = SAMPLES;
      trace->dt = 4000;
      trace->is_time = 1;
      trace->trid = 1;
      su_set_i32(trace->header, SU_CDP, g + 1);
      for (uint32_t s = 0; s < SAMPLES; ++s) trace->samples[s] = all[g].samples[o * SAMPLES + s];
      zemio_module_write_trace(volume.get(), trace.get(), error);
    }
  if (error) return "write: " + error->message;
  if (zemio_module_close(volume.get(), error) != 0) return "close: " + error->message;
  return "";
}

// "" when every gather reads back complete and at or above the target.
std::string check_gathers(const std::string &dir, const gather_run &run) {
  const read_result read = read_small_volume(dir, "cl:1-" + std::to_string(run.gathers) + "+off:*");
  if (read.error) return read.stage + ": " + read.error->message;
  if (read.traces.size() != static_cast<size_t>(run.gathers) * OFFSETS)
    return "read " + std::to_string(read.traces.size()) + " traces";
  const std::vector<dct_test::test_brick> &all = gathers(run.gathers);
  for (int g = 0; g < run.gathers; ++g) {
    double signal = 0, noise = 0;
    for (uint32_t o = 0; o < OFFSETS; ++o) {
      const read_trace_result &t = read.traces[g * OFFSETS + o];
      if (t.cl != g + 1 || t.samples.size() != SAMPLES) return "trace of gather " + std::to_string(g);
      for (uint32_t s = 0; s < SAMPLES; ++s) {
        const float x = all[g].samples[o * SAMPLES + s];
        signal += std::fabs(x);
        noise += std::fabs(t.samples[s] - x);
      }
    }
    const double snr = 20.0 * std::log(signal / noise);
    if (!(snr >= TARGET))
      return "gather " + std::to_string(g) + " has an SNR of " + std::to_string(snr);
  }
  return "";
}

TEST(CompressionPool, GathersMeetTheTargetWithAnyNumberOfWorkers) {
  struct Case {
    const char *label;
    std::optional<int> workers;
  };
  const std::vector<Case> cases = {
      {"the whole pool", std::nullopt}, {"one worker", 1}, {"two workers", 2},
      {"on the writing thread", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    const gather_run run{48, c.workers};
    ASSERT_EQ(write_gathers(dir.file("vol"), run), "");
    EXPECT_EQ(check_gathers(dir.file("vol"), run), "");
  }
}

// Three DCT volumes written at once, each from a thread of its own (as
// three Java threads with a handle each would), beside a plain write whose
// conversions and tile writes are pool jobs too.
TEST(CompressionPool, VolumesWrittenAtOnceShareThePool) {
  ScratchDir dir;
  std::vector<gather_run> runs = {{40, std::nullopt}, {32, 1}, {24, std::nullopt}};
  std::vector<std::string> outcomes(runs.size());
  small_grid plain;
  plain.il1 = 30;
  plain.cl1 = 60;
  write_result plain_outcome;
  {
    std::vector<std::thread> writers;
    for (size_t i = 0; i < runs.size(); ++i)
      writers.emplace_back([&, i] {
        outcomes[i] = write_gathers(dir.file("vol" + std::to_string(i)), runs[i]);
      });
    writers.emplace_back([&] { plain_outcome = write_small_volume(dir.file("plain"), plain); });
    for (std::thread &t : writers) t.join();
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("volume " + std::to_string(i));
    ASSERT_EQ(outcomes[i], "");
    EXPECT_EQ(check_gathers(dir.file("vol" + std::to_string(i)), runs[i]), "");
  }
  ASSERT_FALSE(plain_outcome.error) << plain_outcome.stage << ": " << plain_outcome.error->message;
  EXPECT_EQ(check_whole_grid(plain, read_small_volume(dir.file("plain"), "il:*+cl:*")), "");
}

}  // namespace
}  // namespace zemio::testing
