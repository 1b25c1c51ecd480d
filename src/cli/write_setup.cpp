/*
 * Works out the grid of a new volume from the survey file and the command-line options.
 * write_setup first settles whether the volume is 2D or 3D, then has a line or a subgrid chosen,
 * then an optional 4thD, and copies their ranges into the layout and their fields into the query
 * context. Each name is looked up in the survey; subgrid and 4thD texts can also be read as
 * queries that define the range directly. Those parsers return null with a debug message, and the
 * choosing functions turn a final failure into a fatal error.
 */
#include "cli/write_setup.h"

#include <cmath>

#include <climits>

#include "base/modes.h"
#include "cli/config.h"
#include "cli/exit.h"
#include "query/query_parser.h"
#include "survey/survey_parser.h"

namespace zemio {

namespace {

// Survey values are doubles; the volume's grid is 32-bit.  Truncated toward
// zero and held to the range, as volumes have always been laid out.
int32_t trunc_i32(double v) {
  // Only NaN differs from itself. It and the out-of-range values must be dealt with before the
  // cast, whose result would be undefined for them. So 3e9 becomes 2147483647 and -2.7 becomes -2.
  if (!(v == v)) return 0;
  if (v <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(v);
}

grid_axis axis_of(double start, double end, double increment) {
  return {trunc_i32(start), trunc_i32(end), trunc_i32(increment)};
}

grid_axis axis_of(const query_item &item) {
  // Reads the first range only. Callers must have made sure that there is exactly one, as
  // check_subgrid_field and choose_fourthd do.
  const query_range &r = item.ranges.front();
  return axis_of(r.start, r.end, r.increment);
}

const char *short_name(uint32_t field) {
  return field < QUERY_FIELD_COUNT ? field_defns[field].name : "unknown";
}

// One range with a positive step; the reason for a refusal as a debug line.
const query_range *single_positive_range(const query_item &item) {
  if (item.ranges.size() != 1) {
    ZEMIO_DEBUG("ignoring: multiple ranges not permitted\n");
    return nullptr;
  }
  // Written as a negated comparison so that a NaN increment is refused along with zero and
  // negative ones.
  if (!(item.ranges[0].increment > 0)) {
    ZEMIO_DEBUG("ignoring: invalid increment\n");
    return nullptr;
  }
  return &item.ranges[0];
}

bool is_line_field(uint32_t f) {
  return f == TRACE_CHANNEL || f == TRACE_CMP || f == TRACE_SHOT || f == TRACE_RECST;
}

std::optional<query> parse_without_volume(const std::string &text) {
  // The parser's message is dropped on purpose: the text may be just a name, so failing to parse
  // is an ordinary outcome that the caller reports in its own words.
  ErrorSlot ignored;
  return query_parse(nullptr, text, ignored);
}

std::shared_ptr<line> choose_line(const survey *survey_file) {
  // The line option must be set, as it is read without a test; write_setup calls this only then.
  const std::string &name = *config.line;
  if (!survey_file) {
    // Without a survey file the line's name cannot be looked up, so the subgrid text has to supply
    // field and range. A missing subgrid becomes an empty text.
    std::unique_ptr<line> l = parse_cmdline_subgrid_2d(config.subgrid.value_or(""));
    if (!l) fatal("You must supply a survey file.\n");
    return l;
  }
  if (config.subgrid) {
    std::unique_ptr<line> l = survey_get_line_with_subline(*survey_file, name, *config.subgrid);
    if (!l) fatal("line %s with subgrid %s not found\n", name.c_str(), config.subgrid->c_str());
    return l;
  }
  const std::shared_ptr<line> source = survey_get_line(*survey_file, name);
  if (!source) fatal("line %s not found\n", name.c_str());
  return line_clone(source.get());
}

// The subgrid's item for a field, which must hold exactly one range.
void check_subgrid_field(const subgrid &g, uint32_t field, const char *what, const char *abbrev) {
  const char *name = g.name ? g.name->c_str() : "(unnamed)";
  const query_item *item = subgrid_get_field(g, field);
  if (!item) fatal("subgrid %s has no %s components\n", name, what);
  if (item->ranges.size() != 1)
    fatal("subgrid %s has %d components in its %s\n", name, static_cast<int>(item->ranges.size()),
          abbrev);
}

std::shared_ptr<subgrid> choose_subgrid(const survey *survey_file) {
  if (!config.subgrid) fatal("a subgrid is required when writing a 3D volume.\n");
  const std::string &name = *config.subgrid;
  // The survey's own subgrids come first; the text is tried as a query only when no subgrid has
  // that name.
  std::shared_ptr<subgrid> g = survey_file ? survey_get_subgrid(*survey_file, name) : nullptr;
  if (!g) {
    g = parse_cmdline_subgrid_3d(name);
    if (!g) {
      if (survey_file) fatal("subgrid %s not found in the survey file.\n", name.c_str());
      fatal("You must supply a survey file.\n");
    }
  }
  // These checks end the run unless each direction has exactly one range, which is what lets
  // write_setup use both fields without testing for null.
  check_subgrid_field(*g, TRACE_IL, "inline", "il");
  check_subgrid_field(*g, TRACE_CL, "crossline", "cl");
  return g;
}

std::shared_ptr<fourthD> choose_fourthd(const survey *survey_file, const line *chosen_line) {
  const std::string &name = *config.fourthd_name;
  std::shared_ptr<fourthD> f;
  // A chosen line is asked for the 4thD in preference to the survey as a whole. If the lookup
  // finds nothing, the name itself is tried as a query.
  if (chosen_line)
    f = line_get_fourthD(*chosen_line, name);
  else if (survey_file)
    f = survey_get_fourthD(survey_file, name);
  if (!f) f = parse_cmdline_fourthd(name);
  if (!f) {
    if (!survey_file) fatal("You must supply a survey file.\n");
    if (chosen_line) fatal("4thD %s for line %s not found\n", name.c_str(), config.line->c_str());
    fatal("global 4thD %s not found\n", name.c_str());
  }
  // A 4thD without ranges counts as having no fields, so it is refused here and the item access
  // below stays in bounds.
  const size_t fields = f->ranges ? f->ranges->items.size() : 0;
  if (fields != 1) fatal("4thD %s has %d fields\n", name.c_str(), static_cast<int>(fields));
  const query_item &item = f->ranges->items[0];
  if (item.ranges.size() != 1)
    fatal("4thD %s field %s has %d ranges\n", name.c_str(), short_name(item.field),
          static_cast<int>(item.ranges.size()));
  return f;
}

}  // namespace

// Builds a line from query text such as a single field with one range. Null means the text does
// not describe a line; the reason goes only to the debug output, and the caller decides whether
// that is fatal.
std::unique_ptr<line> parse_cmdline_subgrid_2d(const std::string &text) {
  const std::optional<query> q = parse_without_volume(text);
  if (!q) {
    ZEMIO_DEBUG("command-line subgrid is not a valid query\n");
    return nullptr;
  }
  if (q->items.size() != 1) {
    ZEMIO_DEBUG("ignoring: subgrid must contain a single term\n");
    return nullptr;
  }
  const query_item &item = q->items[0];
  const query_range *range = single_positive_range(item);
  if (!range) return nullptr;
  if (!is_line_field(item.field)) {
    ZEMIO_DEBUG("ignoring: %s is not a legal 2D line field\n", short_name(item.field));
    return nullptr;
  }
  // The ends are cut to whole numbers, 101.9 becoming 101. The increment is not among the
  // arguments here, so it has to be set on the finished line.
  std::unique_ptr<line> l = line_create(nullptr, std::string(INTERNAL_SUBGRID_NAME), std::nullopt,
                                        std::trunc(range->start), std::trunc(range->end),
                                        static_cast<int32_t>(item.field), true);
  l->increment = range->increment;
  return l;
}

std::unique_ptr<subgrid> parse_cmdline_subgrid_3d(const std::string &text) {
  std::optional<query> q = parse_without_volume(text);
  if (!q) {
    ZEMIO_DEBUG("command-line subgrid is not a query\n");
    return nullptr;
  }
  // Only the number of terms is tested here, and their order is free. Two inline terms would pass
  // this and the field test; at the latest, choose_subgrid's check for a crossline stops them.
  if (q->items.size() != 2) {
    ZEMIO_DEBUG("ignoring: subgrid must include inline and crossline terms\n");
    return nullptr;
  }
  std::unique_ptr<subgrid> g = subgrid_create(std::string(INTERNAL_SUBGRID_NAME), std::nullopt);
  for (query_item &item : q->items) {
    if (!single_positive_range(item)) return nullptr;
    if (item.field != TRACE_IL && item.field != TRACE_CL) {
      ZEMIO_DEBUG("ignoring: %s is not a legal subgrid field\n", short_name(item.field));
      return nullptr;
    }
    ErrorSlot error;
    // The item is moved into the subgrid, so its range and field must be tested before this. On a
    // refusal the half-filled subgrid is freed on return.
    if (subgrid_add_query_item(*g, std::move(item), error) != 0) {
      ZEMIO_DEBUG("%s\n", error ? error->message.c_str() : "subgrid refused the range");
      return nullptr;
    }
  }
  return g;
}

std::unique_ptr<fourthD> parse_cmdline_fourthd(const std::string &text) {
  std::optional<query> q = parse_without_volume(text);
  if (!q) {
    ZEMIO_DEBUG("command-line fourthD is not a query\n");
    return nullptr;
  }
  if (q->items.size() != 1) {
    ZEMIO_DEBUG("ignoring: fourthD must include exactly one term\n");
    return nullptr;
  }
  const query_item &item = q->items[0];
  if (!is_fourth_dimension_field(item.field)) {
    ZEMIO_DEBUG("ignoring: %s is not a legal fourthD field\n", short_name(item.field));
    return nullptr;
  }
  if (!single_positive_range(item)) return nullptr;
  std::unique_ptr<fourthD> f = fourthD_create(std::string(INTERNAL_FOURTHD_NAME), std::nullopt);
  ErrorSlot error;
  // The whole query is moved away here, and item refers into it, so item must not be used after
  // this line.
  if (fourthD_set_ranges(*f, std::move(*q), error) != 0) {
    ZEMIO_DEBUG("%s\n", error ? error->message.c_str() : "fourthD refused the range");
    return nullptr;
  }
  return f;
}

// Fills the layout and the query context for the new volume. A survey file that cannot be parsed,
// or a line given with a 3D survey, returns -1 with the error set; the later problems end the
// process through fatal. On -1 the layout has not been touched yet.
int write_setup(new_volume_layout &layout, field_context_t &context, ErrorSlot &error) {
  std::unique_ptr<survey> survey_file;
  if (config.survey) {
    survey_file = parse_survey_file(*config.survey, error);
    if (!survey_file) return -1;
    if (survey_is_3D(*survey_file) && config.line) {
      set_system_error(error,
                       "Option 'line' only makes sense for a 2D survey file; you provided a 3D.");
      return -1;
    }
    layout.survey_type = survey_is_3D(*survey_file) ? 3 : 2;
  } else {
    // With no survey to ask, the line option alone decides between 2D and 3D.
    layout.survey_type = config.line ? 2 : 3;
  }

  // Declared out here because choose_fourthd needs it further down; it stays null when a subgrid
  // is chosen.
  std::shared_ptr<line> chosen_line;
  if (config.line) {
    chosen_line = choose_line(survey_file.get());
    context[0] = chosen_line->field;
    layout.second_field = chosen_line->field;
    layout.seconds = axis_of(chosen_line->min, chosen_line->max, chosen_line->increment);
  } else {
    const std::shared_ptr<subgrid> g = choose_subgrid(survey_file.get());
    context[0] = TRACE_CL;
    layout.second_field = TRACE_CL;
    layout.inlines = axis_of(*subgrid_get_field(*g, TRACE_IL));
    layout.seconds = axis_of(*subgrid_get_field(*g, TRACE_CL));
  }

  if (config.fourthd_name) {
    // The shared pointer must outlive the item below, which is a reference into its ranges.
    const std::shared_ptr<fourthD> f = choose_fourthd(survey_file.get(), chosen_line.get());
    const query_item &item = f->ranges->items[0];
    context[1] = static_cast<int>(item.field);
    layout.fourth_field = static_cast<int32_t>(item.field);
    layout.fourth = axis_of(item);
  }
  // With no 4thD named, the second entry still holds what the caller put there, so the caller must
  // start it with a value that is no line or crossline field.
  if (context[0] == context[1])
    fatal("You can't provide %s as both a subgrid and a 4thd\n",
          short_name(static_cast<uint32_t>(context[0])));

  // Zero means the option was not given and leaves the layout's own count in place; a negative
  // number is fatal.
  if (config.bin_count != 0) {
    if (config.bin_count < 1) fatal("invalid max_bin_count specified (%d).\n", config.bin_count);
    layout.bin_count = config.bin_count;
  }
  layout.tile_size = config.tile_size;
  layout.optimize_gathers = config.optimize_gathers != 0;
  return 0;
}

}  // namespace zemio
