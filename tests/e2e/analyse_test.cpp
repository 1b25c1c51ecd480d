// zemio analyse run as a program: synthetic SU streams from zemio_synth and
// real survey files in, report, fold map, survey skeleton and exit status
// out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace zemio::testing {
namespace {

// The SU stream zemio_synth writes for `args`.
std::vector<std::string> with(std::vector<std::string> args, const ScratchDir &dir) {
  // The subcommand has to come first on the command line, so callers pass only options. The vector
  // is taken by value, so inserting here leaves a case's own options unchanged.
  args.insert(args.begin(), "analyse");
  // The map goes into the caller's scratch folder and is read back as dir.file("fold"), so the
  // ScratchDir must outlive both the run and the checks.
  args.push_back("fold_map=" + dir.file("fold"));
  return args;
}

// The opening that the expected 3D skeletons share; each case appends its text from the survey=
// line on. The files are compared whole, so the blank lines and the empty survey_comment matter.
const std::string SURVEY_3D_HEAD =
    "survey_type=3D\n\nsurvey_name=survey\nsurvey_comment=\n\n"
    "survey_pt1_IL_CL_X_Y=il/cl,utmx/utmy\nsurvey_pt2_IL_CL_X_Y=il/cl,utmx/utmy\n"
    "survey_pt3_IL_CL_X_Y=il/cl,utmx/utmy\n\n";
// A 2D skeleton has no three survey points here. Its position placeholders are the two
// line_CMP_X_Y lines, which follow the line name and range and so are spelled out in each case.
const std::string SURVEY_2D_HEAD = "survey_type=2D\n\nsurvey_name=survey\nsurvey_comment=\n\n";

struct SurveyCase {
  const char *label;
  std::vector<std::string> synth_args;
  std::vector<std::string> options;  // besides fold_map= and survey=
  std::string report;
  // The whole expected skeleton file. Among the 2D cases, a subgrid line is expected for CMP step
  // 2 but not for step 1 or for an inconsistent step, even when the subgrid option names one.
  std::string survey;
  // Each map line holds the inline, the crossline and the trace count, with 0 as the inline on a
  // 2D line. Only this prefix is compared, so a long map needs just enough lines to show its order
  // and its gaps.
  std::string fold_head;  // first lines of the fold map
  // Counts the lines of the whole map, including those for empty locations. In the first case
  // inlines 10 to 20 step 2 give 6 values, while crosslines run through all 31 numbers from 100 to
  // 130, so 6 * 31 = 186 lines describe 66 traces.
  size_t fold_lines;
};

TEST(AnalyseE2E, ReportSurveySkeletonAndFoldMap) {
  // The trace counts follow from the generator arguments. In the second case 4 x 3 locations less
  // the 2 dropped leave 10, doubled to 20 traces; the map's counts also add up to 20, so the 5
  // non-seismic traces are included in the fold. In the last case 30 of 40 CMPs remain, with 3
  // offsets each, giving 90 traces. Their 29 steps are 20 of 1 and 9 of 2, so the commonest covers
  // about 69%, which brings the warning and the increment [0].
  const std::vector<SurveyCase> cases{
      {"3D grid",
       {"--il", "10:20:2", "--xl", "100:130:3", "--ns", "20"},
       {},
       "zemio: Analysis complete (66 traces, of which 0 were non-seismic).\n\n"
       "zemio: Inline   : 10 - 20 [2]\n"
       "zemio: Crossline: 100 - 130 [3]\n"
       "zemio: bin_count: 1\n",
       SURVEY_3D_HEAD +
           "survey=il:10-20+cl:100-130\nsubgrid_name=zemio_generated\n"
           "subgrid=il:10-20[2]+cl:100-130[3]\n\n",
       "10 100 1\n10 101 0\n10 102 0\n10 103 1\n",
       6 * 31},
      {"3D, decreasing order, gaps, repeats and aux traces",
       {"--il", "1:4", "--xl", "1:3", "--reverse", "--drop-every", "5", "--duplicate", "2",
        "--non-seismic-every", "4", "--ns", "10", "--endian", "big"},
       {"endian=big", "subgrid=cube"},
       "zemio: Analysis complete (20 traces, of which 5 were non-seismic).\n\n"
       "zemio: Inline   : 1 - 4 [1]\n"
       "zemio: Crossline: 1 - 3 [1]\n"
       "zemio: bin_count: 2\n"
       "zemio:    To write this entire volume without dropping any traces, pass bin_count=2 to "
       "zemio write\n",
       SURVEY_3D_HEAD + "survey=il:1-4+cl:1-3\nsubgrid_name=cube\nsubgrid=il:1-4[1]+cl:1-3[1]\n\n",
       // Locations 5 and 10 (il 2 cl 2, il 4 cl 1) were left out.
       "1 1 2\n1 2 2\n1 3 2\n2 1 2\n2 2 0\n2 3 2\n3 1 2\n3 2 2\n3 3 2\n4 1 0\n4 2 2\n4 3 2\n",
       12},
      {"2D line, CMP step 2",
       {"--cdp", "100:200:2", "--ns", "10"},
       {"line=L1"},
       "zemio: Analysis complete (51 traces, of which 0 were non-seismic).\n\n"
       "zemio: CMP      : 100 - 200 [2]\n"
       "zemio: bin_count: 1\n",
       SURVEY_2D_HEAD +
           "line_name=L1\nline=cmp:100-200\nline_CMP_X_Y=cmp,utmx/utmy\n"
           "line_CMP_X_Y=cmp,utmx/utmy\nsubgrid_name=zemio_generated\nsubgrid=cmp:100-200[2]\n\n",
       "0 100 1\n0 101 0\n0 102 1\n",
       101},
      {"2D line, CMP step 1: no subgrid",
       {"--cdp", "7:9", "--ns", "10"},
       {"line=L2", "subgrid=ignored"},
       "zemio: Analysis complete (3 traces, of which 0 were non-seismic).\n\n"
       "zemio: CMP      : 7 - 9 [1]\n"
       "zemio: bin_count: 1\n",
       SURVEY_2D_HEAD +
           "line_name=L2\nline=cmp:7-9\nline_CMP_X_Y=cmp,utmx/utmy\nline_CMP_X_Y=cmp,utmx/utmy\n",
       "0 7 1\n0 8 1\n0 9 1\n",
       3},
      {"3D gathers with offsets as the fourth dimension",
       {"--il", "1:3", "--xl", "1:4", "--offsets", "100:400:100", "--ns", "10"},
       {"4thD=off", "4thD_name=offsets"},
       "zemio: Analysis complete (48 traces, of which 0 were non-seismic).\n\n"
       "zemio: Inline   : 1 - 3 [1]\n"
       "zemio: Crossline: 1 - 4 [1]\n"
       "zemio: off      : 100 - 400 [100]\n"
       "zemio: bin_count: 4\n"
       "zemio:    To write this entire volume without dropping any traces, pass bin_count=4 to "
       "zemio write\n",
       SURVEY_3D_HEAD +
           "survey=il:1-3+cl:1-4\nsubgrid_name=zemio_generated\nsubgrid=il:1-3[1]+cl:1-4[1]\n\n"
           "4thD_name=offsets\n4thD=off:100-400[100]\n",
       "1 1 4\n1 2 4\n",
       12},
      {"2D gathers with channels as the fourth dimension, inconsistent CMP step",
       {"--cdp", "1:40", "--drop-every", "4", "--offsets", "0:50:25", "--ns", "10"},
       {"line=L3", "4thD=CHANNEL"},
       "zemio: Analysis complete (90 traces, of which 0 were non-seismic).\n\n"
       "zemio Warning: The crossline increment isn't at least 90% consistent.\n"
       "zemio: Increment: Traces\n"
       "zemio: 1: 20\n"
       "zemio: 2: 9\n"
       "zemio: CMP      : 1 - 39 [0]\n"
       "zemio: channel  : 1 - 3 [1]\n"
       "zemio: bin_count: 3\n"
       "zemio:    To write this entire volume without dropping any traces, pass bin_count=3 to "
       "zemio write\n",
       SURVEY_2D_HEAD +
           "line_name=L3\nline=cmp:1-39\nline_CMP_X_Y=cmp,utmx/utmy\nline_CMP_X_Y=cmp,utmx/utmy\n"
           "4thD_name=4thD\n4thD=channel:1-3[1]\n",
       "0 1 3\n0 2 3\n0 3 3\n0 4 0\n",
       39},
  };
  for (const SurveyCase &c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh folder for each case: with a fold map left over from the previous case, the program
    // would write to a suffixed name and the checks would read the old file.
    ScratchDir dir;
    std::vector<std::string> args = with(c.options, dir);
    // Added here and not in with(), because other tests run without a survey file.
    args.push_back("survey=" + dir.file("survey"));
    const RunResult r = run_zemio(args, synth(c.synth_args));
    EXPECT_EQ(r.status, 0);
    // The report goes to standard error; standard output must stay empty.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.report);
    EXPECT_EQ(read_file(dir.file("survey")), c.survey);
    const std::string fold = read_file(dir.file("fold"));
    // A map shorter than the prefix yields a shorter substring, so it fails as a mismatch and does
    // not throw.
    EXPECT_EQ(fold.substr(0, c.fold_head.size()), c.fold_head);
    // Counting newlines also catches a last line that lacks its terminator. The cast makes the
    // signed result of std::count comparable with size_t.
    EXPECT_EQ(static_cast<size_t>(std::count(fold.begin(), fold.end(), '\n')), c.fold_lines);
  }
}

TEST(AnalyseE2E, BigEndianInputNeedsTheEndianOption) {
  // Crosslines 1 to 6 in steps of 5 are just 1 and 6, so the grid has 5 x 2 = 10 traces and the
  // map must also show the empty crosslines between them.
  const std::vector<std::string> shape{"--il", "5:9", "--xl", "1:6:5", "--ns", "30"};
  ScratchDir dir;
  std::vector<std::string> big_args = shape;
  big_args.insert(big_args.end(), {"--endian", "big"});
  const RunResult little = run_zemio(with({}, dir), synth(shape));
  // The second run needs its own folder, or its fold map would get another name and the first
  // would be compared with itself.
  ScratchDir dir2;
  const RunResult big = run_zemio(with({"endian=big"}, dir2), synth(big_args));
  EXPECT_EQ(little.status, 0);
  EXPECT_EQ(big.status, 0);
  // The reports can be compared as they are because a successful run prints no output path.
  EXPECT_EQ(big.err, little.err);
  EXPECT_EQ(read_file(dir2.file("fold")), read_file(dir.file("fold")));
  // Equal reports could be equally wrong, so one known line ties both to the real inline range.
  EXPECT_NE(little.err.find("Inline   : 5 - 9 [1]"), std::string::npos) << little.err;
}

TEST(AnalyseE2E, BadTraces) {
  const std::string bad =
      "zemio Warning: trace error at offset %OFF%: sample count too high (40000)\n";
  auto warning_at = [&](int offset) {
    std::string w = bad;
    // Replaces the 5 characters of %OFF% in a copy, so the template can be used again for the next
    // offset.
    w.replace(w.find("%OFF%"), 5, std::to_string(offset));
    return w;
  };
  {
    SCOPED_TRACE("five bad traces and nothing else");
    ScratchDir dir;
    const RunResult r =
        run_zemio(with({"survey=" + dir.file("survey")}, dir), synth({"--traces", "0", "--bad", "5"}));
    EXPECT_EQ(r.status, 1);
    // Each bad trace is skipped by the length its header gives (40000
    // samples), so each warning is one such trace further on.
    std::string expected;
    // 160240 is a 240-byte SU trace header plus 40000 samples of 4 bytes. The offsets run 0,
    // 160240, 320480, 480720 and 640960.
    for (int i = 0; i < 5; ++i) expected += warning_at(160240 * i);
    expected +=
        "zemio Warning: Too many bad traces; aborting.\n"
        "zemio: Analysis complete (0 traces, of which 0 were non-seismic).\n\n"
        "zemio Error: 5 input traces (801200 bytes) were rejected and skipped; reading stopped "
        "after too many bad traces in a row: the rest of the input was not read.\n";
    // Comparing the whole text fixes the order too: the warnings, the abort, the summary, then the
    // error with its total of 5 * 160240 = 801200 bytes.
    EXPECT_EQ(r.err, expected);
    // Nothing was analysed, so there is nothing to write.
    EXPECT_FALSE(std::filesystem::exists(dir.file("fold")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("survey")));
  }
  {
    SCOPED_TRACE("four bad traces are passed over, but the run still fails");
    ScratchDir dir;
    const RunResult r = run_zemio(
        with({}, dir), synth({"--il", "1:2", "--xl", "1:3", "--ns", "4", "--bad", "4",
                              "--bad-after", "2"}));
    // Rejected input alone makes the status 1, although the analysis completes and the map is
    // written.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Analysis complete (6 traces, of which 0 were non-seismic)"),
              std::string::npos)
        << r.err;
    // Four bad traces in a row stay below the limit and the next block's five reach it, so the two
    // blocks together pin the limit at five.
    EXPECT_EQ(r.err.find("Too many bad traces"), std::string::npos);
    // The total is 4 * 160240 = 640960 bytes. The full stop and newline straight after "skipped"
    // rule out the longer message about reading having stopped.
    EXPECT_NE(r.err.find("zemio Error: 4 input traces (640960 bytes) were rejected and skipped.\n"),
              std::string::npos)
        << r.err;
    // All six good traces are counted, both the two ahead of the bad ones and the four behind
    // them, so reading found the next header again after each skip.
    EXPECT_EQ(read_file(dir.file("fold")), "1 1 1\n1 2 1\n1 3 1\n2 1 1\n2 2 1\n2 3 1\n");
  }
  {
    SCOPED_TRACE("the fifth bad trace ends the reading; the analysis completes");
    ScratchDir dir;
    const RunResult r = run_zemio(
        with({}, dir), synth({"--il", "1:2", "--xl", "1:3", "--ns", "4", "--bad", "5",
                              "--bad-after", "2"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Too many bad traces; aborting.\n"
                         "zemio: Analysis complete (2 traces, of which 0 were non-seismic)."),
              std::string::npos)
        << r.err;
    // Only the two traces ahead of the bad ones were read. Unlike the run with no good trace at
    // all, this one still writes its map.
    EXPECT_EQ(read_file(dir.file("fold")), "1 1 1\n1 2 1\n");
  }
}

TEST(AnalyseE2E, RefusedRuns) {
  struct Case {
    const char *label;
    // Complete command lines, not built by with(), because the fold map's path is itself part of
    // what is tested.
    std::vector<std::string> args;
    // A rejected option ends with 1, an output file that cannot be created with 255.
    int status;
    std::string err;
  };
  const std::vector<Case> cases{
      {"unknown 4thD field", {"analyse", "fold_map=/tmp/unused", "4thD=bogus"}, 1,
       "zemio Error: Invalid 4thD field: bogus\n"},
      {"a field no trace header carries as a fourth value",
       {"analyse", "fold_map=/tmp/unused", "4thD=il"}, 1, "zemio Error: Invalid 4thD field: il\n"},
      {"fold map in a missing folder", {"analyse", "fold_map=/nonexistent-dir/fold"}, 255,
       "zemio Error: error creating file '/nonexistent-dir/fold': No such file or directory\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // The input is never read: the refusal comes first.
    const RunResult r = run_zemio(c.args, synth({"--il", "1:2", "--xl", "1:2", "--ns", "4"}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // A refused option must not leave a fold map behind. The path is fixed and lies outside any
    // scratch folder, so the check presumes that nothing else creates that file.
    EXPECT_FALSE(std::filesystem::exists("/tmp/unused"));
  }
}

TEST(AnalyseE2E, ExistingOutputFileIsKeptAndANewNameChosen) {
  ScratchDir dir;
  write_file(dir.file("fold"), "precious\n");
  const RunResult r = run_zemio(with({}, dir), synth({"--il", "3:3", "--xl", "4:4", "--ns", "4"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir.file("fold")), "precious\n");
  // The only trace, at inline 3 and crossline 4, goes to the suffixed file while the existing one
  // keeps its content.
  EXPECT_EQ(read_file(dir.file("fold.1")), "3 4 1\n");
  EXPECT_NE(r.err.find("zemio Warning: Creating unique file " + dir.file("fold.1") +
                       ", and using .1 as a suffix for subsequent files.\n"),
            std::string::npos)
      << r.err;
}

// ---------------------------------------------------------------------------
// Real surveys

TEST(AnalyseE2E, F3Cube) {
  const std::string path = real_data("f3_cube.su");
  if (path.empty()) GTEST_SKIP() << "f3_cube.su not available";
  ScratchDir dir;
  const RunResult r = run_program(
      ZEMIO_BINARY, with({"survey=" + dir.file("survey")}, dir), "", path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "zemio: Analysis complete (414 traces, of which 0 were non-seismic).\n\n"
            "zemio: Inline   : 111 - 133 [1]\n"
            "zemio: Crossline: 875 - 892 [1]\n"
            "zemio: bin_count: 1\n");
  EXPECT_EQ(read_file(dir.file("survey")),
            SURVEY_3D_HEAD +
                "survey=il:111-133+cl:875-892\nsubgrid_name=zemio_generated\n"
                "subgrid=il:111-133[1]+cl:875-892[1]\n\n");
  // A full grid: every location once.
  std::string expected;
  // 23 inlines by 18 crosslines make the 414 traces of the report. Crosslines run fastest, as in
  // the map.
  for (int il = 111; il <= 133; ++il)
    for (int cl = 875; cl <= 892; ++cl)
      expected += std::to_string(il) + " " + std::to_string(cl) + " 1\n";
  EXPECT_EQ(read_file(dir.file("fold")), expected);
}

TEST(AnalyseE2E, VikingShotGathers) {
  const std::string path = real_data("viking_shots.su");
  if (path.empty()) GTEST_SKIP() << "viking_shots.su not available";
  {
    // No inline or crossline in these headers: all 480 traces land at 0/0,
    // more than a counter holds.
    SCOPED_TRACE("as a 3D survey with offsets");
    ScratchDir dir;
    const RunResult r = run_program(ZEMIO_BINARY, with({"4thD=off"}, dir), "", path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "zemio Warning: High fold or bin count; expecting more than 512?\n"
              "zemio: Analysis complete (480 traces, of which 0 were non-seismic).\n\n"
              "zemio: Inline   : 0 - 0 [1]\n"
              "zemio: Crossline: 0 - 0 [1]\n"
              "zemio: off      : -3237 - -262 [25]\n"
              "zemio: bin_count: 255\n"
              "zemio:    To write this entire volume without dropping any traces, pass "
              "bin_count=255 to zemio write\n");
    // The counter stops at its maximum of 255 and does not wrap; wrapping at 256 would have left
    // 480 - 256 = 224.
    EXPECT_EQ(read_file(dir.file("fold")), "0 0 255\n");
  }
  {
    // As a 2D line the CMPs come from the cdp word: 126 CMPs, fold up to 4.
    SCOPED_TRACE("as a 2D line");
    ScratchDir dir;
    // The line option is what turns the same file into a 2D survey.
    const RunResult r = run_program(
        ZEMIO_BINARY, with({"line=viking", "survey=" + dir.file("survey"), "4thD=off"}, dir), "",
        path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "zemio: Analysis complete (480 traces, of which 0 were non-seismic).\n\n"
              "zemio: CMP      : 1 - 126 [1]\n"
              "zemio: off      : -3237 - -262 [25]\n"
              "zemio: bin_count: 4\n"
              "zemio:    To write this entire volume without dropping any traces, pass "
              "bin_count=4 to zemio write\n");
    // In off:-3237--262 the first of the two adjacent hyphens separates the range and the second
    // is the sign of -262. With no 4thD_name option the name written is 4thD.
    EXPECT_EQ(read_file(dir.file("survey")),
              SURVEY_2D_HEAD +
                  "line_name=viking\nline=cmp:1-126\nline_CMP_X_Y=cmp,utmx/utmy\n"
                  "line_CMP_X_Y=cmp,utmx/utmy\n4thD_name=4thD\n4thD=off:-3237--262[25]\n");
    const std::string fold = read_file(dir.file("fold"));
    EXPECT_EQ(std::count(fold.begin(), fold.end(), '\n'), 126);
    // 24 characters are exactly four lines of six, newline included; the length must change along
    // with the expected text.
    EXPECT_EQ(fold.substr(0, 24), "0 1 1\n0 2 1\n0 3 2\n0 4 2\n");
  }
}

TEST(AnalyseE2E, AlaskaStackedLine) {
  const std::string path = real_data("alaska_31_81_stack.su");
  if (path.empty()) GTEST_SKIP() << "alaska_31_81_stack.su not available";
  ScratchDir dir;
  const RunResult r = run_program(
      ZEMIO_BINARY, with({"line=31-81", "survey=" + dir.file("survey")}, dir), "", path);
  EXPECT_EQ(r.status, 0);
  // CMPs 101 to 634 are 534 numbers, one for each trace, hence the bin count of 1 and no advice
  // about bin_count.
  EXPECT_EQ(r.err,
            "zemio: Analysis complete (534 traces, of which 0 were non-seismic).\n\n"
            "zemio: CMP      : 101 - 634 [1]\n"
            "zemio: bin_count: 1\n");
}

}  // namespace
}  // namespace zemio::testing
