// Survey model: naming rules and their messages, derived lines, the QC view
// union, the summary and the dump.
#include <gtest/gtest.h>

#include <functional>

#include "base/runtime.h"
#include "survey/survey.h"

namespace zemio {
namespace {

// The ranges are taken by value and moved into the item, so callers can pass a braced list, even
// one holding a single range such as {{1, 5, 1}}.
query_item item_of(uint32_t field, std::vector<query_range> ranges) {
  query_item item;
  item.field = field;
  item.ranges = std::move(ranges);
  return item;
}

// The two items go straight into the subgrid's map, so no ErrorSlot is needed and the check for
// repeated fields is not exercised. The fields differ, so both emplace calls insert.
std::shared_ptr<subgrid> rect_subgrid(const std::string &name, query_range il, query_range cl) {
  std::shared_ptr<subgrid> g = subgrid_create(name, std::nullopt);
  g->items.emplace(TRACE_IL, item_of(TRACE_IL, {il}));
  g->items.emplace(TRACE_CL, item_of(TRACE_CL, {cl}));
  return g;
}

// The line covers 1 to 500 and has a point on each end. Two points are the least that
// survey_add_line accepts, so a case built on this helper can only be refused for its name or its
// kind of survey.
std::shared_ptr<line> two_point_line(const survey *s, const std::string &name) {
  std::shared_ptr<line> l = line_create(s, name, "c", 1, 500, TRACE_CMP, true);
  line_add_point(*l, 1, 10, 20);
  line_add_point(*l, 500, 30, 40);
  return l;
}

// The offset range 100 to 3000 in steps of 100 is what the summary and dump tests later expect to
// see printed. Because ranges is already filled here, a later fourthD_set_ranges on such an
// element is refused.
std::shared_ptr<fourthD> named_fourthD(const std::string &name) {
  std::shared_ptr<fourthD> f = fourthD_create(name, std::nullopt);
  query q;
  q.items.push_back(item_of(TRACE_OFF, {{100, 3000, 100}}));
  f->ranges = std::move(q);
  return f;
}

// A 2D survey "s2" with line "L1" (which has its own fourthD "LF"),
// a survey-level subline "SL" and fourthD "F"; a 3D survey "s3" with
// subgrid "G", fourthD "F3" and one tie point.
struct fixture {
  std::unique_ptr<survey> s2 = survey2D_create("s2", std::nullopt);
  std::unique_ptr<survey> s3 = survey3D_create("s3", std::nullopt);

  // The set-up uses EXPECT rather than ASSERT because the gtest ASSERT macros return from the
  // enclosing function and can't be used in a constructor. A failed step is therefore reported,
  // but the rest of the set-up still runs.
  fixture() {
    ErrorSlot e;
    auto l1 = two_point_line(s2.get(), "L1");
    EXPECT_EQ(line_add_fourthD(*l1, named_fourthD("LF"), e), 0);
    EXPECT_EQ(survey_add_line(*s2, l1, e), 0);
    auto sl = subline_create("SL", std::nullopt);
    sl->start = 100;
    sl->end = 200;
    sl->increment = 1;
    EXPECT_EQ(survey_add_subline(*s2, std::move(sl), e), 0);
    EXPECT_EQ(survey_add_fourthD(*s2, named_fourthD("F"), e), 0);
    EXPECT_EQ(survey_add_subgrid(*s3, rect_subgrid("G", {1, 100, 1}, {1, 200, 1}), e), 0);
    EXPECT_EQ(survey_add_fourthD(*s3, named_fourthD("F3"), e), 0);
    // One tie point is already in s3 before a test starts. The tie point cases rely on this: two
    // more fit, and the one after them is refused.
    EXPECT_EQ(survey3D_add_tie_point(*s3, tie_point_create(1, 1, 0, 0), e), 0);
    // All the steps above share this slot, so a single check at the end shows that none of them
    // left an error behind.
    EXPECT_FALSE(e.has_value());
  }

