// The survey model: the acquisition geometry a brick volume is written
// against.
//
// A 3D survey holds named subgrids (inline/crossline rectangles or arbitrary
// lines), up to three tie points and an optional master grid.  A 2D survey
// holds named lines (a cmp or shot range with map positions of some points)
// and sublines (parts of a line).  Both hold named fourth-dimension ranges
// and QC views that group other elements by name.
//
// Ownership: the survey owns its elements through shared pointers, so a
// brick module can keep the subgrid, line or fourthD it was handed (its
// `module_instance` holds shared pointers) for as long as it needs them.
// Elements that point back at their survey (`line::survey`, `QC_view::survey`)
// do so without owning it; a survey is created on the heap and never moves,
// so those pointers stay valid while the survey lives.
//
// Errors are reported through an `ErrorSlot` in the "Domain: Survey Parser"
// domain with code 1014 (a survey rule broken), unless said otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "query/query.h"

namespace zemio {

struct survey;

// A part of a 2D line, in the line's field units (cmp or shot numbers).
struct subline {
  std::optional<std::string> name;
  std::optional<std::string> comment;
  double start = 0;
  double end = 0;
  double increment = 0;
};

// A named fourth-dimension range (offset, channel, ...).  From a survey file
// `ranges` holds exactly one item.
struct fourthD {
  std::optional<std::string> name;
  std::optional<std::string> comment;
  std::optional<query> ranges;  // absent until set
};

// A 3D subgrid: at most one query item per field.  A regular subgrid has an
// `il` and a `cl` item with one range each; an arbline subgrid has one `al`
// item whose ranges are the arbline points (start = il, end = cl).
struct subgrid {
  std::optional<std::string> name;
  std::optional<std::string> comment;
  std::map<uint32_t, query_item> items;  // query field -> item
};

// Map position of one point of a 2D line.
struct line_point {
  int32_t cmp = 0;  // common-midpoint or shot number
  int32_t x = 0;
  int32_t y = 0;
};

using subline_table = std::map<std::string, std::shared_ptr<subline>>;
using fourthD_table = std::map<std::string, std::shared_ptr<fourthD>>;

// A 2D line.
struct line {
  const struct survey *survey = nullptr;  // not owned
  std::optional<std::string> name;
  std::optional<std::string> comment;
  int32_t field = TRACE_CMP;  // TRACE_CMP or TRACE_SHOT: the second dimension
  double min = -2147483648.0;
  double max = 2147483647.0;
  double increment = 1;
  std::vector<line_point> points;  // in the order added
  // The line's own sublines and fourthDs; they hide survey-level ones of the
  // same name for this line.  A derived line shares its source's entries.
  subline_table sublines;
  fourthD_table fourthDs;
  // True for a line read from a survey file, false for a derived line that
  // only refers to its source's children.  The children are shared either
  // way, so this is informational.
  bool owns_children = true;
};

// A named group of other elements, by name.
struct QC_view {
  std::optional<std::string> name;
  std::optional<std::string> comment;
  const struct survey *survey = nullptr;  // not owned
  std::vector<std::string> lines;
  std::vector<std::string> sublines;  // at most one
  std::vector<std::string> subgrids;
  std::optional<std::string> fourthD;
};

// Ties the inline/crossline grid of a 3D survey to map coordinates.
struct tie_point {
  int32_t il = 0;
  int32_t cl = 0;
  double utmx = 0;
  double utmy = 0;
};

using line_table = std::map<std::string, std::shared_ptr<line>>;
using subgrid_table = std::map<std::string, std::shared_ptr<subgrid>>;
using QC_view_table = std::map<std::string, std::shared_ptr<QC_view>>;

struct survey {
  survey() = default;
  // Lines and QC views point back at their survey: it must not move.
  survey(const survey &) = delete;
  survey &operator=(const survey &) = delete;

