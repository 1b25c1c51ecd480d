// zemio read with arbitrary lines: volumes written from synthetic and real
// SU data, lines read through the command line, and every returned trace
// checked against the input traces around its point, interpolated here
// independently of the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "su_traces.h"
#include "test_support.h"

namespace zemio {
namespace {

using namespace testing;

namespace hdr {
inline constexpr int SCALCO = 70;
inline constexpr int SX = 72;
inline constexpr int SY = 76;
inline constexpr int GX = 80;
inline constexpr int GY = 84;
}  // namespace hdr

constexpr int MISSING_TRID = 30000;  // what padded traces are marked with

// A volume written from an SU stream, with the stream's traces by location.
class Volume {
 public:
  Volume(const std::string &input, std::vector<std::string> write_args) {
    path_ = dir_.file("vol");
    write_args.insert(write_args.begin(), {"write", "file=" + path_, "sample_size=32"});
    const RunResult w = run_zemio(write_args, input);
    EXPECT_EQ(w.status, 0) << w.err;
    for (const SuTrace &t : parse_su(input)) traces_[{t.il(), t.xl(), t.offset()}] = t;
  }

  RunResult read(const std::string &query, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"read", "file=" + path_, "query=" + query};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_zemio(args);
  }

  const SuTrace *at(int il, int cl, int offset = 0) const {
    const auto found = traces_.find({il, cl, offset});
    return found == traces_.end() ? nullptr : &found->second;
  }

 private:
  ScratchDir dir_;
  std::string path_;
  std::map<std::tuple<int, int, int>, SuTrace> traces_;
};

// The SU scale word applied: a negative scalco divides, a positive one
// multiplies.
double unscaled(int32_t value, int scalco) {
  if (scalco < 0) return static_cast<double>(value) / -scalco;
  if (scalco > 0) return static_cast<double>(value) * scalco;
  return value;
}

// A position on the line, in inline/crossline numbers of a grid of step 1.
struct Pos {
  double il;
  double cl;
};

// What the trace at `p` should hold: the input traces of its grid cell,
// weighted bilinearly.  Samples `first` .. `first + n - 1`; coordinates in
// metres.  `present` is false when a needed input trace does not exist.
struct Expected {
  bool present = true;
  int trid = 0;
  std::vector<double> samples;
  double sx = 0, sy = 0, gx = 0, gy = 0;
};

Expected interpolate(const Volume &vol, Pos p, size_t first, size_t n, int offset = 0) {
  const double il0 = std::floor(p.il), cl0 = std::floor(p.cl);
  const double fi = p.il - il0, fc = p.cl - cl0;
  Expected e;
  e.samples.assign(n, 0.0);
  bool first_corner = true;
  for (int di = 0; di <= 1; ++di) {
    for (int dc = 0; dc <= 1; ++dc) {
      const double w = (di ? fi : 1 - fi) * (dc ? fc : 1 - fc);
      if (w == 0) continue;  // a corner the point does not draw on
      const SuTrace *t = vol.at(static_cast<int>(il0) + di, static_cast<int>(cl0) + dc, offset);
      if (!t) {
        e.present = false;
        return e;
      }
      if (first_corner) e.trid = t->trid();
      first_corner = false;
      for (size_t k = 0; k < n; ++k) e.samples[k] += w * t->samples[first + k];
      const int scalco = t->i16(hdr::SCALCO);
      e.sx += w * unscaled(t->i32(hdr::SX), scalco);
      e.sy += w * unscaled(t->i32(hdr::SY), scalco);
      e.gx += w * unscaled(t->i32(hdr::GX), scalco);
      e.gy += w * unscaled(t->i32(hdr::GY), scalco);
    }
  }
  return e;
}

// Checks a line read: one trace per position, numbered 1, 2, ... on inline
// 1, holding what `interpolate` computes (NaN where a neighbour is missing).
// `coordinate_scalco`: the scale word the coordinates should come with.
void expect_line(const Volume &vol, const RunResult &r, const std::vector<Pos> &points,
                 int coordinate_scalco, size_t first = 0, int window = -1) {
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<SuTrace> got = parse_su(r.out);
  ASSERT_EQ(got.size(), points.size()) << r.err;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("point " + std::to_string(i + 1) + " at " + std::to_string(points[i].il) + "/" +
                 std::to_string(points[i].cl));
    const SuTrace &t = got[i];
    EXPECT_EQ(t.il(), 1);
    EXPECT_EQ(t.xl(), static_cast<int>(i + 1));
    const size_t n = window < 0 ? t.samples.size() : static_cast<size_t>(window);
    ASSERT_EQ(t.samples.size(), n);
    const Expected e = interpolate(vol, points[i], first, n);
    if (!e.present) {
      EXPECT_EQ(t.trid(), MISSING_TRID);
      for (float s : t.samples) EXPECT_TRUE(std::isnan(s));
      EXPECT_EQ(t.i32(hdr::SX), 0);
      continue;
    }
    // Minimal headers (a time slice) carry no trace kind and no coordinates.
    EXPECT_EQ(t.trid(), coordinate_scalco == 0 ? 0 : e.trid);
    for (size_t k = 0; k < n; ++k)
      ASSERT_NEAR(t.samples[k], e.samples[k], 1e-6 * std::max(1.0, std::fabs(e.samples[k])))
          << "sample " << k;
    if (coordinate_scalco == 0) {
      EXPECT_EQ(t.i16(hdr::SCALCO), 0);
      EXPECT_EQ(t.i32(hdr::SX), 0);
      continue;
    }
    const int scalco = t.i16(hdr::SCALCO);
    EXPECT_EQ(scalco, coordinate_scalco);
    // Stored truncated at the scale's last decimal.
    const double unit = unscaled(1, scalco);
    EXPECT_NEAR(unscaled(t.i32(hdr::SX), scalco), e.sx, unit * 1.001);
    EXPECT_NEAR(unscaled(t.i32(hdr::SY), scalco), e.sy, unit * 1.001);
    EXPECT_NEAR(unscaled(t.i32(hdr::GX), scalco), e.gx, unit * 1.001);
    EXPECT_NEAR(unscaled(t.i32(hdr::GY), scalco), e.gy, unit * 1.001);
  }
}

