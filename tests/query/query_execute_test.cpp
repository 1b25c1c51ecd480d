// Query execution: the bit array of visited locations, and whole queries run
// against small volumes written by zemio, captured trace by trace.
#include "query/query_execute.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/modes.h"
#include "brick/brick_module.h"
#include "brick/open_close.h"
#include "brick/tile_cache.h"
#include "brick/tile_read.h"
#include "brick/read_trace.h"
#include "modules/sample_convert.h"
#include "query/bitarray.h"
#include "test_support.h"

namespace zemio {
namespace {

// ---------------------------------------------------------------------------
// d_bit_array

TEST(BitArray, EmptyArrayHoldsNothing) {
  const auto array = d_bit_array_new();
  int bit = 7;
  EXPECT_EQ(d_bit_array_get(*array, 0, bit), 0);
  EXPECT_EQ(bit, 7);  // untouched outside the window
}

TEST(BitArray, GrowsDownAndUpInWholeWords) {
  const auto array = d_bit_array_new();
  d_bit_array_set(*array, 5, 1);
  EXPECT_EQ(array->base, 5);
  EXPECT_EQ(array->words.size(), 1u);
  d_bit_array_set(*array, -40, 1);  // 45 below the base: two words more
  EXPECT_EQ(array->base, -59);
  EXPECT_EQ(array->words.size(), 3u);
  d_bit_array_set(*array, 100, 1);  // top was 36: 64 above it, two words more
  EXPECT_EQ(array->base, -59);
  EXPECT_EQ(array->words.size(), 5u);

  struct Probe {
    int32_t index;
    int inside;
    int bit;
  };
  const std::vector<Probe> probes = {
      {-60, 0, 0}, {-59, 1, 0}, {-40, 1, 1}, {-39, 1, 0}, {5, 1, 1},
      {6, 1, 0},   {99, 1, 0},  {100, 1, 1}, {101, 0, 0},
  };
  for (const Probe &p : probes) {
    int bit = -1;
    EXPECT_EQ(d_bit_array_get(*array, p.index, bit), p.inside) << p.index;
    if (p.inside) EXPECT_EQ(bit, p.bit) << p.index;
  }
}

TEST(BitArray, ClearingKeepsNeighbours) {
  const auto array = d_bit_array_new();
  for (int32_t i = 0; i < 70; ++i) d_bit_array_set(*array, i, 1);
  d_bit_array_set(*array, 33, 0);
  for (int32_t i = 0; i < 70; ++i) {
    int bit = -1;
    ASSERT_EQ(d_bit_array_get(*array, i, bit), 1);
    EXPECT_EQ(bit, i == 33 ? 0 : 1) << i;
  }
}

TEST(BitArray, ExtremeIndicesDoNotOverflowTheWindow) {
  const auto array = d_bit_array_new();
  d_bit_array_set(*array, 2147483647, 1);
  d_bit_array_set(*array, 2147483600, 1);
  int bit = 0;
  EXPECT_EQ(d_bit_array_get(*array, 2147483647, bit), 1);
  EXPECT_EQ(bit, 1);
  EXPECT_EQ(d_bit_array_get(*array, 2147483600, bit), 1);
  EXPECT_EQ(bit, 1);
  EXPECT_EQ(d_bit_array_get(*array, 2147483601, bit), 1);
  EXPECT_EQ(bit, 0);
}

TEST(BitArray, GrowsDownToTheLowestIndex) {
  // Growing in whole words takes the window's start below the lowest 32-bit
  // value; the bits already stored must stay where they were.
  const int32_t lowest = std::numeric_limits<int32_t>::min();
  const auto array = d_bit_array_new();
  d_bit_array_set(*array, lowest + 40, 1);
  d_bit_array_set(*array, lowest, 1);
  EXPECT_EQ(array->base, int64_t(lowest) + 40 - 64);
  for (const int32_t index : {lowest, lowest + 40}) {
    int bit = 0;
    EXPECT_EQ(d_bit_array_get(*array, index, bit), 1) << index;
    EXPECT_EQ(bit, 1) << index;
  }
  int bit = -1;
  EXPECT_EQ(d_bit_array_get(*array, lowest + 1, bit), 1);
  EXPECT_EQ(bit, 0);
}

// ---------------------------------------------------------------------------
// Whole queries against volumes written by zemio, read in this process into
// an output module that keeps what it is given.

struct Written {
  bool missing;
  int il, second, fourth, ns, delrt;
  std::vector<float> samples;
};

std::vector<Written> written_traces;

int capture_write(module_instance *, trace_record *t, ErrorSlot &) {
  written_traces.push_back({t->missing != 0, t->il, t->second, t->fourth, t->ns, t->delrt,
                            std::vector<float>(t->samples, t->samples + t->ns)});
  return 0;
}

const trace_module &capture_functions() {
  static trace_module functions = [] {
    trace_module f;
    f.name = "capture";
    f.write_trace = capture_write;
    return f;
  }();
  return functions;
}

class Execute : public ::testing::Test {
 protected:
  void SetUp() override { written_traces.clear(); }
  void TearDown() override {
    if (volume_) {
      ErrorSlot error;
      zemio_module_close(volume_.get(), error);
    }
  }

