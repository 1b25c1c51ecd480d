// The analysis core, fed trace values directly: steps, fold counting, maps
// that grow at the front, and the text of the report, fold map and survey
// skeleton.
#include "analyze/analyze.h"
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "query/query.h"

namespace zemio {
namespace {

// These tests feed hand-made traces to trace_analysis, or plain values to a presence map, and
// compare the resulting numbers and text exactly. Messages are read back from standard error
// through stderr_of, and written maps and skeletons from a temporary file through file_text. Where
// a report or skeleton is wanted, the traces go in first, then steps() is taken and handed to
// print_report or write_survey. The fixture sets the message prefix to "zemio" because the
// expected messages contain it, and puts the earlier prefix back afterwards.
class AnalyzeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old prefix must be read before the next line replaces it, or TearDown would restore the
    // test's own prefix.
    saved_prefix_ = message_prefix();
    set_message_prefix("zemio");
  }
  void TearDown() override { set_message_prefix(saved_prefix_); }

 private:
  // Optional, so that having no prefix at all can be saved and restored too.
  std::optional<std::string> saved_prefix_;
};

// Runs `f` with standard error captured and returns what it printed.
template <typename F>
std::string stderr_of(F &&f) {
  ::testing::internal::CaptureStderr();
  // Captures of standard error cannot be nested in GoogleTest, so `f` must not call stderr_of
  // itself. Failed expectations inside `f` are reported on standard output and do not mix with the
  // returned text.
  f();
  return ::testing::internal::GetCapturedStderr();
}

