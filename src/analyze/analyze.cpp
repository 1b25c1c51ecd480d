/*
 * Finds ranges and steps by keeping, for every dimension, a running minimum and maximum plus a
 * byte map indexed from that minimum. A trace passes through place, which works out positions
 * without changing anything, then apply, which moves the limits and marks the maps, then count,
 * which raises one fold counter. A value below the minimum shifts all indices, so limits, presence
 * maps and fold rows must move together. analyze drives this: it tests the output paths, reads
 * until the stream ends or too many bad traces follow each other, closes the input, and then
 * calculates the steps once for both the report and the survey file.
 */
#include "analyze/analyze.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/file_handle.h"
#include "base/runtime.h"
#include "modules/module.h"
#include "modules/su.h"
#include "query/query.h"

namespace zemio {

// Positions skipped by the growth stay zero, which is how gaps between values are kept: with size
// 3 and position 5 the map grows by 3, index 5 is marked and 3 and 4 read as absent.
void update_increment_array(presence_map_t &array, size_t position) {
  if (position >= array.size()) grow_array(array, position + 1 - array.size(), true);
  array[position] = 1;
}

// Walks the marked positions and counts the distance from each to the one before. Values 100, 102
// and 104 give marks at 0, 2 and 4, so histogram[2] is 2 out of 2 pairs and the step is 2.
// Repeated values don't weigh in, since the map only says whether a value occurred.
int calculate_increment(const presence_map_t *presence_map, const char *name) {
  if (!presence_map || presence_map->empty()) return 0;
  const size_t length = presence_map->size();
  if (length == 1) return 1;

  // histogram[d]: how many present values lie d above the previous present one.
  std::vector<unsigned> histogram(length, 0);
  uint64_t pairs = 0;
  size_t previous = 0;  // position 0, the minimum, is always present
  for (size_t i = 1; i < length; ++i) {
    if (!(*presence_map)[i]) continue;
    unsigned &bucket = histogram[i - previous];
    // The counter stops at its maximum, because wrapping to zero would make the commonest distance
    // look absent.
    if (bucket != std::numeric_limits<unsigned>::max()) ++bucket;
    ++pairs;
    previous = i;
  }
  if (pairs == 0) return 0;  // cannot happen: the maximum is always present

  // The division truncates, so 89.9 % counts as 89 and fails. With 10 pairs, 9 equal distances are
  // enough and 8 are not. The product is formed in 64 bits so that a large count can't overflow.
  for (size_t k = 1; k < length; ++k)
    if (uint64_t{histogram[k]} * 100 / pairs >= 90) return static_cast<int>(k);

  print_warning("The %s increment isn't at least 90%% consistent.\n", name);
  print_notice("Increment: Traces\n");
  for (size_t k = 1; k < length; ++k)
    if (histogram[k]) print_notice("%d: %u\n", static_cast<int>(k), histogram[k]);
  return 0;
}

// ---------------------------------------------------------------------------
// trace_analysis

trace_analysis::trace_analysis(uint32_t fourth_field) : fourth_field_(fourth_field) {}

// Pure calculation, so add_trace can test all dimensions before it changes one. With min 100 and
// max 110, value 97 gives prepend 3 and position 0, while 105 gives prepend 0 and position 5. An
// untouched dimension has min above max, and its first value takes position 0.
std::optional<trace_analysis::dimension_update> trace_analysis::place(int value, int min,
                                                                      int max) {
  if (min > max) return dimension_update{0, 0};  // first value of the dimension
  // Widened to 64 bits because the distance between two ints, such as a large negative and a large
  // positive header value, may not fit in an int.
  const int64_t lo = std::min<int64_t>(min, value);
  const int64_t hi = std::max<int64_t>(max, value);
  // Both ends count: values 0 to 16777215 fill exactly MAX_EXTENT positions and are accepted, one
  // more is refused.
  if (hi - lo + 1 > MAX_EXTENT) return std::nullopt;
  if (value < min) return dimension_update{static_cast<size_t>(int64_t{min} - value), 0};
  return dimension_update{0, static_cast<size_t>(int64_t{value} - min)};
}

// Expects an update from place for the same value and limits. The front must grow before the mark
// is set, since the position already allows for the added elements.
void trace_analysis::apply(const dimension_update &u, int value, int &min, int &max,
                           presence_map_t &presence) {
  // grow_array asserts a positive amount, so zero must not reach it.
  if (u.prepend) grow_array(presence, u.prepend, false);
  // Two separate tests, not an else-if: the first value of a dimension has to set both the minimum
  // and the maximum.
  if (value < min) min = value;
  if (value > max) max = value;
  update_increment_array(presence, u.position);
}

// All places are found first and the maps changed afterwards, so a refused trace leaves no
// half-made update. The caller must then call add_bad_trace, which also keeps the trace number in
// the warning right.
bool trace_analysis::add_trace(int il, int second, int fourth, int trid) {
  const auto il_place = place(il, first_min_, first_max_);
  const auto second_place = place(second, second_min_, second_max_);
  // Without a fourth dimension an empty update stands in, so the test below passes; it is never
  // applied.
  const auto fourth_place =
      fourth_field_ ? place(fourth, fourth_min_, fourth_max_) : std::optional(dimension_update{});
  if (!il_place || !second_place || !fourth_place) {
    // When several values are out of range, the first in the order inline, crossline, fourth is
    // the one named.
    const char *what = !il_place ? "inline" : !second_place ? "crossline" : "4thD";
    const int value = !il_place ? il : !second_place ? second : fourth;
    print_warning(
        "trace %lu: %s %d is too far from the other values to be part of the survey; "
        "treating it as a bad trace\n",
        traces_ + bad_ + 1, what, value);
    return false;
  }

  // A placed trace ends a run of bad ones, so scattered damage never stops the analysis.
  // Non-seismic traces are tallied here but still count towards ranges and fold.
  bad_in_a_row_ = 0;
  if (trid > 1) ++non_seismic_;

  // Rows for the new inlines in front, and room for the new crosslines in
  // front of every row there is.
  if (il_place->prepend) grow_array(inline_array_, il_place->prepend, false);
  // Column 0 means second_min_ in every row, so all filled rows must shift by the same amount. If
  // the minimum drops from 200 to 195, the counter for 200 moves from index 0 to 5. Empty rows
  // have nothing to shift and get their length in count.
  if (second_place->prepend)
    for (size_t r = 0; r < inline_array_.size(); ++r)
      if (!inline_array_[r].empty()) grow_array(inline_array_[r], second_place->prepend, false);

  apply(*il_place, il, first_min_, first_max_, inline_increment_array_);
  apply(*second_place, second, second_min_, second_max_, xline_increment_array_);
  if (fourth_field_) apply(*fourth_place, fourth, fourth_min_, fourth_max_, fourth_increment_array_);

  ZEMIO_DEBUG("inline %d crossline %d at positions %zu, %zu\n", il, second, il_place->position,
              second_place->position);
  // The positions hold only after the front growth above; counting earlier would hit the wrong
  // location.
  count(il_place->position, second_place->position);
  ++traces_;
  return true;
}

// Rows grow only as far as their own highest crossline, so they can differ in length. A missing
// tail means no traces there.
void trace_analysis::count(size_t il_pos, size_t second_pos) {
  if (il_pos >= inline_array_.size()) grow_array(inline_array_, il_pos + 1 - inline_array_.size(), true);
  fold_row_t &row = inline_array_[il_pos];
  if (second_pos >= row.size()) grow_array(row, second_pos + 1 - row.size(), true);
  uint8_t &counter = row[second_pos];
  // Counters are one byte and stay at 255 instead of wrapping to 0. The 256th trace at a location
  // triggers the warning, once per analysis, and max_fold_ can't pass 255 either.
  if (counter == 255) {
    if (!saturation_warned_) {
      print_warning("High fold or bin count; expecting more than 512?\n");
      saturation_warned_ = true;
    }
  } else {
    ++counter;
  }
  if (counter > max_fold_) max_fold_ = counter;
}

// Four bad traces in a row are tolerated and the fifth returns false; it is still included in
// bad_.
bool trace_analysis::add_bad_trace() {
  ++bad_;
  if (++bad_in_a_row_ <= TOLERATED_BAD_TRACES) return true;
  print_warning("Too many bad traces; aborting.\n");
  return false;
}

// Nothing is cached: each call scans the maps again and may repeat the warnings, so call it once
// and pass the result on.
analysis_steps trace_analysis::steps() const {
  analysis_steps s;
  s.inline_step = calculate_increment(&inline_increment_array_, "inline");
  s.second_step = calculate_increment(&xline_increment_array_, "crossline");
  if (fourth_field_) s.fourth_step = calculate_increment(&fourth_increment_array_, "4thD");
  return s;
}

void trace_analysis::print_completion() const {
  print_notice("Analysis complete (%lu traces, of which %lu were non-seismic).\n\n", traces_,
               non_seismic_);
}

// Needs at least one placed trace, as the limits otherwise still hold their starting values.
void trace_analysis::print_report(const analysis_steps &s, bool two_d) const {
  if (two_d) {
    print_notice("CMP      : %d - %d [%d]\n", second_min_, second_max_, s.second_step);
  } else {
    print_notice("Inline   : %d - %d [%d]\n", first_min_, first_max_, s.inline_step);
    print_notice("Crossline: %d - %d [%d]\n", second_min_, second_max_, s.second_step);
  }
  if (fourth_field_)
    print_notice("%-9s: %d - %d [%d]\n", field_defns[fourth_field_].name, fourth_min_,
                 fourth_max_, s.fourth_step);
  print_notice("bin_count: %u\n", max_fold_);
  if (max_fold_ > 1)
    print_notice(
        "   To write this entire volume without dropping any traces, pass bin_count=%u to zemio "
        "write\n",
        max_fold_);
}

namespace {

// Collects output text and hands it to the stream in large blocks; a fold
// map can run to millions of lines.
class block_writer {
 public:
  // The room beyond BLOCK lets a short line cross the threshold without reallocation. The path is
  // kept by reference, so the caller's string must outlive the writer.
  block_writer(std::FILE *out, const std::string &path) : out_(out), path_(path) {
    buffer_.reserve(BLOCK + 256);
  }
  void text(const std::string &s) {
    buffer_ += s;
    if (buffer_.size() >= BLOCK) flush();
  }
  void fold_line(int il, int second, int count) {
    append_int(il);
    buffer_ += ' ';
    append_int(second);
    buffer_ += ' ';
    append_int(count);
    buffer_ += '\n';
    if (buffer_.size() >= BLOCK) flush();
  }
  // Hands the rest to the stream and flushes it; false if any write failed.
  bool finish() {
    // Two stages: flush hands our buffer to stdio, and fflush pushes stdio's own buffer out, where
    // an error such as a full disk may first show.
    flush();
    if (std::fflush(out_) != 0) report(errno);
    return ok_;
  }

