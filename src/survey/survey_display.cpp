// Survey diagnostics: the summary of the configured elements and the dump of
// the whole model.
#include <cmath>
#include <climits>
#include <cstdio>

#include "base/error.h"
#include "base/runtime.h"
#include "survey/survey.h"

namespace zemio {

namespace {

const char *name_of(const std::optional<std::string> &name) {
  return name ? name->c_str() : "(null)";
}

const char *field_name(int64_t field) {
  // A field outside the table gives an empty name instead of an index past field_defns. The 64-bit
  // parameter holds both the signed field of a line and the unsigned field of a query item without
  // wrapping.
  return field >= 0 && field < static_cast<int64_t>(QUERY_FIELD_COUNT) ? field_defns[field].name
                                                                       : "";
}

int32_t trunc_i32(double v) {
  // NaN would slip past both limit checks and reach a cast that is undefined for it.
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// ---- Summary ----

// An arbline subgrid has no inline and crossline ranges; its points are
// shown the way an arbline query writes them: il/cl pairs.
std::string arbline_points(const query_item &item) {
  std::string out;
  for (const query_range &r : item.ranges) {
    if (!out.empty()) out += ",";
    // Here start holds the inline and end the crossline, so two points come out as 10/200,30/250.
    out += format("%.f/%.f", r.start, r.end);
  }
  return out;
}

std::string item_ranges(const subgrid &g, uint32_t field) {
  // A field the subgrid does not have prints as empty text rather than failing the summary.
  const query_item *item = subgrid_get_field(g, field);
  return item ? query_item_to_string(*item, false) : std::string();
}

// The configured fourth dimension's ranges, once it has been looked up.
int summarise_fourthD(const fourthD *f, const std::string &name, ErrorSlot &error) {
  // The callers pass a failed lookup straight in as null, so 2D and 3D surveys share one error
  // message.
  if (!f) {
    set_system_error(error, "4thD \"%s\" not found in survey file.", name.c_str());
    return -1;
  }
  if (f->ranges) {
    for (const query_item &item : f->ranges->items)
      print_notice("4thD range: %s\n", query_item_to_string(item, true).c_str());
  }
  return 0;
}

int summarise_3D(const survey &s, const survey_element_names &names, ErrorSlot &error) {
  const auto g = names.subgrid ? survey_get_subgrid(s, *names.subgrid) : nullptr;
  if (!g) {
    set_system_error(error, "Subgrid \"%s\" not found in survey file", name_of(names.subgrid));
    return -1;
  }
  if (subgrid_is_arbline(*g)) {
    // The dereference relies on an arbline subgrid having a TRACE_AL item.
    print_notice("subgrid arbline: %s\n", arbline_points(*subgrid_get_field(*g, TRACE_AL)).c_str());
  } else {
    print_notice("subgrid inline range: %s\n", item_ranges(*g, TRACE_IL).c_str());
    print_notice("subgrid crossline range: %s\n", item_ranges(*g, TRACE_CL).c_str());
  }
  if (!names.fourthD) return 0;
  // The temporary that owns the fourthD lives until the call returns, which is what makes get()
  // usable here.
  return summarise_fourthD(survey_get_fourthD(&s, *names.fourthD).get(), *names.fourthD, error);
}

int summarise_2D(const survey &s, const survey_element_names &names, ErrorSlot &error) {
  std::unique_ptr<line> l;
  if (names.line) {
    // In a 2D survey the subgrid name is looked up as a subline of the line. Either branch leaves
    // l owning a separate line, or null when a lookup fails, since line_clone passes null through.
    l = names.subgrid ? survey_get_line_with_subline(s, *names.line, *names.subgrid)
                      : line_clone(survey_get_line(s, *names.line).get());
  }
  // Catches a line name that was not given, an unknown line and an unknown subline alike.
  if (!l) {
    set_system_error(error, "Line \"%s\" with subgrid \"%s\" not found in survey file.",
                     name_of(names.line), name_of(names.subgrid));
    return -1;
  }
  print_notice("subgrid line range: %s\n",
               query_range_to_string(query_range{l->min, l->max, l->increment}).c_str());
  if (!names.fourthD) return 0;
  // The lookup goes through the derived line, which works because a cut or cloned line keeps its
  // source's fourthDs.
  return summarise_fourthD(line_get_fourthD(*l, *names.fourthD).get(), *names.fourthD, error);
}

// ---- Dump ----

class dumper {
 public:
  // Keeps a reference, so the string must outlive the dumper.
  explicit dumper(std::string &out) : out_(out) {}

  // The newline comes before the text, so the last entry stays open until survey_entry adds a
  // final one. Four spaces are written per level, and a negative level counts as 0, which keeps
  // the size_t conversion from producing a huge count.
  void entry(int level, const std::string &text) {
    out_ += "\n";
    out_.append(static_cast<size_t>(level > 0 ? level : 0) * 4, ' ');
    out_ += text;
  }

  void item(int level, const query_item &item) {
    entry(level, format("field:%s", field_name(item.field)));
    for (const query_range &r : item.ranges)
      entry(level + 1, format("start:%f end:%f increment:%f", r.start, r.end, r.increment));
  }

  void subline_entry(int level, const subline &sl) {
    entry(level, format("subline name:%s comment:%s", name_of(sl.name), name_of(sl.comment)));
    entry(level + 1, format("start:%f end:%f increment:%f", sl.start, sl.end, sl.increment));
  }

  void fourthD_entry(int level, const fourthD &f) {
    entry(level, format("fourthD name:%s comment:%s", name_of(f.name), name_of(f.comment)));
    if (f.ranges)
      for (const query_item &i : f.ranges->items) item(level + 1, i);
  }

  void line_entry(int level, const line &l) {
    // The field name becomes part of the labels, so a line on a field named cmp prints cmp_min,
    // cmp_max and cmp_increment.
    const char *fn = field_name(l.field);
    entry(level, format("line name:%s comment:%s %s_min:%d %s_max:%d %s_increment:%d",
                        name_of(l.name), name_of(l.comment), fn, trunc_i32(l.min), fn,
                        trunc_i32(l.max), fn, trunc_i32(l.increment)));
    for (const line_point &p : l.points)
      entry(level + 1, format("line_point cmp/shot:%d x:%d y:%d", p.cmp, p.x, p.y));
    for (const auto &[name, sl] : l.sublines) subline_entry(level + 1, *sl);
    for (const auto &[name, f] : l.fourthDs) fourthD_entry(level + 1, *f);
  }

  // A view stores its members by name, so they are printed as they stand without looking them up.
  void view_entry(int level, const QC_view &v) {
    entry(level, format("QC_view name:%s comment:%s", name_of(v.name), name_of(v.comment)));
    if (v.fourthD) entry(level + 1, format("fourthD %s", v.fourthD->c_str()));
    for (const std::string &n : v.lines) entry(level + 1, format("line %s", n.c_str()));
    for (const std::string &n : v.sublines) entry(level + 1, format("subline %s", n.c_str()));
    for (const std::string &n : v.subgrids) entry(level + 1, format("subgrid %s", n.c_str()));
  }

  void survey_entry(int L, const survey &s) {
    entry(L, "-------");
    entry(L, "survey {");
    entry(L + 1, format("name:%s", name_of(s.name)));
    entry(L + 1, format("comment:%s", name_of(s.comment)));
    for (size_t i = 0; i < s.tie_points.size(); ++i) {
      const tie_point &t = s.tie_points[i];
      entry(L + 1, format("tie point %d: il:%d, cl:%d, utmx:%f, utmy:%f", static_cast<int>(i),
                          t.il, t.cl, t.utmx, t.utmy));
    }
    if (s.master_grid)
      for (const query_item &i : s.master_grid->items) item(L + 1, i);
    for (const auto &[name, l] : s.lines) line_entry(L + 1, *l);
    // Sublines that belong to a line were printed by line_entry; these are the survey's own, and
    // the same holds for the fourthDs below.
    for (const auto &[name, sl] : s.sublines) subline_entry(L + 1, *sl);
    for (const auto &[name, g] : s.subgrids) {
      entry(L + 1, format("subgrid name:%s comment:%s", name_of(g->name), name_of(g->comment)));
      for (const auto &[field, i] : g->items) item(L + 2, i);
    }
    for (const auto &[name, f] : s.fourthDs) fourthD_entry(L + 1, *f);
    for (const auto &[name, v] : s.qc_views) view_entry(L + 1, *v);
    entry(L, "}");
    entry(L, "-----");
    out_ += "\n";
  }

 private:
  std::string &out_;
};

}  // namespace

int display_survey_summary(const survey &s, const survey_element_names &names,
                           ErrorSlot &error) {
  // Printed before the lookups, so the type appears even when the summary then fails.
  print_notice("survey_type: %d\n", survey_is_3D(s) ? 3 : 2);
  return survey_is_3D(s) ? summarise_3D(s, names, error) : summarise_2D(s, names, error);
}

std::string survey_dump(const survey &s, int level) {
  std::string out;
  dumper(out).survey_entry(level, s);
  return out;
}

void survey_write_to_stdout(const survey &s, int level) {
  const std::string text = survey_dump(s, level);
  // Written by length rather than through a format, so percent signs in names and comments come
  // out unchanged.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zemio