// What `write` puts into a file.
template <typename Write>
std::string file_text(Write &&write) {
  std::FILE *f = std::tmpfile();
  // A non-fatal check: when the writer reports failure the text is still read back and the file
  // closed.
  EXPECT_TRUE(write(f));
  // The same stream is written and then read; C requires a flush or a repositioning between the
  // two.
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  // fread returns the number of bytes it got, and 0 ends the loop. Appending by that count also
  // handles a last block shorter than the buffer.
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

// The name "fold" is only a label here; the data goes to the temporary file, not to a file of that
// name.
std::string fold_map_of(const trace_analysis &a) {
  return file_text([&](std::FILE *f) { return a.write_fold_map(f, "fold"); });
}

// ---------------------------------------------------------------------------
// grow_array_t

TEST_F(AnalyzeTest, GrowArrayKeepsElementsInPlaceWhileGrowingAtBothEnds) {
  grow_array_t<int> array;
  // The deque is the model: it takes the same values at the same ends, so its order is what the
  // array must show.
  std::deque<int> reference;
  // A fixed seed gives the same sequence of growths on every run, so a failure can be repeated.
  std::mt19937 random(7);
  // Values start at 1, so a 0 can only be a new element and not one stored earlier.
  int next = 1;
  for (int round = 0; round < 400; ++round) {
    const size_t amount = 1 + random() % 9;
    const bool at_end = random() % 2;
    grow_array(array, amount, at_end);
    ASSERT_EQ(array.size(), reference.size() + amount);
    // New elements arrive zeroed, wherever the room came from; give each a
    // value of its own.
    for (size_t i = 0; i < amount; ++i) {
      // New room is filled outward from the old elements. With amount 3 at the front the indices
      // are 2, 1, 0, matching three push_front calls; at the end of an array grown to 10 they are
      // 7, 8, 9, matching push_back.
      const size_t index = at_end ? array.size() - amount + i : amount - 1 - i;
      ASSERT_EQ(array[index], 0) << "round " << round;
      array[index] = next;
      if (at_end)
        reference.push_back(next);
      else
        reference.push_front(next);
      ++next;
    }
  }
  // Comparing after all 400 rounds shows that no growth at either end lost or reordered a value
  // stored before it.
  for (size_t i = 0; i < reference.size(); ++i) ASSERT_EQ(array[i], reference[i]) << i;
}

TEST_F(AnalyzeTest, UpdateIncrementArrayGrowsToCoverThePosition) {
  presence_map_t map;
  update_increment_array(map, 0);
  update_increment_array(map, 5);
  update_increment_array(map, 2);
  // Position 5 needs six elements; the later position 2 lies inside and must not change the size.
  ASSERT_EQ(map.size(), 6u);
  const std::vector<int> expected{1, 0, 1, 0, 0, 1};
  // Only zero against non-zero is compared, so the test does not depend on the value that marks a
  // presence.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(map[i] != 0, expected[i] != 0) << i;
}

// ---------------------------------------------------------------------------
// Steps

struct IncrementCase {
  const char *label;
  std::vector<int> values;
  // 0 means that no distance was consistent enough; a single value, which has no gaps, gives 1.
  int step;
  std::string output;  // what calculate_increment prints
};

// Leaving out an inner value merges two gaps of 2 into one of 4: without 12, the list begins 10,
// 14, 16.
std::vector<int> every_other(int first, int last, std::set<int> without = {}) {
  std::vector<int> v;
  for (int x = first; x <= last; x += 2)
    if (!without.count(x)) v.push_back(x);
  return v;
}

// `twos` gaps of 2 followed by `threes` gaps of 3.
std::vector<int> mixed_gaps(int twos, int threes) {
  // The start value adds one element, so the list has twos + threes + 1 values and exactly twos +
  // threes gaps.
  std::vector<int> v{10};
  for (int i = 0; i < twos; ++i) v.push_back(v.back() + 2);
  for (int i = 0; i < threes; ++i) v.push_back(v.back() + 3);
  return v;
}

// The cases sit on both sides of the limit: 9 of 10 gaps is exactly 90 % and passes, while 17 of
// 19 is 89.47 % and gives 0 with a warning and a table of the gaps.
TEST_F(AnalyzeTest, IncrementIsTheDistanceNinetyPercentOfNeighboursAgreeOn) {
  const std::vector<IncrementCase> cases{
      {"regular step 2", every_other(10, 40), 2, ""},
      {"one hole: 13 of 14 gaps are 2", every_other(10, 40, {12}), 2, ""},
      {"single value", {77}, 1, ""},
      {"consecutive", {5, 6, 7, 8}, 1, ""},
      {"12 gaps of 2, 3 of 3: 80 %", mixed_gaps(12, 3), 0,
       "zemio Warning: The inline increment isn't at least 90% consistent.\n"
       "zemio: Increment: Traces\n"
       "zemio: 2: 12\n"
       "zemio: 3: 3\n"},
      {"9 gaps of 2, 1 of 3: exactly 90 %", mixed_gaps(9, 1), 2, ""},
      {"17 gaps of 2, 2 of 3: 89.5 %, rounded down", mixed_gaps(17, 2), 0,
       "zemio Warning: The inline increment isn't at least 90% consistent.\n"
       "zemio: Increment: Traces\n"
       "zemio: 2: 17\n"
       "zemio: 3: 2\n"},
  };
  for (const IncrementCase &c : cases) {
    SCOPED_TRACE(c.label);
    presence_map_t map;
    const int min = *std::min_element(c.values.begin(), c.values.end());
    // The map is indexed from the smallest value, so 10 to 40 becomes 0 to 30. The shift leaves
    // the gaps between neighbours unchanged.
    for (int v : c.values) update_increment_array(map, static_cast<size_t>(v - min));
    // No case expects -1, so a step that was never assigned would fail the comparison.
    int step = -1;
    const std::string printed = stderr_of([&] { step = calculate_increment(&map, "inline"); });
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(printed, c.output);
  }
}

TEST_F(AnalyzeTest, NoMapHasNoIncrement) {
  presence_map_t empty;
  // A null map and an empty one both give 0, unlike a map with one value, which gives 1.
  EXPECT_EQ(calculate_increment(nullptr, "4thD"), 0);
  EXPECT_EQ(calculate_increment(&empty, "4thD"), 0);
}

TEST_F(AnalyzeTest, StepsComeFromTheValuesOfTheTraces) {
  // With TRACE_OFF the third argument of add_trace is a dimension of its own. The three axes use
  // different steps, 2, 5 and 200, so a mix-up between them would show.
  trace_analysis a(TRACE_OFF);
  for (int il : every_other(10, 40, {12}))
    for (int cl = 100; cl <= 130; cl += 5)
      for (int off = 200; off <= 2000; off += 200) a.add_trace(il, cl, off, 1);
  const analysis_steps s = a.steps();
  EXPECT_EQ(s.inline_step, 2);
  EXPECT_EQ(s.second_step, 5);
  EXPECT_EQ(s.fourth_step, 200);
}

// ---------------------------------------------------------------------------
// Fold

TEST_F(AnalyzeTest, FoldCountersStopAt255AndWarnOnce) {
  trace_analysis a;
  std::string printed = stderr_of([&] {
    // The location's counter stops at 255 while traces() goes on to 300. The 45 traces beyond the
    // limit produce one warning line, not 45.
    for (int i = 0; i < 300; ++i) a.add_trace(1, 1, 0, 1);
  });
  EXPECT_EQ(printed, "zemio Warning: High fold or bin count; expecting more than 512?\n");
  EXPECT_EQ(a.max_fold(), 255u);
  EXPECT_EQ(a.traces(), 300u);
  EXPECT_EQ(fold_map_of(a), "1 1 255\n");

  // A second location saturating later in the run stays quiet.
  printed = stderr_of([&] {
    // 260 traces saturate this second counter as well, so the silence shows that the warning is
    // not given once per location.
    for (int i = 0; i < 260; ++i) a.add_trace(2, 1, 0, 1);
  });
  EXPECT_EQ(printed, "");
}

TEST_F(AnalyzeTest, ReportGivesRangesStepsAndBinCountAdvice) {
  struct Case {
    const char *label;
    uint32_t fourth_field;
    bool two_d;
    int traces_per_location;
    // The exact text also fixes the layout: names are padded to nine characters, a longer one is
    // printed whole, and the bin_count advice appears for fold 2 but not for fold 1.
    std::string report;
  };
  const std::vector<Case> cases{
      {"3D, fold 1", TRACE_NONE, false, 1,
       "zemio: Inline   : 10 - 14 [2]\n"
       "zemio: Crossline: 100 - 103 [1]\n"
       "zemio: bin_count: 1\n"},
      {"3D, fold 2, offsets", TRACE_OFF, false, 2,
       "zemio: Inline   : 10 - 14 [2]\n"
       "zemio: Crossline: 100 - 103 [1]\n"
       "zemio: off      : 0 - 0 [1]\n"
       "zemio: bin_count: 2\n"
       "zemio:    To write this entire volume without dropping any traces, pass bin_count=2 to "
       "zemio write\n"},
      {"2D", TRACE_NONE, true, 1,
       "zemio: CMP      : 100 - 103 [1]\n"
       "zemio: bin_count: 1\n"},
      {"2D with a long field name", TRACE_ROTATIONANGLE, true, 1,
       "zemio: CMP      : 100 - 103 [1]\n"
       "zemio: rotationangle: 0 - 0 [1]\n"
       "zemio: bin_count: 1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    trace_analysis a(c.fourth_field);
    // A 2D line has one inline, 0: the reader does not deliver one.
    for (int il = c.two_d ? 0 : 10; il <= (c.two_d ? 0 : 14); il += 2)
      for (int cl = 100; cl <= 103; ++cl)
        for (int k = 0; k < c.traces_per_location; ++k) a.add_trace(il, cl, 0, 1);
    // The fourth value is 0 for all these traces, so its range prints as "0 - 0" with step 1, the
    // step of a single value.
    const std::string printed = stderr_of([&] { a.print_report(a.steps(), c.two_d); });
    EXPECT_EQ(printed, c.report);
  }
}

TEST_F(AnalyzeTest, CompletionLineCountsNonSeismicTraces) {
  trace_analysis a;
  // Four of the six codes differ from 1, yet two traces count as non-seismic, so "not 1" is not
  // the rule. All six count in the total.
  for (int trid : {1, 0, 2, 1, 3, -1}) a.add_trace(1, 1, 0, trid);
  EXPECT_EQ(stderr_of([&] { a.print_completion(); }),
            "zemio: Analysis complete (6 traces, of which 2 were non-seismic).\n\n");
}

// ---------------------------------------------------------------------------
// Maps that grow at the front

TEST_F(AnalyzeTest, DecreasingInputGrowsMapsAtTheFront) {
  // Starting at inline 14 and crossline 7, the second trace extends the crosslines downwards and
  // the third and fourth extend the inlines downwards. The repeated last trace gives 10/6 its fold
  // of 2.
  trace_analysis a;
  for (auto [il, cl] : std::vector<std::pair<int, int>>{{14, 7}, {14, 5}, {12, 8}, {10, 6}, {10, 6}})
    ASSERT_TRUE(a.add_trace(il, cl, 0, 1));
  EXPECT_EQ(a.first_min(), 10);
  EXPECT_EQ(a.first_max(), 14);
  EXPECT_EQ(a.second_min(), 5);
  EXPECT_EQ(a.second_max(), 8);
  // Inlines 11 and 13 had no trace: no rows.  Each row runs from the smallest
  // crossline of the survey to the largest of its own inline; holes are 0.
  EXPECT_EQ(fold_map_of(a),
            "10 5 0\n"
            "10 6 2\n"
            "12 5 0\n"
            "12 6 0\n"
            "12 7 0\n"
            "12 8 1\n"
            "14 5 1\n"
            "14 6 0\n"
            "14 7 1\n");
  // Crossline presence is gathered over all inlines: 5, 6, 7 and 8 together give step 1, although
  // no single inline has them all.
  const analysis_steps s = a.steps();
  EXPECT_EQ(s.inline_step, 2);
  EXPECT_EQ(s.second_step, 1);
}

// The fold map depends only on which traces there were, never on their
// order: compare every order against a count made the simple way.
TEST_F(AnalyzeTest, FoldMapDoesNotDependOnTraceOrder) {
  std::mt19937 random(2024);
  std::vector<std::pair<int, int>> traces;
  for (int i = 0; i < 400; ++i)
    traces.emplace_back(-20 + static_cast<int>(random() % 40), 300 + static_cast<int>(random() % 60));

  std::map<std::pair<int, int>, int> counts;
  // Largest crossline seen per inline. An inline without traces gets no entry and so no rows in
  // the expected text.
  std::map<int, int> row_end;
  int cl_min = traces[0].second;
  for (auto [il, cl] : traces) {
    ++counts[{il, cl}];
    // emplace leaves an existing entry alone; `fresh` is then false and the maximum has to be
    // updated by hand.
    auto [it, fresh] = row_end.emplace(il, cl);
    if (!fresh) it->second = std::max(it->second, cl);
    cl_min = std::min(cl_min, cl);
  }
  // std::map iterates in ascending key order, so the expected rows come out sorted by inline,
  // negative ones first.
  std::string expected;
  for (auto [il, end] : row_end)
    for (int cl = cl_min; cl <= end; ++cl)
      expected += std::to_string(il) + " " + std::to_string(cl) + " " +
                  std::to_string(counts.count({il, cl}) ? counts[{il, cl}] : 0) + "\n";

  // Order 0 is as drawn, 1 ascending, 2 descending through the reverse iterators, and 3 to 5 are
  // shuffles. Sorted input grows the inline map at one end only, the others at both.
  for (int order = 0; order < 6; ++order) {
    SCOPED_TRACE(order);
    if (order == 1) std::sort(traces.begin(), traces.end());
    if (order == 2) std::sort(traces.rbegin(), traces.rend());
    if (order > 2) std::shuffle(traces.begin(), traces.end(), random);
    trace_analysis a;
    for (auto [il, cl] : traces) a.add_trace(il, cl, 0, 1);
    EXPECT_EQ(fold_map_of(a), expected);
  }
}

// ---------------------------------------------------------------------------
// Bad traces and damaged values

TEST_F(AnalyzeTest, FifthBadTraceStopsReading) {
  trace_analysis a;
  std::string printed = stderr_of([&] {
    // Each of the first four calls returns true, which means reading may go on, and prints
    // nothing.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(a.add_bad_trace());
  });
  EXPECT_EQ(printed, "");
  printed = stderr_of([&] { EXPECT_FALSE(a.add_bad_trace()); });
  EXPECT_EQ(printed, "zemio Warning: Too many bad traces; aborting.\n");
  EXPECT_EQ(a.bad_traces(), 5u);

  // Only bad traces in a row stop the reading: a good one in between
  // starts the count again.
  trace_analysis b;
  printed = stderr_of([&] {
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.add_bad_trace());
    EXPECT_TRUE(b.add_trace(1, 1, 0, 1));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.add_bad_trace());
  });
  EXPECT_EQ(printed, "");
  // bad_traces() is the total, 4 + 4, and is not reset by the good trace that restarts the run.
  EXPECT_EQ(b.bad_traces(), 8u);
}