 private:
  static constexpr size_t BLOCK = 1 << 16;
  // The longest int, -2147483648, takes 11 characters, so the conversion can't run out of room.
  // to_chars writes no terminator, hence the append by pointer range.
  void append_int(int value) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    buffer_.append(digits, result.ptr);
  }
  void flush() {
    if (buffer_.empty()) return;
    // Cleared first so that report can tell a real system error from a short write that left errno
    // alone.
    errno = 0;
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size()) report(errno);
    // Emptied even after a failure: the block is dropped and later ones are still tried.
    buffer_.clear();
  }
  void report(int err) {
    ok_ = false;
    print_notice("error writing to \"%s\"; %s\n", path_.c_str(),
                 err ? std::strerror(err) : "short write");
    // Resets the stream's error flag so that later writes start afresh; ok_ stays false and
    // remembers the failure.
    std::clearerr(out_);
  }
  std::FILE *out_;
  const std::string &path_;
  std::string buffer_;
  bool ok_ = true;
};

}  // namespace

// Zero counters inside a row are written, empty rows are not. With minima 100 and 200, row 1
// holding 1, 0, 2 gives the lines "101 200 1", "101 201 0" and "101 202 2".
bool trace_analysis::write_fold_map(std::FILE *out, const std::string &path) const {
  block_writer writer(out, path);
  for (size_t r = 0; r < inline_array_.size(); ++r) {
    const fold_row_t &row = inline_array_[r];
    const int il = static_cast<int>(int64_t{first_min_} + static_cast<int64_t>(r));
    for (size_t c = 0; c < row.size(); ++c)
      writer.fold_line(il, static_cast<int>(int64_t{second_min_} + static_cast<int64_t>(c)),
                       row[c]);
  }
  return writer.finish();
}