std::vector<Pos> along(Pos from, Pos to, int n) {
  std::vector<Pos> out;
  for (int k = 0; k < n; ++k)
    out.push_back({from.il + (to.il - from.il) * k / (n - 1), from.cl + (to.cl - from.cl) * k / (n - 1)});
  return out;
}

const std::vector<std::string> SPACINGS_25 = {"il_spacing=25", "cl_spacing=25"};

// ---------------------------------------------------------------------------
// Interpolated lines

TEST(ArblineRead, InterpolatedPointsMatchTheirGridCells) {
  // Inlines 1..12, crosslines 1..15, 50 samples at 4 ms; holes on inline 9.
  const std::string input = synth({"--il", "1:12", "--xl", "1:15", "--ns", "50", "--drop-il", "9"});
  const Volume vol(input, {"subgrid=il:1-12[1]+cl:1-15[1]"});
  struct Case {
    std::string name;
    std::string query;
    std::vector<std::string> extra;
    std::vector<Pos> points;
    size_t first = 0;  // time windows: first sample and length
    int window = -1;
  };
  const std::vector<Case> cases = {
      {"along an inline, on the nodes", "al:2/3,2/9[25]", {"cl_spacing=25"},
       along({2, 3}, {2, 9}, 7)},
      // 125 m at 25 m: six points, every one inside a cell.
      {"diagonal", "al:2/2,5/6[25]", SPACINGS_25, along({2, 2}, {5, 6}, 6)},
      // 75 m then 100 m at 50 m: n = round(3.5) = 4, the walk turns the
      // corner with 25 m left over and the fifth point is the last vertex.
      {"corner", "al:1/1,4/1,4/5[50]", SPACINGS_25, {{1, 1}, {3, 1}, {4, 2}, {4, 4}, {4, 5}}},
      {"fractional vertices", "al:1.5/2.25,3.5/2.25[25]", SPACINGS_25,
       along({1.5, 2.25}, {3.5, 2.25}, 3)},
      // Along the last inline: two nodes each, no outside neighbour needed.
      {"last inline", "al:12/1,12/3[12.5]", SPACINGS_25, along({12, 1}, {12, 3}, 5)},
      // No spacing given: the grid's diagonal step, sqrt(2), taken as
      // metres.  7 m: n = round(4.95) = 5, the walk places five points and
      // the sixth is the last vertex.
      {"default spacing", "al:3/3,3/10", {"cl_spacing=1"},
       {{3, 3}, {3, 3 + std::sqrt(2.0)}, {3, 3 + 2 * std::sqrt(2.0)}, {3, 3 + 3 * std::sqrt(2.0)},
        {3, 3 + 4 * std::sqrt(2.0)}, {3, 10}}},
      // Across the missing inline 9: the points drawing on it are NaN.
      {"over a hole", "al:8/4,10/4[12.5]", SPACINGS_25, along({8, 4}, {10, 4}, 5)},
      // Off the grid: crosslines 16 and 17 hold nothing.
      {"off the grid", "al:3/14,3/17[25]", SPACINGS_25, along({3, 14}, {3, 17}, 4)},
      // A window of samples 10..20, in either order of the segments.
      {"time window", "al:2/2,5/6[25]+time:40-80", SPACINGS_25, along({2, 2}, {5, 6}, 6), 10, 11},
      {"time window first", "time:40-80+al:2/2,5/6[25]", SPACINGS_25, along({2, 2}, {5, 6}, 6),
       10, 11},
      // 375 m at 0.25 m: 1501 points, whose neighbours are read together
      // in more than one batch, so that the cells of some points are split
      // by a full batch; across the hole as well.
      {"long line", "al:1.5/1.5,10.5/13.5[0.25]", SPACINGS_25,
       along({1.5, 1.5}, {10.5, 13.5}, 1501)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name + ": " + c.query);
    const RunResult r = vol.read(c.query, c.extra);
    // zemio_synth's coordinates carry scalco 1 and fit two more decimals.
    expect_line(vol, r, c.points, c.window < 0 ? -100 : 0, c.first, c.window);
    EXPECT_EQ(r.err.find("Warning: Expected"), std::string::npos) << r.err;
    if (c.window >= 0) {
      for (const SuTrace &t : parse_su(r.out)) EXPECT_EQ(t.delrt(), 40);
    }
  }
}

