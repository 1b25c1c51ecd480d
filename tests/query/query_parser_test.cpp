// The query parser, against hand-made volume headers and without a volume.
#include "query/query_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/tile_index.h"
#include "modules/module.h"

namespace zemio {
namespace {

// Volumes the cases parse against.
enum class Vol {
  none,
  odd3d,    // 3D, inlines 1, 3, ... 99; crosslines 1..200; offsets 0..3000 step 100; time
  wide3d,   // 3D, inlines 1..1000; crosslines 1..1000; no fourth dimension; time
  line2d,   // 2D line on cmp 100..500; no fourth dimension; time
  depth3d,  // like wide3d, but depth (dm), 0..10000 dm
};

idx_hdr make_header(Vol v) {
  idx_hdr h;
  h.max_bin_count = 1;
  h.samples_per_brick = 32;
  h.il_tile_width = 10;
  h.cl_tile_width = 10;
  h.trace_ns = 1000;
  h.trace_dt = 4000;  // 4 ms
  h.trace_delrt = 0;
  h.vertical_dimension = 1;
  h.survey_type = 3;
  h.second_field = TRACE_CL;
  h.il_increment = h.cl_increment = h.fourth_increment = 1;
  switch (v) {
    case Vol::odd3d:
      h.il_min = 1, h.il_max = 99, h.il_increment = 2;
      h.cl_min = 1, h.cl_max = 200;
      h.fourth_field = TRACE_OFF;
      h.fourth_min = 0, h.fourth_max = 3000, h.fourth_increment = 100;
      break;
    case Vol::wide3d:
      h.il_min = 1, h.il_max = 1000, h.cl_min = 1, h.cl_max = 1000;
      break;
    case Vol::line2d:
      h.survey_type = 2;
      h.second_field = TRACE_CMP;
      h.cl_min = 100, h.cl_max = 500;
      break;
    case Vol::depth3d:
      h.il_min = 1, h.il_max = 1000, h.cl_min = 1, h.cl_max = 1000;
      h.vertical_dimension = 2;
      h.trace_dt = 10;  // 1 m
      break;
    case Vol::none:
      break;
  }
  return h;
}

// Owns the header a query_volume points at.
struct TestVolume {
  explicit TestVolume(Vol v) : header(make_header(v)) {
    volume.header = &header;
    volume.tile_bytes = 1 << 20;
    volume.hdr_brick_bytes = 500;
    volume.ns_brick_bytes = 1000;
    volume.cache_limit = uint64_t(2048) << 20;
  }
  idx_hdr header;
  query_volume volume;
};

// "il:5-9[2]+cl:1-200[1]": every item, in sort order.
std::string show(const query &q) {
  std::string out;
  for (const query_item &item : q.items) {
    if (!out.empty()) out += "+";
    out += query_item_to_string(item, true);
  }
  return out;
}

class QueryParserTest : public ::testing::Test {
 protected:
  // Parses `text`, with or without a volume; stderr is captured in `err`.
  std::optional<query> parse(Vol v, const char *text) {
    std::optional<TestVolume> tv;
    if (v != Vol::none) tv.emplace(v);
    if (tv) {
      tv->volume.interactive = interactive;
      tv->volume.full_headers = full_headers;
    }
    ::testing::internal::CaptureStderr();
    auto q = query_parse(tv ? &tv->volume : nullptr, text, error);
    err = ::testing::internal::GetCapturedStderr();
    return q;
  }