// names.line alone selects the 2D layout. The coordinate lines are fixed text to be filled in by
// hand; only ranges, steps and names come from the analysis.
bool trace_analysis::write_survey(std::FILE *out, const std::string &path,
                                  const analysis_steps &s, const survey_names &names) const {
  block_writer writer(out, path);
  const std::string subgrid = names.subgrid.value_or("zemio_generated");
  if (names.line) {
    writer.text("survey_type=2D\n\n");
    writer.text("survey_name=survey\n");
    writer.text("survey_comment=\n\n");
    writer.text(format("line_name=%s\n", names.line->c_str()));
    writer.text(format("line=cmp:%d-%d\n", second_min_, second_max_));
    writer.text("line_CMP_X_Y=cmp,utmx/utmy\n");
    writer.text("line_CMP_X_Y=cmp,utmx/utmy\n");
    // Steps of 1 and 0 (no consistent step) add no subgrid to a 2D line.
    if (s.second_step > 1) {
      writer.text(format("subgrid_name=%s\n", subgrid.c_str()));
      writer.text(format("subgrid=cmp:%d-%d[%d]\n\n", second_min_, second_max_, s.second_step));
    }
  } else {
    writer.text("survey_type=3D\n\n");
    writer.text("survey_name=survey\n");
    writer.text("survey_comment=\n\n");
    writer.text("survey_pt1_IL_CL_X_Y=il/cl,utmx/utmy\n");
    writer.text("survey_pt2_IL_CL_X_Y=il/cl,utmx/utmy\n");
    writer.text("survey_pt3_IL_CL_X_Y=il/cl,utmx/utmy\n\n");
    writer.text(format("survey=il:%d-%d+cl:%d-%d\n", first_min_, first_max_, second_min_,
                       second_max_));
    writer.text(format("subgrid_name=%s\n", subgrid.c_str()));
    writer.text(format("subgrid=il:%d-%d[%d]+cl:%d-%d[%d]\n\n", first_min_, first_max_,
                       s.inline_step, second_min_, second_max_, s.second_step));
  }
  if (fourth_field_) {
    writer.text(format("4thD_name=%s\n", names.fourth_name.value_or("4thD").c_str()));
    writer.text(format("4thD=%s:%d-%d[%d]\n", field_defns[fourth_field_].name, fourth_min_,
                       fourth_max_, s.fourth_step));
  }
  return writer.finish();
}

