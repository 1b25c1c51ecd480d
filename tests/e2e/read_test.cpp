// zemio read: volumes written by zemio from synthetic and real SU data, read
// back by query and compared trace by trace with what went in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "su_traces.h"
#include "test_support.h"

namespace zemio {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A location and, for gathers, the offset; what a query selects.
struct Loc {
  // Stays 0 for a 2D line, where location_of() fills in the CMP and offset alone, so expected
  // lists for lines use il 0 as well.
  int il = 0;
  int second = 0;  // crossline, or the CMP of a 2D line
  int offset = 0;
  bool operator==(const Loc &) const = default;
};

// Lets a failed EXPECT_EQ on two locations print them as (il,second,offset). It has to stay in the
// namespace of Loc, where gtest finds it by argument-dependent lookup.
std::ostream &operator<<(std::ostream &os, const Loc &l) {
  return os << "(" << l.il << "," << l.second << "," << l.offset << ")";
}

// A volume written from a synthetic (or real) stream, kept with its input.
class Volume {
 public:
  // Writes the volume during construction and keeps the program's result rather than checking it,
  // because gtest's fatal assertions cannot be used in a constructor. Each test therefore asserts
  // written().status before it relies on the volume's contents.
  Volume(const std::string &input, std::vector<std::string> write_args, std::string line = "")
      : input_(input), traces_(parse_su(input)), line_(std::move(line)) {
    path_ = dir_.file("vol");
    // The subcommand and the file go in front of the caller's options, since the mode has to be
    // the first argument.
    write_args.insert(write_args.begin(), {"write", "file=" + path_});
    if (!line_.empty()) write_args.push_back("line=" + line_);
    written_ = run_zemio(write_args, input);
  }

  const RunResult &written() const { return written_; }
  const std::string &path() const { return path_; }
  const std::vector<SuTrace> &input() const { return traces_; }
  // The data file is named after the line, or "3dvolume" when there is none: line L1 gives
  // <path>/L1.0. The damage tests change this file directly on disk.
  std::string data_file() const {
    return path_ + "/" + (line_.empty() ? "3dvolume" : line_) + ".0";
  }
  // Unlike the data file, the index name carries the dimension as a prefix: 3D-3dvolume.single.idx
  // for a cube, 2D-L1.single.idx for line L1.
  std::string index_file() const {
    return path_ + "/" + (line_.empty() ? "3D-3dvolume" : "2D-" + line_) + ".single.idx";
  }

  // Runs zemio read on the volume, naming the line again if there is one, with extra options last.
  // The result comes back unchecked, so tests of refused or damaged reads can use it too.
  RunResult read(const std::string &query, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"read", "file=" + path_, "query=" + query};
    if (!line_.empty()) args.push_back("line=" + line_);
    args.insert(args.end(), extra.begin(), extra.end());
    return run_zemio(args);
  }

  // The input trace at a location (first of its kind in stream order), or
  // the one with this tracl.
  const SuTrace *find(const Loc &loc) const {
    // A linear scan, so of several traces at one location the first in the stream wins. The
    // pointer refers into traces_ and lives as long as the Volume. A null result means that the
    // input had no trace there, which the missing-trace tests use to recognise holes.
    for (const SuTrace &t : traces_)
      if (location_of(t) == loc) return &t;
    return nullptr;
  }
  // Tells apart traces that share a location, which find() cannot do. It needs a tracl that came
  // from a stored header, because minimal headers carry 0.
  const SuTrace *find_tracl(int32_t tracl) const {
    for (const SuTrace &t : traces_)
      if (t.tracl() == tracl) return &t;
    return nullptr;
  }
  // Maps input and output traces to the same key, so both can be compared with the expected lists.
  // For a line the inline is fixed at 0 and the CMP takes the second place.
  Loc location_of(const SuTrace &t) const {
    return line_.empty() ? Loc{t.il(), t.xl(), t.offset()} : Loc{0, t.cdp(), t.offset()};
  }

 private:
  ScratchDir dir_;
  std::string path_;
  std::string input_;
  std::vector<SuTrace> traces_;
  // Empty means a 3D volume. This one value decides the file names, whether line= is passed, and
  // how a trace header becomes a Loc.
  std::string line_;
  RunResult written_;
};

// Inlines vary slowest and offsets fastest, which is the order of a query that names il first. A
// query led by cl over several inlines and crosslines needs its list spelled out instead. The
// values are taken in the order given, so {3, 2} yields inline 3 before inline 2.
std::vector<Loc> grid(std::vector<int> ils, std::vector<int> seconds, std::vector<int> offsets = {0}) {
  std::vector<Loc> out;
  for (int il : ils)
    for (int s : seconds)
      for (int o : offsets) out.push_back({il, s, o});
  return out;
}

