// The survey file parser, on small files written to a scratch folder.
#include "survey/survey_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace zemio {
namespace {

using testing::ScratchDir;
using testing::write_file;

// Points 1 and 2 share inline 1000 and differ by 600 crosslines and 7500 in x, while points 1 and
// 3 share crossline 2000 and differ by 400 inlines and 5000 in y. Both come to 12.5 per step, and
// the three points do not lie on one line.
const std::string TIE_POINTS =
    "survey_pt1_IL_CL_X_Y=1000/2000,512345.5/6712345.0\n"
    "survey_pt2_IL_CL_X_Y=1000/2600,519845.5/6712345.0\n"
    "survey_pt3_IL_CL_X_Y=1400/2000,512345.5/6717345.0\n";
// A 3D header that is complete on its own.
const std::string HEADER_3D = "survey_type=3D\nsurvey_name=north\n" + TIE_POINTS;
// A 2D header carries no tie points, as each line block gives its own through line_CMP_X_Y.
const std::string HEADER_2D = "survey_type=2D\nsurvey_name=coast\n";
// A 2D line block with its two points.
const std::string LINE_A = "line_name=a\nline=cmp:1-500\nline_CMP_X_Y=1,0/0\nline_CMP_X_Y=500,9/9\n";

// Gives each test its own folder and error slot, since googletest builds a new fixture object for
// every test. The leading :: on testing is needed: inside zemio the bare name finds
// zemio::testing, not googletest.
class SurveyParserTest : public ::testing::Test {
 protected:
  // Writes `text` to a file and parses it; stderr goes to `err`.
  std::unique_ptr<survey> parse(const std::string &text) {
    const std::string path = dir.file("survey.txt");
    write_file(path, text);
    // An error left by an earlier call must not pass for this one's result, as some tests parse
    // many texts in a loop.
    error.reset();
    ::testing::internal::CaptureStderr();
    auto s = parse_survey_file(path, error);
    // Replaces what the previous call stored, so a test that compares the output of two parses has
    // to copy err first.
    err = ::testing::internal::GetCapturedStderr();
    return s;
  }