  // How the run parses: its interactive protocol, full_headers.
  int interactive = 0;
  bool full_headers = false;
  ErrorSlot error;
  std::string err;
};

struct ParseCase {
  const char *text;
  Vol vol;
  const char *expected;  // the parsed query, when it parses
};

TEST_F(QueryParserTest, ParsesAndCompletes) {
  const std::vector<ParseCase> cases = {
      // "*" is every indexed dimension, in the order inline, second, fourth.
      {"*", Vol::odd3d, "il:1-99[2]+cl:1-200[1]+off:0-3000[100]"},
      {"  *\t", Vol::odd3d, "il:1-99[2]+cl:1-200[1]+off:0-3000[100]"},
      {"*", Vol::none, ""},
      {"*", Vol::line2d, "cmp:100-500[1]"},
      // The user's fields run outermost, what is left out innermost.
      {"cl:5", Vol::odd3d, "cl:5-5[1]+il:1-99[2]+off:0-3000[100]"},
      {"off:200+cl:7", Vol::odd3d, "off:200-200[100]+cl:7-7[1]+il:1-99[2]"},
      {"IL:3", Vol::odd3d, "il:3-3[2]+cl:1-200[1]+off:0-3000[100]"},
      {"inline:3+Crossline:4", Vol::odd3d, "il:3-3[2]+cl:4-4[1]+off:0-3000[100]"},
      {"cmp:200", Vol::line2d, "cmp:200-200[1]"},
      // Grid snapping on inlines 1, 3, 5, ...: the start moves towards the end.
      {"il:4-9+cl:1", Vol::odd3d, "il:5-9[2]+cl:1-1[1]+off:0-3000[100]"},
      {"il:9-4+cl:1", Vol::odd3d, "il:9-4[-2]+cl:1-1[1]+off:0-3000[100]"},
      {"il:8-3+cl:1", Vol::odd3d, "il:7-3[-2]+cl:1-1[1]+off:0-3000[100]"},
      {"il:4+cl:1", Vol::odd3d, "il:4-4[2]+cl:1-1[1]+off:0-3000[100]"},
      // A start below the volume keeps its own lattice when clipped.
      {"il:-4-10+cl:1", Vol::odd3d, "il:1-10[2]+cl:1-1[1]+off:0-3000[100]"},
      {"il:0-50[3]+cl:1", Vol::odd3d, "il:3-50[3]+cl:1-1[1]+off:0-3000[100]"},
      // An explicit step is not snapped.
      {"il:10-16[2],30+cl:5", Vol::odd3d, "il:10-16[2],30-30[2]+cl:5-5[1]+off:0-3000[100]"},
      {"il:*[-2]+cl:1", Vol::odd3d, "il:99-1[-2]+cl:1-1[1]+off:0-3000[100]"},
      {"il:*[4]+cl:1", Vol::odd3d, "il:1-99[4]+cl:1-1[1]+off:0-3000[100]"},
      {"il:50-*+cl:*-3", Vol::odd3d, "il:51-99[2]+cl:1-3[1]+off:0-3000[100]"},
      // Ends beyond the volume are clipped, from whichever side they run.
      {"il:90-500+cl:1", Vol::odd3d, "il:91-99[2]+cl:1-1[1]+off:0-3000[100]"},
      {"il:121-1[-3]+cl:1", Vol::odd3d, "il:97-1[-3]+cl:1-1[1]+off:0-3000[100]"},
      {"cl:5,9,20-30+il:1", Vol::odd3d, "cl:5-5[1],9-9[1],20-30[1]+il:1-1[2]+off:0-3000[100]"},
      // (n): n values whose step is a whole number of grid steps.
      {"il:100-200(11)", Vol::none, "il:100-200[10]"},
      {"il:100-105(11)", Vol::none, "il:100-110[1]"},
      {"il:200-100(11)", Vol::none, "il:200-100[-10]"},
      {"il:1-99(3)+cl:1", Vol::odd3d, "il:1-97[48]+cl:1-1[1]+off:0-3000[100]"},
      {"il:990-995(11)+cl:1", Vol::wide3d, "il:990-1000[1]+cl:1-1[1]"},
      // Without a volume: no completion, no clipping, no snapping, step 1.
      {"il:4-9+cl:1-5[2]", Vol::none, "il:4-9[1]+cl:1-5[2]"},
      {"il:9-4", Vol::none, "il:9-4[-1]"},
      {"il:*", Vol::none, "il:-2147483648-2147483647[1]"},
      {"off:0-3000[50]", Vol::none, "off:0-3000[50]"},
      {"il:1.5-3", Vol::none, "il:2-3[1]"},
      // time/depth in ms/m become us/dm, clipped to the trace window.
      {"time:1000-2000", Vol::wide3d, "time:1000000-2000000[1]+il:1-1000[1]+cl:1-1000[1]"},
      {"time:3000-5000+il:2", Vol::wide3d, "time:3000000-4000000[1]+il:2-2[1]+cl:1-1000[1]"},
      {"depth:100-200+il:2", Vol::depth3d, "depth:1000-2000[1]+il:2-2[1]+cl:1-1000[1]"},
      // Arbitrary lines: points are inline/crossline pairs; one point is doubled.
      {"al:10/20", Vol::none, "al:10-20[1],10-20[1]"},
      {"al:10/20", Vol::odd3d, "al:10-20[1],10-20[1]+off:0-3000[100]"},
      {"al:1000/2000,1100/2300[25]", Vol::wide3d, "al:1000-2000[1],1100-2300[25]"},
      {"off:100+al:1/2,3/4", Vol::odd3d, "off:100-100[100]+al:1-2[1],3-4[1]"},
      {"al:1/2,3/4+time:100", Vol::wide3d, "al:1-2[1],3-4[1]+time:100000-100000[1]"},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.text);
    error.reset();
    const auto q = parse(c.vol, c.text);
    ASSERT_TRUE(q.has_value()) << (error ? error->message : "no error set") << "\n" << err;
    EXPECT_FALSE(error.has_value());
    EXPECT_EQ(show(*q), c.expected);
  }
}

struct ErrorCase {
  const char *text;
  Vol vol;
  int code;
  const char *message;
};

TEST_F(QueryParserTest, RefusesWithExactMessages) {
  const int Q = SURVEY_ERROR_QUERY, I = SURVEY_ERROR_INTERNAL;
  const std::vector<ErrorCase> cases = {
      {"il:1+il:2", Vol::none, Q, "Error: il specified multiple times in query."},
      {"INLINE:1+cl:3+il:4", Vol::odd3d, Q, "Error: il specified multiple times in query."},
      {"il:3", Vol::line2d, Q, "Invalid query field: il is not valid for this volume."},
      {"al:1/2", Vol::line2d, Q, "Invalid query field: al is not valid for this volume."},
      {"cl:3", Vol::line2d, Q,
       "Invalid query field: cl is not indexed in this volume. See \"zemio summary\""},
      {"shot:3", Vol::odd3d, Q,
       "Invalid query field: shot is not indexed in this volume. See \"zemio summary\""},
      {"time:1", Vol::depth3d, Q, "time= query is invalid; this is a \"depth\" volume."},
      {"depth:1", Vol::wide3d, Q, "depth= query is invalid; this is a \"time\" volume."},
      {"foo:3", Vol::none, Q, "Invalid query field \"foo\""},
      {":3", Vol::none, Q, "Invalid query field \"\""},
      {"il", Vol::none, Q, "Invalid query string near \"il\""},
      {"il:1:2", Vol::none, Q, "Invalid query string near \"il:1:2\""},
      {"", Vol::none, Q, "Invalid query string near \"\""},
      {"il:1+", Vol::odd3d, Q, "Invalid query string near \"\""},
      {"time:100,200", Vol::none, Q,
       "you may not specify more than one range in a time/depth query."},
      {"time:2000-1000", Vol::wide3d, Q, "Time/depth increment must be 1 (is: -1)."},
      {"time:1000-2000[2]", Vol::wide3d, Q, "Time/depth increment must be 1 (is: 2)."},
      {"il:10-1[1]", Vol::none, Q, "Nonsense range: \"10-1[1]\" encloses zero points."},
      {"il:1-10[-1]", Vol::odd3d, Q, "Nonsense range: \"1-10[-1]\" encloses zero points."},
      {"cl:1/5", Vol::none, Q, "Invalid query near \"1/5\"; Do you mean \"-\" instead of \"/\"?"},
      {"al:1-5", Vol::none, Q, "Invalid arbline. Proper format is: a/b,c/d,..."},
      {"al:10/20[5],30/40", Vol::none, Q,
       "Invalid query: [] may be specified only at the end of an arbline."},
      {"al:10/20(3)", Vol::none, Q, "Invalid query: () cannot be specified on an arbline."},
      {"al:1/2+il:5", Vol::odd3d, Q,
       "an arbline query may only (optionally) include 4th dimension and time/depth ranges."},
      {"il:1-5[0]", Vol::none, Q, "Invalid query: increment must be nonzero"},
      {"il:1-5[-0.0]", Vol::none, Q, "Invalid query: increment must be nonzero"},
      // A step below one would never leave the first value of an integer axis.
      {"il:1-5[0.5]", Vol::none, Q, "Invalid query: increment must be nonzero"},
      {"il:1-5(1)", Vol::none, Q, "Invalid query: () must enclose a positive number"},
      {"il:1-5(0)", Vol::none, Q, "Invalid query: () must enclose a positive number"},
      {"il:", Vol::none, I, "Internal query parse error near \"\""},
      {"il:1,,2", Vol::none, I, "Internal query parse error near \"\""},
      {"il:5x", Vol::none, I, "Internal query parse error near \"5x\""},
      {"il:1-5 +cl:2", Vol::none, I, "Internal query parse error near \"1-5 \""},
      {"il:1e5", Vol::none, I, "Internal query parse error near \"1e5\""},
      {"il:1-2-3", Vol::none, I, "Internal query parse error near \"1-2-3\""},
      {"il:(3)", Vol::none, I, "Internal query parse error near \"(3)\""},
  };
  for (const ErrorCase &c : cases) {
    SCOPED_TRACE(c.text);
    error.reset();
    const auto q = parse(c.vol, c.text);
    EXPECT_FALSE(q.has_value());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, SURVEY_PARSER_DOMAIN);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->message, c.message);
  }
}