// Both ends are included and a negative step counts down: range(1, 12, 5) gives 1, 6, 11. The step
// must not be 0.
std::vector<int> range(int first, int last, int step = 1) {
  std::vector<int> out;
  for (int v = first; step > 0 ? v <= last : v >= last; v += step) out.push_back(v);
  return out;
}

// Checks a read: traces in the expected order, each with the input's
// header (whole traces) or the minimal header of a window, and samples.
void expect_read(const Volume &vol, const RunResult &r, const std::vector<Loc> &expected,
                 Precision precision, int first_sample = 0, int window = -1) {
  // A fatal assertion leaves only this helper, not the test that called it, so a caller's loop
  // goes on to its next query.
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<SuTrace> got = parse_su(r.out);
  ASSERT_EQ(got.size(), expected.size()) << r.err;
  for (size_t i = 0; i < got.size(); ++i) {
    const SuTrace &t = got[i];
    const std::string what = "trace " + std::to_string(i);
    ASSERT_EQ(vol.location_of(t), expected[i]) << what;
    // Whole traces carry their stored tracl, which names the exact input trace even where several
    // share a location. A window comes with a minimal header whose tracl is 0, so there the
    // expected location has to identify the input.
    const SuTrace *in = window < 0 ? vol.find_tracl(t.tracl()) : vol.find(expected[i]);
    ASSERT_NE(in, nullptr) << what;
    if (window < 0) {
      // Compares the header byte for byte, so fields that zemio itself has no use for must survive
      // the round trip as well.
      EXPECT_EQ(0, std::memcmp(t.header.data(), in->header.data(), su::HEADER)) << what;
      expect_samples(t.samples, in->samples, 0, precision, what);
    } else {
      // Fatal, because the sample comparison below is meaningful only for a trace of the expected
      // length.
      ASSERT_EQ(t.ns(), window) << what;
      // The SU sample interval is in microseconds and delrt in milliseconds, hence the division by
      // 1000. For a window from sample 25 at 4 ms the delay grows by 25 * 4000 / 1000 = 100 ms.
      EXPECT_EQ(t.delrt(), in->delrt() + first_sample * in->u16(su::DT) / 1000) << what;
      // Sample 0 of the window is compared with sample first_sample of the input trace.
      expect_samples(t.samples, in->samples, static_cast<size_t>(first_sample), precision, what);
    }
  }
}

// ---------------------------------------------------------------------------
// Queries against volumes of every storage kind

struct Storage {
  // Used for more than the trace output: the query test compares it with "no_headers" to choose
  // how results are checked.
  std::string name;
  std::vector<std::string> write_args;
  // How closely samples must agree after the round trip. The 16-bit and 8-bit kinds get their own
  // tolerance, the others must match exactly.
  Precision precision;
};

// Each entry is written from the same input and answers all of grid_queries, so the storage
// options may change how a volume is laid out but not what a query returns. The small-tile entry
// makes a single query span several tiles while the cache is set to 1.
const std::vector<Storage> storages = {
    {"float32", {"sample_size=32"}, EXACT},
    {"int16", {"sample_size=16"}, BITS16},
    {"int8", {"sample_size=8"}, BITS8},
    {"zlib", {"compression=zlib"}, EXACT},
    {"no_headers", {"sample_size=32", "no_headers"}, EXACT},
    {"small_tiles_and_cache", {"sample_size=32", "tile_size=3,4", "tile_cache=1"}, EXACT},
};

// The order of expected matters, because traces are compared position by position:
// "cl:5-6+il:10-12" must deliver all of crossline 5 before crossline 6. For time windows the
// numbers follow from 4 ms sampling: time:380-1000 starts at sample 380 / 4 = 95 and is cut at the
// last sample, 99, leaving 5.
struct QueryCase {
  std::string query;
  std::vector<Loc> expected;
  int first_sample = 0;  // time windows: first sample and length
  // -1 stands for whole traces and makes expect_read() compare complete stored headers. Any value
  // from 0 up is the expected sample count.
  int window = -1;
};