  ScratchDir dir;
  ErrorSlot error;
  std::string err;
};

// Gives the field's item as query text, so expectations can be plain strings. The step is spelled
// out, so il:1000-1400 comes back as il:1000-1400[1]; a field the subgrid lacks gives "(none)" and
// a readable mismatch instead of a null dereference.
std::string item_text(const subgrid &g, uint32_t field) {
  const query_item *item = subgrid_get_field(g, field);
  return item ? query_item_to_string(*item, true) : "(none)";
}

// Parses one 3D file holding a master grid, a grid-shaped subgrid, an arbline, a fourth dimension
// and a QC view. A _name key opens a block, and the keys after it fill that block in.
TEST_F(SurveyParserTest, Reads3DSurvey) {
  const auto s = parse(HEADER_3D +
                       "survey=il:1000-1400+cl:2000-2600\n"
                       "subgrid_name=full\n"
                       "subgrid=il:1000-1400+cl:2000-2600[2]\n"
                       "subgrid_name=diag\n"
                       "subgrid_comment=a diagonal = 45 degrees\n"
                       "subgrid=al:1000/2000,1400/2600[25]\n"
                       "4thD_name=offsets\n"
                       "4thD=off:100-3000[100]\n"
                       "qcviews_name=both\n"
                       "qcviews=full diag,offsets\n");
  // The message is streamed only when the assertion fails, so error is not read after a successful
  // parse.
  ASSERT_TRUE(s) << error->message;
  EXPECT_TRUE(survey_is_3D(*s));
  EXPECT_EQ(s->name, "north");
  ASSERT_EQ(s->tie_points.size(), 3u);
  EXPECT_EQ(s->tie_points[1].il, 1000);
  EXPECT_EQ(s->tie_points[1].cl, 2600);
  EXPECT_DOUBLE_EQ(s->tie_points[1].utmx, 519845.5);
  EXPECT_DOUBLE_EQ(s->tie_points[2].utmy, 6717345.0);
  ASSERT_TRUE(s->master_grid);
  ASSERT_EQ(s->master_grid->items.size(), 2u);

  const auto full = survey_get_subgrid(*s, "full");
  ASSERT_TRUE(full);
  EXPECT_EQ(item_text(*full, TRACE_IL), "il:1000-1400[1]");
  EXPECT_EQ(item_text(*full, TRACE_CL), "cl:2000-2600[2]");
  const auto diag = survey_get_subgrid(*s, "diag");
  ASSERT_TRUE(diag);
  // The comment holds an equals sign of its own, which must survive: only the first one on a line
  // splits key from value.
  EXPECT_EQ(diag->comment, "a diagonal = 45 degrees");
  EXPECT_TRUE(subgrid_is_arbline(*diag));
  // An arbline prints its inline/crossline points as ranges, 1000/2000 as 1000-2000, and the
  // spacing of 25 given after the last point shows up on that last range only.
  EXPECT_EQ(item_text(*diag, TRACE_AL), "al:1000-2000[1],1400-2600[25]");

  const auto offsets = survey_get_fourthD(s.get(), "offsets");
  ASSERT_TRUE(offsets && offsets->ranges);
  ASSERT_EQ(offsets->ranges->items.size(), 1u);
  EXPECT_EQ(query_item_to_string(offsets->ranges->items[0], true), "off:100-3000[100]");

  const auto view = survey_get_QC_view(*s, "both");
  ASSERT_TRUE(view);
  // A space and a comma both separate names in "full diag,offsets", and each name lands in the
  // member for the kind of element it refers to.
  EXPECT_EQ(view->subgrids, (std::vector<std::string>{"full", "diag"}));
  EXPECT_EQ(view->fourthD, "offsets");
  EXPECT_EQ(err, "");
}

// Checks who owns an element in a 2D file: "everywhere" comes before the first line_name and is
// survey-wide, "part" and "offs" follow L1 and belong to it, and "chan" follows the QC view and is
// survey-wide again.
TEST_F(SurveyParserTest, Reads2DSurveyWithLineScopedElements) {
  const auto s = parse(HEADER_2D +
                       "subline_name=everywhere\n"
                       "subline=cmp:1-100[2]\n"
                       "line_name=L1\n"
                       "line_comment=first\n"
                       "line=cmp:1-500\n"
                       "line_CMP_X_Y=100,512345.7/6712345.2\n"
                       "line_CMP_X_Y=500,-1500.9,-2500.9\n"
                       // Until the next line or QC view, these belong to L1.
                       "subgrid_name=part\n"
                       "subgrid_comment=middle\n"
                       "subgrid=cmp:100-200[4]\n"
                       "4thD_name=offs\n"
                       "4thD=off:0-3000[50]\n"
                       "line_name=L2\n"
                       "line=shot:10-20\n"
                       "line_CMP_X_Y=10,0/0\n"
                       "line_CMP_X_Y=20,100/100\n"
                       "qcviews_name=view\n"
                       "qcviews_comment=for QC\n"
                       "qcviews=L1, everywhere\tchan\n"
                       // After a QC view, elements are survey-wide again.
                       "4thD_name=chan\n"
                       "4thD=channel:1-96\n");
  ASSERT_TRUE(s) << error->message;
  EXPECT_FALSE(survey_is_3D(*s));
  EXPECT_EQ(s->name, "coast");

  const auto l1 = survey_get_line(*s, "L1");
  ASSERT_TRUE(l1);
  EXPECT_EQ(l1->comment, "first");
  EXPECT_EQ(l1->field, int32_t(TRACE_CMP));
  EXPECT_EQ(l1->min, 1);
  EXPECT_EQ(l1->max, 500);
  EXPECT_EQ(l1->increment, 1);
  ASSERT_EQ(l1->points.size(), 2u);
  // x and y are truncated toward zero.
  EXPECT_EQ(l1->points[0].cmp, 100);
  EXPECT_EQ(l1->points[0].x, 512345);
  EXPECT_EQ(l1->points[0].y, 6712345);
  // Rounding down would give -1501 for -1500.9; dropping the fraction gives -1500.
  EXPECT_EQ(l1->points[1].x, -1500);
  EXPECT_EQ(l1->points[1].y, -2500);
  // In a 2D survey the subgrid keys make a subline, so "part" is looked up among the sublines of
  // L1.
  ASSERT_EQ(l1->sublines.count("part"), 1u);
  EXPECT_EQ(l1->sublines.at("part")->start, 100);
  EXPECT_EQ(l1->sublines.at("part")->end, 200);
  EXPECT_EQ(l1->sublines.at("part")->increment, 4);
  EXPECT_EQ(l1->fourthDs.count("offs"), 1u);

  const auto l2 = survey_get_line(*s, "L2");
  ASSERT_TRUE(l2);
  EXPECT_EQ(l2->field, int32_t(TRACE_SHOT));
  // line_name=L2 ended the scope of L1, so what was declared between the two lines must not leak
  // into L2.
  EXPECT_TRUE(l2->sublines.empty());
  EXPECT_TRUE(l2->fourthDs.empty());

  EXPECT_TRUE(survey_get_subline(*s, "everywhere"));
  EXPECT_FALSE(survey_get_subline(*s, "part"));
  EXPECT_TRUE(survey_get_fourthD(s.get(), "chan"));
  EXPECT_FALSE(survey_get_fourthD(s.get(), "offs"));

  const auto view = survey_get_QC_view(*s, "view");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->comment, "for QC");
  // A comma with a space, and then a tab, split the value into three names: a line, a subline and
  // a fourth dimension. The last, chan, is defined only after the view, so its kind cannot be
  // known yet when the qcviews line is read.
  EXPECT_EQ(view->lines, std::vector<std::string>{"L1"});
  EXPECT_EQ(view->sublines, std::vector<std::string>{"everywhere"});
  EXPECT_EQ(view->fourthD, "chan");
}