  // The lookup result is dereferenced without a check, so this only works while s2 holds a line
  // named "L1". The reference stays valid as long as the fixture does, because the survey keeps
  // the line.
  line &L1() { return *survey_get_line(*s2, "L1"); }
};

// One row of the rule table. The action does any extra set-up itself and returns the result of the
// last call, which is the one under test.
struct rule_case {
  const char *what;
  std::function<int(fixture &, ErrorSlot &)> action;
  const char *message;  // nullptr: the action succeeds
};

// Each action breaks one rule at a time on a fixture that is otherwise valid, so the exact message
// shows which check fired. The messages are compared in full, including the newline at the end.
TEST(SurveyRules, AddingEnforcesNamingAndKindRules) {
  const std::vector<rule_case> cases = {
      {"line without a name",
       [](fixture &f, ErrorSlot &e) {
         auto l = two_point_line(f.s2.get(), "x");
         // The helper needs a name, so it is removed afterwards. The line still has its two
         // points, which leaves the missing name as the only reason to refuse it.
         l->name.reset();
         return survey_add_line(*f.s2, l, e);
       },
       "survey s2: line has no name\n"},
      {"line in a 3D survey",
       [](fixture &f, ErrorSlot &e) {
         return survey_add_line(*f.s3, two_point_line(f.s3.get(), "L"), e);
       },
       "survey s3: line L can't be added to a 3D survey;use a subgrid.\n"},
      {"line named like a survey-level fourthD",
       [](fixture &f, ErrorSlot &e) {
         // "F" belongs to a fourthD, not to a line. Survey-level elements share one set of names
         // across their kinds, so the clash is found although no line is called "F".
         return survey_add_line(*f.s2, two_point_line(f.s2.get(), "F"), e);
       },
       "survey s2: line \"F\" shares a name with another element\n"},
      {"line with one point",
       [](fixture &f, ErrorSlot &e) {
         // The range 1 to 9 and the name "L2" are both acceptable. Only the number of points is
         // too small.
         std::shared_ptr<line> l = line_create(f.s2.get(), "L2", std::nullopt, 1, 9, TRACE_CMP, true);
         line_add_point(*l, 1, 0, 0);
         return survey_add_line(*f.s2, l, e);
       },
       "survey s2: line \"L2\" must have at least two tie points\n"},
      {"second line with a fresh name",
       [](fixture &f, ErrorSlot &e) {
         return survey_add_line(*f.s2, two_point_line(f.s2.get(), "L2"), e);
       },
       nullptr},
      {"subgrid without a name",
       [](fixture &f, ErrorSlot &e) {
         return survey_add_subgrid(*f.s3, subgrid_create(std::nullopt, std::nullopt), e);
       },
       "survey s3: subgrid has no name\n"},
      {"subgrid in a 2D survey",
       [](fixture &f, ErrorSlot &e) {
         // "G2" is unused in s2, so the refusal comes from the kind of survey and not from a name
         // clash.
         return survey_add_subgrid(*f.s2, subgrid_create("G2", std::nullopt), e);
       },
       "survey s2: subgrid \"G2\" can't be added to a 2D survey. Use a subline instead.\n"},
      {"subgrid named like a fourthD",
       [](fixture &f, ErrorSlot &e) {
         return survey_add_subgrid(*f.s3, subgrid_create("F3", std::nullopt), e);
       },
       "survey s3: subgrid \"F3\" shares a name with another element\n"},
      {"subline without a name",
       [](fixture &f, ErrorSlot &e) {
         return survey_add_subline(*f.s2, subline_create(std::nullopt, std::nullopt), e);
       },
       "survey s2: subline has no name\n"},
      {"subline in a 3D survey",
       [](fixture &f, ErrorSlot &e) {
         return survey_add_subline(*f.s3, subline_create("S", std::nullopt), e);
       },
       "survey s3: subline \"S\" can't be added to a 3D survey\n"},
      {"subline named like a line",
       [](fixture &f, ErrorSlot &e) {
         return survey_add_subline(*f.s2, subline_create("L1", std::nullopt), e);
       },
       "survey s2: subline \"L1\" shares a name with another element\n"},
      {"fourthD without a name",
       [](fixture &f, ErrorSlot &e) {
         return survey_add_fourthD(*f.s3, fourthD_create(std::nullopt, std::nullopt), e);
       },
       "survey s3: fourthD has no name\n"},
      {"fourthD named like a subline",
       [](fixture &f, ErrorSlot &e) {
         return survey_add_fourthD(*f.s2, fourthD_create("SL", std::nullopt), e);
       },
       "survey s2: fourthD \"SL\" shares a name with another element\n"},
      {"fourthD named like a subgrid",
       [](fixture &f, ErrorSlot &e) {
         return survey_add_fourthD(*f.s3, fourthD_create("G", std::nullopt), e);
       },
       "survey s3: fourthD \"G\" shares a name with another element\n"},
      {"QC view without a name",
       [](fixture &f, ErrorSlot &e) {
         return survey_add_QC_view(*f.s2, QC_view_create(std::nullopt, std::nullopt, f.s2.get()), e);
       },
       "survey s2: QC view has no name\n"},
      {"QC view named like a fourthD",
       [](fixture &f, ErrorSlot &e) {
         return survey_add_QC_view(*f.s2, QC_view_create("F", std::nullopt, f.s2.get()), e);
       },
       "survey s2: QC view \"F\" shares a name with another element\n"},
      {"second QC view of the same name",
       [](fixture &f, ErrorSlot &e) {
         // EXPECT is needed here as well, since the lambda returns an int and an ASSERT would try
         // to return nothing. The first add has to succeed, or the second would not be a
         // duplicate.
         EXPECT_EQ(survey_add_QC_view(*f.s3, QC_view_create("V", std::nullopt, f.s3.get()), e), 0);
         return survey_add_QC_view(*f.s3, QC_view_create("V", std::nullopt, f.s3.get()), e);
       },
       "survey s3: QC view \"V\" shares a name with another element\n"},
      {"tie point in a 2D survey",
       [](fixture &f, ErrorSlot &e) {
         return survey3D_add_tie_point(*f.s2, tie_point_create(1, 2, 3, 4), e);
       },
       "survey s2: tie points can't be added to a 2D survey\n"},
      {"third tie point",
       [](fixture &f, ErrorSlot &e) {
         // With the point from the fixture this makes two, so the call under test adds the third
         // and reaches the limit without passing it.
         EXPECT_EQ(survey3D_add_tie_point(*f.s3, tie_point_create(1, 2, 3, 4), e), 0);
         return survey3D_add_tie_point(*f.s3, tie_point_create(5, 6, 7, 8), e);
       },
       nullptr},
      {"fourth tie point",
       [](fixture &f, ErrorSlot &e) {
         // The same coordinates are used for all these points and the first two are still
         // accepted, so the rule counts points and does not compare them. The count runs 1 from
         // the fixture, then 2, then 3, and the last call is refused.
         EXPECT_EQ(survey3D_add_tie_point(*f.s3, tie_point_create(1, 2, 3, 4), e), 0);
         EXPECT_EQ(survey3D_add_tie_point(*f.s3, tie_point_create(1, 2, 3, 4), e), 0);
         return survey3D_add_tie_point(*f.s3, tie_point_create(1, 2, 3, 4), e);
       },
       "survey s3: 3 tie points already exist; can't add another\n"},
      {"master grid in a 2D survey",
       [](fixture &f, ErrorSlot &e) { return survey3D_set_master_grid(*f.s2, query{}, e); },
       "survey s2: master grid can't be added to a 2D survey\n"},
      {"line subline without a name",
       [](fixture &f, ErrorSlot &e) {
         return line_add_subline(f.L1(), subline_create(std::nullopt, std::nullopt), e);
       },
       "line L1: subline has no name\n"},
      {"line subline named like the line's fourthD",
       [](fixture &f, ErrorSlot &e) {
         // "LF" is a fourthD of L1 itself. Sublines and fourthDs of one line share their names,
         // just as elements of a survey do, and the message tells which kind was hit.
         return line_add_subline(f.L1(), subline_create("LF", std::nullopt), e);
       },
       "line L1: subline \"LF\" shares a name with another fourthD\n"},
      {"line subline twice",
       [](fixture &f, ErrorSlot &e) {
         EXPECT_EQ(line_add_subline(f.L1(), subline_create("A", std::nullopt), e), 0);
         return line_add_subline(f.L1(), subline_create("A", std::nullopt), e);
       },
       "line L1: subline \"A\" shares a name with another subline\n"},
      {"line subline reusing a survey-level subline name",
       [](fixture &f, ErrorSlot &e) {
         // Names of a line's children are checked against that line only. The survey already has a
         // subline "SL", yet the line may have its own, which then hides the survey's one in
         // lookups through the line.
         return line_add_subline(f.L1(), subline_create("SL", std::nullopt), e);
       },
       nullptr},
      {"line fourthD without a name",
       [](fixture &f, ErrorSlot &e) {
         return line_add_fourthD(f.L1(), fourthD_create(std::nullopt, std::nullopt), e);
       },
       "line L1: fourthD has no name\n"},
      {"line fourthD twice",
       [](fixture &f, ErrorSlot &e) {
         return line_add_fourthD(f.L1(), fourthD_create("LF", std::nullopt), e);
       },
       "line L1: fourthD \"LF\" shares a name with another fourthD\n"},
      {"line fourthD named like the line's subline",
       [](fixture &f, ErrorSlot &e) {
         // This is the reverse of the earlier clash: the subline comes first and the fourthD is
         // refused, with wording that names the other kind.
         EXPECT_EQ(line_add_subline(f.L1(), subline_create("A", std::nullopt), e), 0);
         return line_add_fourthD(f.L1(), fourthD_create("A", std::nullopt), e);
       },
       "line L1: fourthD \"A\" shares a name with a subline\n"},
      {"second inline item in a subgrid",
       [](fixture &f, ErrorSlot &e) {
         // "G" already has an inline item from rect_subgrid. A field may occur once per subgrid,
         // so the new range is refused even though it lies inside the existing 1 to 100.
         return subgrid_add_query_item(*survey_get_subgrid(*f.s3, "G"),
                                       item_of(TRACE_IL, {{1, 5, 1}}), e);
       },
       "subgrid G: multiple INLINE ranges in this subgrid\n"},
      {"query with a repeated field stops at the repeat",
       [](fixture &f, ErrorSlot &e) {
         // Items are added one by one, in order, and those before the repeat stay. The inline and
         // the first crossline item go in, the second crossline item fails, and the subgrid keeps
         // two items with the crossline start at 1, not 7. A caller that gets -1 must therefore
         // expect a partly filled subgrid.
         auto g = subgrid_create("H", std::nullopt);
         query q;
         q.items = {item_of(TRACE_IL, {{1, 5, 1}}), item_of(TRACE_CL, {{1, 5, 1}}),
                    item_of(TRACE_CL, {{7, 9, 1}})};
         // The result is kept so that the state of the subgrid can be checked before it is
         // returned to the loop below.
         const int rc = subgrid_add_query_items(*g, std::move(q), e);
         EXPECT_EQ(g->items.size(), 2u);
         EXPECT_EQ(g->items.at(TRACE_CL).ranges[0].start, 1);
         return rc;
       },
       "subgrid H: multiple CROSSLINE ranges in this subgrid\n"},
      {"fourthD ranges set twice",
       [](fixture &f, ErrorSlot &e) {
         // "F3" got its ranges in the fixture. Even an empty query is refused, so the rule depends
         // on what the fourthD already holds and not on what is passed in.
         return fourthD_set_ranges(*survey_get_fourthD(f.s3.get(), "F3"), query{}, e);
       },
       "fourthD F3: multiple ranges\n"},
      {"QC view with two fourthDs",
       [](fixture &f, ErrorSlot &e) {
         // The view is never added to the survey, yet the message names s3, which comes from the
         // survey pointer given at creation. "F3" fills the view's single fourthD slot, and the
         // second name is refused.
         auto v = QC_view_create("V", std::nullopt, f.s3.get());
         EXPECT_EQ(QC_view_set_fourthD(*v, "F3", e), 0);
         return QC_view_set_fourthD(*v, "X", e);
       },
       "survey s3, QC view V: fourthD F3 already exists; can't add fourthD X\n"},
      {"QC view subgrid in a 2D survey",
       [](fixture &f, ErrorSlot &e) {
         // "G" exists in s3 and not in s2, but the message is about the kind of view. The kind
         // decides the outcome here, not whether the subgrid can be found.
         auto v = QC_view_create("V", std::nullopt, f.s2.get());
         return QC_view_add_subgrid(*v, "G", e);
       },
       "survey s2, QC view V: subgrid G can't be added to a 2D QC view; use a subline or "
       "line.\n"},
      {"QC view subline in a 3D survey",
       [](fixture &f, ErrorSlot &e) {
         auto v = QC_view_create("V", std::nullopt, f.s3.get());
         return QC_view_add_subline(*v, "SL", e);
       },
       "survey s3, QC view V: subline SL can't be added to a 3D QC view; use a subgrid.\n"},
      {"QC view with two sublines",
       [](fixture &f, ErrorSlot &e) {
         // A view holds at most one subline. "B" does not exist in s2 either, and the limit is
         // still what gets reported.
         auto v = QC_view_create("V", std::nullopt, f.s2.get());
         EXPECT_EQ(QC_view_add_subline(*v, "SL", e), 0);
         return QC_view_add_subline(*v, "B", e);
       },
       "survey s2, QC view V: subline SL already exists; can't add subline B\n"},
      {"QC view line in a 3D survey",
       [](fixture &f, ErrorSlot &e) {
         auto v = QC_view_create("V", std::nullopt, f.s3.get());
         return QC_view_add_line(*v, "L1", e);
       },
       "survey s3, QC view V: line L1 can't be added to a 3D QC view; use a subgrid.\n"},
      {"QC view with several lines",
       [](fixture &f, ErrorSlot &e) {
         // Unlike sublines, a view may list several lines. No "L2" exists in the fixture, so this
         // success also shows that a view records names without looking them up; missing elements
         // come to light when the view is applied.
         auto v = QC_view_create("V", std::nullopt, f.s2.get());
         EXPECT_EQ(QC_view_add_line(*v, "L1", e), 0);
         return QC_view_add_line(*v, "L2", e);
       },
       nullptr},
  };

  for (const rule_case &c : cases) {
    // The trace adds the text of the row to any failure below. Without it, a failure in the shared
    // checks would not tell which row it belongs to.
    SCOPED_TRACE(c.what);
    // Every row gets a new fixture, since many actions add elements. With a shared one, a name or
    // tie point added by one row would change the outcome of the next.
    fixture f;
    ErrorSlot error;
    const int rc = c.action(f, error);
    if (!c.message) {
      EXPECT_EQ(rc, 0);
      EXPECT_FALSE(error.has_value());
      continue;
    }
    EXPECT_EQ(rc, -1);
    // The lines below dereference the slot, so an empty one has to stop here. ASSERT leaves the
    // whole test, which means that the remaining rows are then not run.
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->is(SURVEY_PARSER_DOMAIN, SURVEY_ERROR_RULE)) << error->domain << error->code;
    EXPECT_EQ(error->message, c.message);
  }
}

TEST(SurveyRules, RefusedElementIsNotAdded) {
  fixture f;
  ErrorSlot e;
  std::shared_ptr<line> one = line_create(f.s2.get(), "L2", std::nullopt, 1, 9, TRACE_CMP, true);
  line_add_point(*one, 1, 0, 0);
  // The line is passed as an lvalue, so the test keeps its own reference to it and can go on using
  // the object after the refusal.
  EXPECT_EQ(survey_add_line(*f.s2, one, e), -1);
  EXPECT_EQ(survey_get_line(*f.s2, "L2"), nullptr);
  // The caller still holds the refused element and may fix and retry it.
  line_add_point(*one, 9, 0, 0);
  // The slot still holds the first refusal and is emptied before it is used again for the retry.
  e.reset();
  EXPECT_EQ(survey_add_line(*f.s2, one, e), 0);
  // Comparing pointers shows that the survey stores the very object it was given and not a copy of
  // it.
  EXPECT_EQ(survey_get_line(*f.s2, "L2"), one);
}

TEST(SurveyLookup, LineElementsHideSurveyLevelOnes) {
  fixture f;
  ErrorSlot e;
  // The comment text is what tells the two sublines apart, because the fixture's "SL" has none.
  auto own = subline_create("SL", "line's own");
  ASSERT_EQ(line_add_subline(f.L1(), std::move(own), e), 0);
  EXPECT_EQ(*line_get_subline(f.L1(), "SL")->comment, "line's own");
  // Another line still sees the survey-level subline of that name.
  auto l2 = two_point_line(f.s2.get(), "L2");
  ASSERT_EQ(survey_add_line(*f.s2, l2, e), 0);
  EXPECT_FALSE(line_get_subline(*l2, "SL")->comment.has_value());
  // The line's own fourthD, then the survey's, then nothing.
  EXPECT_NE(line_get_fourthD(f.L1(), "LF"), nullptr);
  // L1 has no fourthD called "F", so the lookup through the line falls back to the survey and
  // returns the same object.
  EXPECT_EQ(line_get_fourthD(f.L1(), "F"), survey_get_fourthD(f.s2.get(), "F"));
  // "LF" belongs to L1. Neither L2 nor the survey has it, so a child of one line is not visible
  // from another.
  EXPECT_EQ(line_get_fourthD(*l2, "LF"), nullptr);
  // A null survey is allowed in this lookup and gives null, so callers need no check of their own
  // before it.
  EXPECT_EQ(survey_get_fourthD(nullptr, "F"), nullptr);
  // Line-level children are not survey elements.
  EXPECT_FALSE(survey_has_element(*f.s2, "LF"));
  // The result is a variant over the element kinds. Since names are unique across kinds, a name
  // alone is enough to find the element, and the alternative held tells its kind.
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<line>>(survey_get_element(*f.s2, "L1")));
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<subline>>(survey_get_element(*f.s2, "SL")));
  // Lookups are case-sensitive.
  EXPECT_EQ(survey_get_line(*f.s2, "l1"), nullptr);
}