// Inlines 1..12, crosslines 1..15, 100 samples at 4 ms.
const std::vector<QueryCase> grid_queries = {
    {"il:3", grid({3}, range(1, 15))},
    {"cl:5", grid(range(1, 12), {5})},
    {"il:10-12+cl:5-6", grid({10, 11, 12}, {5, 6})},
    {"cl:5-6+il:10-12", {{10, 5}, {11, 5}, {12, 5}, {10, 6}, {11, 6}, {12, 6}}},
    {"il:12-10+cl:2", grid({12, 11, 10}, {2})},
    {"il:1-12[5]+cl:15-1[-7]", grid({1, 6, 11}, {15, 8, 1})},
    {"il:2,9-8+cl:4", grid({2, 9, 8}, {4})},
    {"il:1-12(3)+cl:1", grid({1, 6, 11}, {1})},
    {"il:11-40+cl:14-99", grid({11, 12}, {14, 15})},
    {"*", grid(range(1, 12), range(1, 15))},
    // Windows: samples 25..50, one sample, and a window reaching past the
    // end of the trace (clipped to the last sample).
    {"il:2+cl:3-4+time:100-200", grid({2}, {3, 4}), 25, 26},
    {"time:40+il:5-6+cl:7", grid({5, 6}, {7}), 10, 1},
    {"il:12+cl:15+time:380-1000", grid({12}, {15}), 95, 5},
    {"il:1+cl:1+time:0-396", grid({1}, {1}), 0, 100},
};

// The input is synthesised once and written anew for each storage kind, then all queries run
// against that volume. The nested SCOPED_TRACE calls name the storage and the query in a failure.
TEST(ReadQueries, EveryStorageKindReturnsWhatWasWritten) {
  const std::string input = synth({"--il", "1:12", "--xl", "1:15", "--ns", "100"});
  for (const Storage &s : storages) {
    SCOPED_TRACE(s.name);
    std::vector<std::string> args = s.write_args;
    args.push_back("subgrid=il:1-12[1]+cl:1-15[1]");
    const Volume vol(input, args);
    ASSERT_EQ(vol.written().status, 0) << vol.written().err;
    // Whole-trace checks in expect_read() look up the input by tracl, which a volume without
    // headers returns as 0. This entry therefore needs the separate checks below, and renaming it
    // in the table would send it down the wrong path.
    const bool headers = s.name != "no_headers";
    for (const QueryCase &c : grid_queries) {
      SCOPED_TRACE(c.query);
      const RunResult r = vol.read(c.query);
      if (headers) {
        expect_read(vol, r, c.expected, s.precision, c.first_sample, c.window);
        continue;
      }
      // Without stored headers a trace carries only what the volume knows:
      // its location, sample count, interval and delay.
      ASSERT_EQ(r.status, 0) << r.err;
      const std::vector<SuTrace> got = parse_su(r.out);
      ASSERT_EQ(got.size(), c.expected.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(vol.location_of(got[i]), c.expected[i]);
        // A tracl of 0 shows that no stored header came back, so the input trace is found by
        // location instead.
        EXPECT_EQ(got[i].tracl(), 0);
        const SuTrace *in = vol.find(c.expected[i]);
        ASSERT_NE(in, nullptr);
        // EXACT holds because this storage kind uses 32-bit samples. The offset is 0 for whole
        // traces, so the same call serves windows too.
        expect_samples(got[i].samples, in->samples, static_cast<size_t>(c.first_sample), EXACT,
                       "trace " + std::to_string(i));
      }
    }
  }
}

TEST(ReadQueries, ProcessedLineCountsTraces) {
  const std::string input = synth({"--il", "1:3", "--xl", "1:3", "--ns", "10"});
  const Volume vol(input, {"subgrid=il:1-3[1]+cl:1-3[1]", "sample_size=32"});
  ASSERT_EQ(vol.written().status, 0) << vol.written().err;
  struct Case {
    std::string query;
    std::string words;
  };
  // The opening parenthesis belongs to the expected words, so the text between the count and the
  // timing must be exact, including "trace" for one and "traces" for three.
  for (const Case &c : std::vector<Case>{{"il:1+cl:1", "Processed 1 input trace ("},
                                         {"il:1", "Processed 3 input traces ("},
                                         {"il:2+cl:3", "Processed 1 input trace ("}}) {
    const RunResult r = vol.read(c.query);
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind() with position 0 can match only at the very start of the text. The elapsed time
    // varies from run to run, so just the words before and after it are checked.
    EXPECT_EQ(r.err.rfind("zemio: " + c.words, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" seconds).\n"), std::string::npos) << r.err;
  }
}