  std::optional<std::string> name;
  std::optional<std::string> comment;
  uint32_t is_3D = 0;                // fixed at creation
  std::optional<query> master_grid;  // 3D only
  subgrid_table subgrids;            // 3D only
  line_table lines;                  // 2D only
  subline_table sublines;            // 2D only; apply to every line
  QC_view_table qc_views;
  fourthD_table fourthDs;            // survey-level
  std::vector<tie_point> tie_points; // 3D only; at most three
};

// ---- Creation ----
std::unique_ptr<survey> survey2D_create(std::optional<std::string> name,
                                        std::optional<std::string> comment);
std::unique_ptr<survey> survey3D_create(std::optional<std::string> name,
                                        std::optional<std::string> comment);
std::unique_ptr<subgrid> subgrid_create(std::optional<std::string> name,
                                        std::optional<std::string> comment);
std::unique_ptr<subline> subline_create(std::optional<std::string> name,
                                        std::optional<std::string> comment);
std::unique_ptr<fourthD> fourthD_create(std::optional<std::string> name,
                                        std::optional<std::string> comment);
std::unique_ptr<QC_view> QC_view_create(std::optional<std::string> name,
                                        std::optional<std::string> comment,
                                        const survey *owner);
tie_point tie_point_create(int32_t il, int32_t cl, double utmx, double utmy);
// Increment 1, no points.
std::unique_ptr<line> line_create(const survey *owner, std::optional<std::string> name,
                                  std::optional<std::string> comment, double min, double max,
                                  int32_t field, bool owns_children);

// ---- Queries ----
bool survey_is_3D(const survey &s);
// The element of that name, or null (also when the survey has no such kind).
std::shared_ptr<line> survey_get_line(const survey &s, const std::string &name);
std::shared_ptr<subline> survey_get_subline(const survey &s, const std::string &name);
std::shared_ptr<subgrid> survey_get_subgrid(const survey &s, const std::string &name);
std::shared_ptr<QC_view> survey_get_QC_view(const survey &s, const std::string &name);
// Null for no survey.
std::shared_ptr<fourthD> survey_get_fourthD(const survey *s, const std::string &name);

// The line's own element of that name, else the survey-level one.
std::shared_ptr<subline> line_get_subline(const line &l, const std::string &name);
std::shared_ptr<fourthD> line_get_fourthD(const line &l, const std::string &name);

// Any survey-level element; the first found among lines, sublines, subgrids,
// fourthDs and QC views, in that order.
using survey_element =
    std::variant<std::monostate, std::shared_ptr<line>, std::shared_ptr<subline>,
                 std::shared_ptr<subgrid>, std::shared_ptr<fourthD>, std::shared_ptr<QC_view>>;
survey_element survey_get_element(const survey &s, const std::string &name);
bool survey_has_element(const survey &s, const std::string &name);

const query_item *subgrid_get_field(const subgrid &g, uint32_t field);
const query_item *subgrid_get_named_field(const subgrid &g, const std::string &field_name);
bool subgrid_is_arbline(const subgrid &g);

// ---- Adding to a survey (0, or -1 with the element left out) ----
int survey_add_line(survey &s, std::shared_ptr<line> l, ErrorSlot &error);
int survey_add_subgrid(survey &s, std::shared_ptr<subgrid> g, ErrorSlot &error);
int survey_add_subline(survey &s, std::shared_ptr<subline> sl, ErrorSlot &error);
int survey_add_fourthD(survey &s, std::shared_ptr<fourthD> f, ErrorSlot &error);
int survey_add_QC_view(survey &s, std::shared_ptr<QC_view> v, ErrorSlot &error);
int survey3D_add_tie_point(survey &s, const tie_point &point, ErrorSlot &error);
// Replaces any earlier master grid.
int survey3D_set_master_grid(survey &s, query grid, ErrorSlot &error);

// ---- Adding to a line ----
int line_add_subline(line &l, std::shared_ptr<subline> sl, ErrorSlot &error);
int line_add_fourthD(line &l, std::shared_ptr<fourthD> f, ErrorSlot &error);
void line_add_point(line &l, int32_t cmp, int32_t x, int32_t y);

// ---- Other setters ----
// A null item is ignored; a second item for a field is refused.
int subgrid_add_query_item(subgrid &g, std::optional<query_item> item, ErrorSlot &error);
// Adds the items in order, stopping at the first error.
int subgrid_add_query_items(subgrid &g, query q, ErrorSlot &error);
int fourthD_set_ranges(fourthD &f, query ranges, ErrorSlot &error);
int QC_view_set_fourthD(QC_view &v, const std::string &name, ErrorSlot &error);
int QC_view_add_subgrid(QC_view &v, const std::string &name, ErrorSlot &error);
int QC_view_add_subline(QC_view &v, const std::string &name, ErrorSlot &error);
int QC_view_add_line(QC_view &v, const std::string &name, ErrorSlot &error);

// ---- Derived elements ----
// New lines that share (do not copy) the source's sublines and fourthDs.
std::unique_ptr<line> line_clone(const line *l);
// The line cut to the subline: the points inside the cut, then the nearest
// point at or outside each end (lower, then upper) for interpolation there.
std::unique_ptr<line> line_apply_subline(const line &l, const subline &sl);
// Null when the line is null or sees no subline of that name.
std::unique_ptr<line> survey_apply_subline_to_line(const survey &s, const line *l,
                                                   const std::string &subline_name);
std::unique_ptr<line> survey_get_line_with_subline(const survey &s, const std::string &line_name,
                                                   const std::string &subline_name);
// The line as the QC view sees it: with the view's fourthD and cut to its
// subline.  Null with an error when something named is missing or refused.
std::unique_ptr<line> survey_apply_QC_view_to_line(const survey &s, const std::string &view_name,
                                                   const std::string &line_name, ErrorSlot &error);
// One subgrid covering all the subgrids of a 3D view; empty for a 2D view.
// Null with an error when the ranges cannot be merged.
std::unique_ptr<subgrid> QC_view_get_union(const QC_view &v, ErrorSlot &error);

// ---- Diagnostics ----
// The elements a run names: line=, subgrid= and 4thD= of the command line.
struct survey_element_names {
  std::optional<std::string> line;
  std::optional<std::string> subgrid;
  std::optional<std::string> fourthD;
};
// Prints the named subgrid/line/4thD of the survey as notices.  -1 with an
// error in "Domain: zemio" (1040) when a named element is missing.
int display_survey_summary(const survey &s, const survey_element_names &names,
                           ErrorSlot &error);
// The diagnostic dump, as text and to standard output.
std::string survey_dump(const survey &s, int level);
void survey_write_to_stdout(const survey &s, int level);

}  // namespace zemio