TEST_F(SurveyParserTest, KeysIgnoreCaseAndLayoutIsForgiving) {
  // Mixes CRLF and LF line ends, blanks around lines, an indented comment, and odd letter case in
  // keys, survey type and query fields.
  const auto s = parse(
      "# written by hand\r\n"
      "\r\n"
      "  SURVEY_TYPE=3d  \r\n"
      "Survey_Name=Mixed=Case\r\n"
      "SURVEY_PT1_il_cl_x_y=1/1,0/0\n"
      "survey_pt3_IL_CL_X_Y=1,9,0,5\n"
      "survey_pt3_IL_CL_X_Y=9/1,5.5/0\n"
      "\t# indented comment\n"
      "SUBGRID_NAME=g\n"
      "Subgrid=IL:1-9+CL:1-9\n");
  ASSERT_TRUE(s) << error->message;
  // The value is everything after the first "=".
  EXPECT_EQ(s->name, "Mixed=Case");
  // The keys read pt1, pt3 and pt3 again, yet all three points count: they are stored in file
  // order, and the number in the key does not pick the slot. Index 1 is therefore 1,9,0,5, written
  // with commas throughout, and index 2 is 9/1,5.5/0.
  ASSERT_EQ(s->tie_points.size(), 3u);
  EXPECT_EQ(s->tie_points[1].cl, 9);
  EXPECT_DOUBLE_EQ(s->tie_points[2].utmx, 5.5);
  ASSERT_TRUE(survey_get_subgrid(*s, "g"));
}

struct FileCase {
  const char *what;
  std::string text;
  int code;
  // Expected message; "NNN" stands for a source line number.
  std::string message;
};