TEST(ReadQueries, SliceReadsMinimalHeadersUnlessAskedForFull) {
  const std::string input = synth({"--il", "1:4", "--xl", "1:4", "--ns", "64"});
  const Volume vol(input, {"subgrid=il:1-4[1]+cl:1-4[1]", "sample_size=32"});
  ASSERT_EQ(vol.written().status, 0) << vol.written().err;

  // One sample per trace: at 4 ms, 100 ms is sample 25 of the 64.
  RunResult r = vol.read("time:100+il:2+cl:3");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("zemio Warning: returning minimal headers"), std::string::npos);
  std::vector<SuTrace> got = parse_su(r.out);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].tracl(), 0);  // the stored header was not read
  EXPECT_EQ(got[0].il(), 2);
  EXPECT_EQ(got[0].xl(), 3);

  // The same query, now with the stored header requested: tracl comes back, yet ns and delrt must
  // still describe the one-sample window (1 and 100), not the original trace.
  r = vol.read("time:100+il:2+cl:3", {"full_headers"});
  ASSERT_EQ(r.status, 0) << r.err;
  got = parse_su(r.out);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].tracl(), vol.find({2, 3, 0})->tracl());
  EXPECT_EQ(got[0].ns(), 1);
  EXPECT_EQ(got[0].delrt(), 100);
}

// ---------------------------------------------------------------------------
// Other layouts: 2D lines, gathers, bins

TEST(ReadLayouts, LineOfCmps) {
  const std::string input = synth({"--cdp", "100:160", "--ns", "50"});
  const Volume vol(input, {"subgrid=cmp:100-160[1]", "sample_size=32"}, "L1");
  ASSERT_EQ(vol.written().status, 0) << vol.written().err;
  // Covers a descending step, the whole line, and a CMP range running past the last one, 160. In
  // the last case, time:20-40 at 4 ms is samples 5 to 10, six in all.
  const std::vector<QueryCase> cases = {
      {"cmp:150-140[-5]", {{0, 150}, {0, 145}, {0, 140}}},
      {"cmp:*", grid({0}, range(100, 160))},
      {"cmp:158-170+time:20-40", grid({0}, {158, 159, 160}), 5, 6},
  };
  for (const QueryCase &c : cases) {
    SCOPED_TRACE(c.query);
    expect_read(vol, vol.read(c.query), c.expected, EXACT, c.first_sample, c.window);
  }
}

TEST(ReadLayouts, GathersByOffsetAndByBin) {
  // Offsets 0, 100, 200 and 300 give four traces at each location, matching both the bin_count=4
  // and the off:0-300[100] layouts below.
  const std::vector<std::string> base = {"--il", "1:3", "--xl", "1:4", "--ns", "40",
                                         "--offsets", "0:300:100"};
  const std::string input = synth(base);
  const std::vector<int> offsets = {0, 100, 200, 300};
  struct Layout {
    std::string name;
    std::vector<std::string> write_args;
    bool offset_queries;  // the volume is indexed on offset
  };
  const std::vector<Layout> layouts = {
      {"fourth dimension", {"4thD=off:0-300[100]"}, true},
      {"fourth dimension, gather tiles", {"4thD=off:0-300[100]", "optimise_gathers"}, true},
      {"bins", {"bin_count=4"}, false},
      {"bins, gather tiles", {"bin_count=4", "optimise_gathers"}, false},
      {"bins, zlib", {"bin_count=4", "compression=zlib"}, false},
  };
  for (const Layout &layout : layouts) {
    SCOPED_TRACE(layout.name);
    std::vector<std::string> args = layout.write_args;
    args.push_back("subgrid=il:1-3[1]+cl:1-4[1]");
    // The zlib layout keeps the sample size it gets by default; the others ask for 32 bits. All of
    // them are compared with EXACT below.
    if (std::find(args.begin(), args.end(), "compression=zlib") == args.end())
      args.push_back("sample_size=32");
    const Volume vol(input, args);
    ASSERT_EQ(vol.written().status, 0) << vol.written().err;
    // These queries name no offset, so they must return the full gather at each location, in
    // rising offset order, whether it is stored along a fourth dimension or in bins.
    std::vector<QueryCase> cases = {
        {"il:2+cl:3", grid({2}, {3}, offsets)},
        {"cl:4+il:3-2", grid({3, 2}, {4}, offsets)},
    };
    // Offsets can be queried only where they are a dimension of the volume; with bins the traces
    // of a gather are told apart by bin number.
    if (layout.offset_queries) {
      // A descending range turns the gather round: 300, 200, 100, 0.
      cases.push_back({"il:1+cl:1+off:300-0[-100]", grid({1}, {1}, {300, 200, 100, 0})});
      cases.push_back({"off:100+il:1-2+cl:1", grid({1, 2}, {1}, {100})});
      // 150 lies between the stored offsets: only the lattice values are read.
      cases.push_back({"il:1+cl:2+off:0-300[50]", grid({1}, {2}, offsets)});
    }
    for (const QueryCase &c : cases) {
      SCOPED_TRACE(c.query);
      expect_read(vol, vol.read(c.query), c.expected, EXACT);
    }
  }
}