TEST(SurveyLookup, SubgridFieldsAndArblines) {
  fixture f;
  const subgrid &g = *survey_get_subgrid(*f.s3, "G");
  // Fields can be asked for by long name, as here, or by short name, as with "cl" below. Both the
  // named and the numeric lookup lead to the same stored item.
  EXPECT_EQ(subgrid_get_named_field(g, "INLINE"), subgrid_get_field(g, TRACE_IL));
  EXPECT_EQ(subgrid_get_named_field(g, "cl")->ranges[0].end, 200);
  EXPECT_EQ(subgrid_get_field(g, TRACE_OFF), nullptr);
  EXPECT_FALSE(subgrid_is_arbline(g));
  // A subgrid without items is not an arbline: the test is for the presence of the arbline field,
  // not for the absence of inline and crossline.
  EXPECT_FALSE(subgrid_is_arbline(*subgrid_create("empty", std::nullopt)));
  auto arb = subgrid_create("arb", std::nullopt);
  arb->items.emplace(TRACE_AL, item_of(TRACE_AL, {{1, 2, 1}, {3, 4, 1}}));
  EXPECT_TRUE(subgrid_is_arbline(*arb));
}

// ---- Derived lines ----

std::vector<int32_t> cmps(const line &l) {
  // The points are copied in stored order, so comparisons made with this helper check the order of
  // the points as well as their values.
  std::vector<int32_t> out;
  for (const line_point &p : l.points) out.push_back(p.cmp);
  return out;
}