// Compares messages exactly, except that one NNN in `expected` matches a run of digits. For an
// expected text ending in survey_parser.cpp:NNN, everything up to the colon must match, the suffix
// is empty, and what remains, say 212, must be digits. Code can thus move within the parser
// without a change to the table of cases.
void expect_message(const std::string &actual, const std::string &expected) {
  const size_t at = expected.find("NNN");
  if (at == std::string::npos) {
    EXPECT_EQ(actual, expected);
    return;
  }
  const std::string before = expected.substr(0, at), after = expected.substr(at + 3);
  // Without this length check a short message could let prefix and suffix overlap, and the
  // subtraction for the middle would wrap round. A failure returns from this helper only, so the
  // caller's loop goes on to its next case.
  ASSERT_GE(actual.size(), before.size() + after.size()) << actual;
  EXPECT_EQ(actual.substr(0, before.size()), before);
  EXPECT_EQ(actual.substr(actual.size() - after.size()), after);
  const std::string middle = actual.substr(before.size(), actual.size() - before.size() - after.size());
  // An empty middle has to be caught here, because find_first_not_of returns npos for an empty
  // string and the digit check would pass.
  EXPECT_FALSE(middle.empty());
  EXPECT_EQ(middle.find_first_not_of("0123456789"), std::string::npos) << actual;
}