TEST(ReadLayouts, RepeatedTracesComeBackBinByBin) {
  const std::string input = synth({"--il", "1:2", "--xl", "1:3", "--ns", "20", "--duplicate", "3"});
  const Volume vol(input, {"subgrid=il:1-2[1]+cl:1-3[1]", "bin_count=3", "sample_size=32"});
  ASSERT_EQ(vol.written().status, 0) << vol.written().err;
  const RunResult r = vol.read("il:2+cl:1-2");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<SuTrace> got = parse_su(r.out);
  // Two locations with three bins each.
  ASSERT_EQ(got.size(), 6u);
  // Each location's three copies, in the order they arrived (tracl rises).
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].il(), 2);
    EXPECT_EQ(got[i].xl(), i < 3 ? 1 : 2);
    // Positions 0 and 3 start a new location, so they have no earlier copy to be compared with.
    if (i % 3) EXPECT_EQ(got[i].tracl(), got[i - 1].tracl() + 1);
    // find() would return the first copy for all three; tracl picks the one that was really read,
    // so its header can be compared in full.
    const SuTrace *in = vol.find_tracl(got[i].tracl());
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(0, std::memcmp(got[i].header.data(), in->header.data(), su::HEADER));
  }
}

// ---------------------------------------------------------------------------
// Missing traces

TEST(ReadMissing, HolesAreSkippedOrPadded) {
  // Every 7th location is missing.
  const std::string input = synth({"--il", "1:4", "--xl", "1:5", "--ns", "30", "--drop-every", "7"});
  const Volume vol(input, {"subgrid=il:1-4[1]+cl:1-5[1]", "sample_size=32"});
  ASSERT_EQ(vol.written().status, 0) << vol.written().err;
  const std::vector<Loc> all = grid(range(1, 4), range(1, 5));

  // By default a hole produces no trace at all, so the count equals that of the input.
  RunResult r = vol.read("*");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_su(r.out).size(), vol.input().size());

  // With pad_query each of the 20 grid locations yields a trace, so positions in the output line
  // up with the full grid.
  r = vol.read("*", {"pad_query"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<SuTrace> got = parse_su(r.out);
  ASSERT_EQ(got.size(), all.size());
  size_t padded = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(vol.location_of(got[i]), all[i]);
    ASSERT_EQ(got[i].ns(), 30);
    // The input decides what is a hole. A trace that was written must not carry 30000, the trid
    // that marks padding here.
    if (vol.find(all[i])) {
      EXPECT_NE(got[i].trid(), 30000);
      continue;
    }
    ++padded;
    EXPECT_EQ(got[i].trid(), 30000);
    for (float s : got[i].samples) EXPECT_TRUE(std::isnan(s));
  }
  EXPECT_EQ(padded, all.size() - vol.input().size());
  // Guards the test itself: if the synthetic input had no holes, the padding checks in the loop
  // would never run.
  EXPECT_GT(padded, 0u);
}

