// zemio analyse: one pass over a trace stream that finds the range and step
// of the inline, crossline and an optional fourth-dimension value, counts the
// traces at every inline/crossline location, reports on standard error and
// writes a fold map and a survey file skeleton.
//
// The survey's extent is not known until the last trace has been read and the
// traces may come in any order, so every map is indexed from the smallest
// value seen so far and grows at either end as new values turn up.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zemio {

struct module_instance;
struct survey_names;

// What `zemio analyse` is asked to do.
struct analyse_settings {
  std::string input = "-";                  // the trace stream: a path, or "-" for standard input
  std::optional<std::string> fourth_field;  // 4thD=: a field name, none for no fourth dimension
  bool two_d = false;                       // a 2D line (line= given)
  std::optional<std::string> fold_map;      // paths of the files to write
  std::optional<std::string> survey;
};

// How an analysis ended, when it ran to its end.
struct analysis_outcome {
  bool bad_traces = false;      // traces that could not be read or placed were met
  bool output_failed = false;   // a fold map or survey file was not written completely
  bool no_traces = false;       // the input held no trace that could be analysed
  bool stopped_early = false;   // too many bad traces in a row: the rest was not read
  std::string input_lost;       // what an SU input lost, in words ("" when nothing)
  std::string byte_order_hint;  // the endian= value the input seems to need, if any
};

// Opens `input` (a trace module instance, not yet open) on `settings.input`,
// analyses every trace, reports on standard error and writes the fold map
// and the survey file.
// 0 with `outcome` filled; -1 with `error` set when the analysis could not
// run: a bad 4thD field, an input that cannot be read on, an output file
// that cannot be created.  `output_refused` is set, with the error, when an
// output path was refused before anything was read.
int analyze(const analyse_settings &settings, const survey_names &names, module_instance &input,
            analysis_outcome &outcome, bool &output_refused, ErrorSlot &error);

// A sequence of value-initialised elements that can grow at both ends.
// Spare room is kept before and after the elements; when one end runs out it
// is given as much room as the sequence then holds, so that adding values in
// increasing or decreasing order costs amortised constant time per element.
template <typename T>
class grow_array_t {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T &operator[](size_t i) { return store_[begin_ + i]; }
  const T &operator[](size_t i) const { return store_[begin_ + i]; }

  // Adds `amount` fresh elements at the end, or at the front (where they
  // take indices 0 .. amount-1 and shift the old ones up).
  void grow(size_t amount, bool at_end) {
    const size_t back_room = store_.size() - begin_ - size_;
    if (at_end ? back_room < amount : begin_ < amount) relocate(amount, at_end, back_room);
    if (at_end) {
      size_ += amount;
    } else {
      begin_ -= amount;
      size_ += amount;
    }
  }

 private:
  void relocate(size_t amount, bool at_end, size_t back_room) {
    const size_t slack = size_ + amount;
    const size_t front = at_end ? begin_ : slack + amount;
    const size_t back = at_end ? slack + amount : back_room;
    std::vector<T> fresh(front + size_ + back);
    for (size_t i = 0; i < size_; ++i) fresh[front + i] = std::move(store_[begin_ + i]);
    store_ = std::move(fresh);
    begin_ = front;
  }

  std::vector<T> store_;  // elements outside [begin_, begin_ + size_) are fresh
  size_t begin_ = 0;
  size_t size_ = 0;
};

// One byte per value from the dimension's minimum upward: non-zero where the
// value occurred.
using presence_map_t = grow_array_t<uint8_t>;
// One fold row: a counter per second value from the minimum upward.  An
// empty row stands for an inline that had no trace.
using fold_row_t = grow_array_t<uint8_t>;
using fold_map_t = grow_array_t<fold_row_t>;

// Adds `amount` (> 0) zeroed elements at the end (`at_end`) or the front.
template <typename T>
void grow_array(grow_array_t<T> &array, size_t amount, bool at_end) {
  assert(amount > 0 && "amount > 0");
  array.grow(amount, at_end);
}

// Grows the presence map at the end to cover `position` and marks it.
void update_increment_array(presence_map_t &array, size_t position);

// The regular step between the values present in the map: the smallest
// distance between neighbours that accounts for at least 90 % of the pairs.
// 1 for a single value, 0 for no map (null or empty) and, after a warning and
// a table of the distances seen, 0 when no distance is that consistent.
// `name` ("inline", "crossline", "4thD") is used in the warning.
int calculate_increment(const presence_map_t *presence_map, const char *name);

