/*
 * Reads a text file of key=value directives and builds a survey from it. parse_survey_file feeds
 * the lines to a state machine: handle first asks whether the key opens a new block and otherwise
 * passes it to the reader for the current state. The block being read waits as one pending element
 * and joins its line or the survey when the next block opens or the file ends, so end_of_file has
 * to run before finish. finish resolves the QC view members and checks the tie points, and take
 * then hands over the survey. Failures travel up as -1 or null, with the reason in the shared
 * ErrorSlot.
 */
#include "survey/survey_parser.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <variant>
#include <vector>

#include "base/runtime.h"
#include "base/text.h"
#include "query/pattern.h"
#include "query/query_parser.h"

namespace zemio {

namespace {

// Parser states; the numbers appear in verbose trace lines.
enum parser_state {
  GF_START = 1,
  GF_2D_HEADER = 2,
  GF_2D_SUBLINE = 3,
  GF_2D_LINE = 4,
  GF_3D_HEADER = 5,
  GF_3D_SUBGRID = 6,
  GF_2D_4THD = 7,
  GF_3D_4THD = 8,
  GF_QCVIEWS = 9,
};

// A 2D line's map points: "cmp,x/y" or "cmp,x,y".
const char *const LINE_POINT_PATTERN =
    "^(?<cmp>\\d+),(?<x>-?\\d+(\\.\\d+)?)[/,](?<y>-?\\d+(\\.\\d+)?)$";

const char *const OLD_STYLE_MESSAGE =
    "This is an old-style survey file -- the survey parser can't read these.  See "
    ZEMIO_DOC_LOCATION;

// Deprecated keys warn once per survey file, however often they occur.
enum deprecated_key { OLD_LINE_NAME, OLD_LINE, OLD_LINE_COMMENT, OLD_LINE_POINT, OLD_KEY_COUNT };
using deprecation_warnings = std::array<bool, OLD_KEY_COUNT>;

void warn_deprecated(deprecation_warnings &warned, deprecated_key which) {
  // Indexed by deprecated_key, so the texts must keep the order of its enumerators.
  static const char *const warnings[OLD_KEY_COUNT] = {
      "survey file: survey_line_name is deprecated; the new format is line_name\n",
      "survey file: survey= is deprecated; the new format is line=\n",
      "survey file: survey_comment= is deprecated; the new format is line_comment=\n",
      "survey file: survey_CMP_X_Y is deprecated; the new format is line_CMP_X_Y.\n",
  };
  if (warned[which]) return;
  warned[which] = true;
  print_warning("%s", warnings[which]);
}

// Source locations in messages name the file, not the build path.
const char *source_name(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

int32_t truncated(double v) {
  // NaN compares false with both limits, and neither it nor an out-of-range value may reach the
  // cast.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(std::trunc(v));
}

// An integer at the start of `text` that fits in 32 bits.
bool leading_int32(const std::string &text, int32_t &out) {
  // strtoll sets errno on overflow but does not clear it, so a leftover ERANGE would reject a good
  // number.
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // Without digits, end stays at the start of the text. Whatever follows the number is ignored, so
  // 12.5 reads as 12, and out keeps its old value on failure.
  if (end == text.c_str() || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// A finite number at the start of `text`.
bool leading_double(const std::string &text, double &out) {
  errno = 0;
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod accepts words such as inf and nan without setting errno, which is why isfinite is
  // tested as well.
  if (end == text.c_str() || errno == ERANGE || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// The element whose block is being read; it joins the survey when the next
// block starts or the file ends.
struct pending_survey {};
using pending_element =
    std::variant<std::monostate, pending_survey, std::shared_ptr<line>, std::shared_ptr<subline>,
                 std::shared_ptr<subgrid>, std::shared_ptr<fourthD>, std::shared_ptr<QC_view>>;

struct directive {
  std::string key;
  std::string value;
};

// Serves a single file: state_ does not go back to GF_START and the warning flags are not cleared.
// state_ and pending_ must change together, because the readers fetch the pending element by the
// type their state implies.
class survey_file_parser {
 public:
  explicit survey_file_parser(ErrorSlot &error) : error_(error) {}

  // One trimmed line of the file: 0, or -1 with the error set.
  int read_line(const std::string &text);
  // After the last line: adds the pending element.
  int end_of_file();
  // After the file is closed: QC views and the tie-point rule.
  int finish(const std::string &path);

  // Moving the pointer leaves the survey at the same address, which matters because its lines and
  // views hold a raw pointer to it. Afterwards survey_ is null.
  std::unique_ptr<survey> take() { return std::move(survey_); }

 private:
  int handle(const directive &d);
  int start_block(const directive &d);  // 1 handled, 0 not a block start, -1 error
  int add_element_to_survey();

  int read_start(const directive &d);
  int read_header(const directive &d);
  int read_2d_subline(const directive &d);
  int read_2d_line(const directive &d);
  int read_3d_subgrid(const directive &d);
  int read_4thd(const directive &d);
  int read_qcviews(const directive &d);

  int read_tie_point(const directive &d);
  int read_line_point(const std::string &value);
  int parse_2d_string(const std::string &value, bool is_subline);
  int parse_qc_view_bodies();

  int error_near(const directive &d) {
    set_survey_rule_error(error_, "survey file: error near \"%s\"", d.key.c_str());
    return -1;
  }
  int old_style() {
    set_survey_rule_error(error_, "%s", OLD_STYLE_MESSAGE);
    return -1;
  }

  template <typename T>
  T &pending() {
    // std::get throws if another type is pending, so a reader may run only in the state that
    // start_block set along with its element.
    return *std::get<std::shared_ptr<T>>(pending_);
  }

  ErrorSlot &error_;
  parser_state state_ = GF_START;
  std::unique_ptr<survey> survey_;
  deprecation_warnings deprecation_warned_{};
  pending_element pending_;
  // While set, finished sublines and fourthDs are added to this line instead of the survey.
  std::shared_ptr<line> current_line_;
  // The member list of each QC view, in file order; resolved at the end
  // because it may name elements defined later in the file.
  std::vector<std::pair<std::shared_ptr<QC_view>, std::string>> qc_bodies_;
};

int survey_file_parser::read_line(const std::string &raw) {
  const std::string text = trim(raw);
  // A # starts a comment only as the first character after trimming; later in the line it is part
  // of the text.
  if (text.empty() || text[0] == '#') return 0;
  const size_t eq = text.find('=');
  if (eq == std::string::npos) {
    set_survey_rule_error(error_, "survey file: invalid line (no '='): %s", text.c_str());
    return -1;
  }
  // The split is at the first '=', so a=b=c gives key a and value b=c. The parts are not trimmed
  // again, so spaces around the '=' stay in them.
  return handle(directive{text.substr(0, eq), text.substr(eq + 1)});
}

int survey_file_parser::handle(const directive &d) {
  ZEMIO_DEBUG("state %d, key \"%s\"\n", int(state_), d.key.c_str());
  // Without a survey no block can open, and start_block dereferences it. Block names are tested
  // before the state, so a new block can follow a block of any kind, its own included.
  if (survey_) {
    const int started = start_block(d);
    if (started != 0) return started < 0 ? -1 : 0;
  }
  switch (state_) {
    case GF_START:
      return read_start(d);
    case GF_2D_HEADER:
    case GF_3D_HEADER:
      return read_header(d);
    case GF_2D_SUBLINE:
      return read_2d_subline(d);
    case GF_2D_LINE:
      return read_2d_line(d);
    case GF_3D_SUBGRID:
      return read_3d_subgrid(d);
    case GF_2D_4THD:
    case GF_3D_4THD:
      return read_4thd(d);
    case GF_QCVIEWS:
      return read_qcviews(d);
  }
  return error_near(d);
}

int survey_file_parser::start_block(const directive &d) {
  const bool is_3d = survey_is_3D(*survey_);
  const std::string &k = d.key;
  int rc;
  // Both spellings open the block the survey type calls for. In a 3D survey subline_name gets as
  // far as read_3d_subgrid, which rejects it.
  if (iequals(k, "subgrid_name") || iequals(k, "subline_name")) {
    // The finished element has to be filed before pending_ is overwritten, or it would be lost.
    if (add_element_to_survey() < 0) return -1;
    if (is_3d) {
      pending_ = std::shared_ptr<subgrid>(subgrid_create(std::nullopt, std::nullopt));
      state_ = GF_3D_SUBGRID;
      // The opening directive also carries the name, so it goes through the block's reader as
      // well.
      rc = read_3d_subgrid(d);
    } else {
      pending_ = std::shared_ptr<subline>(subline_create(std::nullopt, std::nullopt));
      state_ = GF_2D_SUBLINE;
      rc = read_2d_subline(d);
    }
  } else if (!is_3d && (iequals(k, "line_name") || iequals(k, "survey_line_name"))) {
    // Runs before current_line_ changes, so a subline still pending goes to the line it followed
    // and not to the new one. In a 3D survey line_name opens no block and ends as an error in the
    // current reader.
    if (add_element_to_survey() < 0) return -1;
    std::shared_ptr<line> l = line_create(survey_.get(), std::nullopt, std::nullopt, -2147483648.0,
                                          2147483647.0, TRACE_CMP, true);
    // Set before the move below, which empties l.
    current_line_ = l;
    pending_ = std::move(l);
    state_ = GF_2D_LINE;
    rc = read_2d_line(d);
  } else if (iequals(k, "4thD_name")) {
    if (add_element_to_survey() < 0) return -1;
    pending_ = std::shared_ptr<fourthD>(fourthD_create(std::nullopt, std::nullopt));
    state_ = is_3d ? GF_3D_4THD : GF_2D_4THD;
    rc = read_4thd(d);
  } else if (iequals(k, "qcviews_name")) {
    if (add_element_to_survey() < 0) return -1;
    pending_ = std::shared_ptr<QC_view>(QC_view_create(std::nullopt, std::nullopt, survey_.get()));
    state_ = GF_QCVIEWS;
    rc = read_qcviews(d);
  } else {
    return 0;
  }
  return rc < 0 ? -1 : 1;
}

// Sublines and fourthDs that follow a line block belong to that line; a
// subgrid or QC view block ends the line's scope.
int survey_file_parser::add_element_to_survey() {
  // Nothing is pending before the survey exists (a file without any
  // directive ends here too).
  if (std::holds_alternative<std::monostate>(pending_)) return 0;
  survey &s = *survey_;
  int rc = 0;
  if (std::holds_alternative<pending_survey>(pending_)) {
    current_line_ = nullptr;
  } else if (auto *l = std::get_if<std::shared_ptr<line>>(&pending_)) {
    rc = survey_add_line(s, *l, error_);
    current_line_ = *l;
  } else if (auto *sl = std::get_if<std::shared_ptr<subline>>(&pending_)) {
    // After line_name=A, a subline S1 goes to A. Once a QC view block has followed, current_line_
    // is null and the next subline goes to the survey.
    rc = current_line_ ? line_add_subline(*current_line_, *sl, error_)
                       : survey_add_subline(s, *sl, error_);
  } else if (auto *g = std::get_if<std::shared_ptr<subgrid>>(&pending_)) {
    current_line_ = nullptr;
    rc = survey_add_subgrid(s, *g, error_);
  } else if (auto *f = std::get_if<std::shared_ptr<fourthD>>(&pending_)) {
    rc = current_line_ ? line_add_fourthD(*current_line_, *f, error_)
                       : survey_add_fourthD(s, *f, error_);
  } else if (auto *v = std::get_if<std::shared_ptr<QC_view>>(&pending_)) {
    current_line_ = nullptr;
    rc = survey_add_QC_view(s, *v, error_);
  }
  // Cleared whether or not the add succeeded, so the same element cannot be added twice.
  pending_ = std::monostate{};
  return rc < 0 ? -1 : 0;
}

int survey_file_parser::read_start(const directive &d) {
  if (!iequals(d.key, "survey_type")) {
    set_survey_rule_error(error_, "A \"survey_type\" is required before any other directive. Error near \"%s\"",
               d.key.c_str());
    return -1;
  }
  if (iequals(d.value, "2D")) {
    survey_ = survey2D_create(std::nullopt, std::nullopt);
    state_ = GF_2D_HEADER;
  } else if (iequals(d.value, "3D")) {
    survey_ = survey3D_create(std::nullopt, std::nullopt);
    state_ = GF_3D_HEADER;
  } else {
    set_survey_rule_error(error_, "survey file: invalid survey type: %s", d.value.c_str());
    return -1;
  }
  pending_ = pending_survey{};
  return 0;
}

int survey_file_parser::read_header(const directive &d) {
  const std::string &k = d.key;
  if (iequals(k, "survey_type")) {
    set_survey_rule_error(error_, "survey file: multiple survey_type statements");
    return -1;
  }
  if (iequals(k, "survey_name")) {
    survey_->name = d.value;
    return 0;
  }
  if (iequals(k, "survey_comment")) {
    survey_->comment = d.value;
    return 0;
  }
  // Grid and tie-point keys are accepted in 3D headers; in a 2D header they fall through to
  // error_near.
  if (state_ == GF_3D_HEADER) {
    if (iequals(k, "survey")) {
      // The flags ask for the subgrid rules without arblines, so the master grid needs inline and
      // crossline ranges.
      std::optional<query> grid = parse_3d_string(d.value, true, false, error_);
      if (!grid) return -1;
      return survey3D_set_master_grid(*survey_, std::move(*grid), error_) < 0 ? -1 : 0;
    }
    if (iequals(k, "survey_pt1_IL_CL_X_Y") || iequals(k, "survey_pt2_IL_CL_X_Y") ||
        iequals(k, "survey_pt3_IL_CL_X_Y"))
      return read_tie_point(d);
    if (iequals(k, "survey_IL") || iequals(k, "survey_CL")) return old_style();
  }
  return error_near(d);
}

// il/cl,utmx/utmy (either separator anywhere).  Tie points are added in file
// order; the number in the key plays no part.
int survey_file_parser::read_tie_point(const directive &d) {
  const std::vector<std::string> fields = split_any(d.value, "/,");
  int32_t il = 0, cl = 0;
  double x = 0, y = 0;
  bool ok = fields.size() == 4;
  for (size_t i = 0; ok && i < fields.size(); ++i) ok = !fields[i].empty();
  // The && chain stops before fields is indexed when the count is wrong. The value
  // 100/200,5000.5/6000.5 gives il 100, cl 200, x 5000.5 and y 6000.5.
  ok = ok && leading_int32(fields[0], il) && leading_int32(fields[1], cl) &&
       leading_double(fields[2], x) && leading_double(fields[3], y);
  if (!ok) {
    set_survey_rule_error(error_, "survey file: invalid format for tie point %s:%s", d.key.c_str(),
               d.value.c_str());
    return -1;
  }
  return survey3D_add_tie_point(*survey_, tie_point_create(il, cl, x, y), error_) < 0 ? -1 : 0;
}

int survey_file_parser::read_2d_subline(const directive &d) {
  const std::string &k = d.key;
  subline &sl = pending<subline>();
  if (iequals(k, "subgrid_name") || iequals(k, "subline_name")) {
    sl.name = d.value;
  } else if (iequals(k, "subgrid_comment") || iequals(k, "subline_comment")) {
    sl.comment = d.value;
  } else if (iequals(k, "subgrid") || iequals(k, "subline")) {
    return parse_2d_string(d.value, true);
  } else {
    return error_near(d);
  }
  return 0;
}

int survey_file_parser::read_2d_line(const directive &d) {
  const std::string &k = d.key;
  line &l = pending<line>();
  if (iequals(k, "line_name")) {
    l.name = d.value;
  } else if (iequals(k, "survey_line_name")) {
    warn_deprecated(deprecation_warned_, OLD_LINE_NAME);
    l.name = d.value;
  } else if (iequals(k, "line_comment")) {
    l.comment = d.value;
  } else if (iequals(k, "survey_comment")) {
    // Inside a line block survey_comment is the old spelling of line_comment; in the header the
    // same key sets the survey's comment.
    warn_deprecated(deprecation_warned_, OLD_LINE_COMMENT);
    l.comment = d.value;
  } else if (iequals(k, "line")) {
    return parse_2d_string(d.value, false);
  } else if (iequals(k, "survey")) {
    warn_deprecated(deprecation_warned_, OLD_LINE);
    return parse_2d_string(d.value, false);
  } else if (iequals(k, "line_CMP_X_Y")) {
    return read_line_point(d.value);
  } else if (iequals(k, "survey_CMP_X_Y")) {
    warn_deprecated(deprecation_warned_, OLD_LINE_POINT);
    return read_line_point(d.value);
  } else if (iequals(k, "survey_CMP")) {
    return old_style();
  } else {
    return error_near(d);
  }
  return 0;
}

int survey_file_parser::read_line_point(const std::string &value) {
  // Compiled on the first call and reused. PCRE2_DOLLAR_ENDONLY makes $ match only at the very
  // end, not before a trailing newline.
  static const Pattern pattern(LINE_POINT_PATTERN, PCRE2_DOLLAR_ENDONLY);
  if (!pattern.ok()) {
    error_.reset();
    set_error(error_, SURVEY_PARSER_DOMAIN, SURVEY_ERROR_INTERNAL,
              "Internal error: regular expression damage at %s:%d", source_name(__FILE__),
              __LINE__);
    return -1;
  }
  // The cmp part takes digits only, so a negative cmp does not match; x and y may be signed and
  // have decimals.
  const auto m = pattern.match(value);
  int32_t cmp = 0;
  double x = 0, y = 0;
  // Numbers that do not fit the point's 32-bit fields are as wrong as text
  // that does not match.
  const bool ok = m && leading_int32(*m->group("cmp"), cmp) && leading_double(*m->group("x"), x) &&
                  leading_double(*m->group("y"), y) && std::fabs(x) < 2147483648.0 &&
                  std::fabs(y) < 2147483648.0;
  if (!ok) {
    set_error(error_, SURVEY_PARSER_DOMAIN, SURVEY_ERROR_QUERY, "Query parse error in %s:%d near \"%s\"",
              source_name(__FILE__), __LINE__, value.c_str());
    return -1;
  }
  // The fraction is dropped toward zero: 101,5000.7/-200.9 stores cmp 101, x 5000 and y -200. A
  // value just above the largest 32-bit number, such as 2147483647.5, passes the check and is
  // clamped to 2147483647.
  line_add_point(pending<line>(), cmp, truncated(x), truncated(y));
  return 0;
}

// One cmp or shot range: a line's extent (step exactly 1) or a subline's.
int survey_file_parser::parse_2d_string(const std::string &value, bool is_subline) {
  const std::optional<query_item> item = query_parse_one_field(nullptr, value, error_);
  if (!item) {
    // Without a volume nothing is clipped away, so a missing item always
    // comes with an error; this only guards the contract.
    set_error(error_, SURVEY_PARSER_DOMAIN, SURVEY_ERROR_INTERNAL,
              "survey file: query failed to parse at %s:%d", source_name(__FILE__), __LINE__);
    return -1;
  }
  if (item->field != TRACE_CMP && item->field != TRACE_SHOT) {
    set_survey_rule_error(error_,
               "survey file: expecting a \"cmp\" or \"shot\" range for a 2D volume, but found "
               "\"%s\"",
               field_defns[item->field].name);
    return -1;
  }
  if (item->ranges.size() > 1) {
    set_survey_rule_error(error_, "survey file: multiple %s ranges not permitted: %s",
               is_subline ? "subgrid" : "line", value.c_str());
    return -1;
  }
  const query_range &r = item->ranges.front();
  if (r.increment <= 0) {
    set_survey_rule_error(error_, "survey file: invalid increment: %s", value.c_str());
    return -1;
  }
  // The field is checked above but not stored for a subline, which takes just the start, end and
  // step.
  if (is_subline) {
    subline &sl = pending<subline>();
    sl.start = r.start;
    sl.end = r.end;
    sl.increment = r.increment;
    return 0;
  }
  // The subline branch has returned by now, so a step of 5 is accepted there and refused here.
  if (r.increment != 1) {
    set_survey_rule_error(error_, "survey file: invalid increment (%d); use a subgrid", truncated(r.increment));
    return -1;
  }
  line &l = pending<line>();
  l.field = int32_t(item->field);
  l.min = r.start;
  l.max = r.end;
  l.increment = r.increment;
  return 0;
}

int survey_file_parser::read_3d_subgrid(const directive &d) {
  const std::string &k = d.key;
  // Deliberately case-sensitive: the common mistake is a 2D file's
  // subline keys pasted into a 3D file.
  if (k.find("subline") != std::string::npos) {
    set_survey_rule_error(error_, "survey file: 3D survey may not contain sublines (%s=%s)", k.c_str(),
               d.value.c_str());
    return -1;
  }
  subgrid &g = pending<subgrid>();
  if (iequals(k, "subgrid_name")) {
    g.name = d.value;
  } else if (iequals(k, "subgrid_comment")) {
    g.comment = d.value;
  } else if (iequals(k, "subgrid")) {
    // The second flag lets an arbline through, which the master grid and 4thD readers do not.
    std::optional<query> q = parse_3d_string(d.value, true, true, error_);
    if (!q) return -1;
    return subgrid_add_query_items(g, std::move(*q), error_) < 0 ? -1 : 0;
  } else {
    return error_near(d);
  }
  return 0;
}

int survey_file_parser::read_4thd(const directive &d) {
  const std::string &k = d.key;
  fourthD &f = pending<fourthD>();
  if (iequals(k, "4thD_name")) {
    f.name = d.value;
  } else if (iequals(k, "4thD_comment")) {
    f.comment = d.value;
  } else if (iequals(k, "4thD")) {
    // With both flags false the value must hold a single range of a single fourth-dimension field.
    std::optional<query> q = parse_3d_string(d.value, false, false, error_);
    if (!q) return -1;
    return fourthD_set_ranges(f, std::move(*q), error_) < 0 ? -1 : 0;
  } else {
    return error_near(d);
  }
  return 0;
}

int survey_file_parser::read_qcviews(const directive &d) {
  const std::string &k = d.key;
  // Taken as the shared pointer, because qc_bodies_ has to hold the view after it leaves pending_.
  const auto &view = std::get<std::shared_ptr<QC_view>>(pending_);
  if (iequals(k, "qcviews_name")) {
    view->name = d.value;
  } else if (iequals(k, "qcviews_comment")) {
    view->comment = d.value;
  } else if (iequals(k, "qcviews")) {
    // A later member list of the same view replaces an earlier one.
    for (auto &body : qc_bodies_) {
      // Compares the object, not the name, so views with equal names keep separate lists.
      if (body.first == view) {
        body.second = d.value;
        return 0;
      }
    }
    qc_bodies_.emplace_back(view, d.value);
  } else {
    return error_near(d);
  }
  return 0;
}

int survey_file_parser::end_of_file() { return add_element_to_survey(); }

// Members are looked up at survey level only: sublines and fourthDs that
// belong to a line cannot be named by a view.
int survey_file_parser::parse_qc_view_bodies() {
  // The last block has joined the survey by now, so a view may name it too.
  const survey &s = *survey_;
  for (const auto &[view, text] : qc_bodies_) {
    for (const std::string &name : split_any(text, ", \t")) {
      if (name.empty()) continue;
      int rc;
      // The order of these lookups decides a name shared by several kinds: a line wins over a
      // subline, then a subgrid, then a fourthD.
      if (survey_get_line(s, name)) {
        rc = QC_view_add_line(*view, name, error_);
      } else if (survey_get_subline(s, name)) {
        rc = QC_view_add_subline(*view, name, error_);
      } else if (survey_get_subgrid(s, name)) {
        rc = QC_view_add_subgrid(*view, name, error_);
      } else if (survey_get_fourthD(&s, name)) {
        rc = QC_view_set_fourthD(*view, name, error_);
      } else {
        set_survey_rule_error(error_, "survey file: QC view \"%s\" names unrecognised element \"%s\"",
                   view->name ? view->name->c_str() : "(null)", name.c_str());
        return -1;
      }
      if (rc < 0) return -1;
    }
    // Only proves that the view's subgrids can be merged into one.
    if (!QC_view_get_union(*view, error_)) return -1;
  }
  return 0;
}

int survey_file_parser::finish(const std::string &path) {
  if (!survey_) {
    // A file of nothing but blank and comment lines describes no survey;
    // returning none without a reason would leave the caller guessing.
    set_survey_rule_error(error_, "survey file \"%s\" has no \"survey_type\" directive", path.c_str());
    return -1;
  }
  // View members are resolved first, so an unknown name is reported ahead of a wrong number of tie
  // points.
  if (parse_qc_view_bodies() < 0) return -1;
  if (survey_is_3D(*survey_) && survey_->tie_points.size() != 3) {
    set_survey_rule_error(error_, "survey %s: 3D surveys must have exactly 3 tie points",
               survey_->name ? survey_->name->c_str() : "(null)");
    return -1;
  }
  return 0;
}

struct file_closer {
  void operator()(FILE *f) const { std::fclose(f); }
};
// getline allocates its buffer with malloc, so it has to be released with free and not delete.
struct line_buffer_free {
  void operator()(char *p) const { std::free(p); }
};

}  // namespace

// Checks a parsed query against the rules of the entry it stands in. is_subgrid chooses between
// the inline and crossline rules, which the master grid uses too, and the fourth-dimension rules;
// allow_arblines matters for arbline items alone. On failure the result is empty and the error is
// set.
std::optional<query> parse_3d_string(const std::string &value, bool is_subgrid,
                                     bool allow_arblines, ErrorSlot &error) {
  std::optional<query> q = query_parse(nullptr, value, error);
  if (!q || q->items.empty()) {
    // "*" parses to nothing without a volume: there is no grid to take.
    if (!error)
      set_error(error, SURVEY_PARSER_DOMAIN, SURVEY_ERROR_INTERNAL,
                "survey file: query failed to parse at %s:%d", source_name(__FILE__), __LINE__);
    return std::nullopt;
  }
  const char *kind = is_subgrid ? "subgrid" : "4thD";
  // The first item sets the kind, and the loop refuses an item of the other kind.
  const bool arbline = q->items.front().field == TRACE_AL;
  for (const query_item &item : q->items) {
    const bool item_arbline = item.field == TRACE_AL;
    if (item_arbline && !allow_arblines) {
      set_survey_rule_error(error, "survey file: arbline in non-subgrid entry; near %s", value.c_str());
      return std::nullopt;
    }
    if (item_arbline != arbline) {
      set_survey_rule_error(error, "survey file: arbline mixed with non-arbline query near %s", value.c_str());
      return std::nullopt;
    }
    // An arbline holds one range per point, so the limit of one range applies to the other fields.
    if (!item_arbline && item.ranges.size() > 1) {
      set_survey_rule_error(error, "survey file: multiple %s ranges not permitted: %s", kind, value.c_str());
      return std::nullopt;
    }
    for (const query_range &r : item.ranges) {
      if (r.increment <= 0) {
        set_survey_rule_error(error, "survey file: invalid increment: %s", value.c_str());
        return std::nullopt;
      }
    }
    if (is_subgrid && item.field != TRACE_IL && item.field != TRACE_CL && item.field != TRACE_AL) {
      set_survey_rule_error(error, "survey file: '%s' is not a legal subgrid field", field_defns[item.field].name);
      return std::nullopt;
    }
    if (!is_subgrid && !is_fourth_dimension_field(item.field)) {
      set_survey_rule_error(error, "survey file: '%s' is not a legal 4thD field", field_defns[item.field].name);
      return std::nullopt;
    }
  }
  if (!is_subgrid && q->items.size() != 1) {
    set_survey_rule_error(error, "survey file: multiple 4thD fields not permitted: %s", value.c_str());
    return std::nullopt;
  }
  // Other fields were refused above, so a non-arbline query with fewer than two items lacks its
  // inline or its crossline term.
  if (is_subgrid && !arbline && q->items.size() < 2) {
    set_survey_rule_error(error,
               "survey file: a subgrid must include inline and crossline terms, or just an arbline "
               "term: %s",
               value.c_str());
    return std::nullopt;
  }
  return q;
}

std::unique_ptr<survey> parse_survey_file(const std::string &path, ErrorSlot &error) {
  std::unique_ptr<FILE, file_closer> file(std::fopen(path.c_str(), "r"));
  if (!file) {
    set_error(error, SURVEY_PARSER_DOMAIN, SURVEY_ERROR_OPEN, "Failed to open survey file \"%s\": %s",
              path.c_str(), std::strerror(errno));
    return nullptr;
  }

  survey_file_parser parser(error);
  std::unique_ptr<char, line_buffer_free> buffer;
  size_t capacity = 0;
  int rc = 0;
  for (;;) {
    // getline may move the buffer, so ownership is given up before the call and taken back after
    // it; otherwise the smart pointer could free an old address. Buffer and capacity carry over,
    // so later lines reuse the memory.
    char *raw = buffer.release();
    // Cleared so that a value found after the loop comes from this read and not from earlier work.
    errno = 0;
    const ssize_t n = getline(&raw, &capacity, file.get());
    // Done before the end test, because getline can allocate even when it returns -1.
    buffer.reset(raw);
    // End of file and a read error both give -1; ferror tells them apart after the loop.
    if (n < 0) break;
    rc = parser.read_line(std::string(raw, static_cast<size_t>(n)));
    if (rc < 0) break;
  }
  // Skipped when a line was rejected, so the parser's own error is kept.
  if (rc == 0 && std::ferror(file.get())) {
    if (errno != 0) {
      set_error(error, SURVEY_PARSER_DOMAIN, SURVEY_ERROR_RULE, "%s", std::strerror(errno));
    } else {
      set_error(error, SURVEY_PARSER_DOMAIN, SURVEY_ERROR_RULE,
                "error reading from survey file (%s): unknown error in g_io_channel_read_line",
                path.c_str());
    }
    rc = -1;
  }
  if (rc == 0) rc = parser.end_of_file();
  file.reset();
  buffer.reset();

  if (rc == 0) rc = parser.finish(path);
  // A partly built survey is freed with the parser, so after a failure the caller gets null and
  // nothing to release.
  if (rc < 0) return nullptr;
  return parser.take();
}

}  // namespace zemio