TEST_F(SurveyParserTest, RefusesBrokenFilesWithExactMessages) {
  const int R = SURVEY_ERROR_RULE, Q = SURVEY_ERROR_QUERY, I = SURVEY_ERROR_INTERNAL;
  const std::string old_style = std::string(
      "This is an old-style survey file -- the survey parser can't read these.  See ") +
      ZEMIO_DOC_LOCATION;
  // This prefix and the next stop inside an open block, so the line a case appends is read as part
  // of subgrid a or line b, not of the header.
  const std::string subgrid_a = HEADER_3D + "subgrid_name=a\n";
  const std::string line_b = HEADER_2D + "line_name=b\n";
  // The comparison is exact, so a newline at the end of an expected message is part of it. Several
  // cases turn on their numbers: il:1-100[2] visits odd inlines and il:52-152[2] even ones, so a
  // view cannot merge them, while [2] against [4] already fails on the step. 3000000000 does not
  // fit a signed 32-bit inline, and 1e999 is written as a number but is too large for a double.
  const std::vector<FileCase> cases = {
      // The survey type comes first, once, and is 2D or 3D.
      {"type missing", "survey_name=x\nsurvey_type=3D\n", R,
       "A \"survey_type\" is required before any other directive. Error near \"survey_name\""},
      {"block before type", "subgrid_name=x\n", R,
       "A \"survey_type\" is required before any other directive. Error near \"subgrid_name\""},
      {"type 4D", "survey_type=4D\n", R, "survey file: invalid survey type: 4D"},
      {"type twice", "survey_type=3D\nsurvey_type=3D\n", R,
       "survey file: multiple survey_type statements"},
      {"no =", HEADER_3D + "justtext\n", R, "survey file: invalid line (no '='): justtext"},
      {"unknown header key", HEADER_3D + "survey_colour=red\n", R,
       "survey file: error near \"survey_colour\""},
      {"line in 3D", HEADER_3D + "line_name=a\n", R, "survey file: error near \"line_name\""},
      {"master grid in 2D", HEADER_2D + "survey=il:1-5+cl:1-5\n", R,
       "survey file: error near \"survey\""},
      {"unknown block key", subgrid_a + "subgrid_colour=red\n", R,
       "survey file: error near \"subgrid_colour\""},
      // Tie points.
      {"two tie points",
       "survey_type=3D\nsurvey_name=north\nsurvey_pt1_IL_CL_X_Y=1/1,0/0\n"
       "survey_pt2_IL_CL_X_Y=1/2,0/1\n",
       R, "survey north: 3D surveys must have exactly 3 tie points"},
      {"four tie points", HEADER_3D + "survey_pt1_IL_CL_X_Y=1/1,0/0\n", R,
       "survey north: 3 tie points already exist; can't add another\n"},
      {"three fields", HEADER_3D + "survey_pt1_IL_CL_X_Y=1000/2000,512345.5\n", R,
       "survey file: invalid format for tie point survey_pt1_IL_CL_X_Y:1000/2000,512345.5"},
      {"five fields", HEADER_3D + "survey_pt2_IL_CL_X_Y=1/2,3/4/5\n", R,
       "survey file: invalid format for tie point survey_pt2_IL_CL_X_Y:1/2,3/4/5"},
      {"empty field", HEADER_3D + "survey_pt1_IL_CL_X_Y=1//2,3\n", R,
       "survey file: invalid format for tie point survey_pt1_IL_CL_X_Y:1//2,3"},
      {"inline not a number", HEADER_3D + "survey_pt1_IL_CL_X_Y=x1/2,3/4\n", R,
       "survey file: invalid format for tie point survey_pt1_IL_CL_X_Y:x1/2,3/4"},
      {"inline too large", HEADER_3D + "survey_pt1_IL_CL_X_Y=3000000000/2,3/4\n", R,
       "survey file: invalid format for tie point survey_pt1_IL_CL_X_Y:3000000000/2,3/4"},
      {"easting not a number", HEADER_3D + "survey_pt1_IL_CL_X_Y=1/2,east/4\n", R,
       "survey file: invalid format for tie point survey_pt1_IL_CL_X_Y:1/2,east/4"},
      {"easting infinite", HEADER_3D + "survey_pt1_IL_CL_X_Y=1/2,3/1e999\n", R,
       "survey file: invalid format for tie point survey_pt1_IL_CL_X_Y:1/2,3/1e999"},
      // 3D subgrids and master grid.
      {"inline only", subgrid_a + "subgrid=il:1-100\n", R,
       "survey file: a subgrid must include inline and crossline terms, or just an arbline term: "
       "il:1-100"},
      {"master grid inline only", HEADER_3D + "survey=il:1-100\n", R,
       "survey file: a subgrid must include inline and crossline terms, or just an arbline term: "
       "il:1-100"},
      {"arbline mixed", subgrid_a + "subgrid=al:1/2+il:1-5\n", R,
       "survey file: arbline mixed with non-arbline query near al:1/2+il:1-5"},
      {"arbline after grid", subgrid_a + "subgrid=il:1-5+al:1/2\n", R,
       "survey file: arbline mixed with non-arbline query near il:1-5+al:1/2"},
      {"arbline master grid", HEADER_3D + "survey=al:1/2,3/4\n", R,
       "survey file: arbline in non-subgrid entry; near al:1/2,3/4"},
      {"descending", subgrid_a + "subgrid=il:100-1+cl:1-5\n", R,
       "survey file: invalid increment: il:100-1+cl:1-5"},
      {"negative arbline spacing", subgrid_a + "subgrid=al:1/2,3/4[-5]\n", R,
       "survey file: invalid increment: al:1/2,3/4[-5]"},
      {"two inline ranges", subgrid_a + "subgrid=il:1-5,7-9+cl:1-5\n", R,
       "survey file: multiple subgrid ranges not permitted: il:1-5,7-9+cl:1-5"},
      {"offset in subgrid", subgrid_a + "subgrid=il:1-5+off:1-5\n", R,
       "survey file: 'off' is not a legal subgrid field"},
      {"two subgrid lines", subgrid_a + "subgrid=il:1-5+cl:1-5\nsubgrid=il:1-5+cl:1-5\n", R,
       "subgrid a: multiple INLINE ranges in this subgrid\n"},
      {"subline in 3D", HEADER_3D + "subline_name=a\n", R,
       "survey file: 3D survey may not contain sublines (subline_name=a)"},
      {"subline key in subgrid", subgrid_a + "subline_comment=x\n", R,
       "survey file: 3D survey may not contain sublines (subline_comment=x)"},
      {"grid query error", subgrid_a + "subgrid=il:1/5+cl:1\n", Q,
       "Invalid query near \"1/5\"; Do you mean \"-\" instead of \"/\"?"},
      {"star grid", subgrid_a + "subgrid=*\n", I, "survey file: query failed to parse at survey_parser.cpp:NNN"},
      {"same name", subgrid_a + "subgrid=il:1-5+cl:1-5\n4thD_name=a\n4thD=off:1-5\n", R,
       "survey north: fourthD \"a\" shares a name with another element\n"},
      // Fourth dimensions.
      {"inline as 4thD", HEADER_3D + "4thD_name=o\n4thD=il:1-5\n", R,
       "survey file: 'il' is not a legal 4thD field"},
      {"two 4thD fields", HEADER_3D + "4thD_name=o\n4thD=off:1-5+channel:1-3\n", R,
       "survey file: multiple 4thD fields not permitted: off:1-5+channel:1-3"},
      {"two 4thD ranges", HEADER_3D + "4thD_name=o\n4thD=off:1-5,7\n", R,
       "survey file: multiple 4thD ranges not permitted: off:1-5,7"},
      {"arbline as 4thD", HEADER_3D + "4thD_name=o\n4thD=al:1/2\n", R,
       "survey file: arbline in non-subgrid entry; near al:1/2"},
      {"star 4thD", HEADER_3D + "4thD_name=o\n4thD=*\n", I,
       "survey file: query failed to parse at survey_parser.cpp:NNN"},
      {"4thD twice", HEADER_3D + "4thD_name=o\n4thD=off:1-5\n4thD=off:1-5\n", R,
       "fourthD o: multiple ranges\n"},
      // Old-style files.
      {"old 3D inline key", HEADER_3D + "survey_IL=1-100\n", R, old_style},
      {"old 3D crossline key", HEADER_3D + "Survey_CL=1-100\n", R, old_style},
      {"old 2D point key", line_b + "survey_CMP=5\n", R, old_style},
      // 2D lines and sublines.
      {"line step 2", line_b + "line=cmp:1-500[2]\n", R,
       "survey file: invalid increment (2); use a subgrid"},
      {"line of crosslines", line_b + "line=cl:1-5\n", R,
       "survey file: expecting a \"cmp\" or \"shot\" range for a 2D volume, but found \"cl\""},
      {"two line ranges", line_b + "line=cmp:1-5,7-9\n", R,
       "survey file: multiple line ranges not permitted: cmp:1-5,7-9"},
      {"descending line", line_b + "line=cmp:9-1\n", R, "survey file: invalid increment: cmp:9-1"},
      {"line query error", line_b + "line=cmp\n", Q, "Invalid query string near \"cmp\""},
      {"descending subline", HEADER_2D + "subline_name=s\nsubline=cmp:10-1\n", R,
       "survey file: invalid increment: cmp:10-1"},
      {"two subline ranges", HEADER_2D + "subline_name=s\nsubgrid=cmp:1-5,7-9\n", R,
       "survey file: multiple subgrid ranges not permitted: cmp:1-5,7-9"},
      {"point separator", line_b + "line_CMP_X_Y=100;5/6\n", Q,
       "Query parse error in survey_parser.cpp:NNN near \"100;5/6\""},
      {"point cmp too large", line_b + "line_CMP_X_Y=99999999999,5/6\n", Q,
       "Query parse error in survey_parser.cpp:NNN near \"99999999999,5/6\""},
      {"point far away", line_b + "line_CMP_X_Y=1,5/99999999999\n", Q,
       "Query parse error in survey_parser.cpp:NNN near \"1,5/99999999999\""},
      {"line with one point", line_b + "line=cmp:1-5\nline_CMP_X_Y=1,0/0\n", R,
       "survey coast: line \"b\" must have at least two tie points\n"},
      {"line named like a fourthD", HEADER_2D + "4thD_name=x\n4thD=off:1-5\n" +
       "line_name=x\nline=cmp:1-5\nline_CMP_X_Y=1,0/0\nline_CMP_X_Y=5,1/1\n", R,
       "survey coast: line \"x\" shares a name with another element\n"},
      {"3D key in 2D line", line_b + "subgrid_colour=1\n", R,
       "survey file: error near \"subgrid_colour\""},
      // QC views.
      {"view names a line's subline",
       HEADER_2D + LINE_A + "subline_name=s\nsubline=cmp:1-5\nqcviews_name=v\nqcviews=a,s\n", R,
       "survey file: QC view \"v\" names unrecognised element \"s\""},
      {"view names nothing", HEADER_3D + "qcviews_name=v\nqcviews=ghost\n", R,
       "survey file: QC view \"v\" names unrecognised element \"ghost\""},
      {"view subgrids misaligned",
       HEADER_3D + "subgrid_name=g1\nsubgrid=il:1-100[2]+cl:1-5\n"
                   "subgrid_name=g2\nsubgrid=il:52-152[2]+cl:1-5\nqcviews_name=v\nqcviews=g1,g2\n",
       R, "can't merge ranges: ranges don't align: 1-100[2] and 52-152[2]"},
      {"view subgrids of other steps",
       HEADER_3D + "subgrid_name=g1\nsubgrid=il:1-100[2]+cl:1-5\n"
                   "subgrid_name=g2\nsubgrid=il:1-100[4]+cl:1-5\nqcviews_name=v\nqcviews=g1,g2\n",
       R, "can't merge ranges: increments don't match: 1-100[2] and 1-100[4]"},
      {"view with two sublines",
       HEADER_2D + "subline_name=s1\nsubline=cmp:1-5\nsubline_name=s2\nsubline=cmp:1-5\n"
                   "qcviews_name=v\nqcviews=s1 s2\n",
       R, "survey coast, QC view v: subline s1 already exists; can't add subline s2\n"},
      {"generated 3D skeleton",
       "survey_type=3D\n\nsurvey_name=survey\nsurvey_comment=\n\n"
       "survey_pt1_IL_CL_X_Y=il/cl,utmx/utmy\nsurvey_pt2_IL_CL_X_Y=il/cl,utmx/utmy\n"
       "survey_pt3_IL_CL_X_Y=il/cl,utmx/utmy\n\nsurvey=il:1-100+cl:1-200\n"
       "subgrid_name=zemio_generated\nsubgrid=il:1-100[1]+cl:1-200[1]\n\n",
       R, "survey file: invalid format for tie point survey_pt1_IL_CL_X_Y:il/cl,utmx/utmy"},
      {"generated 2D skeleton",
       "survey_type=2D\n\nsurvey_name=survey\nsurvey_comment=\n\nline_name=seis\n"
       "line=cmp:1-500\nline_CMP_X_Y=cmp,utmx/utmy\nline_CMP_X_Y=cmp,utmx/utmy\n"
       "subgrid_name=zemio_generated\nsubgrid=cmp:1-500[2]\n\n",
       Q, "Query parse error in survey_parser.cpp:NNN near \"cmp,utmx/utmy\""},
  };
  for (const FileCase &c : cases) {
    SCOPED_TRACE(c.what);
    const auto s = parse(c.text);
    EXPECT_FALSE(s);
    // Ends the whole test when no error came back, since the lines below read through the slot.
    // The expectations after it only record a failure and let the other cases run.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, SURVEY_PARSER_DOMAIN);
    EXPECT_EQ(error->code, c.code);
    expect_message(error->message, c.message);
  }
}