// ---------------------------------------------------------------------------
// The analyse mode

namespace {

// Refuses, before the input is read, an output path that could never be
// created, so that a long scan does not end in a lost result.  -1 with
// `error` set; `refused` when the path's folder cannot take a new file.
int check_output_location(const std::optional<std::string> &path, const char *option,
                          bool &refused, ErrorSlot &error) {
  if (!path) return 0;
  if (*path == "-" || path->empty()) {
    set_system_error(error, "%s= needs a file path; standard output is not supported for it",
                     option);
    return -1;
  }
  const size_t slash = path->rfind('/');
  // "out/fold" is tested in "out", "/fold" in "/", and a bare "fold" in the current folder.
  // Creating a file needs both write and search permission on it.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path->substr(0, slash);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    set_system_error(error, "error creating file '%s': %s", path->c_str(), std::strerror(errno));
    refused = true;
    return -1;
  }
  return 0;
}

// Creates the output file (or PATH.N when PATH is taken, the suffix going
// on from `suffix`) and writes it.  -1 with `error` set when it could not
// be created; otherwise 0, with `complete` false when writing it failed.
template <typename Fill>
int write_output(const std::string &path, int &suffix, Fill fill, bool &complete,
                 ErrorSlot &error) {
  const int fd = zemio_open_unique(path, suffix, error);
  if (fd < 0) return -1;
  std::FILE *stream = ::fdopen(fd, "w");
  if (!stream) {
    // Saved before close, which may change errno. Until fdopen succeeds the descriptor is still
    // ours to close; afterwards fclose does it.
    const int err = errno;
    ::close(fd);
    set_system_error(error, "fdopen failed: %s", std::strerror(err));
    return -1;
  }
  complete = fill(stream);
  // Closing can reveal a late write error. It is printed only if fill reported none, so that one
  // failure isn't announced twice.
  if (std::fclose(stream) != 0) {
    if (complete) print_notice("error writing to \"%s\"; %s\n", path.c_str(), std::strerror(errno));
    complete = false;
  }
  return 0;
}

}  // namespace