TEST_F(QueryParserTest, NullTextIsAnInternalError) {
  const auto q = query_parse(nullptr, static_cast<const char *>(nullptr), error);
  EXPECT_FALSE(q.has_value());
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->is(SURVEY_PARSER_DOMAIN, SURVEY_ERROR_INTERNAL));
  EXPECT_EQ(error->message, "query_parse called with null string");
}

// A number too large for a double is a query error, not the end of the run:
// an interactive session must survive a bad line.
TEST_F(QueryParserTest, OverlongNumberIsAQueryError) {
  const std::string digits(400, '9');
  const auto q = parse(Vol::odd3d, ("il:1-" + digits).c_str());
  EXPECT_FALSE(q.has_value());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, SURVEY_ERROR_QUERY);
  EXPECT_EQ(error->message, "Expecting a number, got \"" + digits + "\"");
}

// Huge values that a double still holds are clipped like any other value.
TEST_F(QueryParserTest, HugeValuesAreClipped) {
  const std::string big = "1" + std::string(300, '0');
  auto q = parse(Vol::odd3d, ("il:1-" + big + "+cl:1").c_str());
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(show(*q), "il:1-99[2]+cl:1-1[1]+off:0-3000[100]");
  q = parse(Vol::none, ("il:1-" + big + "(3)").c_str());
  ASSERT_TRUE(q.has_value()) << (error ? error->message : "");
}

