// Arbitrary lines: placing the points, the grid traces each point needs,
// interpolation of samples and coordinates, and the nearby-points form.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "modules/su_header.h"
#include "query/arbline_coordinates.h"
#include "query/arbline_interpolate.h"
#include "query/arbline_nearby.h"
#include "query/arbline_walk.h"
#include "query/query_parser.h"
#include "test_support.h"

namespace zemio {
namespace {

// A grid of inlines 1..1000 and crosslines 1..1000, step 1.
arbline_grid unit_grid() { return {{1, 1000, 1}, {1, 1000, 1}}; }

struct Collected {
  std::vector<std::string> notices;
  std::vector<std::string> warnings;
  // The callbacks capture this object's address, so a Collected must stay in place and outlive the
  // call that is given its sink. Notices and warnings go to separate lists because a test may
  // expect notices while requiring that no warning came.
  arbline_messages sink() {
    return {[this](const std::string &t) { notices.push_back(t); },
            [this](const std::string &t) { warnings.push_back(t); }};
  }
};

// Takes the spacings before the grid, the reverse of arbline_points. A failed walk is recorded as
// a test failure and gives an empty vector, so a caller must check the size before it uses an
// element.
std::vector<arbline_point> walk_ok(const arbline_polyline &line, const arbline_spacings &sp,
                                   const arbline_grid &grid, Collected &messages) {
  ErrorSlot error;
  auto points = arbline_points(line, grid, sp, messages.sink(), error);
  EXPECT_FALSE(error) << error->message;
  return points ? *points : std::vector<arbline_point>{};
}

// ---------------------------------------------------------------------------
// The walk

TEST(ArblineWalk, PointCountsAndTheLastVertex) {
  // The vertices and spacing together make the polyline. metres holds the distance per inline step
  // first and per crossline step second, so {0, 25} means that only crosslines have a known
  // spacing.
  struct Case {
    const char *name;
    std::vector<arbline_vertex> vertices;
    double spacing;
    arbline_spacings metres;
    std::vector<arbline_vertex> expected;  // every point, in order
  };
  auto crosslines = [](double il, std::vector<double> cls) {
    std::vector<arbline_vertex> v;
    for (double cl : cls) v.push_back({il, cl});
    return v;
  };
  // Both ends are included, so 200 to 240 gives 41 vertices. The integer counter keeps each
  // crossline a whole number with no accumulated rounding.
  auto every_crossline = [](double il, int from, int to) {
    std::vector<arbline_vertex> v;
    for (int cl = from; cl <= to; ++cl) v.push_back({il, double(cl)});
    return v;
  };
  // 40.4 crosslines of 25 m are 1010 m, or 40.4 spacings, which rounds to 40 steps and so 41
  // points. The first 40 stand on crosslines 200 to 239. The last goes to the vertex instead of
  // crossline 240, leaving a final gap of 35 m.
  std::vector<arbline_vertex> short_by_ten = every_crossline(100, 200, 239);
  short_by_ten.push_back({100, 240.4});  // 1010 m: the 41st point is the vertex
  // 1020 m is 40.8 spacings and rounds up to 41 steps. Crossline 240 therefore keeps its own
  // point, and the extra one lies only 20 m beyond it, on the vertex.
  std::vector<arbline_vertex> one_more = every_crossline(100, 200, 240);
  one_more.push_back({100, 240.8});  // 1020 m: a 42nd point on the vertex
  // The case using this list passes a spacing of 1, which is also what the parser yields for a
  // query without a bracket. Taken literally it would give 14 steps over the length of 14.14; the
  // default diagonal step of 1.414 gives 10 steps, hence these 11 points.
  std::vector<arbline_vertex> diagonal;
  for (int k = 0; k <= 10; ++k) diagonal.push_back({10.0 + k, 20.0 + k});

  // The corner case is 7 long, so 3.5 spacings round to 4 steps. Distance 4 uses up the first
  // segment's 3 and leaves 1 for the second, giving 3/1. In the short last segment case, 10.8 / 2
  // rounds to 5 steps; the sixth point would stand at distance 10 on the long segment but is moved
  // to the end vertex. Segments of zero length add no points.
  const std::vector<Case> cases = {
      // 1000 m along one inline; il_spacing is not needed.
      {"1000 m", {{100, 200}, {100, 240}}, 25, {0, 25}, every_crossline(100, 200, 240)},
      {"1010 m", {{100, 200}, {100, 240.4}}, 25, {0, 25}, short_by_ten},
      {"1020 m", {{100, 200}, {100, 240.8}}, 25, {0, 25}, one_more},
      // n = round(L / s), ties to even: 2.5 -> 2, 3.5 -> 4, 4.5 -> 4.
      {"2.5 spacings", {{0, 0}, {0, 5}}, 2, {1, 1}, crosslines(0, {0, 2, 5})},
      {"3.5 spacings", {{0, 0}, {0, 7}}, 2, {1, 1}, crosslines(0, {0, 2, 4, 6, 7})},
      {"4.5 spacings", {{0, 0}, {0, 9}}, 2, {1, 1}, crosslines(0, {0, 2, 4, 6, 9})},
      // Around a corner the left-over distance carries into the next segment.
      {"corner", {{0, 0}, {3, 0}, {3, 4}}, 2, {1, 1}, {{0, 0}, {2, 0}, {3, 1}, {3, 3}, {3, 4}}},
      // The last point falls on the next-to-last segment, short of a last
      // segment shorter than the left-over distance: it still is the line's
      // end.
      {"short last segment", {{0, 0}, {0, 10.5}, {0.3, 10.5}}, 2, {1, 1},
       {{0, 0}, {0, 2}, {0, 4}, {0, 6}, {0, 8}, {0.3, 10.5}}},
      // No spacing given: the grid's diagonal step, sqrt(1 + 1), in the same
      // units as the distances.
      {"default spacing", {{10, 20}, {20, 30}}, 1, {1, 1}, diagonal},
      // One point given (the parser doubles it): one point.
      {"one point", {{7, 9}, {7, 9}}, 25, {25, 25}, {{7, 9}}},
      {"repeated vertices", {{0, 0}, {0, 0}, {0, 10}, {0, 10}}, 5, {1, 1},
       crosslines(0, {0, 5, 10})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Collected messages;
    const auto points = walk_ok({c.vertices, c.spacing}, c.metres, unit_grid(), messages);
    // Stops the test on a wrong count, since the loop indexes expected by the position in points,
    // and back() on an empty vector is undefined.
    ASSERT_EQ(points.size(), c.expected.size());
    for (size_t i = 0; i < points.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(points[i].number, int32_t(i + 1));
      // Points inside the line are computed from distances and may carry rounding, so they get a
      // tolerance. The end point is compared exactly further down.
      EXPECT_NEAR(points[i].il, c.expected[i].il, 1e-9);
      EXPECT_NEAR(points[i].cl, c.expected[i].cl, 1e-9);
    }
    // The last point is the last vertex itself, exactly.
    EXPECT_EQ(points.back().il, c.vertices.back().il);
    EXPECT_EQ(points.back().cl, c.vertices.back().cl);
    EXPECT_TRUE(messages.warnings.empty());
  }
}

TEST(ArblineWalk, PointsOnWholeCrosslinesAreExact) {
  // Positions are computed from the segment's start, not by adding the
  // step over and over: the 1000 m line's points are whole crosslines.
  Collected messages;
  const auto points = walk_ok({{{100, 200}, {100, 240}}, 25}, {0, 25}, unit_grid(), messages);
  ASSERT_EQ(points.size(), 41u);
  // Numbers start at 1, so point 1 is crossline 200 and point 41 is crossline 240. Exact equality
  // matters because a position slightly off a node could otherwise need neighbouring traces as
  // well.
  for (const arbline_point &p : points) EXPECT_EQ(p.cl, 199 + p.number);
}

TEST(ArblineWalk, ReportsTheLineGeometry) {
  Collected messages;
  // Forty crosslines and then ten inlines, at 25 m each, make 1000 + 250 m. That is 50 steps and
  // 51 points. The corner 100/240 is the last point of the first segment, so the second starts
  // with a skip of 25 m and its first point is 101/240.
  walk_ok({{{100, 200}, {100, 240}, {110, 240}}, 25}, {25, 25}, unit_grid(), messages);
  const std::vector<std::string> expected = {
      "Distance: 1000",
      "Distance: 250",
      "Total distance: 1250; increment: 25; points: 51 (51)",
      "skip: 0, il_inc: 0, cl_inc: 1",
      "First point: 100 / 200",
      "skip: 25, il_inc: 1, cl_inc: 0",
      "First point: 101 / 240",
  };
  EXPECT_EQ(messages.notices, expected);
  EXPECT_TRUE(messages.warnings.empty());
}

TEST(ArblineWalk, RefusesLinesItCannotMeasureOrWalk) {
  const char *spacing_text = "il_spacing and cl_spacing are required for arbline queries";
  // Domain and code are part of the expectation: a line or spacing that cannot be used is reported
  // as a survey query error, but an unusable grid step is reported in this library's own domain as
  // an inconsistency.
  struct Case {
    const char *name;
    arbline_polyline line;
    arbline_spacings metres;
    arbline_grid grid;
    const char *domain;
    int code;
    std::string message;
  };
  // Comparisons of order with a NaN are false, so a vertex holding one can slip past ordinary
  // range tests. The walk has to reject it before a length is computed from it.
  const double nan = std::nan("");
  // Only the spacing of a direction the line moves in is required, so a line along one inline
  // manages without il_spacing while a diagonal needs both. In the case with too many points, (1e9
  // - 1) * 25 m at 0.001 m makes 24999999975000 steps, plus one for the starting point.
  const std::vector<Case> cases = {
      {"no spacings", {{{1, 1}, {1, 40}}, 25}, {0, 0}, unit_grid(), SURVEY_PARSER_DOMAIN,
       SURVEY_ERROR_QUERY, spacing_text},
      {"across inlines without il_spacing", {{{1, 1}, {40, 1}}, 25}, {0, 25}, unit_grid(),
       SURVEY_PARSER_DOMAIN, SURVEY_ERROR_QUERY, spacing_text},
      {"diagonal without cl_spacing", {{{1, 1}, {40, 40}}, 25}, {25, 0}, unit_grid(),
       SURVEY_PARSER_DOMAIN, SURVEY_ERROR_QUERY, spacing_text},
      {"negative spacing", {{{1, 1}, {1, 40}}, -25}, {25, 25}, unit_grid(), SURVEY_PARSER_DOMAIN,
       SURVEY_ERROR_QUERY, "Invalid arbline: the point spacing must be positive (is: -25)."},
      {"vertex not a number", {{{1, 1}, {nan, 40}}, 25}, {25, 25}, unit_grid(),
       SURVEY_PARSER_DOMAIN, SURVEY_ERROR_QUERY, "Invalid arbline: point nan/40 is not a number."},
      {"too many points", {{{1, 1}, {1, 1e9}}, 1e-3}, {25, 25}, unit_grid(), SURVEY_PARSER_DOMAIN,
       SURVEY_ERROR_QUERY,
       "Invalid arbline: 24999999975001 points at a spacing of 0.001 m are too many."},
      {"grid step 0", {{{1, 1}, {1, 40}}, 25}, {25, 25}, {{1, 10, 0}, {1, 10, 1}},
       ZEMIO_ERROR_DOMAIN, ZEMIO_ERROR_INCONSISTENT,
       "the volume's grid steps (inline 0, crossline 1) must be positive for an arbitrary line"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ErrorSlot error;
    int visited = 0;
    // The visitor counts its calls and returns 0 to continue. The count must stay 0, which shows
    // that every one of these lines is refused before the first point is handed out, so a caller
    // has no partial output to undo.
    const int rc = arbline_walk(
        c.line, c.grid, c.metres, [&](const arbline_point &) { return ++visited, 0; }, {}, error);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(visited, 0);
    // The slot must be filled before the checks below dereference it, hence an assertion that ends
    // the test.
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(c.domain, c.code)) << error->domain << " " << error->code;
    EXPECT_EQ(error->message, c.message);
  }
}

TEST(ArblineWalk, AVisitorCanStopTheWalk) {
  ErrorSlot error;
  std::vector<int32_t> seen;
  const int rc = arbline_walk(
      {{{1, 1}, {1, 40}}, 1}, unit_grid(), {25, 25},
      [&](const arbline_point &p) {
        seen.push_back(p.number);
        // A nonzero result ends the walk after the current point and comes back unchanged from
        // arbline_walk. The error slot stays empty, which lets a caller tell its own stop from a
        // refusal, where the result is -1 and the slot is filled.
        return p.number == 2 ? 7 : 0;
      },
      {}, error);
  EXPECT_EQ(rc, 7);
  EXPECT_FALSE(error);
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2}));
}