int analyze(const analyse_settings &settings, const survey_names &names, module_instance &input,
            analysis_outcome &outcome, bool &output_refused, ErrorSlot &error) {
  output_refused = false;
  uint32_t fourth_field = TRACE_NONE;
  if (settings.fourth_field) {
    fourth_field = string_to_query_field(*settings.fourth_field);
    // Any other field would read as 0 on every trace and report a meaningless range.
    if (!is_fourth_dimension_field(fourth_field)) {
      set_system_error(error, "Invalid 4thD field: %s", settings.fourth_field->c_str());
      return -1;
    }
  }
  const bool two_d = settings.two_d;
  if (check_output_location(settings.fold_map, "fold_map", output_refused, error) != 0 ||
      check_output_location(settings.survey, "survey", output_refused, error) != 0)
    return -1;

  // A 2D line is numbered by its CMPs, which SU carries in the cdp word; a
  // 3D survey by inline and crossline.
  field_context_t context{static_cast<int>(two_d ? TRACE_CMP : TRACE_CL),
                          static_cast<int>(fourth_field)};
  // The module now points at a local variable, so the guard below clears the pointer on every way
  // out, early returns included.
  input.field_context = &context;
  struct context_release {
    module_instance &m;
    ~context_release() { m.field_context = nullptr; }
  } release{input};

  if (zemio_module_open(&input, settings.input, O_RDONLY, error) != 0) {
    if (!error) set_system_error(error, "cannot open %s", settings.input.c_str());
    return -1;
  }
  if (zemio_module_check_input(&input, error) != 0) return -1;

  trace_analysis analysis(fourth_field);
  const std::unique_ptr<trace_record> trace = zemio_alloc_trace();
  try {
    for (;;) {
      trace->il = 0;  // not touched by the reader for 2D lines
      const int r = zemio_module_next_trace(&input, trace.get(), error);
      // The error slot is tested before the result, so a failed read isn't taken for the end of
      // the stream. Of the results, -1 ends the loop, 0 is a usable trace and others count as bad.
      if (error) return -1;
      if (r == -1) break;
      bool good = r == 0;
      if (good) good = analysis.add_trace(trace->il, trace->second, trace->fourth, trace->trid);
      // Unreadable and unplaceable traces share one run counter. Stopping early isn't an error:
      // what was gathered so far is still reported and written.
      if (!good && !analysis.add_bad_trace()) {
        outcome.stopped_early = true;
        break;
      }
    }
  } catch (const std::bad_alloc &) {
    set_system_error(error, "out of memory after %lu traces; the survey is too large to analyse here",
                     analysis.traces());
    return -1;
  }

  if (zemio_module_close(&input, error) != 0) {
    if (!error) set_system_error(error, "cannot close %s", settings.input.c_str());
    return -1;
  }

  analysis.print_completion();
  outcome.bad_traces = analysis.bad_traces() > 0;
  // The cast gives null for other kinds of input, which leaves both outcome texts as they were.
  if (const su_instance *su = dynamic_cast<const su_instance *>(&input)) {
    outcome.input_lost = su_losses_text(*su);
    if (const std::optional<std::string> order = su_other_byte_order_hint(*su))
      outcome.byte_order_hint = *order;
  }
  outcome.no_traces = analysis.traces() == 0;
  // Without traces there are no ranges to report, so no output file is created either.
  if (outcome.no_traces) return 0;

  const analysis_steps steps = analysis.steps();
  analysis.print_report(steps, two_d);

  // Both files take their ".N" suffixes from one counter, so that the
  // names a run picks go on from each other.
  int suffix = 0;
  bool complete = true;
  if (settings.fold_map) {
    if (write_output(*settings.fold_map, suffix,
                     [&](std::FILE *out) { return analysis.write_fold_map(out, *settings.fold_map); },
                     complete, error) != 0)
      return -1;
    // Accumulated with |= because the next write_output call overwrites complete. An incomplete
    // fold map doesn't stop the survey file, but one that can't be created does.
    outcome.output_failed |= !complete;
  }
  if (settings.survey) {
    if (write_output(*settings.survey, suffix,
                     [&](std::FILE *out) {
                       return analysis.write_survey(out, *settings.survey, steps, names);
                     },
                     complete, error) != 0)
      return -1;
    outcome.output_failed |= !complete;
  }
  return 0;
}

}  // namespace zemio