// A segment that falls outside the volume gives no query and no error: the
// caller reads nothing.
TEST_F(QueryParserTest, SegmentOutsideVolumeMatchesZeroTraces) {
  for (const char *text : {"il:100000", "il:-5", "il:300-200", "cl:1+il:150-101", "off:5000",
                           "time:5000-6000"}) {
    SCOPED_TRACE(text);
    error.reset();
    const auto q = parse(Vol::odd3d, text);
    EXPECT_FALSE(q.has_value());
    EXPECT_FALSE(error.has_value()) << error->message;
    const std::string segment = std::string(text).substr(std::string(text).rfind('+') + 1);
    EXPECT_NE(err.find("zemio Warning: Query segment \"" + segment + "\" matches zero traces.\n"),
              std::string::npos)
        << err;
  }
  // One empty range of several is dropped quietly.
  const auto q = parse(Vol::odd3d, "il:5,100000+cl:1");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(show(*q), "il:5-5[2]+cl:1-1[1]+off:0-3000[100]");
  EXPECT_EQ(err, "");
}

TEST_F(QueryParserTest, ItemsFillTheirExecutionSlots) {
  const auto q = parse(Vol::odd3d, "off:100+time:10+cl:1");
  ASSERT_TRUE(q.has_value());
  ASSERT_EQ(q->items.size(), 4u);
  EXPECT_EQ(q->items[0].offset, QUERY_SLOT_FOURTH);
  EXPECT_EQ(q->items[1].offset, QUERY_SLOT_NONE);
  EXPECT_EQ(q->items[2].offset, QUERY_SLOT_SECOND);
  EXPECT_EQ(q->items[3].offset, QUERY_SLOT_IL);
  const auto bare = parse(Vol::none, "il:1+cl:2");
  ASSERT_TRUE(bare.has_value());
  for (const query_item &item : bare->items) EXPECT_EQ(item.offset, QUERY_SLOT_NONE);
}