// A cut line holds first the points strictly inside the new range, in source order, then the
// nearest point at or below its start, then the nearest at or above its end. For points 400, 50,
// 300, 100, 500, 200 cut to 150-350, that is 300 and 200, then 100 (nearer than 50), then 400
// (nearer than 500). The result is thus not sorted by number.
TEST(SurveyDerived, CuttingALineToASubline) {
  struct cut_case {
    const char *what;
    std::vector<int32_t> points;
    // The line's range is given apart from its points, because the two need not agree. In the
    // second row the points run from 50 to 500 while the line runs from 0 to 600.
    double line_min, line_max;
    subline cut;
    // The expected range is the overlap of line and subline: 0-1000 on a line of 100-400 leaves
    // 100-400. Both points then lie on the ends and are picked up as the outer neighbours.
    double min, max, increment;
    std::vector<int32_t> expected;
  };
  const std::vector<cut_case> cases = {
      {"inside points then the nearest outside each end",
       {100, 200, 300, 400}, 100, 400, {"s", {}, 150, 350, 1}, 150, 350, 1, {200, 300, 100, 400}},
      {"nearest of several points below and above, whatever their order",
       {400, 50, 300, 100, 500, 200}, 0, 600, {"s", {}, 150, 350, 2}, 150, 350, 2,
       {300, 200, 100, 400}},
      {"points on the ends count as outside",
       {100, 150, 250, 350, 400}, 100, 400, {"s", {}, 150, 350, 1}, 150, 350, 1, {250, 150, 350}},
      {"a subline wider than the line keeps the line's range",
       {100, 400}, 100, 400, {"s", {}, 0, 1000, 1}, 100, 400, 1, {100, 400}},
      {"no points beyond an end: nothing appended for it",
       {200, 300}, 100, 400, {"s", {}, 150, 250, 1}, 150, 250, 1, {200, 300}},
  };
  // One fixture serves all the rows here, because the lines are only created for s2 and never
  // added to it. The repeated name "L" therefore causes no clash.
  fixture f;
  for (const cut_case &c : cases) {
    SCOPED_TRACE(c.what);
    auto l = line_create(f.s2.get(), "L", "cm", c.line_min, c.line_max, TRACE_SHOT, true);
    // The coordinates are derived from the point number, so point 200 gets x 2000 and y 20000. The
    // loop at the end can then tell that each point kept its own coordinates when the order
    // changed.
    for (int32_t p : c.points) line_add_point(*l, p, p * 10, p * 100);
    const auto cut = line_apply_subline(*l, c.cut);
    EXPECT_EQ(cut->min, c.min);
    EXPECT_EQ(cut->max, c.max);
    EXPECT_EQ(cut->increment, c.increment);
    // The source line is numbered by shot, so this would fail if the cut fell back to CMP
    // numbering.
    EXPECT_EQ(cut->field, TRACE_SHOT);
    EXPECT_EQ(*cut->name, "L");
    EXPECT_EQ(cut->survey, f.s2.get());
    EXPECT_EQ(cmps(*cut), c.expected);
    for (const line_point &p : cut->points) {
      EXPECT_EQ(p.x, p.cmp * 10);
      EXPECT_EQ(p.y, p.cmp * 100);
    }
  }
}