  // Writes the synthetic survey described by `synth` into a volume and
  // opens it for reading.
  void open_volume(const std::vector<std::string> &synth, std::vector<std::string> write) {
    const testing::RunResult s = testing::run_program(testing::tool_path("zemio_synth"), synth);
    ASSERT_EQ(s.status, 0) << s.err;
    const std::string path = dir_.file("vol" + std::to_string(++volumes_));
    write.insert(write.begin(), {"write", "file=" + path});
    const testing::RunResult w = testing::run_zemio(write, s.out);
    ASSERT_EQ(w.status, 0) << w.err;
    volume_ = io_module_get("su-bricks");
    volume_->field_context = &context_;
    ErrorSlot error;
    ASSERT_EQ(brick_open(as_brick_module(volume_.get()), path, O_RDONLY, volume_settings{}, error),
              0)
        << error->message;
    output_ = zemio_module_new(&capture_functions());
    output_->field_context = &context_;
  }

  // Parses and runs a query; returns what query_execute returned.
  uint64_t run(const std::string &text, ErrorSlot &error) {
    brick_module &bm = as_brick_module(volume_.get());
    query_volume qv = query_volume_of(bm);
    qv.interactive = settings_.interactive;
    const std::optional<query> q = query_parse(&qv, text, error);
    EXPECT_TRUE(q.has_value()) << text << (error ? ": " + error->message : "");
    if (!q) return 0;
    return query_execute(*q, bm, output_.get(), nullptr, settings_, error);
  }
  uint64_t run(const std::string &text) {
    ErrorSlot error;
    const uint64_t n = run(text, error);
    EXPECT_FALSE(error) << error->message;
    return n;
  }

  static std::vector<std::vector<int>> locations() {
    std::vector<std::vector<int>> out;
    for (const Written &w : written_traces) out.push_back({w.il, w.second, w.fourth});
    return out;
  }