// Steps of the dimensions, as calculate_increment found them.
struct analysis_steps {
  int inline_step = 0;
  int second_step = 0;
  int fourth_step = 0;
};

// What the survey file skeleton is named after.
struct survey_names {
  std::optional<std::string> line;         // set for a 2D survey
  std::optional<std::string> subgrid;      // default "zemio_generated"
  std::optional<std::string> fourth_name;  // default "4thD"
};

// The state of one analysis: fed one trace at a time, then asked for the
// report, the fold map and the survey file.
class trace_analysis {
 public:
  // Beyond this many distinct positions a dimension is taken to hold a
  // damaged header value rather than a survey: maps that large could not be
  // filled by any real acquisition and would only exhaust memory.
  static constexpr int64_t MAX_EXTENT = int64_t{1} << 24;
  static constexpr int TOLERATED_BAD_TRACES = 4;

  // `fourth_field`: query field of the fourth dimension, 0 for none.
  explicit trace_analysis(uint32_t fourth_field = 0);

  // Adds one trace.  Returns false, and leaves the analysis untouched, when
  // a value lies so far from the others that the trace must be treated as
  // bad (see MAX_EXTENT); the caller then counts it with add_bad_trace.
  bool add_trace(int il, int second, int fourth, int trid);
  // Counts a trace the input could not deliver.  Returns false when there
  // have now been too many in a row and reading must stop (after the
  // warning): the input is then no stream of traces at all.
  bool add_bad_trace();

  // Calculates the steps (warnings for inconsistent ones go to stderr).
  analysis_steps steps() const;
  // "Analysis complete" line.
  void print_completion() const;
  // Ranges, steps and the bin count advice, on standard error.
  void print_report(const analysis_steps &steps, bool two_d) const;
  // Writes the fold map / survey skeleton to `out`; write failures are
  // reported against `path` and the writing goes on.  Returns false when any
  // write failed.
  bool write_fold_map(std::FILE *out, const std::string &path) const;
  bool write_survey(std::FILE *out, const std::string &path, const analysis_steps &steps,
                    const survey_names &names) const;

  unsigned long traces() const { return traces_; }
  unsigned long non_seismic() const { return non_seismic_; }
  unsigned long bad_traces() const { return bad_; }
  unsigned max_fold() const { return max_fold_; }
  int first_min() const { return first_min_; }
  int first_max() const { return first_max_; }
  int second_min() const { return second_min_; }
  int second_max() const { return second_max_; }
  int fourth_min() const { return fourth_min_; }
  int fourth_max() const { return fourth_max_; }
  uint32_t fourth_field() const { return fourth_field_; }
  const presence_map_t &inline_presence() const { return inline_increment_array_; }
  const presence_map_t &second_presence() const { return xline_increment_array_; }
  const presence_map_t &fourth_presence() const { return fourth_increment_array_; }

 private:
  struct dimension_update {
    size_t prepend = 0;   // zeros to add at the front of the dimension's maps
    size_t position = 0;  // the value's index once they are added
  };
  // Where `value` falls in the dimension [min, max]; nullopt when the
  // dimension would grow beyond MAX_EXTENT.
  static std::optional<dimension_update> place(int value, int min, int max);
  static void apply(const dimension_update &u, int value, int &min, int &max,
                    presence_map_t &presence);
  void count(size_t il_pos, size_t second_pos);

  uint32_t fourth_field_;
  int first_min_ = std::numeric_limits<int>::max();
  int first_max_ = std::numeric_limits<int>::min();
  int second_min_ = std::numeric_limits<int>::max();
  int second_max_ = std::numeric_limits<int>::min();
  int fourth_min_ = std::numeric_limits<int>::max();
  int fourth_max_ = std::numeric_limits<int>::min();
  presence_map_t inline_increment_array_;
  presence_map_t xline_increment_array_;
  presence_map_t fourth_increment_array_;
  fold_map_t inline_array_;
  unsigned max_fold_ = 0;
  bool saturation_warned_ = false;
  unsigned long traces_ = 0;
  unsigned long non_seismic_ = 0;
  unsigned long bad_ = 0;
  int bad_in_a_row_ = 0;
};

}  // namespace zemio