TEST(SurveyDerived, ClonesAndSublineLookups) {
  fixture f;
  EXPECT_EQ(line_clone(nullptr), nullptr);
  ErrorSlot e;
  auto own = subline_create("own", std::nullopt);
  own->start = 200;
  own->end = 300;
  own->increment = 1;
  ASSERT_EQ(line_add_subline(f.L1(), std::move(own), e), 0);

  const auto clone = line_clone(&f.L1());
  EXPECT_EQ(cmps(*clone), cmps(f.L1()));
  // The children are held by shared pointers that the clone has in common with its source, as the
  // next checks show, so the clone is marked as not owning them. Changing a child through one line
  // is visible through the other.
  EXPECT_FALSE(clone->owns_children);
  // The clone shares the source's children rather than copying them.
  EXPECT_EQ(clone->sublines.at("own"), f.L1().sublines.at("own"));
  EXPECT_EQ(clone->fourthDs.at("LF"), f.L1().fourthDs.at("LF"));

  // Survey-level and line-level sublines both apply; unknown ones give none.
  const auto by_survey = survey_get_line_with_subline(*f.s2, "L1", "SL");
  ASSERT_NE(by_survey, nullptr);
  EXPECT_EQ(by_survey->min, 100);
  EXPECT_EQ(by_survey->max, 200);
  const auto by_line = survey_get_line_with_subline(*f.s2, "L1", "own");
  ASSERT_NE(by_line, nullptr);
  EXPECT_EQ(by_line->min, 200);
  // An unknown subline, an unknown line and a null line all give null. These functions take no
  // ErrorSlot, so the caller learns that nothing was found but not which name was missing.
  EXPECT_EQ(survey_get_line_with_subline(*f.s2, "L1", "nope"), nullptr);
  EXPECT_EQ(survey_get_line_with_subline(*f.s2, "nope", "SL"), nullptr);
  EXPECT_EQ(survey_apply_subline_to_line(*f.s2, nullptr, "SL"), nullptr);
}