TEST_F(QueryParserTest, InteractiveQueriesMustNameEveryDimension) {
  struct Case {
    int version;
    const char *text;
    const char *missing;
  };
  for (const Case &c : {Case{1, "il:5+off:0", "cl"}, Case{2, "cl:5+off:0", "il"},
                        Case{2, "il:5+cl:1", "off"}, Case{1, "al:1/2,3/4", "off"}}) {
    SCOPED_TRACE(c.text);
    interactive = c.version;
    error.reset();
    EXPECT_FALSE(parse(Vol::odd3d, c.text).has_value());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, SURVEY_ERROR_QUERY);
    EXPECT_EQ(error->message, std::string("In interactive mode, must specify all query elements. "
                                          "You forgot ") + c.missing + ".");
  }
}

TEST_F(QueryParserTest, InteractiveProtocolOneDoesNotClip) {
  interactive = 1;
  auto q = parse(Vol::odd3d, "il:-50-500+cl:1-5000+off:0");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(show(*q), "il:-49-500[2]+cl:1-5000[1]+off:0-0[100]");
  interactive = 2;
  q = parse(Vol::odd3d, "il:-50-500+cl:1-5000+off:0");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(show(*q), "il:1-99[2]+cl:1-200[1]+off:0-0[100]");
}

TEST_F(QueryParserTest, TimeSlicesReadMinimalHeadersUnlessAsked) {
  const std::string warning =
      "zemio Warning: returning minimal headers because you requested a time/depth slice; for "
      "complete headers, pass the full_headers option.\n";
  std::optional<query> q = parse(Vol::wide3d, "time:100-200");
  ASSERT_TRUE(q.has_value());
  EXPECT_FALSE(q->read_headers);
  EXPECT_EQ(err, warning);

  full_headers = true;
  q = parse(Vol::wide3d, "time:100-200");
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(q->read_headers);
  EXPECT_EQ(err, "");

  full_headers = false;
  q = parse(Vol::wide3d, "il:5");
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(q->read_headers);

  // A volume without a header brick has no headers to read.
  TestVolume bare(Vol::wide3d);
  bare.volume.hdr_brick_bytes = 0;
  q = query_parse(&bare.volume, "il:5", error);
  ASSERT_TRUE(q.has_value());
  EXPECT_FALSE(q->read_headers);
}

TEST_F(QueryParserTest, TimeWithoutVolumeWarnsAndStaysUnscaled) {
  const auto q = parse(Vol::none, "time:100-200");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(show(*q), "time:100-200[1]");
  EXPECT_NE(err.find("zemio Warning: Not expecting a time/depth query here.\n"), std::string::npos);
}