  read_settings settings_;  // how the queries are run
  testing::ScratchDir dir_;
  int volumes_ = 0;
  field_context_t context_{0, 0};
  module_ptr volume_;
  module_ptr output_;
};

TEST_F(Execute, FourthDimensionVisitsOnlyItsLattice) {
  // Offsets 100..300 in steps of 50.
  open_volume({"--il", "1:2", "--xl", "1:2", "--ns", "10", "--offsets", "100:300:50"},
              {"subgrid=il:1-2[1]+cl:1-2[1]", "4thD=off:100-300[50]", "sample_size=32"});
  EXPECT_EQ(run("il:1+cl:2+off:100-300[25]"), 5u * 10u);
  EXPECT_EQ(locations(), (std::vector<std::vector<int>>{
                             {1, 2, 100}, {1, 2, 150}, {1, 2, 200}, {1, 2, 250}, {1, 2, 300}}));
}

TEST_F(Execute, BinsComeInOrderAndHolesArePaddedPerBin) {
  open_volume({"--il", "1:3", "--xl", "1:2", "--ns", "8", "--duplicate", "3", "--drop-il", "2"},
              {"subgrid=il:1-3[1]+cl:1-2[1]", "bin_count=3", "sample_size=32"});
  EXPECT_EQ(run("il:1+cl:1"), 3u * 8u);
  ASSERT_EQ(written_traces.size(), 3u);
  // The copies arrived one after another; the first sample tells them apart
  // only by position, so compare with each other: all equal, all present.
  for (const Written &w : written_traces) {
    EXPECT_FALSE(w.missing);
    EXPECT_EQ(w.samples, written_traces[0].samples);
  }
  written_traces.clear();
  settings_.pad_query = true;
  EXPECT_EQ(run("il:2+cl:1-2"), 6u * 8u);
  ASSERT_EQ(written_traces.size(), 6u);
  for (const Written &w : written_traces) {
    EXPECT_TRUE(w.missing);
    EXPECT_EQ(w.il, 2);
    EXPECT_EQ(w.ns, 8);
  }
}

TEST_F(Execute, TimeWindowAndItsDelay) {
  // 4 ms samples from a 100 ms delay; the window 1000..1999 ms is samples
  // 225 .. 474.
  open_volume({"--il", "1:1", "--xl", "1:2", "--ns", "600", "--delrt", "100"},
              {"subgrid=il:1-1[1]+cl:1-2[1]", "sample_size=32"});
  std::vector<Written> whole;
  run("il:1+cl:2");
  whole = written_traces;
  written_traces.clear();
  EXPECT_EQ(run("il:1+cl:2+time:1000-1999"), 250u);
  ASSERT_EQ(written_traces.size(), 1u);
  const Written &w = written_traces[0];
  EXPECT_EQ(w.ns, 250);
  EXPECT_EQ(w.delrt, 1000000);
  EXPECT_EQ(w.samples, std::vector<float>(whole[0].samples.begin() + 225,
                                          whole[0].samples.begin() + 475));
}

TEST_F(Execute, UnclippedWindowsArePaddedToTheirFullLength) {
  open_volume({"--il", "1:1", "--xl", "1:1", "--ns", "20"},
              {"subgrid=il:1-1[1]+cl:1-1[1]", "sample_size=32"});
  run("il:1+cl:1");
  const std::vector<float> whole = written_traces[0].samples;
  written_traces.clear();
  // Protocol 1 takes windows as asked: samples -3 .. 22 are 3 before the
  // trace, all 20, and 3 after it.
  settings_.interactive = 1;
  EXPECT_EQ(run("il:1+cl:1+time:-12-88"), 26u);
  ASSERT_EQ(written_traces.size(), 1u);
  const Written &w = written_traces[0];
  ASSERT_EQ(w.ns, 26);
  EXPECT_EQ(w.delrt, -12000);
  for (int k = 0; k < 26; ++k) {
    if (k < 3 || k >= 23)
      EXPECT_TRUE(std::isnan(w.samples[k])) << k;
    else
      EXPECT_EQ(w.samples[k], whole[k - 3]) << k;
  }
}

TEST_F(Execute, RangesThatWouldNeverEndDo) {
  open_volume({"--il", "1:5", "--xl", "1:3", "--ns", "4"},
              {"subgrid=il:1-5[1]+cl:1-3[1]", "sample_size=32"});
  struct Case {
    int interactive;
    std::string query;
    size_t traces;
  };
  const std::vector<Case> cases = {
      // Protocol 1 does not clip: il:* spans every 32-bit value, of which
      // only the volume's can hold traces.
      {1, "il:*+cl:*", 15},
      {1, "il:*[-1]+cl:2", 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    written_traces.clear();
    settings_.interactive = c.interactive;
    EXPECT_EQ(run(c.query), c.traces * 4);
    EXPECT_EQ(written_traces.size(), c.traces);
  }
  written_traces.clear();
  settings_.interactive = 1;
  run("il:*[-1]+cl:2");
  ASSERT_EQ(written_traces.size(), 5u);
  EXPECT_EQ(written_traces.front().il, 5);
  EXPECT_EQ(written_traces.back().il, 1);
}

TEST_F(Execute, QueriesItCannotRunWriteNothing) {
  open_volume({"--il", "1:3", "--xl", "1:3", "--ns", "4"},
              {"subgrid=il:1-3[1]+cl:1-3[1]", "sample_size=32"});
  struct Case {
    int interactive;
    std::string query;
    std::string error;
  };
  const std::vector<Case> cases = {
      // No spacings to measure the line with.
      {0, "al:1/1,3/3", "il_spacing and cl_spacing are required for arbline queries"},
      {1, "il:1+cl:1+time:0-400000",
       "the requested window of 100001 samples is longer than a trace can be (32768 samples)"},
      // Unclipped windows that run backwards.
      {1, "il:1+cl:1+time:2000-1000", "Time/depth increment must be 1 (is: -1)."},
      {1, "il:1+cl:1+time:100-90[-1]", "Time/depth increment must be 1 (is: -1)."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    settings_.interactive = c.interactive;
    ErrorSlot error;
    EXPECT_EQ(run(c.query, error), 0u);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, SURVEY_PARSER_DOMAIN);
    EXPECT_EQ(error->code, SURVEY_ERROR_QUERY);
    EXPECT_EQ(error->message, c.error);
    EXPECT_TRUE(written_traces.empty());
  }
}

// Queries read their traces in batches, a tile at a time, only the bytes
// of the wanted samples: every window must come out as the same samples of
// the whole trace, across brick boundaries, in every sample size, from
// bricks read whole and from bricks too large for that (read slice by
// slice), directly and through the tile cache of a session.
TEST_F(Execute, WindowsReadInBatchesAreTheSamplesOfTheWholeTraces) {
  struct Volume {
    const char *name;
    std::vector<std::string> synth;
    std::vector<std::string> write;
  };
  // Every fifth location is left out, so that bitmaps and holes count.
  const std::vector<Volume> volumes = {
      {"16-bit",
       {"--il", "1:9", "--xl", "1:7", "--ns", "100", "--drop-every", "5"},
       {"subgrid=il:1-9[1]+cl:1-7[1]", "sample_size=16", "tile_size=4,3"}},
      {"8-bit",
       {"--il", "1:9", "--xl", "1:7", "--ns", "100", "--drop-every", "5"},
       {"subgrid=il:1-9[1]+cl:1-7[1]", "sample_size=8", "tile_size=4,3"}},
      {"32-bit",
       {"--il", "1:9", "--xl", "1:7", "--ns", "100", "--drop-every", "5"},
       {"subgrid=il:1-9[1]+cl:1-7[1]", "sample_size=32", "tile_size=4,3"}},
      // 1,600 slices of 136 bytes: bricks of 217 KB, read only where the
      // wanted traces are.
      {"16-bit, large bricks",
       {"--il", "1:40", "--xl", "1:40", "--ns", "100", "--drop-every", "5"},
       {"subgrid=il:1-40[1]+cl:1-40[1]", "sample_size=16", "tile_size=40,40",
        "samples_per_brick=64"}},
  };
  // Samples are 4 ms apart; with 32 (or 64) samples per brick, 128 ms
  // starts the second brick.
  struct Query {
    std::string text;
    std::function<bool(int il, int cl)> selects;  // the locations it asks for
  };
  const auto any = [](int, int) { return true; };
  const std::vector<Query> queries = {
      {"il:3+time:40-160", [](int il, int) { return il == 3; }},  // across a brick boundary
      // The last sample of a brick and the first of the next.
      {"cl:5+time:124-128", [](int, int cl) { return cl == 5; }},
      {"time:128", any},  // a time slice at a brick's first sample
      {"time:396", any},  // the last sample
      {"il:2-4+cl:2-6+time:0-396",  // whole traces, headers read too
       [](int il, int cl) { return il >= 2 && il <= 4 && cl >= 2 && cl <= 6; }},
      {"il:7+cl:3", [](int il, int cl) { return il == 7 && cl == 3; }},
      {"cl:1-7[2]+il:9-1[-4]+time:200-300",
       [](int il, int cl) { return cl % 2 == 1 && cl <= 7 && (il == 1 || il == 5 || il == 9); }},
  };
  for (const Volume &v : volumes) {
    SCOPED_TRACE(v.name);
    if (volume_) {
      ErrorSlot error;
      zemio_module_close(volume_.get(), error);
      volume_.reset();
    }
    ASSERT_NO_FATAL_FAILURE(open_volume(v.synth, v.write));
    written_traces.clear();
    run("*");
    std::map<std::pair<int, int>, std::vector<float>> whole;
    for (const Written &w : written_traces) whole[{w.il, w.second}] = w.samples;
    ASSERT_FALSE(whole.empty());
    for (const bool keep_tiles : {false, true, true}) {
      settings_.keep_tiles = keep_tiles;
      for (const Query &q : queries) {
        SCOPED_TRACE(q.text + (keep_tiles ? " through the tile cache" : " directly"));
        written_traces.clear();
        run(q.text);
        size_t stored = 0;
        for (const auto &[location, samples] : whole)
          stored += q.selects(location.first, location.second) ? 1 : 0;
        EXPECT_EQ(written_traces.size(), stored);
        for (const Written &w : written_traces) {
          ASSERT_FALSE(w.missing);
          const auto found = whole.find({w.il, w.second});
          ASSERT_NE(found, whole.end()) << w.il << "/" << w.second << " is not in the volume";
          const size_t first = static_cast<size_t>(w.delrt / 4000);
          ASSERT_LE(first + static_cast<size_t>(w.ns), found->second.size());
          EXPECT_EQ(w.samples, std::vector<float>(found->second.begin() + first,
                                                  found->second.begin() + first + w.ns))
              << w.il << "/" << w.second;
        }
      }
    }
  }
}

// A volume written in the other byte order stores every slice swapped; the
// reader swaps it back before decoding.  Simulated by swapping the slices
// of a loaded region in place.
TEST_F(Execute, ForeignByteOrderSlicesAreSwappedBack) {
  for (const char *size : {"sample_size=32", "sample_size=16"}) {
    SCOPED_TRACE(size);
    if (volume_) {
      ErrorSlot error;
      zemio_module_close(volume_.get(), error);
      volume_.reset();
    }
    ASSERT_NO_FATAL_FAILURE(open_volume({"--il", "1:2", "--xl", "1:2", "--ns", "70"},
                                        {"subgrid=il:1-2[1]+cl:1-2[1]", size}));
    brick_module &bm = as_brick_module(volume_.get());
    trace_request state;
    state.il = 2;
    state.second = 1;
    state.first_sample = 5;
    state.last_sample = 60;
    ASSERT_EQ(brick_calculate(bm, state), 0);
    ErrorSlot error;
    cache_entry *ce =
        get_cached_tile(bm, &state.tile, state.c_start, state.c_bytes, false, error);
    ASSERT_NE(ce, nullptr);
    std::vector<unsigned char> plain(SU_BRICK_DISK_SIZE), swapped(SU_BRICK_DISK_SIZE);
    ASSERT_EQ(copy_trace_to(bm, *ce, state, plain.data(), error), 0);

    const brick_geometry &g = bm.geom;
    const int spb = static_cast<int>(bm.hdr.samples_per_brick);
    const int traces = bm.traces_in_tile();
    for (uint32_t b = g.hdr_brick_bytes; b + g.ns_brick_bytes <= ce->c_bytes; b += g.ns_brick_bytes)
      for (int t = 0; t < traces; ++t)
        su_swab_data(ce->c_buf.get() + b + static_cast<size_t>(t) * g.slice_bytes, spb, spb,
                     static_cast<int>(bm.hdr.sample_bytes));
    bm.swab = 1;
    ASSERT_EQ(copy_trace_to(bm, *ce, state, swapped.data(), error), 0);
    bm.swab = 0;
    EXPECT_EQ(0, std::memcmp(plain.data() + SU_HEADER_BYTES, swapped.data() + SU_HEADER_BYTES,
                             4 * static_cast<size_t>(state.sample_count)));
    // The bitmaps are bytes: swapping the slices left them alone.
    EXPECT_TRUE(is_trace_in_cache(bm, *ce, state));
  }
}

}  // namespace
}  // namespace zemio