// The table above builds its old-style message from ZEMIO_DOC_LOCATION and would follow any change
// to it; the text is spelled out here so that such a change shows.
TEST_F(SurveyParserTest, OldStyleMessageNamesTheDocumentation) {
  EXPECT_FALSE(parse(HEADER_3D + "survey_IL=1-100\n"));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message,
            "This is an old-style survey file -- the survey parser can't read these.  See the "
            "zemio README (section \"Survey files\")");
}

// Each of the four old keys appears at least twice, spread over lines A and B, but is warned about
// once, in order of first use. The old spellings must still fill in the lines as the new ones do.
TEST_F(SurveyParserTest, DeprecatedKeysWarnOncePerFile) {
  const std::string text = HEADER_2D +
                           "survey_line_name=A\n"
                           "survey_comment=old\n"
                           "survey=cmp:1-10\n"
                           "survey_CMP_X_Y=1,0/0\n"
                           "survey_CMP_X_Y=10,5/5\n"
                           "survey_line_name=B\n"
                           "survey=shot:1-10\n"
                           "survey_CMP_X_Y=1,0/0\n"
                           "survey_CMP_X_Y=10,5/5\n"
                           "survey_comment=old too\n";
  auto s = parse(text);
  ASSERT_TRUE(s) << error->message;
  EXPECT_EQ(err,
            "zemio Warning: survey file: survey_line_name is deprecated; the new format is "
            "line_name\n"
            "zemio Warning: survey file: survey_comment= is deprecated; the new format is "
            "line_comment=\n"
            "zemio Warning: survey file: survey= is deprecated; the new format is line=\n"
            "zemio Warning: survey file: survey_CMP_X_Y is deprecated; the new format is "
            "line_CMP_X_Y.\n");
  const auto a = survey_get_line(*s, "A");
  const auto b = survey_get_line(*s, "B");
  ASSERT_TRUE(a && b);
  // Inside a line block the old survey_comment sets that line's comment, so A and B each keep
  // their own.
  EXPECT_EQ(a->comment, "old");
  EXPECT_EQ(a->max, 10);
  EXPECT_EQ(a->points.size(), 2u);
  EXPECT_EQ(b->field, int32_t(TRACE_SHOT));
  EXPECT_EQ(b->comment, "old too");

  // Each file is a parse of its own: a second one is warned about again,
  // once for each key.
  const std::string first_warnings = err;
  s = parse(text);
  ASSERT_TRUE(s);
  // Equal output from both parses rules out a warned-already flag that outlives a parse.
  EXPECT_EQ(err, first_warnings);
}