// Cache estimate on a volume of 1 MB tiles, 10 x 10 traces each.
TEST_F(QueryParserTest, CacheEstimateCountsTheTilesOneOuterValueNeeds) {
  TestVolume tv(Vol::odd3d);
  struct Case {
    const char *text;
    uint64_t current;       // MB, in the order given
    uint64_t fourth_first;  // MB, with the fourth dimension moved to the front
  };
  const std::vector<Case> cases = {
      // il leads; cl crosses 20 tiles, off has 31 values.
      {"*", 20 * 31, 5 * 20},
      // A single value in front is passed over: cl leads.
      {"il:5+cl:*+off:*", 31, 1 * 20},
      {"off:*+il:*+cl:*", 5 * 20, 5 * 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const auto q = query_parse(&tv.volume, c.text, error);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(calculate_query_bytes(tv.volume, *q, false), c.current << 20);
    EXPECT_EQ(calculate_query_bytes(tv.volume, *q, true), c.fourth_first << 20);
  }
  // A time window replaces the tile by the bricks it touches: 250 samples of
  // 32 per brick are 8 bricks of 1000 bytes.
  const auto q = query_parse(&tv.volume, "time:1000-2000+il:5+cl:5+off:0", error);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(calculate_query_bytes(tv.volume, *q, false), 8000u);
  EXPECT_EQ(calculate_query_bytes(tv.volume, query{}, false), uint64_t(1) << 20);
}

TEST_F(QueryParserTest, WarnsWhenTheCacheIsTooSmall) {
  TestVolume tv(Vol::odd3d);
  tv.volume.cache_limit = 50 << 20;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(query_parse(&tv.volume, "*", error).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zemio Warning: Cache may be too small for an efficient read!  For this query, "
            "recommend tile_cache=620 (MB).\n"
            "zemio: Or if you can change the sort order, put \"OFFSET\" first.  Then I'd "
            "recommend tile_cache=100\n");

  tv.volume.cache_limit = 620 << 20;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(query_parse(&tv.volume, "*", error).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(QueryClipRangeTest, ClipsToTheVolumeOnTheRangesOwnLattice) {
  TestVolume tv(Vol::odd3d);
  struct Case {
    uint32_t field;
    query_range in;
    int result;
    query_range out;
  };
  const std::vector<Case> cases = {
      {TRACE_IL, {0, 50, 3}, 0, {3, 50, 3}},
      {TRACE_IL, {-2147483648.0, 2147483647.0, 2}, 0, {1, 99, 2}},
      {TRACE_IL, {121, 1, -3}, 0, {97, 1, -3}},
      {TRACE_IL, {2147483647.0, -2147483648.0, -2}, 0, {99, 1, -2}},
      {TRACE_IL, {100, 200, 1}, -34, {}},
      {TRACE_IL, {-10, -5, 1}, -34, {}},
      {TRACE_IL, {-5, -10, -1}, -34, {}},
      {TRACE_OFF, {-250, 250, 100}, 0, {50, 250, 100}},
      {TRACE_TIME, {-100, 9000000, 1}, 0, {0, 4000000, 1}},
      {TRACE_AL, {5000, 6000, 1}, 0, {5000, 6000, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(query_range_to_string(c.in));
    ErrorSlot error;
    query_range r = c.in;
    EXPECT_EQ(query_clip_range(c.field, r, &tv.volume, error), c.result);
    EXPECT_FALSE(error.has_value());
    if (c.result == 0) {
      EXPECT_EQ(query_range_to_string(r), query_range_to_string(c.out));
    }
  }
  ErrorSlot error;
  query_range r{1, 2, 1};
  EXPECT_EQ(query_clip_range(TRACE_IL, r, nullptr, error), 0);
  EXPECT_EQ(query_range_to_string(r), "1-2[1]");
}

TEST(QueryParserHelpersTest, ConvertSampleScalesToVolumeUnits) {
  TestVolume time_volume(Vol::wide3d), depth_volume(Vol::depth3d);
  ErrorSlot error;
  EXPECT_EQ(convert_sample(&time_volume.volume, "1.5", error), 1500);
  EXPECT_EQ(convert_sample(&time_volume.volume, "-0.0019", error), -1);
  EXPECT_EQ(convert_sample(&depth_volume.volume, "12.34", error), 123);
  // Beyond the 32-bit range the value saturates rather than wrapping.
  EXPECT_EQ(convert_sample(&time_volume.volume, "3000000", error), 2147483647);
  double value = 0;
  EXPECT_EQ(safe_strtod("12.5", value, error), 0);
  EXPECT_DOUBLE_EQ(value, 12.5);
  EXPECT_FALSE(error);
}

// A number beyond a double is a query error, whatever asks for it: one bad
// line must not end an interactive session.
TEST(QueryParserHelpersTest, NumbersBeyondADoubleAreQueryErrors) {
  const std::string digits(400, '9');
  ErrorSlot error;
  double value = 7;
  EXPECT_EQ(safe_strtod(digits.c_str(), value, error), -1);
  EXPECT_EQ(value, 7);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(SURVEY_PARSER_DOMAIN, SURVEY_ERROR_QUERY));
  EXPECT_EQ(error->message, "Expecting a number, got \"" + digits + "\"");
  ErrorSlot converting;
  TestVolume time_volume(Vol::wide3d);
  EXPECT_EQ(convert_sample(&time_volume.volume, digits.c_str(), converting), std::nullopt);
  EXPECT_TRUE(converting);
}

TEST(QueryParserHelpersTest, AddInfiniteRangeAppendsTheVolumeLimits) {
  TestVolume tv(Vol::odd3d);
  ErrorSlot error;
  query q;
  ASSERT_EQ(add_infinite_range(tv.volume, q, 4, error), 0);
  ASSERT_EQ(add_infinite_range(tv.volume, q, 1, error), 0);
  EXPECT_EQ(show(q), "off:0-3000[100]+il:1-99[2]");
  EXPECT_EQ(q.items[1].offset, QUERY_SLOT_IL);

  // A volume whose extents hold nothing cannot be completed.
  tv.header.cl_min = 10, tv.header.cl_max = 5;
  EXPECT_EQ(add_infinite_range(tv.volume, q, 2, error), -1);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->is(SURVEY_PARSER_DOMAIN, SURVEY_ERROR_PROGRAMMER));
  EXPECT_EQ(error->message, "Programmer error: infinite range matched zero traces.");
}

}  // namespace
}  // namespace zemio