TEST(ArblineRead, PointCountsOfTheWorkedExamples) {
  // Inline 100, crosslines 198..242: lines of 1000, 1010 and 1020 m along
  // it at 25 m.
  const std::string input = synth({"--il", "99:101", "--xl", "198:242", "--ns", "10"});
  const Volume vol(input, {"subgrid=il:99-101[1]+cl:198-242[1]"});
  auto crosslines = [](double last_point) {
    std::vector<Pos> p = along({100, 200}, {100, 240}, 41);
    if (last_point != 240) {
      p.pop_back();
      if (last_point > 240.5) p.push_back({100, 240});
      p.push_back({100, last_point});
    }
    return p;
  };
  struct Case {
    std::string query;
    std::vector<Pos> points;
    std::string announced;
  };
  const std::vector<Case> cases = {
      {"al:100/200,100/240[25]", crosslines(240),
       "zemio: Total distance: 1000; increment: 25; points: 41 (41)\n"},
      // n = 40: the 41st point is the vertex at 1010 m, not 1000 m.
      {"al:100/200,100/240.4[25]", crosslines(240.4),
       "zemio: Total distance: 1010; increment: 25; points: 41 (41.4)\n"},
      // n = 41: the walk ends at 1000 m and the 42nd point is the vertex.
      {"al:100/200,100/240.8[25]", crosslines(240.8),
       "zemio: Total distance: 1020; increment: 25; points: 42 (41.8)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    // il_spacing is not needed along one inline.
    const RunResult r = vol.read(c.query, {"cl_spacing=25"});
    expect_line(vol, r, c.points, -100);
    EXPECT_NE(r.err.find(c.announced), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
  }
}

TEST(ArblineRead, PaddedTracesOnlyWhereAsked) {
  // pad_query changes nothing for interpolated lines (a point without data
  // is written either way); nearby points off the grid are padded.
  const std::string input = synth({"--il", "1:3", "--xl", "1:4", "--ns", "12"});
  const Volume vol(input, {"subgrid=il:1-3[1]+cl:1-4[1]"});
  const std::string line = "al:2/3,2/6[25]";  // crosslines 3..6 of 1..4
  RunResult r = vol.read(line, {"cl_spacing=25", "pad_query"});
  expect_line(vol, r, along({2, 3}, {2, 6}, 4), -100);

  for (const bool pad : {false, true}) {
    SCOPED_TRACE(pad ? "pad_query" : "no padding");
    std::vector<std::string> extra = {"cl_spacing=25", "3d_arbline"};
    if (pad) extra.push_back("pad_query");
    r = vol.read(line, extra);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<SuTrace> got = parse_su(r.out);
    ASSERT_EQ(got.size(), pad ? 4u : 2u);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].il(), 2);
      EXPECT_EQ(got[i].xl(), static_cast<int>(3 + i));
      EXPECT_EQ(got[i].trid() == MISSING_TRID, i >= 2);
    }
  }
}