TEST(SurveyDerived, QCViewAppliedToALine) {
  fixture f;
  ErrorSlot e;
  line &l1 = f.L1();
  // L1 is changed in place after it was added to the survey. Its points are now stored as 1, 500,
  // 150, and the new one is the only point that falls inside the subline used below.
  line_add_point(l1, 150, 1, 1);
  auto own = subline_create("SL", "line's own");  // hides the survey's SL for L1
  own->start = 120;
  own->end = 180;
  own->increment = 4;
  ASSERT_EQ(line_add_subline(l1, std::move(own), e), 0);
  // The view refers to its line, subline and fourthD by name. It is filled before the move into
  // the survey, since the local pointer is empty afterwards.
  auto view = QC_view_create("V", std::nullopt, f.s2.get());
  ASSERT_EQ(QC_view_add_line(*view, "L1", e), 0);
  ASSERT_EQ(QC_view_add_subline(*view, "SL", e), 0);
  ASSERT_EQ(QC_view_set_fourthD(*view, "LF", e), 0);
  ASSERT_EQ(survey_add_QC_view(*f.s2, std::move(view), e), 0);

  const auto seen = survey_apply_QC_view_to_line(*f.s2, "V", "L1", e);
  ASSERT_NE(seen, nullptr) << e->message;
  // The values 120, 180 and 4 come from the line's own subline. The survey's "SL" would have given
  // 100, 200 and 1, so this shows which of the two was chosen.
  EXPECT_EQ(seen->min, 120);
  EXPECT_EQ(seen->max, 180);
  EXPECT_EQ(seen->increment, 4);
  // Point 150 lies inside 120-180 and comes first, followed by 1 as the nearest below and 500 as
  // the nearest above.
  EXPECT_EQ(cmps(*seen), (std::vector<int32_t>{150, 1, 500}));
  EXPECT_EQ(line_get_fourthD(*seen, "LF"), l1.fourthDs.at("LF"));
  EXPECT_EQ(*line_get_subline(*seen, "SL")->comment, "line's own");
  // The source line is unchanged.
  EXPECT_EQ(l1.min, 1);
  EXPECT_EQ(l1.max, 500);
}

TEST(SurveyDerived, QCViewNamingMissingElementsIsAnErrorNotACrash) {
  struct missing_case {
    const char *what;
    // The fill step writes the view's members directly, so names that match nothing can be put in
    // without passing through the calls that add them.
    std::function<void(QC_view &)> fill;
    const char *view, *line, *message;
  };
  const std::vector<missing_case> cases = {
      {"unknown view", [](QC_view &) {}, "nope", "L1", "survey s2: QC view \"nope\" not found\n"},
      {"unknown line", [](QC_view &) {}, "V", "nope", "survey s2: line \"nope\" not found\n"},
      {"fourthD the line cannot see",
       [](QC_view &v) { v.fourthD = "ghost"; }, "V", "L1",
       "survey s2, QC view V: fourthD ghost not found for line L1\n"},
      {"subline the line cannot see",
       [](QC_view &v) { v.sublines = {"ghost"}; }, "V", "L1",
       "survey s2, QC view V: subline ghost not found for line L1\n"},
  };
  for (const missing_case &c : cases) {
    SCOPED_TRACE(c.what);
    fixture f;
    ErrorSlot e;
    std::shared_ptr<QC_view> view = QC_view_create("V", std::nullopt, f.s2.get());
    c.fill(*view);
    // Adding the view succeeds even when it names a ghost element. The survey checks the view's
    // own name at this point, and the names inside it are resolved when the view is applied.
    ASSERT_EQ(survey_add_QC_view(*f.s2, view, e), 0);
    EXPECT_EQ(survey_apply_QC_view_to_line(*f.s2, c.view, c.line, e), nullptr);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message, c.message);
  }
}

// ---- QC view union ----

struct union_case {
  const char *what;
  std::vector<std::shared_ptr<subgrid>> subgrids;
  std::map<uint32_t, query_range> expected;  // empty when an error is expected
  // Null when the merge succeeds. These messages have no newline at the end, unlike those of the
  // naming rules.
  const char *error;
};

// With a single field in each subgrid, the union is expected to hold that field alone, which keeps
// the merging cases down to one range.
std::shared_ptr<subgrid> il_only(const std::string &name, query_range r) {
  std::shared_ptr<subgrid> g = subgrid_create(name, std::nullopt);
  g->items.emplace(TRACE_IL, item_of(TRACE_IL, {r}));
  return g;
}

// Each range stands for one point of the arbline, with the inline in start and the crossline in
// end. The union of the points 10/200, 30/100 and 5/150 is therefore inline 5-30 and crossline
// 100-200.
std::shared_ptr<subgrid> arbline(const std::string &name, std::vector<query_range> points) {
  std::shared_ptr<subgrid> g = subgrid_create(name, std::nullopt);
  g->items.emplace(TRACE_AL, item_of(TRACE_AL, std::move(points)));
  return g;
}