TEST_F(SurveyParserTest, FileProblemsAreReported) {
  // The scratch folder is fresh and nothing creates this file, so opening it fails. The fixture's
  // parse() cannot be used here, as it would write a file first.
  const std::string missing = dir.file("missing.txt");
  auto s = parse_survey_file(missing, error);
  EXPECT_FALSE(s);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->is(SURVEY_PARSER_DOMAIN, SURVEY_ERROR_OPEN));
  EXPECT_EQ(error->message, "Failed to open survey file \"" + missing + "\": No such file or directory");

  // A folder opens but cannot be read.
  error.reset();
  // On Linux a folder can be opened for reading and the first read then fails with EISDIR, so this
  // exercises the read failure and not the open failure above.
  s = parse_survey_file(dir.path().string(), error);
  EXPECT_FALSE(s);
  ASSERT_TRUE(error.has_value());
  // The system's text stands alone here, without the path that the open failure includes.
  EXPECT_EQ(error->message, "Is a directory");

  // Nothing but comments: no survey, and the caller is told why.
  s = parse("# nothing here\n\n");
  // parse() clears the slot itself, so the error left by the folder cannot satisfy these checks.
  EXPECT_FALSE(s);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, SURVEY_ERROR_RULE);
  EXPECT_EQ(error->message,
            "survey file \"" + dir.file("survey.txt") + "\" has no \"survey_type\" directive");
}