// ---------------------------------------------------------------------------
// Nearby grid traces

TEST(ArblineRead, NearbyPointsAreTheGridTracesEachOnce) {
  const std::string input = synth({"--il", "1:6", "--xl", "1:6", "--ns", "20"});
  const Volume vol(input, {"subgrid=il:1-6[1]+cl:1-6[1]"});
  using Node = std::pair<int, int>;
  struct Case {
    std::string query;
    std::vector<Node> nodes;
  };
  const std::vector<Case> cases = {
      // Points at crosslines 2, 2.5, 3, 3.5, 4: a point between nodes
      // brings its cell's four corners, a point on a node the node alone,
      // and a corner met again is not repeated.
      {"al:2/2,2/4[12.5]", {{2, 2}, {2, 3}, {3, 2}, {3, 3}, {2, 4}, {3, 4}}},
      // Doubling back passes the same nodes: nothing new on the way back.
      {"al:2/2,2/4,2/2[25]", {{2, 2}, {2, 3}, {2, 4}}},
      // No spacing given: 51 points 1.41 m apart along the diagonal of two
      // cells, which bring those cells' corners and nothing else.
      {"al:1/1,3/3", {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {2, 3}, {3, 2}, {3, 3}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    const RunResult r = vol.read(c.query, {"il_spacing=25", "cl_spacing=25", "3d_arbline"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<SuTrace> got = parse_su(r.out);
    ASSERT_EQ(got.size(), c.nodes.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const SuTrace *in = vol.at(c.nodes[i].first, c.nodes[i].second);
      ASSERT_NE(in, nullptr);
      // The stored trace itself, header and all.
      EXPECT_EQ(got[i].header, in->header) << "trace " << i;
      EXPECT_EQ(got[i].samples, in->samples) << "trace " << i;
    }
  }
}

// ---------------------------------------------------------------------------
// With a fourth dimension

TEST(ArblineRead, FourthDimensionInsideOrAroundTheLine) {
  const std::string input =
      synth({"--il", "1:3", "--xl", "1:4", "--ns", "16", "--offsets", "0:200:100"});
  const Volume vol(input, {"subgrid=il:1-3[1]+cl:1-4[1]", "4thD=off:0-200[100]"});
  // (second value, offset) of each trace, in order.
  using Trace = std::pair<int, int>;
  struct Case {
    std::string query;
    std::vector<std::string> extra;
    std::vector<Trace> traces;
    std::vector<Pos> at;  // the point of each trace
  };
  const Pos p1{1, 1}, p2{1.5, 1}, p3{2, 1};
  const std::vector<Case> cases = {
      {"al:1/1,2/1[12.5]+off:100-200", {}, {{1, 100}, {1, 200}, {2, 100}, {2, 200}, {3, 100}, {3, 200}},
       {p1, p1, p2, p2, p3, p3}},
      // The offsets left out run inside each point.
      {"al:1/1,2/1[12.5]", {}, {{1, 0}, {1, 100}, {1, 200}, {2, 0}, {2, 100}, {2, 200}, {3, 0}, {3, 100}, {3, 200}},
       {p1, p1, p1, p2, p2, p2, p3, p3, p3}},
      // Offsets first: the whole line once per offset, numbered from 1 each
      // time.
      {"off:200-100[-100]+al:1/1,2/1[12.5]", {}, {{1, 200}, {2, 200}, {3, 200}, {1, 100}, {2, 100}, {3, 100}},
       {p1, p2, p3, p1, p2, p3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    const RunResult r = vol.read(c.query, {"il_spacing=25"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<SuTrace> got = parse_su(r.out);
    ASSERT_EQ(got.size(), c.traces.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("trace " + std::to_string(i));
      EXPECT_EQ(got[i].il(), 1);
      EXPECT_EQ(got[i].xl(), c.traces[i].first);
      EXPECT_EQ(got[i].offset(), c.traces[i].second);
      const Expected e = interpolate(vol, c.at[i], 0, 16, c.traces[i].second);
      ASSERT_TRUE(e.present);
      for (size_t k = 0; k < 16; ++k) EXPECT_NEAR(got[i].samples[k], e.samples[k], 1e-5);
    }
  }

  // Nearby points with the offsets inside each point: every offset of the
  // nodes a point reaches first, although the nodes are remembered after
  // the first offset.  Points at crosslines 1, 1.5 and 2.
  const RunResult r = vol.read("al:1/1,1/2[12.5]+off:0-100", {"cl_spacing=25", "3d_arbline"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::tuple<int, int, int>> got;
  for (const SuTrace &t : parse_su(r.out)) got.emplace_back(t.il(), t.xl(), t.offset());
  EXPECT_EQ(got, (std::vector<std::tuple<int, int, int>>{{1, 1, 0},
                                                         {1, 1, 100},
                                                         {1, 2, 0},
                                                         {2, 1, 0},
                                                         {2, 2, 0},
                                                         {1, 2, 100},
                                                         {2, 1, 100},
                                                         {2, 2, 100}}));
}

// ---------------------------------------------------------------------------
// Lines that cannot be measured

TEST(ArblineRead, LinesWithoutTheirSpacingsAreRefused) {
  const std::string input = synth({"--il", "1:3", "--xl", "1:3", "--ns", "10"});
  const Volume vol(input, {"subgrid=il:1-3[1]+cl:1-3[1]"});
  struct Case {
    std::string query;
    std::vector<std::string> extra;
    std::string err;
  };
  const std::string missing =
      "zemio Error: il_spacing and cl_spacing are required for arbline queries\n";
  const std::vector<Case> cases = {
      {"al:1/1,3/3", {}, missing},
      {"al:1/1,3/3", {"3d_arbline"}, missing},
      // A line across inlines needs il_spacing, whatever cl_spacing is.
      {"al:1/1,3/1", {"cl_spacing=25"}, missing},
      {"al:1/1,1/3[-25]", {"cl_spacing=25"},
       "zemio Error: Invalid arbline: the point spacing must be positive (is: -25).\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    const RunResult r = vol.read(c.query, c.extra);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.empty());
  }
}

// ---------------------------------------------------------------------------
// The F3 cube: a diagonal across it, from corner to corner

TEST(ArblineRead, DiagonalAcrossTheF3Cube) {
  const std::string path = real_data("f3_cube.su");
  if (path.empty()) GTEST_SKIP() << "f3_cube.su not available";
  const Volume vol(read_file(path), {"subgrid=il:111-133[1]+cl:875-892[1]"});
  // 22 inlines and 17 crosslines of 25 m: 695.07 m, 28 spacings of 25 m
  // and the far corner.
  const double length = 25 * std::hypot(22.0, 17.0);
  std::vector<Pos> points;
  for (int k = 0; k < 28; ++k)
    points.push_back({111 + 22 * 25.0 * k / length, 875 + 17 * 25.0 * k / length});
  points.push_back({133, 892});
  const RunResult r = vol.read("al:111/875,133/892[25]", SPACINGS_25);
  // The cube's coordinates are decimetres (scalco -10); the line's carry
  // one decimal more, as many as 32 bits hold.
  expect_line(vol, r, points, -100);
  const std::vector<SuTrace> got = parse_su(r.out);
  ASSERT_EQ(got.size(), 29u);
  // The end points are the corner traces themselves.
  EXPECT_EQ(got.front().samples, vol.at(111, 875)->samples);
  EXPECT_EQ(got.back().samples, vol.at(133, 892)->samples);
  EXPECT_EQ(got.front().ns(), 75);
  EXPECT_EQ(got.front().delrt(), 4);
}

}  // namespace
}  // namespace zemio