// Two ranges merge when their increments are equal and their starts lie a whole number of steps
// apart. With step 2, starts 1 and 51 differ by 50 and give 1-151, while 1 and 52 differ by 51 and
// are refused.
TEST(SurveyUnion, MergesAlignedRangesAndRefusesOthers) {
  // A range of one value skips both checks: 8-8[2] merges into 1-100[2] although 8 is 7 away from
  // 1, and 7-7[1] with 1-100[3] gives 1-100[1]. Fractions are cut off and not rounded, so
  // 1.9-99.7[2.5] becomes 1-99[2]. An increment of 0 in the result means that none is known.
  const std::vector<union_case> cases = {
      {"aligned overlapping inlines",
       {il_only("a", {1, 100, 2}), il_only("b", {51, 151, 2})},
       {{TRACE_IL, {1, 151, 2}}}, nullptr},
      {"misaligned inlines",
       {il_only("a", {1, 100, 2}), il_only("b", {52, 152, 2})}, {},
       "can't merge ranges: ranges don't align: 1-100[2] and 52-152[2]"},
      {"different increments",
       {il_only("a", {1, 100, 2}), il_only("b", {1, 100, 4})}, {},
       "can't merge ranges: increments don't match: 1-100[2] and 1-100[4]"},
      {"rectangles merge field by field",
       {rect_subgrid("a", {10, 20, 1}, {100, 200, 5}), rect_subgrid("b", {5, 15, 1}, {150, 300, 5})},
       {{TRACE_IL, {5, 20, 1}}, {TRACE_CL, {100, 300, 5}}}, nullptr},
      {"two arblines give their bounding rectangle with no known increment",
       {arbline("a", {{10, 200, 1}, {30, 100, 1}}), arbline("b", {{5, 150, 1}})},
       {{TRACE_IL, {5, 30, 0}}, {TRACE_CL, {100, 200, 0}}}, nullptr},
      {"a single value is merged without an increment check",
       {il_only("a", {7, 7, 1}), il_only("b", {1, 100, 3})},
       {{TRACE_IL, {1, 100, 1}}}, nullptr},
      {"fractional values are truncated",
       {il_only("a", {1.9, 99.7, 2.5})}, {{TRACE_IL, {1, 99, 2}}}, nullptr},
      {"a single value is never misaligned",
       {il_only("a", {1, 100, 2}), il_only("b", {8, 8, 2})},
       {{TRACE_IL, {1, 100, 2}}}, nullptr},
  };
  for (const union_case &c : cases) {
    SCOPED_TRACE(c.what);
    auto s = survey3D_create("s", std::nullopt);
    auto view = QC_view_create("V", "vc", s.get());
    ErrorSlot e;
    for (const auto &g : c.subgrids) {
      // The view stores only the subgrid's name, so the subgrid itself has to be in the survey for
      // the union to find it.
      ASSERT_EQ(survey_add_subgrid(*s, g, e), 0);
      ASSERT_EQ(QC_view_add_subgrid(*view, *g->name, e), 0);
    }
    const auto merged = QC_view_get_union(*view, e);
    if (c.error) {
      EXPECT_EQ(merged, nullptr);
      ASSERT_TRUE(e.has_value());
      EXPECT_TRUE(e->is(SURVEY_PARSER_DOMAIN, SURVEY_ERROR_RULE));
      EXPECT_EQ(e->message, c.error);
      continue;
    }
    ASSERT_NE(merged, nullptr) << e->message;
    EXPECT_EQ(*merged->name, "V");
    EXPECT_EQ(*merged->comment, "vc");
    // Comparing the sizes catches extra fields in the union, which the loop below would not notice
    // since it visits only the expected ones.
    ASSERT_EQ(merged->items.size(), c.expected.size());
    for (const auto &[field, r] : c.expected) {
      const query_item *item = subgrid_get_field(*merged, field);
      ASSERT_NE(item, nullptr);
      ASSERT_EQ(item->ranges.size(), 1u);
      EXPECT_EQ(item->ranges[0].start, r.start);
      EXPECT_EQ(item->ranges[0].end, r.end);
      EXPECT_EQ(item->ranges[0].increment, r.increment);
    }
  }
}

// A 2D view has no subgrids to merge. The result is an empty subgrid and not null, since null is
// what the union returns together with an error.
TEST(SurveyUnion, TwoDViewGivesAnEmptySubgrid) {
  fixture f;
  ErrorSlot e;
  auto view = QC_view_create("V", std::nullopt, f.s2.get());
  ASSERT_EQ(QC_view_add_line(*view, "L1", e), 0);
  const auto merged = QC_view_get_union(*view, e);
  ASSERT_NE(merged, nullptr);
  EXPECT_TRUE(merged->items.empty());
}

// ---- Summary and dump ----

// Restores the message prefix.
struct prefix_guard {
  // The current prefix is read when the guard is constructed, so the guard has to exist before the
  // test sets a new one. The destructor also runs when an ASSERT leaves the test early, which
  // keeps the prefix from leaking into other tests.
  std::optional<std::string> prefix = message_prefix();
  ~prefix_guard() { set_message_prefix(prefix); }
};

struct summary_case {
  const char *what;
  bool three_d;
  std::optional<std::string> prefix, subgrid, line, fourthd;
  // Null means that the output is not checked for this row, not that nothing may be printed.
  const char *printed;
  const char *error;  // message in "Domain: zemio", code 1040
};

TEST(SurveySummary, PrintsConfiguredElementsOrNamesTheMissingOne) {
  const std::vector<summary_case> cases = {
      {"3D subgrid with a fourthD", true, "zemio", "G", {}, "F3",
       "zemio: survey_type: 3\nzemio: subgrid inline range: 1-100[1]\n"
       "zemio: subgrid crossline range: 1-200[1]\nzemio: 4thD range: off:100-3000[100]\n",
       nullptr},
      {"3D without a prefix", true, {}, "G", {}, {},
       "survey_type: 3\nsubgrid inline range: 1-100[1]\nsubgrid crossline range: 1-200[1]\n",
       nullptr},
      {"3D arbline subgrid", true, "zemio", "ARB", {}, {},
       "zemio: survey_type: 3\nzemio: subgrid arbline: 1/2,30/40\n", nullptr},
      {"3D unknown subgrid", true, "zemio", "nope", {}, {}, "zemio: survey_type: 3\n",
       "Subgrid \"nope\" not found in survey file"},
      {"3D unknown fourthD", true, "zemio", "G", {}, "F", nullptr,
       "4thD \"F\" not found in survey file."},
      {"2D line cut to a subline, with the line's fourthD", false, "zemio", "SL", "L1", "LF",
       "zemio: survey_type: 2\nzemio: subgrid line range: 100-200[1]\n"
       "zemio: 4thD range: off:100-3000[100]\n",
       nullptr},
      {"2D whole line", false, {}, {}, "L1", "F",
       "survey_type: 2\nsubgrid line range: 1-500[1]\n4thD range: off:100-3000[100]\n", nullptr},
      {"2D unknown subline", false, {}, "nope", "L1", {}, "survey_type: 2\n",
       "Line \"L1\" with subgrid \"nope\" not found in survey file."},
      {"2D unknown fourthD", false, {}, {}, "L1", "nope", nullptr,
       "4thD \"nope\" not found in survey file."},
  };
  for (const summary_case &c : cases) {
    SCOPED_TRACE(c.what);
    fixture f;
    ErrorSlot e;
    // The arbline is added for every row, including the 2D ones, so that the table can refer to it
    // by name without a set-up step of its own.
    ASSERT_EQ(survey_add_subgrid(*f.s3, arbline("ARB", {{1, 2, 1}, {30, 40, 1}}), e), 0);
    prefix_guard guard;
    set_message_prefix(c.prefix);
    // The members are filled by position with the line first and the subgrid second, while
    // summary_case lists the subgrid before the line. Swapping them would still compile, as they
    // have the same type.
    const survey_element_names names{c.line, c.subgrid, c.fourthd};
    ::testing::internal::CaptureStderr();
    const int rc = display_survey_summary(c.three_d ? *f.s3 : *f.s2, names, e);
    // Fetching the text also ends the capture, so it is done before the checks and their failure
    // output is not swallowed.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    if (c.printed) {
      EXPECT_EQ(printed, c.printed);
    }
    if (c.error) {
      EXPECT_EQ(rc, -1);
      ASSERT_TRUE(e.has_value());
      // The summary reports a missing element under the general zemio domain and code, not under
      // the survey parser's rule error that the adding functions use.
      EXPECT_TRUE(e->is(ZEMIO_ERROR_DOMAIN, ZEMIO_ERROR_SYSTEM));
      EXPECT_EQ(e->message, c.error);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_FALSE(e.has_value());
    }
  }
}