TEST_F(AnalyzeTest, ValueFarOutsideTheSurveyIsRejectedWithoutTouchingTheMaps) {
  struct Case {
    const char *label;
    int il, cl, fourth;
    const char *what;
  };
  const std::vector<Case> cases{
      {"inline", 2000000000, 5, 10, "inline 2000000000"},
      {"crossline", 3, -2000000000, 10, "crossline -2000000000"},
      {"4thD", 3, 5, 1 << 25, "4thD 33554432"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    trace_analysis a(TRACE_OFF);
    // One good trace gives the maps a starting point; the distance of the next value is judged
    // against it.
    a.add_trace(1, 1, 0, 1);
    bool accepted = true;
    // In the crossline and 4thD cases inline 3 alone would be acceptable, yet first_max() must
    // stay 1. So every value has to be checked before any map grows.
    const std::string printed = stderr_of([&] { accepted = a.add_trace(c.il, c.cl, c.fourth, 1); });
    EXPECT_FALSE(accepted);
    EXPECT_NE(printed.find(c.what), std::string::npos) << printed;
    EXPECT_EQ(a.traces(), 1u);
    EXPECT_EQ(a.first_max(), 1);
    EXPECT_EQ(a.second_min(), 1);
    EXPECT_EQ(a.fourth_max(), 0);
    EXPECT_EQ(fold_map_of(a), "1 1 1\n");
  }
  // Extreme values that are consistent with each other are fine.
  trace_analysis a;
  // The smallest int is written as a subtraction because 2147483648 does not fit an int literal.
  // Inline and crossline may lie far apart from each other; what counts is the distance within one
  // axis.
  EXPECT_TRUE(a.add_trace(2147483647, -2147483647 - 1, 0, 1));
  EXPECT_TRUE(a.add_trace(2147483646, -2147483647, 0, 1));
  EXPECT_EQ(fold_map_of(a),
            "2147483646 -2147483648 0\n"
            "2147483646 -2147483647 1\n"
            "2147483647 -2147483648 1\n");
}

// ---------------------------------------------------------------------------
// Survey file skeleton

TEST_F(AnalyzeTest, SurveySkeletonForms) {
  struct Case {
    const char *label;
    uint32_t fourth_field;
    // In the 2D cases a step of 2 brings a subgrid block, while step 1 leaves it out; the 3D cases
    // have one either way.
    int cl_step;
    // Line, subgrid and fourth-dimension name, in that order. An unset one falls back to a
    // default, as with zemio_generated and 4thD.
    survey_names names;
    std::string text;
  };
  const std::string header3d =
      "survey_type=3D\n\nsurvey_name=survey\nsurvey_comment=\n\n"
      "survey_pt1_IL_CL_X_Y=il/cl,utmx/utmy\nsurvey_pt2_IL_CL_X_Y=il/cl,utmx/utmy\n"
      "survey_pt3_IL_CL_X_Y=il/cl,utmx/utmy\n\n";
  const std::string header2d = "survey_type=2D\n\nsurvey_name=survey\nsurvey_comment=\n\n";
  const std::vector<Case> cases{
      {"3D, default names", TRACE_NONE, 1, {},
       header3d + "survey=il:10-14+cl:100-104\nsubgrid_name=zemio_generated\n"
                  "subgrid=il:10-14[2]+cl:100-104[1]\n\n"},
      {"3D, named subgrid and fourth dimension", TRACE_OFF, 2, {std::nullopt, "sg", "offsets"},
       header3d + "survey=il:10-14+cl:100-104\nsubgrid_name=sg\n"
                  "subgrid=il:10-14[2]+cl:100-104[2]\n\n4thD_name=offsets\n4thD=off:0-50[25]\n"},
      {"3D, fourth dimension default name", TRACE_CHANNEL, 1, {},
       header3d + "survey=il:10-14+cl:100-104\nsubgrid_name=zemio_generated\n"
                  "subgrid=il:10-14[2]+cl:100-104[1]\n\n4thD_name=4thD\n4thD=channel:0-50[25]\n"},
      {"2D, step 1: no subgrid", TRACE_NONE, 1, {"L1", std::nullopt, std::nullopt},
       header2d + "line_name=L1\nline=cmp:100-104\nline_CMP_X_Y=cmp,utmx/utmy\n"
                  "line_CMP_X_Y=cmp,utmx/utmy\n"},
      {"2D, step 2: subgrid", TRACE_NONE, 2, {"L1", std::nullopt, std::nullopt},
       header2d + "line_name=L1\nline=cmp:100-104\nline_CMP_X_Y=cmp,utmx/utmy\n"
                  "line_CMP_X_Y=cmp,utmx/utmy\nsubgrid_name=zemio_generated\n"
                  "subgrid=cmp:100-104[2]\n\n"},
      {"2D with fourth dimension", TRACE_OFF, 1, {"L1", "s", "off"},
       header2d + "line_name=L1\nline=cmp:100-104\nline_CMP_X_Y=cmp,utmx/utmy\n"
                  "line_CMP_X_Y=cmp,utmx/utmy\n4thD_name=off\n4thD=off:0-50[25]\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    trace_analysis a(c.fourth_field);
    // For 2D cases all three inline rounds land on inline 0 and only raise the fold, which the
    // skeleton does not show. The same holds for the `f` values when no fourth field is set.
    for (int il = 10; il <= 14; il += 2)
      for (int cl = 100; cl <= 104; cl += c.cl_step)
        for (int f = 0; f <= 50; f += 25) a.add_trace(c.names.line ? 0 : il, cl, f, 1);
    const analysis_steps s = a.steps();
    EXPECT_EQ(file_text([&](std::FILE *f) { return a.write_survey(f, "survey", s, c.names); }),
              c.text);
  }
}

TEST_F(AnalyzeTest, WriteFailuresAreReportedAndTheWritingGoesOn) {
  // This Linux device opens normally but fails each write with "No space left on device".
  std::FILE *full = std::fopen("/dev/full", "w");
  if (!full) GTEST_SKIP() << "no /dev/full";
  trace_analysis a;
  // 40,000 locations give as many lines of text, far more than a stdio buffer holds, so errors
  // arise during the writing and not just at its end.
  for (int il = 0; il < 2000; ++il)
    for (int cl = 0; cl < 20; ++cl) a.add_trace(il, cl, 0, 1);
  bool ok = true;
  const std::string printed = stderr_of([&] { ok = a.write_fold_map(full, "/x/fold"); });
  std::fclose(full);
  EXPECT_FALSE(ok);
  // The map is far larger than one block, so several writes fail and each
  // one is reported.
  const std::string line = "zemio: error writing to \"/x/fold\"; No space left on device\n";
  EXPECT_EQ(printed.substr(0, line.size()), line);
  // How many writes fail depends on the buffer size, so only the first message is compared in
  // full; a length above two messages shows that reporting went on after it.
  EXPECT_GT(printed.size(), 2 * line.size());
}

}  // namespace
}  // namespace zemio
