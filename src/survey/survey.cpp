// Construction, lookup and naming rules of the survey model.
#include "survey/survey.h"

#include <cstdarg>

#include "base/error.h"

namespace zemio {

namespace {

// Absent names print the way printf prints a null string, so that messages
// about unnamed elements still read as one line.
const char *name_of(const std::optional<std::string> &name) {
  // The pointer borrows the string held inside the optional, so it is good only while that name is
  // neither changed nor destroyed. The callers here use it within a single message call.
  return name ? name->c_str() : "(null)";
}

// A missing survey and a survey without a name print alike, which lets QC view messages be built
// for a view that has no owner.
const char *survey_name_of(const survey *s) { return s ? name_of(s->name) : "(null)"; }

// Looks a name up without inserting it on a miss, as operator[] would. A hit returns a copy of the
// shared pointer, so the caller keeps the element alive independently of the table; a miss returns
// an empty pointer.
template <typename Table>
typename Table::mapped_type find_in(const Table &table, const std::string &name) {
  const auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace

// ---- Creation ----

std::unique_ptr<survey> survey2D_create(std::optional<std::string> name,
                                        std::optional<std::string> comment) {
  auto s = std::make_unique<survey>();
  s->name = std::move(name);
  s->comment = std::move(comment);
  s->is_3D = 0;
  return s;
}

std::unique_ptr<survey> survey3D_create(std::optional<std::string> name,
                                        std::optional<std::string> comment) {
  // The survey starts out as a 2D one and is switched before it is returned. Its tables are still
  // empty then, so no element has been accepted under the 2D rules.
  auto s = survey2D_create(std::move(name), std::move(comment));
  s->is_3D = 1;
  return s;
}

std::unique_ptr<subgrid> subgrid_create(std::optional<std::string> name,
                                        std::optional<std::string> comment) {
  auto g = std::make_unique<subgrid>();
  g->name = std::move(name);
  g->comment = std::move(comment);
  return g;
}

// Start, end and increment stay at 0 here; the caller fills them in on the returned object.
std::unique_ptr<subline> subline_create(std::optional<std::string> name,
                                        std::optional<std::string> comment) {
  auto sl = std::make_unique<subline>();
  sl->name = std::move(name);
  sl->comment = std::move(comment);
  return sl;
}

// The ranges stay absent, which is what later allows fourthD_set_ranges to succeed once.
std::unique_ptr<fourthD> fourthD_create(std::optional<std::string> name,
                                        std::optional<std::string> comment) {
  auto f = std::make_unique<fourthD>();
  f->name = std::move(name);
  f->comment = std::move(comment);
  return f;
}

std::unique_ptr<QC_view> QC_view_create(std::optional<std::string> name,
                                        std::optional<std::string> comment,
                                        const survey *owner) {
  auto v = std::make_unique<QC_view>();
  v->name = std::move(name);
  v->comment = std::move(comment);
  // Only the address is kept, so the owner must outlive the view. The QC_view_add functions read
  // its dimension through this pointer, and a null owner switches those dimension checks off.
  v->survey = owner;
  return v;
}

tie_point tie_point_create(int32_t il, int32_t cl, double utmx, double utmy) {
  return tie_point{il, cl, utmx, utmy};
}

// The limits are stored as passed, without checking that min is below max. The line starts without
// points, so at least two must be added with line_add_point before survey_add_line accepts it.
std::unique_ptr<line> line_create(const survey *owner, std::optional<std::string> name,
                                  std::optional<std::string> comment, double min, double max,
                                  int32_t field, bool owns_children) {
  auto l = std::make_unique<line>();
  l->survey = owner;
  l->name = std::move(name);
  l->comment = std::move(comment);
  l->min = min;
  l->max = max;
  l->increment = 1;
  l->field = field;
  l->owns_children = owns_children;
  return l;
}

// ---- Queries ----

bool survey_is_3D(const survey &s) { return s.is_3D != 0; }

std::shared_ptr<line> survey_get_line(const survey &s, const std::string &name) {
  return find_in(s.lines, name);
}

std::shared_ptr<subline> survey_get_subline(const survey &s, const std::string &name) {
  return find_in(s.sublines, name);
}

std::shared_ptr<subgrid> survey_get_subgrid(const survey &s, const std::string &name) {
  return find_in(s.subgrids, name);
}

std::shared_ptr<QC_view> survey_get_QC_view(const survey &s, const std::string &name) {
  return find_in(s.qc_views, name);
}

// Takes a pointer, unlike its sibling lookups, so that line_get_fourthD can pass on a line's
// survey pointer even when it is null.
std::shared_ptr<fourthD> survey_get_fourthD(const survey *s, const std::string &name) {
  return s ? find_in(s->fourthDs, name) : nullptr;
}

std::shared_ptr<subline> line_get_subline(const line &l, const std::string &name) {
  if (auto own = find_in(l.sublines, name)) return own;
  // The survey lookup takes a reference, so a line without a survey has to be caught here before
  // the pointer is dereferenced.
  return l.survey ? survey_get_subline(*l.survey, name) : nullptr;
}

std::shared_ptr<fourthD> line_get_fourthD(const line &l, const std::string &name) {
  if (auto own = find_in(l.fourthDs, name)) return own;
  return survey_get_fourthD(l.survey, name);
}

// Each lookup that succeeds converts its shared pointer into the matching variant alternative, and
// monostate stands for not found. The survey_add functions refuse a name already used by any of
// the five kinds, so for tables filled through them at most one lookup can succeed and the order
// does not affect the result.
survey_element survey_get_element(const survey &s, const std::string &name) {
  if (auto l = survey_get_line(s, name)) return l;
  if (auto sl = survey_get_subline(s, name)) return sl;
  if (auto g = survey_get_subgrid(s, name)) return g;
  if (auto f = survey_get_fourthD(&s, name)) return f;
  if (auto v = survey_get_QC_view(s, name)) return v;
  return std::monostate{};
}

bool survey_has_element(const survey &s, const std::string &name) {
  return !std::holds_alternative<std::monostate>(survey_get_element(s, name));
}

// The result points into the subgrid's map. Adding other items leaves it valid, since map nodes do
// not move, but it must not be used after the subgrid is gone.
const query_item *subgrid_get_field(const subgrid &g, uint32_t field) {
  const auto it = g.items.find(field);
  return it == g.items.end() ? nullptr : &it->second;
}

const query_item *subgrid_get_named_field(const subgrid &g, const std::string &field_name) {
  return subgrid_get_field(g, string_to_query_field(field_name));
}

// The presence of an al item alone decides; il and cl items are not looked at.
bool subgrid_is_arbline(const subgrid &g) { return g.items.count(TRACE_AL) != 0; }

// ---- Adding to a survey ----

int survey_add_line(survey &s, std::shared_ptr<line> l, ErrorSlot &error) {
  // This test has to come first, because the later checks and their messages dereference both the
  // line and its name.
  if (!l || !l->name) {
    set_survey_rule_error(error, "survey %s: line has no name\n", name_of(s.name));
    return -1;
  }
  if (survey_is_3D(s)) {
    set_survey_rule_error(error, "survey %s: line %s can't be added to a 3D survey;use a subgrid.\n",
               name_of(s.name), l->name->c_str());
    return -1;
  }
  // Names are unique across all five kinds of element, not just among lines, because
  // survey_get_element searches by name alone. Elements held by individual lines are not part of
  // this search.
  if (survey_has_element(s, *l->name)) {
    set_survey_rule_error(error, "survey %s: line \"%s\" shares a name with another element\n",
               name_of(s.name), l->name->c_str());
    return -1;
  }
  // The count is checked at this moment only: a line with one point is refused, one with two
  // passes. Points therefore have to be in place before the line is added.
  if (l->points.size() < 2) {
    set_survey_rule_error(error, "survey %s: line \"%s\" must have at least two tie points\n",
               name_of(s.name), l->name->c_str());
    return -1;
  }
  // The key is a copy, independent of the pointer that the next statement gives away. It is also
  // fixed from here on: changing the line's name later would not move its table entry.
  const std::string key = *l->name;
  s.lines.emplace(key, std::move(l));
  return 0;
}

int survey_add_subgrid(survey &s, std::shared_ptr<subgrid> g, ErrorSlot &error) {
  if (!g || !g->name) {
    set_survey_rule_error(error, "survey %s: subgrid has no name\n", name_of(s.name));
    return -1;
  }
  // The reverse of the rule for lines and sublines, so a survey filled through these functions
  // never holds both subgrids and lines. The subgrid's items are not examined, and an empty one is
  // accepted.
  if (!survey_is_3D(s)) {
    set_survey_rule_error(error,
               "survey %s: subgrid \"%s\" can't be added to a 2D survey. Use a subline instead.\n",
               name_of(s.name), g->name->c_str());
    return -1;
  }
  if (survey_has_element(s, *g->name)) {
    set_survey_rule_error(error, "survey %s: subgrid \"%s\" shares a name with another element\n",
               name_of(s.name), g->name->c_str());
    return -1;
  }
  const std::string key = *g->name;
  s.subgrids.emplace(key, std::move(g));
  return 0;
}

int survey_add_subline(survey &s, std::shared_ptr<subline> sl, ErrorSlot &error) {
  if (!sl || !sl->name) {
    set_survey_rule_error(error, "survey %s: subline has no name\n", name_of(s.name));
    return -1;
  }
  if (survey_is_3D(s)) {
    set_survey_rule_error(error, "survey %s: subline \"%s\" can't be added to a 3D survey\n",
               name_of(s.name), sl->name->c_str());
    return -1;
  }
  if (survey_has_element(s, *sl->name)) {
    set_survey_rule_error(error, "survey %s: subline \"%s\" shares a name with another element\n",
               name_of(s.name), sl->name->c_str());
    return -1;
  }
  const std::string key = *sl->name;
  s.sublines.emplace(key, std::move(sl));
  return 0;
}

// There is no dimension check, since 2D and 3D surveys both hold fourthDs. Whether the ranges have
// been set is not checked either.
int survey_add_fourthD(survey &s, std::shared_ptr<fourthD> f, ErrorSlot &error) {
  if (!f || !f->name) {
    set_survey_rule_error(error, "survey %s: fourthD has no name\n", name_of(s.name));
    return -1;
  }
  if (survey_has_element(s, *f->name)) {
    set_survey_rule_error(error, "survey %s: fourthD \"%s\" shares a name with another element\n",
               name_of(s.name), f->name->c_str());
    return -1;
  }
  const std::string key = *f->name;
  s.fourthDs.emplace(key, std::move(f));
  return 0;
}

// The names listed in the view are not resolved here, so a view can be added before the elements
// it refers to.
int survey_add_QC_view(survey &s, std::shared_ptr<QC_view> v, ErrorSlot &error) {
  if (!v || !v->name) {
    set_survey_rule_error(error, "survey %s: QC view has no name\n", name_of(s.name));
    return -1;
  }
  if (survey_has_element(s, *v->name)) {
    set_survey_rule_error(error, "survey %s: QC view \"%s\" shares a name with another element\n",
               name_of(s.name), v->name->c_str());
    return -1;
  }
  const std::string key = *v->name;
  s.qc_views.emplace(key, std::move(v));
  return 0;
}

int survey3D_add_tie_point(survey &s, const tie_point &point, ErrorSlot &error) {
  if (!survey_is_3D(s)) {
    set_survey_rule_error(error, "survey %s: tie points can't be added to a 2D survey\n", name_of(s.name));
    return -1;
  }
  // Points are accepted while 0, 1 or 2 are stored; the fourth call is refused and leaves the
  // first three unchanged.
  if (s.tie_points.size() >= 3) {
    set_survey_rule_error(error, "survey %s: 3 tie points already exist; can't add another\n",
               name_of(s.name));
    return -1;
  }
  s.tie_points.push_back(point);
  return 0;
}

int survey3D_set_master_grid(survey &s, query grid, ErrorSlot &error) {
  if (!survey_is_3D(s)) {
    set_survey_rule_error(error, "survey %s: master grid can't be added to a 2D survey\n", name_of(s.name));
    return -1;
  }
  s.master_grid = std::move(grid);
  return 0;
}

// ---- Adding to a line ----

int line_add_subline(line &l, std::shared_ptr<subline> sl, ErrorSlot &error) {
  if (!sl || !sl->name) {
    set_survey_rule_error(error, "line %s: subline has no name\n", name_of(l.name));
    return -1;
  }
  // Only the line's own two tables are compared. A name that also exists at survey level is
  // allowed on purpose of lookup: line_get_subline tries the line's table first, so the line's
  // entry hides the other.
  if (l.fourthDs.count(*sl->name)) {
    set_survey_rule_error(error, "line %s: subline \"%s\" shares a name with another fourthD\n",
               name_of(l.name), sl->name->c_str());
    return -1;
  }
  if (l.sublines.count(*sl->name)) {
    set_survey_rule_error(error, "line %s: subline \"%s\" shares a name with another subline\n",
               name_of(l.name), sl->name->c_str());
    return -1;
  }
  const std::string key = *sl->name;
  l.sublines.emplace(key, std::move(sl));
  return 0;
}

int line_add_fourthD(line &l, std::shared_ptr<fourthD> f, ErrorSlot &error) {
  if (!f || !f->name) {
    set_survey_rule_error(error, "line %s: fourthD has no name\n", name_of(l.name));
    return -1;
  }
  if (l.fourthDs.count(*f->name)) {
    set_survey_rule_error(error, "line %s: fourthD \"%s\" shares a name with another fourthD\n",
               name_of(l.name), f->name->c_str());
    return -1;
  }
  // Sublines and fourthDs of one line share a single set of names, so this mirrors the test in
  // line_add_subline; both directions are needed because either kind may be added first.
  if (l.sublines.count(*f->name)) {
    set_survey_rule_error(error, "line %s: fourthD \"%s\" shares a name with a subline\n", name_of(l.name),
               f->name->c_str());
    return -1;
  }
  const std::string key = *f->name;
  l.fourthDs.emplace(key, std::move(f));
  return 0;
}

// Points are appended in call order, with no sorting and no check for repeated cmp numbers.
void line_add_point(line &l, int32_t cmp, int32_t x, int32_t y) {
  l.points.push_back(line_point{cmp, x, y});
}

// ---- Other setters ----

int subgrid_add_query_item(subgrid &g, std::optional<query_item> item, ErrorSlot &error) {
  if (!item) return 0;
  if (g.items.count(item->field)) {
    // The field number indexes a table, so it is compared with the table's last valid index first;
    // a number beyond it gives an empty field name in the message.
    const char *field = item->field <= QUERY_FIELD_COUNT - 1 ? field_defns[item->field].upper_name
                                                             : "";
    set_survey_rule_error(error, "subgrid %s: multiple %s ranges in this subgrid\n", name_of(g.name), field);
    return -1;
  }
  const uint32_t field = item->field;
  g.items.emplace(field, std::move(*item));
  return 0;
}

int subgrid_add_query_items(subgrid &g, query q, ErrorSlot &error) {
  // The query was passed by value, so its items can be moved out. Items added before a failure
  // stay: with il, cl, il given to an empty subgrid, il and cl are kept and the second il returns
  // -1.
  for (query_item &item : q.items) {
    if (subgrid_add_query_item(g, std::move(item), error) != 0) return -1;
  }
  return 0;
}

int fourthD_set_ranges(fourthD &f, query ranges, ErrorSlot &error) {
  // Presence is what counts, so even a query without items uses up the one allowed setting.
  if (f.ranges) {
    set_survey_rule_error(error, "fourthD %s: multiple ranges\n", name_of(f.name));
    return -1;
  }
  f.ranges = std::move(ranges);
  return 0;
}

int QC_view_set_fourthD(QC_view &v, const std::string &name, ErrorSlot &error) {
  // A second call is refused even when it repeats the same name. The name is stored without being
  // looked up in the survey.
  if (v.fourthD) {
    set_survey_rule_error(error, "survey %s, QC view %s: fourthD %s already exists; can't add fourthD %s\n",
               survey_name_of(v.survey), name_of(v.name), v.fourthD->c_str(), name.c_str());
    return -1;
  }
  v.fourthD = name;
  return 0;
}

int QC_view_add_subgrid(QC_view &v, const std::string &name, ErrorSlot &error) {
  // For a view without an owner the dimension is unknown, so the name is accepted.
  if (v.survey && !survey_is_3D(*v.survey)) {
    set_survey_rule_error(error,
               "survey %s, QC view %s: subgrid %s can't be added to a 2D QC view; use a subline "
               "or line.\n",
               survey_name_of(v.survey), name_of(v.name), name.c_str());
    return -1;
  }
  v.subgrids.push_back(name);
  return 0;
}

int QC_view_add_subline(QC_view &v, const std::string &name, ErrorSlot &error) {
  if (v.survey && survey_is_3D(*v.survey)) {
    set_survey_rule_error(error,
               "survey %s, QC view %s: subline %s can't be added to a 3D QC view; use a "
               "subgrid.\n",
               survey_name_of(v.survey), name_of(v.name), name.c_str());
    return -1;
  }
  // The list never grows past one entry through this function, which is why the message can name
  // the existing subline with front().
  if (!v.sublines.empty()) {
    set_survey_rule_error(error, "survey %s, QC view %s: subline %s already exists; can't add subline %s\n",
               survey_name_of(v.survey), name_of(v.name), v.sublines.front().c_str(),
               name.c_str());
    return -1;
  }
  v.sublines.push_back(name);
  return 0;
}

int QC_view_add_line(QC_view &v, const std::string &name, ErrorSlot &error) {
  if (v.survey && survey_is_3D(*v.survey)) {
    set_survey_rule_error(error,
               "survey %s, QC view %s: line %s can't be added to a 3D QC view; use a subgrid.\n",
               survey_name_of(v.survey), name_of(v.name), name.c_str());
    return -1;
  }
  // Unlike sublines, a view may list several lines, and a repeated name is simply appended again.
  v.lines.push_back(name);
  return 0;
}

}  // namespace zemio