TEST(SurveyDump, ThreeDSurvey) {
  auto s = survey3D_create("north", "c3");
  ErrorSlot e;
  ASSERT_EQ(survey3D_add_tie_point(*s, tie_point_create(1000, 2000, 512345.5, 6712345), e), 0);
  query grid;
  // The master grid holds an inline item only. In the expected text its field follows the tie
  // point directly, without a heading of its own.
  grid.items.push_back(item_of(TRACE_IL, {{1000, 1400, 1}}));
  ASSERT_EQ(survey3D_set_master_grid(*s, grid, e), 0);
  ASSERT_EQ(survey_add_subgrid(*s, rect_subgrid("full", {1000, 1400, 1}, {2000, 2600, 2}), e), 0);
  ASSERT_EQ(survey_add_fourthD(*s, named_fourthD("offsets"), e), 0);
  auto view = QC_view_create("qc", std::nullopt, s.get());
  ASSERT_EQ(QC_view_add_subgrid(*view, "full", e), 0);
  ASSERT_EQ(QC_view_set_fourthD(*view, "offsets", e), 0);
  ASSERT_EQ(survey_add_QC_view(*s, std::move(view), e), 0);

  // The text starts with a newline and has one at the very end. An unset comment is printed as
  // (null), and range values and UTM coordinates have six decimals while the tie point's inline
  // and crossline have none.
  const std::string expected =
      "\n    -------"
      "\n    survey {"
      "\n        name:north"
      "\n        comment:c3"
      "\n        tie point 0: il:1000, cl:2000, utmx:512345.500000, utmy:6712345.000000"
      "\n        field:il"
      "\n            start:1000.000000 end:1400.000000 increment:1.000000"
      "\n        subgrid name:full comment:(null)"
      "\n            field:il"
      "\n                start:1000.000000 end:1400.000000 increment:1.000000"
      "\n            field:cl"
      "\n                start:2000.000000 end:2600.000000 increment:2.000000"
      "\n        fourthD name:offsets comment:(null)"
      "\n            field:off"
      "\n                start:100.000000 end:3000.000000 increment:100.000000"
      "\n        QC_view name:qc comment:(null)"
      "\n            fourthD offsets"
      "\n            subgrid full"
      "\n    }"
      "\n    -----\n";
  // The second argument is the nesting depth. Depth 1 moves every line four spaces to the right,
  // and the 2D dump below uses depth 0 and starts at the margin.
  EXPECT_EQ(survey_dump(*s, 1), expected);
}

TEST(SurveyDump, TwoDSurvey) {
  auto s = survey2D_create("west", std::nullopt);
  ErrorSlot e;
  std::shared_ptr<line> l = line_create(s.get(), "L", "lc", 1, 198, TRACE_SHOT, true);
  line_add_point(*l, 1, 10, 20);
  line_add_point(*l, 198, 30, 40);
  auto own = subline_create("part", std::nullopt);
  own->start = 5;
  own->end = 9;
  own->increment = 2;
  // The subline is added to the line and not to the survey, so the dump lists it one level deeper,
  // below the line's points.
  ASSERT_EQ(line_add_subline(*l, std::move(own), e), 0);
  ASSERT_EQ(survey_add_line(*s, l, e), 0);
  auto view = QC_view_create("qc", "vc", s.get());
  ASSERT_EQ(QC_view_add_line(*view, "L", e), 0);
  // "part" is known to line "L" alone. The view accepts the name all the same, and the dump prints
  // it as stored.
  ASSERT_EQ(QC_view_add_subline(*view, "part", e), 0);
  ASSERT_EQ(survey_add_QC_view(*s, std::move(view), e), 0);

  // The line prints its range and point coordinates as whole numbers, while its subline uses six
  // decimals. The labels shot_min and shot_max go with the TRACE_SHOT numbering chosen above.
  const std::string expected =
      "\n-------"
      "\nsurvey {"
      "\n    name:west"
      "\n    comment:(null)"
      "\n    line name:L comment:lc shot_min:1 shot_max:198 shot_increment:1"
      "\n        line_point cmp/shot:1 x:10 y:20"
      "\n        line_point cmp/shot:198 x:30 y:40"
      "\n        subline name:part comment:(null)"
      "\n            start:5.000000 end:9.000000 increment:2.000000"
      "\n    QC_view name:qc comment:vc"
      "\n        line L"
      "\n        subline part"
      "\n}"
      "\n-----\n";
  EXPECT_EQ(survey_dump(*s, 0), expected);
}

}  // namespace
}  // namespace zemio