TEST(ReadMissing, PaddedBinsAndWindows) {
  // Inline 2 is dropped and the other locations hold one trace each, so with two bins the second
  // bin is empty everywhere.
  const std::string input = synth({"--il", "1:3", "--xl", "1:2", "--ns", "50", "--drop-il", "2"});
  const Volume vol(input, {"subgrid=il:1-3[1]+cl:1-2[1]", "bin_count=2", "sample_size=32"});
  ASSERT_EQ(vol.written().status, 0) << vol.written().err;
  // Inline 2 holds nothing: both its bins come back as NaN traces of the
  // window's length, carrying the location and the window's delay.
  const RunResult r = vol.read("il:1-2+cl:1+time:40-60", {"pad_query"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<SuTrace> got = parse_su(r.out);
  // Two inlines times two bins, although just one of these traces was ever written.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[0].trid(), 30000);  // il 1, bin 0
  EXPECT_EQ(got[1].trid(), 30000);  // il 1, bin 1: never written
  // Starts at 1 because position 0 is the only real trace. Position 1 is the empty bin of inline
  // 1; positions 2 and 3 are both bins of inline 2. The window of 40 to 60 ms covers samples 10 to
  // 15, hence 6 samples and a delay of 40.
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(got[i].trid(), 30000);
    EXPECT_EQ(got[i].il(), i < 2 ? 1 : 2);
    EXPECT_EQ(got[i].xl(), 1);
    EXPECT_EQ(got[i].ns(), 6);
    EXPECT_EQ(got[i].delrt(), 40);
  }
  expect_samples(got[0].samples, vol.find({1, 1, 0})->samples, 10, EXACT, "il 1");
}

// ---------------------------------------------------------------------------
// Damaged volumes

void flip_byte(const std::string &path, long offset) {
  // Opening for both input and output keeps the existing contents; output alone would truncate the
  // file.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f) << path;
  f.seekg(offset);
  char c = 0;
  f.read(&c, 1);
  // XOR with a nonzero mask is certain to change the byte, and the checksum test repeats it to
  // predict the damaged value.
  c = static_cast<char>(c ^ 0x5A);
  // Reading moved the file position one byte on, and a file stream needs a seek between reading
  // and writing. Without it the flipped byte would not land where it came from.
  f.seekp(offset);
  f.write(&c, 1);
}

TEST(ReadDamage, ChecksumPolicies) {
  const std::string input = synth({"--il", "1:3", "--xl", "1:3", "--ns", "40"});
  const Volume vol(input, {"subgrid=il:1-3[1]+cl:1-3[1]", "sample_size=32"});
  ASSERT_EQ(vol.written().status, 0) << vol.written().err;
  // Byte 100 of the first tile is inside the stored header of its first
  // trace, (1,1): the header brick's checksum no longer matches.
  flip_byte(vol.data_file(), 100);
  // Stops just before the calculated checksum, so the expected text does not depend on checksum
  // values.
  const std::string failure =
      "checksum failed: tile il=1,cl=1,4D=0,5D=0 in .../3dvolume.0 starts at offset 0; failed "
      "brick starts 0 bytes later, at 0 (calculated: ";

  struct Case {
    std::vector<std::string> extra;
    int status;
    std::string message;  // beginning of the standard error, "" for none
    bool damaged_trace_out;
  };
  const std::vector<Case> cases = {
      {{}, 1, "zemio Error: " + failure, false},
      {{"checksums=warn"}, 0, "zemio Warning: " + failure, true},
      {{"checksums=skip"}, 0, "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.extra.empty() ? "checked" : c.extra[0]);
    // Reads traces (1,1) and (2,1), whose headers share the damaged brick, so a message per trace
    // rather than per brick would show up as a second one.
    const RunResult r = vol.read("il:1-2+cl:1", c.extra);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(r.signalled);
    if (!c.message.empty()) {
      // The message opens the output, which puts "checksum failed" at position 13 after "zemio
      // Error: " or 15 after "zemio Warning: ". The search from position 20 below can therefore
      // find only a second message.
      EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
      // One message per damaged brick, however many traces it serves.
      EXPECT_EQ(r.err.find("checksum failed", 20), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("checksum"), std::string::npos) << r.err;
    }
    if (!c.damaged_trace_out) {
      // When the check fails the read, not even traces outside the damaged header may reach
      // standard output.
      EXPECT_TRUE(r.out.empty());
      continue;
    }
    const std::vector<SuTrace> got = parse_su(r.out);
    ASSERT_EQ(got.size(), 2u);
    // The data comes back as stored, the flipped byte included.
    const SuTrace *in = vol.find({1, 1, 0});
    // The first header begins at byte 0 of the data file, so file byte 100 is also byte 100 of
    // that header.
    EXPECT_EQ(got[0].header[100], in->header[100] ^ 0x5A);
    EXPECT_EQ(got[1].header, vol.find({2, 1, 0})->header);
  }
}

TEST(ReadDamage, HeaderLostUnderAPresentBitIsReportedAndSkipped) {
  const std::string input = synth({"--il", "1:2", "--xl", "1:2", "--ns", "20"});
  const Volume vol(input, {"subgrid=il:1-2[1]+cl:1-2[1]", "sample_size=32"});
  ASSERT_EQ(vol.written().status, 0) << vol.written().err;
  // The stored header of the tile's first trace, (1,1), becomes never-written
  // words while its bit still says present.
  {
    // The stream starts writing at offset 0, where that header lies. The enclosing block closes
    // it, so the bytes are on file before zemio reads them.
    std::fstream f(vol.data_file(), std::ios::in | std::ios::out | std::ios::binary);
    const uint32_t nan_word = 0x7FC00000u;
    for (int i = 0; i < su::HEADER / 4; ++i) f.write(reinterpret_cast<const char *>(&nan_word), 4);
  }
  // Overwriting the header also breaks the brick's checksum. Skipping that check lets the read get
  // as far as comparing the header with the bitmap.
  const RunResult r = vol.read("il:1", {"checksums=skip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("zemio Warning: Corruption detected: header state doesn't match bitmap "
                       "state in tile il=1,cl=1,4D=0,5D=0 (bitmap=1)\n"),
            std::string::npos)
      << r.err;
  const std::vector<SuTrace> got = parse_su(r.out);
  // Inline 1 has two traces; the one with the lost header is left out and crossline 2 still comes
  // back.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].xl(), 2);
}

TEST(ReadDamage, BrokenIndexOrDataFileIsAnErrorNotACrash) {
  const std::string input = synth({"--il", "1:3", "--xl", "1:3", "--ns", "40"});
  struct Case {
    std::string name;
    // Takes the volume as const because the damage is done to its files, while the object and its
    // copy of the input stay unchanged.
    std::function<void(const Volume &)> damage;
  };
  const std::vector<Case> cases = {
      {"index overwritten",
       [](const Volume &v) {
         // Flips bytes spread over the first 4096, at offsets 0, 97, 194 and so on up to 4074.
         for (long at = 0; at < 4096; at += 97) flip_byte(v.index_file(), at);
       }},
      {"index truncated", [](const Volume &v) { fs::resize_file(v.index_file(), 100); }},
      {"index removed", [](const Volume &v) { fs::remove(v.index_file()); }},
      {"data file truncated", [](const Volume &v) { fs::resize_file(v.data_file(), 1000); }},
      {"data file removed", [](const Volume &v) { fs::remove(v.data_file()); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh for each case, since the damage to the files is permanent.
    const Volume vol(input, {"subgrid=il:1-3[1]+cl:1-3[1]", "sample_size=32"});
    ASSERT_EQ(vol.written().status, 0) << vol.written().err;
    c.damage(vol);
    const RunResult r = vol.read("*");
    // Checked apart from the status, so that death by a signal is told from an orderly exit with
    // an error.
    EXPECT_FALSE(r.signalled) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("zemio Error: "), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

// ---------------------------------------------------------------------------
// Queries the volume cannot answer

TEST(ReadRefused, QueriesThatDoNotFitTheVolume) {
  const std::string cube = synth({"--il", "1:3", "--xl", "1:3", "--ns", "20"});
  const std::string line = synth({"--cdp", "1:5", "--ns", "20"});
  const Volume vol3d(cube, {"subgrid=il:1-3[1]+cl:1-3[1]", "sample_size=32"});
  const Volume vol2d(line, {"subgrid=cmp:1-5[1]", "sample_size=32"}, "L2");
  ASSERT_EQ(vol3d.written().status, 0) << vol3d.written().err;
  ASSERT_EQ(vol2d.written().status, 0) << vol2d.written().err;
  struct Case {
    // Points to one of the two volumes above, so both dimensions share the table and neither is
    // written again.
    const Volume *vol;
    std::string query;
    std::string err;
  };
  const std::vector<Case> cases = {
      {&vol2d, "il:1", "zemio Error: Invalid query field: il is not valid for this volume.\n"},
      {&vol3d, "cmp:1",
       "zemio Error: Invalid query field: cmp is not indexed in this volume. See \"zemio "
       "summary\"\n"},
      {&vol3d, "off:100+il:1", "zemio Error: Invalid query field: off is not indexed in this "
                               "volume. See \"zemio summary\"\n"},
      {&vol3d, "depth:10", "zemio Error: depth= query is invalid; this is a \"time\" volume.\n"},
      {&vol3d, "al:1/1,3/3",
       "zemio Error: il_spacing and cl_spacing are required for arbline queries\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    const RunResult r = c.vol->read(c.query);
    EXPECT_EQ(r.status, 1);
    // The whole of standard error is compared, so a further warning or message would fail the test
    // too.
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.empty());
  }
  // A query outside the volume matches nothing: a warning, no traces, success.
  const RunResult r = vol3d.read("il:50");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err, "zemio Warning: Query segment \"il:50\" matches zero traces.\n");
}

TEST(ReadRefused, OutputFileIsNeverOverwritten) {
  const std::string input = synth({"--il", "1:2", "--xl", "1:2", "--ns", "10"});
  const Volume vol(input, {"subgrid=il:1-2[1]+cl:1-2[1]", "sample_size=32"});
  ASSERT_EQ(vol.written().status, 0) << vol.written().err;
  ScratchDir dir;
  const std::string out = dir.file("out.su");
  RunResult r = vol.read("*", {"output_file=" + out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_su(read_file(out)).size(), 4u);
  // A second read to the same file must not replace the first one's result.
  const std::string before = read_file(out);
  // Asks for fewer traces than the first read, so a replaced file could not pass for the old one
  // in the comparison below.
  r = vol.read("il:1", {"output_file=" + out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("zemio Error: ", 0), 0u) << r.err;
  EXPECT_EQ(read_file(out), before);
  // A named pipe is an output as good as a new file.
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string from_fifo;
  // Opening a pipe for writing blocks until a reader opens it, and run_zemio returns only when the
  // program is done. The reader therefore needs its own thread, started first.
  std::thread reader([&] { from_fifo = read_file(fifo); });
  r = vol.read("il:2", {"output_file=" + fifo});
  // After the join the string is complete and can be read here without a lock.
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_su(from_fifo).size(), 2u);
}

// ---------------------------------------------------------------------------
// Update, then read

TEST(ReadAfterUpdate, NewAndReplacedTracesAreRead) {
  const std::string first = synth({"--il", "1:5", "--xl", "1:4", "--ns", "30"});
  // The grid reaches to inline 10 although five inlines are written, which leaves room for the
  // update to add more.
  const Volume vol(first, {"subgrid=il:1-10[1]+cl:1-4[1]", "sample_size=32"});
  ASSERT_EQ(vol.written().status, 0) << vol.written().err;
  // New inlines 6..8, and inline 3 again, now marked as non-seismic.
  const std::string added = synth({"--il", "6:8", "--xl", "1:4", "--ns", "30"});
  const std::string replaced =
      synth({"--il", "3:3", "--xl", "1:4", "--ns", "30", "--non-seismic-every", "1"});
  // Both sets go in as one stream, so a single update has to fill empty locations and replace
  // existing traces.
  const RunResult u = run_zemio({"update", "file=" + vol.path()}, added + replaced);
  ASSERT_EQ(u.status, 0) << u.err;

  RunResult r = vol.read("cl:2");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<SuTrace> got = parse_su(r.out);
  // Inlines 1 to 8; 9 and 10 belong to the grid but were never written, so they are skipped.
  ASSERT_EQ(got.size(), 8u);
  const std::vector<SuTrace> added_traces = parse_su(added);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].il(), static_cast<int>(i) + 1);
    // Position 2 is inline 3, whose replacement is marked non-seismic with trid 2. The value 1
    // elsewhere shows that its neighbours were left alone.
    EXPECT_EQ(got[i].trid(), i == 2 ? 2 : 1);
  }
  const SuTrace &il7 = got[6];
  // The volume object knows only the stream it was created from, so the added trace is looked up
  // in the update's own input.
  const auto match = std::find_if(added_traces.begin(), added_traces.end(), [](const SuTrace &t) {
    return t.il() == 7 && t.xl() == 2;
  });
  ASSERT_NE(match, added_traces.end());
  EXPECT_EQ(il7.header, match->header);
  expect_samples(il7.samples, match->samples, 0, EXACT, "il 7");
}

// ---------------------------------------------------------------------------
// Real surveys, stored as 32-bit floats, come back bit for bit

TEST(ReadRealData, RoundTripsExactly) {
  struct Case {
    std::string file;
    std::string subgrid;
  };
  const std::vector<Case> cases = {
      {"f3_cube.su", "subgrid=il:111-133[1]+cl:875-892[1]"},
      {"penobscot_xl1155.su", "subgrid=il:1000-1600[1]+cl:1155-1155[1]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = real_data(c.file);
    if (path.empty()) GTEST_SKIP() << c.file << " is not available";
    const std::string input = read_file(path);
    const Volume vol(input, {c.subgrid, "sample_size=32"});
    ASSERT_EQ(vol.written().status, 0) << vol.written().err;
    // Both files are sorted inline-major, the order of "*".
    const RunResult r = vol.read("*");
    ASSERT_EQ(r.status, 0) << r.err;
    // Comparing raw bytes covers headers, samples and trace order at once. It can hold only
    // because the files are already in the order that the query returns.
    EXPECT_EQ(r.out, input);
  }
}

}  // namespace
}  // namespace zemio