// Odd bytes and fragments must give an error or a survey, never a crash.
TEST_F(SurveyParserTest, SurvivesGarbage) {
  // The explicit length of 19 keeps the two NUL bytes: 15 characters up to the first newline, then
  // NUL, NUL, an equals sign and a newline. Taken as a plain C string, the text would end at the
  // first NUL. Other entries try empty names and values, separators with no names between them, a
  // number too large for 64 bits and a key of 100,000 characters.
  const std::vector<std::string> texts = {
      "",
      "=",
      "survey_type=",
      std::string("survey_type=3D\n\0\0=\n", 19),
      "survey_type=2D\nline_name=\nline_CMP_X_Y=\n",
      "survey_type=2D\nqcviews_name=\nqcviews=,,, \t\n",
      "survey_type=3D\nsubgrid_name=x\nsubgrid=il:+cl:\n",
      "survey_type=3D\n4thD_name=x\n4thD=off:1-2(99999999999999999999999)\n",
      "survey_type=2D\nline_name=a\nline=cmp:*\nline_CMP_X_Y=1,1/1\nline_CMP_X_Y=2,2/2\n",
      std::string(100000, 'x') + "=1\n",
  };
  for (const std::string &text : texts) {
    // Cuts the label to 60 characters so that the longest entry does not flood the output;
    // substr(0, 60) is valid for the empty text too.
    SCOPED_TRACE(text.substr(0, 60));
    const auto s = parse(text);
    // Either outcome will do; what fails is a null survey with no error to explain it.
    EXPECT_TRUE(s || error.has_value());
  }
}

}  // namespace
}  // namespace zemio