TEST(ArblineWalk, PolylineFromAParsedQuery) {
  struct Case {
    const char *text;
    std::vector<arbline_vertex> vertices;
    double spacing;
  };
  // The text gives inline before crossline, and fractions are kept. Without a bracket the spacing
  // is 1, which the walk takes as a request for the grid's diagonal step. A single position
  // becomes two equal vertices, a line of length zero.
  const std::vector<Case> cases = {
      {"al:100/200,100/240[25]", {{100, 200}, {100, 240}}, 25},
      {"al:10.5/20,30/60.25,20/80", {{10.5, 20}, {30, 60.25}, {20, 80}}, 1},
      {"al:10/20", {{10, 20}, {10, 20}}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ErrorSlot error;
    // The null first argument stands where a volume could be given; these absolute positions parse
    // without one.
    const auto q = query_parse(nullptr, c.text, error);
    ASSERT_TRUE(q) << (error ? error->message : "");
    ASSERT_EQ(q->items.size(), 1u);
    const arbline_polyline line = arbline_from_item(q->items.front());
    ASSERT_EQ(line.vertices.size(), c.vertices.size());
    for (size_t i = 0; i < c.vertices.size(); ++i) {
      EXPECT_EQ(line.vertices[i].il, c.vertices[i].il);
      EXPECT_EQ(line.vertices[i].cl, c.vertices[i].cl);
    }
    EXPECT_EQ(line.spacing, c.spacing);
  }
}

// ---------------------------------------------------------------------------
// Which grid traces a point needs

TEST(ArblineCell, NeighboursAndWeights) {
  // Inlines 10, 12, ... 20; crosslines 100, 105, ... 130.
  const arbline_grid grid{{10, 20, 2}, {100, 130, 5}};
  struct N {
    int32_t il, cl;
    double weight;
    bool in_grid;
  };
  struct Case {
    const char *name;
    double il, cl;
    bool exact;
    std::vector<N> expected;
  };
  // At 14.5/111 the point is a quarter of the way from inline 14 to 16 and a fifth of the way from
  // crossline 110 to 115. The weights are the products 0.75 * 0.8 = 0.6, 0.75 * 0.2 = 0.15, 0.25 *
  // 0.8 = 0.2 and 0.25 * 0.2 = 0.05. Neighbours are ordered by inline, then crossline, and those
  // of zero weight are left out so that their traces need not exist.
  const std::vector<Case> cases = {
      {"on a node", 14, 110, true, {{14, 110, 1, true}}},
      {"within rounding of a node", 14 - 1e-10, 110 + 1e-10, true, {{14, 110, 1, true}}},
      {"on an inline between crosslines", 14, 111, false,
       {{14, 110, 0.8, true}, {14, 115, 0.2, true}}},
      {"on a crossline between inlines", 14.5, 110, false,
       {{14, 110, 0.75, true}, {16, 110, 0.25, true}}},
      {"inside a cell", 14.5, 111, false,
       {{14, 110, 0.6, true}, {14, 115, 0.15, true}, {16, 110, 0.2, true}, {16, 115, 0.05, true}}},
      // Along the last inline: the next inline does not exist and is not
      // needed.
      {"along the last inline", 20, 127.5, false, {{20, 125, 0.5, true}, {20, 130, 0.5, true}}},
      {"past the last inline", 20.5, 110, false, {{20, 110, 0.75, true}, {22, 110, 0.25, false}}},
      // Below the first node the cell is the one further down, outside the
      // grid: never a cell inside it weighted to reach outward.
      {"below the first inline", 9, 110, false, {{8, 110, 0.5, false}, {10, 110, 0.5, true}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const arbline_cell cell = arbline_cell_of(c.il, c.cl, grid);
    EXPECT_EQ(cell.exact, c.exact);
    ASSERT_EQ(cell.needed().size(), c.expected.size());
    // Derived from the expected neighbours: a cell counts as off the grid as soon as one trace it
    // needs lies outside, even if the others are inside.
    bool off = false;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(cell.needed()[i].il, c.expected[i].il);
      EXPECT_EQ(cell.needed()[i].cl, c.expected[i].cl);
      EXPECT_NEAR(cell.needed()[i].weight, c.expected[i].weight, 1e-12);
      EXPECT_EQ(cell.needed()[i].in_grid, c.expected[i].in_grid);
      off = off || !c.expected[i].in_grid;
    }
    EXPECT_EQ(cell.off_grid(), off);
  }
}

TEST(ArblineCell, PlanOfAWholeLine) {
  // The 1000 m line: every point is a node; then the same line shifted by
  // half an inline: every point takes two inlines half and half.
  struct Case {
    double il;
    int count;
  };
  for (const Case c : {Case{100, 1}, Case{100.5, 2}}) {
    SCOPED_TRACE(c.il);
    ErrorSlot error;
    // The plan pairs each point of the walk with its cell. At 25 m per crossline and a spacing of
    // 25, each of the 41 points lands on a whole crossline, so only the inline decides how many
    // traces are needed.
    const auto plan = arbline_plan({{{c.il, 200}, {c.il, 240}}, 25}, unit_grid(), {25, 25}, {},
                                   error);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->size(), 41u);
    for (const arbline_planned_point &p : *plan) {
      SCOPED_TRACE(p.point.number);
      ASSERT_EQ(p.cell.count, c.count);
      EXPECT_EQ(p.cell.exact, c.count == 1);
      for (int i = 0; i < c.count; ++i) {
        // With one neighbour only inline 100 is used, at weight 1. At 100.5 the second pass
        // expects inline 101, and both weights are 0.5.
        EXPECT_EQ(p.cell.neighbours[i].il, 100 + i);
        EXPECT_EQ(p.cell.neighbours[i].cl, 199 + p.point.number);
        EXPECT_DOUBLE_EQ(p.cell.neighbours[i].weight, 1.0 / c.count);
      }
    }
  }
  ErrorSlot error;
  // A line the walk refuses gives no plan at all, and the reason is passed on through the error
  // slot.
  EXPECT_FALSE(arbline_plan({{{1, 1}, {1, 40}}, 25}, unit_grid(), {0, 0}, {}, error));
  EXPECT_TRUE(error);
}

TEST(ArblineCell, FloorsBelowZeroAndStaysDefinedFarAway) {
  // Negative numbering: -0.5 lies between -1 and 0, not at or above 0.
  const arbline_grid grid{{-10, 10, 1}, {-10, 10, 1}};
  // Plain conversion to an integer truncates toward zero and would turn -0.5 into 0, choosing
  // inlines 0 and 1. The index has to be rounded down to get -1 and 0.
  const arbline_cell cell = arbline_cell_of(-0.5, 3, grid);
  ASSERT_EQ(cell.count, 2);
  EXPECT_EQ(cell.needed()[0].il, -1);
  EXPECT_EQ(cell.needed()[1].il, 0);

  // Converting a double this large to a 32-bit integer is undefined in C++, so the position must
  // be handled before any such conversion. Only the off-grid result is checked here, not which
  // neighbours are named.
  const arbline_cell far = arbline_cell_of(1e300, -1e300, grid);
  EXPECT_TRUE(far.off_grid());
}

// ---------------------------------------------------------------------------
// Interpolation

// A field bilinear in inline and crossline, different for every sample:
// bilinear interpolation must give back its value at any point.
double field(double il, double cl, int j) {
  // The product of il and cl makes the surface twisted rather than flat, so using only three
  // corners or swapping two weights shows up. The terms in j separate the samples: at 10/100,
  // sample 0 is -7 and sample 1 is -5.01.
  return 3.0 + 0.5 * il - 0.25 * cl + 0.01 * il * cl + 2.0 * j - 0.001 * j * il;
}

// Traces are keyed by inline and crossline, in that order. for_cell hands out pointers into the
// sources map, so the object must outlive them, and an entry must not be erased while such a
// pointer is in use.
struct FieldTraces {
  static constexpr int NS = 16;
  std::map<std::pair<int32_t, int32_t>, std::vector<float>> samples;
  std::map<std::pair<int32_t, int32_t>, su_coordinates> coords;
  std::map<std::pair<int32_t, int32_t>, arbline_source> sources;

  // Source x = 1000.0 m + 12.5 m per inline + 3 m per crossline, stored in
  // decimetres (scalco -10); receivers 10 m further east, 5 m north.
  explicit FieldTraces(const arbline_grid &grid) {
    for (int32_t il = grid.il.first; il <= grid.il.last; il += grid.il.step) {
      for (int32_t cl = grid.cl.first; cl <= grid.cl.last; cl += grid.cl.step) {
        std::vector<float> &s = samples[{il, cl}];
        for (int j = 0; j < NS; ++j) s.push_back(static_cast<float>(field(il, cl, j)));
        const int32_t sx = 10000 + 125 * il + 30 * cl;
        const int32_t sy = 50000 + 7 * il - 11 * cl;
        // The order is scale, source x and y, receiver x and y. For 10/100, source x is 10000 +
        // 1250 + 3000 = 14250, which the scale of -10 makes 1425.0 m.
        coords[{il, cl}] = {-10, sx, sy, sx + 100, sy + 50};
      }
    }
    for (auto &[key, s] : samples) sources[key] = {s, coords[key]};
  }

  // The traces a cell names, null for those absent.
  std::vector<const arbline_source *> for_cell(const arbline_cell &cell) const {
    // The result has one entry per needed neighbour, in the same order, because arbline_combine
    // pairs traces and weights by position. An absent trace must keep its place as null; dropping
    // it would give a count mismatch instead of a missing trace.
    std::vector<const arbline_source *> out;
    for (const arbline_neighbour &n : cell.needed()) {
      auto it = sources.find({n.il, n.cl});
      out.push_back(it == sources.end() ? nullptr : &it->second);
    }
    return out;
  }
};

TEST(ArblineInterpolate, ReproducesABilinearField) {
  const arbline_grid grid{{10, 20, 2}, {100, 130, 5}};
  const FieldTraces traces(grid);
  struct Case {
    double il, cl;
  };
  const std::vector<Case> cases = {{14, 110}, {14, 111}, {14.5, 110}, {14.5, 111},
                                   {10.1, 129.9}, {19.99, 100.01}, {20, 127.5}, {11, 102.5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.il << "/" << c.cl);
    const arbline_cell cell = arbline_cell_of(c.il, c.cl, grid);
    const auto sources = traces.for_cell(cell);
    // The output is sized before the call, and its length is the number of samples expected from
    // each neighbour.
    std::vector<float> out(FieldTraces::NS);
    arbline_trace_words words;
    ErrorSlot error;
    ASSERT_EQ(arbline_combine(cell, sources, out, words, error), 0) << error->message;
    EXPECT_FALSE(words.missing);
    for (int j = 0; j < FieldTraces::NS; ++j) {
      const double want = field(c.il, c.cl, j);
      // The inputs were rounded to float, so the result can't equal the double value exactly. The
      // relative part of the tolerance covers large values and the fixed part those near zero.
      EXPECT_NEAR(out[j], want, 1e-5 * std::fabs(want) + 1e-5) << "sample " << j;
    }
    // Coordinates are linear in il and cl: the interpolated ones are the
    // exact values at the point, stored with two more decimals (scalco
    // -10 -> -1000, values x100), truncated.
    const double sx = 10000 + 125 * c.il + 30 * c.cl;
    const double sy = 50000 + 7 * c.il - 11 * c.cl;
    EXPECT_EQ(words.coordinates.scalco, -1000);
    // Truncation loses less than one stored unit, hence the tolerance of 1. At 14.5/111, sx is
    // 10000 + 1812.5 + 3330 = 15142.5 decimetres, stored as 1514250.
    EXPECT_NEAR(words.coordinates.sx, sx * 100, 1.0);
    EXPECT_NEAR(words.coordinates.sy, sy * 100, 1.0);
    EXPECT_NEAR(words.coordinates.gx, (sx + 100) * 100, 1.0);
    EXPECT_NEAR(words.coordinates.gy, (sy + 50) * 100, 1.0);
  }
}

TEST(ArblineInterpolate, ANodeIsCopiedUnchanged) {
  const arbline_grid grid{{1, 3, 1}, {1, 3, 1}};
  // Values that arithmetic would disturb: -0, a denormal, a NaN payload.
  const std::vector<float> node = {-0.0f, 1e-40f, std::bit_cast<float>(0x7FC01234u), 0.1f,
                                   -3.4e38f};
  const arbline_source source{node, {-100, 1234567, -7654321, 42, -42}};
  const arbline_cell cell = arbline_cell_of(2, 2, grid);
  ASSERT_TRUE(cell.exact);
  std::vector<float> out(node.size());
  arbline_trace_words words;
  ErrorSlot error;
  const arbline_source *sources[] = {&source};
  ASSERT_EQ(arbline_combine(cell, sources, out, words, error), 0);
  // Bits are compared because a float comparison would accept +0 for -0 and would reject a NaN
  // even against itself.
  for (size_t j = 0; j < node.size(); ++j)
    EXPECT_EQ(std::bit_cast<uint32_t>(out[j]), std::bit_cast<uint32_t>(node[j])) << j;
  // Only the samples are a plain copy. The coordinates are still brought to the finest scale that
  // fits: -100 becomes -10000 and each value is multiplied by 100, which keeps the positions the
  // same.
  const su_coordinates expected{-10000, 123456700, -765432100, 4200, -4200};
  EXPECT_EQ(words.coordinates, expected);
}

TEST(ArblineInterpolate, AMissingNeighbourGivesANaNTrace) {
  const arbline_grid grid{{10, 20, 2}, {100, 130, 5}};
  FieldTraces traces(grid);
  // Only the sources entry goes, as that is the map for_cell searches; a lookup of 16/115 now
  // yields null.
  traces.sources.erase({16, 115});  // a hole in the survey
  struct Case {
    const char *name;
    double il, cl;
    bool missing;
  };
  // A hole matters only when the point needs that trace. 16/112 needs 16/110 and 16/115 and 15/115
  // needs 14/115 and 16/115, so both hit it. 16/110 is a node needing just itself, and 17/121 uses
  // crosslines 120 and 125.
  const std::vector<Case> cases = {
      {"cell with the hole as a corner", 14.5, 111, true},
      {"node beside the hole", 16, 110, false},
      {"inline through the hole", 16, 112, true},
      {"crossline through the hole", 15, 115, true},
      {"cell elsewhere", 17, 121, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const arbline_cell cell = arbline_cell_of(c.il, c.cl, grid);
    // The output starts at 5, so a trace that was left untouched can't pass for one filled with
    // NaN.
    std::vector<float> out(FieldTraces::NS, 5.0f);
    arbline_trace_words words;
    ErrorSlot error;
    // A missing neighbour is not a failure: the call returns 0 and says so through words.missing,
    // so a line can continue across a hole.
    ASSERT_EQ(arbline_combine(cell, traces.for_cell(cell), out, words, error), 0);
    EXPECT_EQ(words.missing, c.missing);
    if (!c.missing) continue;
    for (float v : out) EXPECT_EQ(std::bit_cast<uint32_t>(v), 0x7FC00000u);
    EXPECT_EQ(words.coordinates, su_coordinates{});
  }
}

TEST(ArblineInterpolate, NeighboursOnDifferentScalesAreBroughtToOne) {
  const arbline_grid grid{{1, 2, 1}, {1, 1, 1}};
  const std::vector<float> s = {1, 2};
  // Both at x = 1000.0 m and 1200.0 m: decimetres, then centimetres.
  const arbline_source a{s, {-10, 10000, 0, 12000, 0}};
  const arbline_source b{s, {-100, 100000, 0, 120000, 0}};
  const arbline_cell cell = arbline_cell_of(1.5, 1, grid);
  ASSERT_EQ(cell.count, 2);
  std::vector<float> out(2);
  arbline_trace_words words;
  ErrorSlot error;
  const arbline_source *sources[] = {&a, &b};
  ASSERT_EQ(arbline_combine(cell, sources, out, words, error), 0);
  // Averaging the stored numbers directly would give (10000 + 100000) / 2 = 55000, which is a
  // position in neither scale. With both neighbours at 1000.0 m the answer must be 1000.0 m,
  // written as 1000000 at scale -1000, two decimals finer than the decimetre source.
  EXPECT_EQ(words.coordinates, (su_coordinates{-1000, 1000000, 0, 1200000, 0}));
}

TEST(ArblineInterpolate, RefusesSourcesThatDoNotMatchTheCell) {
  const arbline_grid grid{{1, 2, 1}, {1, 2, 1}};
  const std::vector<float> two = {1, 2};
  const arbline_source source{two, {}};
  // Halfway between the inlines and on a crossline, so exactly two traces are needed. Both
  // refusals below are measured against that count.
  const arbline_cell cell = arbline_cell_of(1.5, 1, grid);  // two neighbours
  std::vector<float> out(2);
  arbline_trace_words words;
  {
    ErrorSlot error;
    const arbline_source *one[] = {&source};
    EXPECT_EQ(arbline_combine(cell, one, out, words, error), -1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "arbitrary line point: traces given (1, expected 2)");
  }
  {
    ErrorSlot error;
    // The output length sets the requirement: asking for three samples from traces of two is
    // refused.
    std::vector<float> longer(3);
    const arbline_source *both[] = {&source, &source};
    EXPECT_EQ(arbline_combine(cell, both, longer, words, error), -1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "arbitrary line point: samples in a neighbour trace (2, expected 3)");
  }
}

// ---------------------------------------------------------------------------
// Coordinates

TEST(ArblineCoordinates, BestPrecisionThatFits) {
  // The input values are doubles in units of the given scale, so they can carry fractions from
  // interpolation. The output holds the new scale word first, then the four stored integers.
  struct Case {
    const char *name;
    int32_t scalco;
    coordinate_values in;
    su_coordinates out;
  };
  // One scale serves all four values, so the largest decides. 60742329 * 100 exceeds the 32-bit
  // limit of 2147483647 but * 10 fits, so the easting also gets just one more decimal. For a
  // multiplying source, 5 at scale 10 means 50, rewritten as 500 at -10. A scale that is not a
  // power of ten is kept and the values only lose their fraction. Truncation goes toward zero:
  // -1234.5 becomes -1234, not -1235.
  const std::vector<Case> cases = {
      {"cm source", -100, {1234, -5, 0, 7}, {-10000, 123400, -500, 0, 700}},
      {"no scale", 0, {1.5, 2, 3, 4}, {-100, 150, 200, 300, 400}},
      {"scale 1", 1, {1.5, 2, 3, 4}, {-100, 150, 200, 300, 400}},
      {"dm source, easting fits two decimals", -10, {6201819, 0, 0, 0}, {-1000, 620181900, 0, 0, 0}},
      // The northing fits only one decimal more, so all four get one.
      {"dm source, northing fits one decimal", -10, {6201819, 60742329, 0, 0},
       {-100, 62018190, 607423290, 0, 0}},
      {"multiplying source", 10, {5, 5, 5, 5}, {-10, 500, 500, 500, 500}},
      {"coarse multiplying source", 1000, {5, 5, 5, 5}, {10, 500, 500, 500, 500}},
      {"one decimal fits", -100, {1.5e8, 0, 0, 0}, {-1000, 1500000000, 0, 0, 0}},
      {"no decimal fits", -100, {3e8, 0, 0, 0}, {-100, 300000000, 0, 0, 0}},
      {"truncated toward zero", 1, {-12.345, 12.345, 0, 0}, {-100, -1234, 1234, 0, 0}},
      // The scale word is two bytes: -10000 cannot get finer.
      {"finest SEG-Y scale", -10000, {12345, 0, 0, 0}, {-10000, 12345, 0, 0, 0}},
      {"one step from the finest", -1000, {12345, 0, 0, 0}, {-10000, 123450, 0, 0, 0}},
      {"not a power of ten", -5, {12.7, 0, 0, 0}, {-5, 12, 0, 0, 0}},
      // Only mixed scales can give values that do not fit at all.
      {"too large unscaled", 1, {3e9, 0, 0, 0}, {10, 300000000, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_max_precision(c.scalco, c.in), c.out);
  }
}

TEST(ArblineCoordinates, InPlaceOnAHeader) {
  unsigned char header[SU_HDR_BYTES] = {};
  // The scale must be in the header before the call: this form reads the source scale from there,
  // then overwrites it together with the four coordinates.
  su_set_i16(header, SU_SCALCO, -100);
  get_max_precision(header, 10.25, 20, 30, 40);
  EXPECT_EQ(su_get_i16(header, SU_SCALCO), -10000);
  EXPECT_EQ(su_get_i32(header, SU_SX), 1025);
  EXPECT_EQ(su_get_i32(header, SU_SY), 2000);
  EXPECT_EQ(su_get_i32(header, SU_GX), 3000);
  EXPECT_EQ(su_get_i32(header, SU_GY), 4000);
  EXPECT_EQ(su_read_coordinates(header), (su_coordinates{-10000, 1025, 2000, 3000, 4000}));
}

// ---------------------------------------------------------------------------
// Nearby points

using NodeList = std::vector<std::pair<int32_t, int32_t>>;

NodeList nearby_along(const arbline_polyline &line, const arbline_spacings &sp,
                      const arbline_grid &grid) {
  // One set is shared by all points of the walk, and this is what suppresses repeats. It is new
  // for each call, so one line's nodes can't hide those of the next.
  arbline_seen_nodes seen;
  NodeList out;
  ErrorSlot error;
  const int rc = arbline_walk(
      line, grid, sp,
      [&](const arbline_point &p) {
        for (const arbline_node &n : arbline_new_nodes_near(p.il, p.cl, grid, seen))
          out.emplace_back(n.il, n.cl);
        return 0;
      },
      {}, error);
  EXPECT_EQ(rc, 0);
  return out;
}

TEST(ArblineNearby, EveryNodeOnceInTheOrderReached) {
  struct Case {
    const char *name;
    arbline_polyline line;
    NodeList expected;
  };
  // The first point, 1.5/1, lies on a crossline yet yields all four corners of its cell, unlike
  // interpolation, which would drop the two of zero weight. 1.5/1.5 adds nothing, 1.5/2 adds
  // crossline 3 on both inlines, 1.5/2.5 adds nothing and 1.5/3 adds crossline 4.
  const NodeList along = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {1, 3}, {2, 3}, {1, 4}, {2, 4}};
  const std::vector<Case> cases = {
      // Points at crosslines 1, 1.5, ... 3 between inlines 1 and 2:
      // consecutive points share their corners.
      {"along", {{{1.5, 1}, {1.5, 3}}, 0.5}, along},
      // Doubling back reaches nothing new.
      {"there and back", {{{1.5, 1}, {1.5, 3}, {1.5, 1}}, 0.5}, along},
      // Points on nodes are their own single neighbour.
      {"on nodes", {{{3, 3}, {3, 7}}, 2}, {{3, 3}, {3, 5}, {3, 7}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nearby_along(c.line, {1, 1}, unit_grid()), c.expected);
  }
}

TEST(ArblineNearby, NodesOffTheGrid) {
  const arbline_grid grid{{1, 10, 1}, {1, 10, 1}};
  arbline_seen_nodes seen;
  const auto first = arbline_new_nodes_near(10.5, 5, grid, seen);
  // The corners are 10/5, 10/6, 11/5 and 11/6, in that order. Nodes outside the grid are returned
  // with a flag rather than dropped, so the caller decides what to do with them.
  ASSERT_EQ(first.size(), 4u);
  EXPECT_TRUE(first[0].in_grid);
  EXPECT_FALSE(first[2].in_grid);  // inline 11
  // The same off-grid node is also produced once.
  const auto again = arbline_new_nodes_near(10.5, 6, grid, seen);
  EXPECT_EQ(again, (std::vector<arbline_node>{{10, 7, true}, {11, 7, false}}));
  // Positions beyond 32-bit numbers name no location at all.
  EXPECT_TRUE(arbline_nodes_near(1e15, 5.5, grid).empty());
}

// ---------------------------------------------------------------------------
// A diagonal line across the F3 cube (inlines 111..133, crosslines
// 875..892, 25 m bins, coordinates in decimetres), read straight from the
// SU file: nodes copy the real traces, everything else lies between its
// neighbours.

struct SuTrace {
  std::vector<unsigned char> header;
  std::vector<float> samples;
};

std::map<std::pair<int32_t, int32_t>, SuTrace> read_su_grid(const std::string &path) {
  std::map<std::pair<int32_t, int32_t>, SuTrace> traces;
  std::ifstream in(path, std::ios::binary);
  // The loop ends when a complete header can no longer be read. A file that did not open therefore
  // gives an empty map, which the caller's check of the trace count catches.
  for (;;) {
    SuTrace t;
    t.header.resize(SU_HDR_BYTES);
    if (!in.read(reinterpret_cast<char *>(t.header.data()), SU_HDR_BYTES)) break;
    // The sample count comes from each trace's own header and also determines where the next
    // header begins.
    t.samples.resize(su_get_u16(t.header.data(), SU_NS));
    in.read(reinterpret_cast<char *>(t.samples.data()),
            static_cast<std::streamsize>(t.samples.size() * sizeof(float)));
    const int32_t il = su_get_i32(t.header.data(), SU_INLINE);
    const int32_t cl = su_get_i32(t.header.data(), SU_CROSSLINE);
    // The keys are read out of the header before the trace is moved. If a location occurs twice,
    // the later trace replaces the earlier one.
    traces[{il, cl}] = std::move(t);
  }
  return traces;
}

TEST(ArblineInterpolate, DiagonalAcrossF3) {
  const std::string path = testing::real_data("f3_cube.su");
  if (path.empty()) GTEST_SKIP() << "f3_cube.su not available";
  const auto traces = read_su_grid(path);
  // 23 inlines times 18 crosslines is 414, so the map holds a trace for each node of the grid
  // below and the lookups with at() find their traces.
  ASSERT_EQ(traces.size(), 414u);
  const arbline_grid grid{{111, 133, 1}, {875, 892, 1}};

  Collected messages;
  // Half a bin diagonal apart: 17 bins diagonally make 34 spacings, and
  // every second point falls on a node.
  const double half_diagonal = 25 * std::sqrt(2.0) / 2;
  const auto points =
      walk_ok({{{111, 875}, {128, 892}}, half_diagonal}, {25, 25}, grid, messages);
  ASSERT_EQ(points.size(), 35u);

  int exact = 0;
  for (const arbline_point &p : points) {
    SCOPED_TRACE(p.number);
    const arbline_cell cell = arbline_cell_of(p.il, p.cl, grid);
    ASSERT_FALSE(cell.off_grid());
    // The sources are collected completely before pointers to them are taken in a second loop; a
    // push_back that reallocates the vector would leave earlier pointers dangling.
    std::vector<arbline_source> held;
    for (const arbline_neighbour &n : cell.needed()) {
      const SuTrace &t = traces.at({n.il, n.cl});
      held.push_back({t.samples, su_read_coordinates(t.header.data())});
    }
    std::vector<const arbline_source *> sources;
    for (const arbline_source &s : held) sources.push_back(&s);
    std::vector<float> out(75);
    arbline_trace_words words;
    ErrorSlot error;
    ASSERT_EQ(arbline_combine(cell, sources, out, words, error), 0);
    ASSERT_FALSE(words.missing);
    // Decimetres (-10); the northings fit one more decimal, not two.
    EXPECT_EQ(words.coordinates.scalco, -100);
    if (cell.exact) {
      ++exact;
      EXPECT_EQ(0, std::memcmp(out.data(), held[0].samples.data(), out.size() * sizeof(float)));
      // Going from scale -10 to -100 multiplies each stored number by 10 without moving the
      // position.
      EXPECT_EQ(words.coordinates.sx, held[0].coordinates.sx * 10);
      EXPECT_EQ(words.coordinates.sy, held[0].coordinates.sy * 10);
      continue;
    }
    for (size_t j = 0; j < out.size(); ++j) {
      // Bilinear weights are not negative and sum to one, so a result can't leave the range of its
      // neighbours. The bounds are widened by a thousandth of their size to allow for rounding.
      float lo = held[0].samples[j], hi = lo;
      for (const arbline_source &s : held) lo = std::min(lo, s.samples[j]), hi = std::max(hi, s.samples[j]);
      EXPECT_GE(out[j], lo - 1e-3f * std::fabs(lo)) << j;
      EXPECT_LE(out[j], hi + 1e-3f * std::fabs(hi)) << j;
    }
  }
  // Points 1, 3, 5 and so on to 35 fall on nodes, which makes 18. A smaller count would mean that
  // rounding along the diagonal had pushed a point off its node.
  EXPECT_EQ(exact, 18);
}

}  // namespace
}  // namespace zemio
