// Elements derived from a survey: lines cut to sublines, lines seen through a
// QC view, and the union of a QC view's subgrids.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <climits>
#include <cstdlib>

#include "base/error.h"
#include "survey/survey.h"

namespace zemio {

namespace {

const char *name_of(const std::optional<std::string> &name) {
  return name ? name->c_str() : "(null)";
}

// Truncation toward zero, held inside the 32-bit range (survey values are
// grid numbers; anything outside that range is already a sentinel).
int32_t trunc_i32(double v) {
  // NaN fails both comparisons below and would reach the cast, whose result is undefined for it,
  // so it is turned into 0 first.
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// A derived line shares, and does not own, its source's children.
std::unique_ptr<line> derived_from(const line &l) {
  // Points are not copied here because the callers differ: line_clone copies them whole and
  // line_apply_subline keeps a selection.
  auto d = line_create(l.survey, l.name, l.comment, l.min, l.max, l.field, false);
  d->increment = l.increment;
  d->sublines = l.sublines;
  d->fourthDs = l.fourthDs;
  return d;
}

// One contribution to, and the accumulated state of, a field in the union.
struct merge_range {
  int32_t start;
  int32_t end;
  int32_t increment;  // 0: not yet known
};

// Both limits mark a seed or a clamped value rather than a grid position, so they cannot take part
// in the alignment test.
bool is_extreme(int32_t v) { return v == INT32_MIN || v == INT32_MAX; }

// A zero step accepts every distance, which also keeps the modulo from dividing by zero.
bool divides(int32_t step, int64_t distance) { return step == 0 || distance % step == 0; }

// Widens acc to the smallest single range that covers both, gaps included. With step 10, 100-200
// and 150-300 are 50 apart at their starts and give 100-300; 155-300 would be 55 away and is
// refused. On refusal the start and end of acc stay as they were.
int merge_into(merge_range &acc, const merge_range &c, ErrorSlot &error) {
  if (acc.increment == 0) acc.increment = c.increment;
  // A side with equal start and end is a single point and is exempt from the increment and
  // alignment rules.
  const bool both_ranges = c.start != c.end && acc.start != acc.end;
  if (both_ranges && c.increment != acc.increment) {
    set_survey_rule_error(error, "can't merge ranges: increments don't match: %d-%d[%d] and %d-%d[%d]",
               acc.start, acc.end, acc.increment, c.start, c.end, c.increment);
    return -1;
  }
  if (both_ranges && !is_extreme(c.start) && !is_extreme(acc.start)) {
    const int64_t d = std::llabs(static_cast<int64_t>(c.start) - acc.start);
    if (!divides(acc.increment, d) || !divides(c.increment, d)) {
      set_survey_rule_error(error, "can't merge ranges: ranges don't align: %d-%d[%d] and %d-%d[%d]",
                 acc.start, acc.end, acc.increment, c.start, c.end, c.increment);
      return -1;
    }
  }
  acc.start = std::min(acc.start, c.start);
  acc.end = std::max(acc.end, c.end);
  // Two true ranges have equal increments by now, so the minimum decides only when one side is a
  // single point: 20-20[1] joined to 100-200[10] gives 20-200[1].
  acc.increment = std::min(acc.increment, c.increment);
  return 0;
}

using merge_table = std::map<uint32_t, merge_range>;

int contribute(merge_table &table, uint32_t field, const merge_range &c, ErrorSlot &error) {
  // A new field starts as an inverted range, so the first min and max in merge_into yield the
  // contribution itself. Seeding the increment from c lets that merge pass the increment check; an
  // entry already present is left untouched.
  auto [it, fresh] = table.try_emplace(field, merge_range{INT32_MAX, INT32_MIN, c.increment});
  (void)fresh;
  return merge_into(it->second, c, error);
}

int contribute_subgrid(merge_table &table, const subgrid &g, ErrorSlot &error) {
  for (const auto &[field, item] : g.items) {
    for (const query_range &r : item.ranges) {
      if (item.field == TRACE_AL) {
        // An arbline point is a single inline and a single crossline value.
        const int32_t il = trunc_i32(r.start);
        const int32_t cl = trunc_i32(r.end);
        // Points 10/200 and 30/250 end up as inline 10-30 and crossline 200-250, the box around
        // the arbline.
        if (contribute(table, TRACE_IL, {il, il, 0}, error) != 0) return -1;
        if (contribute(table, TRACE_CL, {cl, cl, 0}, error) != 0) return -1;
      } else {
        const merge_range c{trunc_i32(r.start), trunc_i32(r.end), trunc_i32(r.increment)};
        if (contribute(table, item.field, c, error) != 0) return -1;
      }
    }
  }
  return 0;
}

}  // namespace

std::unique_ptr<line> line_clone(const line *l) {
  if (!l) return nullptr;
  auto d = derived_from(*l);
  d->points = l->points;
  return d;
}

std::unique_ptr<line> line_apply_subline(const line &l, const subline &sl) {
  auto d = derived_from(l);
  d->min = std::max(l.min, sl.start);
  d->max = std::min(l.max, sl.end);
  d->increment = std::max(l.increment, sl.increment);

  // Keep the points inside the cut, then the nearest point at or beyond each
  // end so that positions at the ends can still be interpolated.
  const line_point *lower = nullptr;
  const line_point *upper = nullptr;
  for (const line_point &p : l.points) {
    // Both comparisons are strict, so a point exactly on an end falls to the branches below, where
    // it is the nearest possible and is kept once.
    if (p.cmp > d->min && p.cmp < d->max) {
      d->points.push_back(p);
    } else if (p.cmp <= d->min) {
      if (!lower || p.cmp > lower->cmp) lower = &p;
    } else if (!upper || p.cmp < upper->cmp) {
      upper = &p;
    }
  }
  if (lower) d->points.push_back(*lower);
  if (upper) d->points.push_back(*upper);
  return d;
}

std::unique_ptr<line> survey_apply_subline_to_line(const survey &s, const line *l,
                                                   const std::string &subline_name) {
  (void)s;
  // A missing line and a missing subline both return null without an error text; reporting is left
  // to the caller.
  if (!l) return nullptr;
  const auto sl = line_get_subline(*l, subline_name);
  if (!sl) return nullptr;
  return line_apply_subline(*l, *sl);
}

std::unique_ptr<line> survey_get_line_with_subline(const survey &s, const std::string &line_name,
                                                   const std::string &subline_name) {
  const auto l = survey_get_line(s, line_name);
  return survey_apply_subline_to_line(s, l.get(), subline_name);
}

std::unique_ptr<line> survey_apply_QC_view_to_line(const survey &s, const std::string &view_name,
                                                   const std::string &line_name,
                                                   ErrorSlot &error) {
  const auto view = survey_get_QC_view(s, view_name);
  if (!view) {
    set_survey_rule_error(error, "survey %s: QC view \"%s\" not found\n", name_of(s.name), view_name.c_str());
    return nullptr;
  }
  const auto source = survey_get_line(s, line_name);
  if (!source) {
    set_survey_rule_error(error, "survey %s: line \"%s\" not found\n", name_of(s.name), line_name.c_str());
    return nullptr;
  }

  // Starts without the source's sublines and fourthDs; those the view names are added below.
  auto result = line_create(&s, source->name, source->comment, source->min, source->max,
                            source->field, false);
  result->points = source->points;

  if (view->fourthD) {
    auto f = line_get_fourthD(*source, *view->fourthD);
    if (!f) {
      set_survey_rule_error(error, "survey %s, QC view %s: fourthD %s not found for line %s\n",
                 name_of(s.name), view_name.c_str(), view->fourthD->c_str(), line_name.c_str());
      return nullptr;
    }
    if (line_add_fourthD(*result, std::move(f), error) != 0) return nullptr;
  }
  for (const std::string &name : view->sublines) {
    auto sl = line_get_subline(*source, name);
    if (!sl) {
      set_survey_rule_error(error, "survey %s, QC view %s: subline %s not found for line %s\n",
                 name_of(s.name), view_name.c_str(), name.c_str(), line_name.c_str());
      return nullptr;
    }
    if (line_add_subline(*result, sl, error) != 0) return nullptr;
    // Each cut works on the line left by the one before, so sublines intersect: 100-500 and then
    // 300-800 leave 300-500.
    result = line_apply_subline(*result, *sl);
  }
  return result;
}

// A view without subgrids yields an empty subgrid, not null, so null is kept for failures.
std::unique_ptr<subgrid> QC_view_get_union(const QC_view &v, ErrorSlot &error) {
  merge_table table;
  for (const std::string &name : v.subgrids) {
    const auto g = v.survey ? survey_get_subgrid(*v.survey, name) : nullptr;
    if (!g) {
      set_survey_rule_error(error, "survey %s, QC view %s: subgrid %s not found\n",
                 v.survey ? name_of(v.survey->name) : "(null)", name_of(v.name), name.c_str());
      return nullptr;
    }
    if (contribute_subgrid(table, *g, error) != 0) return nullptr;
  }

  auto result = subgrid_create(v.name, v.comment);
  for (const auto &[field, r] : table) {
    query_item item;
    item.field = field;
    item.ranges.push_back(query_range{static_cast<double>(r.start), static_cast<double>(r.end),
                                      static_cast<double>(r.increment)});
    result->items.emplace(field, std::move(item));
  }
  return result;
}

}  // namespace zemio
