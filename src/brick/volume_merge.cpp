/*
 * Builds one volume from several by linking their data files and copying their index entries with
 * shifted file numbers. Each input is opened, compared with the merged header, linked and indexed
 * in turn; the first one also causes the output to be created and supplies its header. One run
 * object carries the output module, the list of created files and the progress flags through these
 * steps. Inputs must all be added before the run is finished, and a run destroyed unfinished
 * removes what it made.
 */
#include "brick/volume_merge.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <tuple>

#include "base/directory.h"
#include "base/file_handle.h"
#include "base/links.h"
#include "base/modes.h"
#include "base/runtime.h"
#include "brick/brick_module.h"
#include "brick/geometry.h"
#include "brick/open_close.h"
#include "index/fnv.h"
#include "index/index_sqlite.h"
#include "index/tile_index.h"
#include "modules/module.h"

namespace zemio {

namespace {

// ---- Header fields the volumes must share ----------------------------------

// One header field that must be equal in every input, with the name the
// mismatch message gives it.  Values are widened by their own signedness.
struct shared_field {
  const char *name;
  int64_t (*value)(const idx_hdr &);
};

// The lambda captures nothing, so it converts to a plain function pointer and the table can be
// constexpr. The cast keeps each field's sign: an int32_t of -1 stays -1, while a uint32_t of
// 4294967295 stays that value, so the two never compare equal.
#define SHARED(field, name)                                                   \
  shared_field {                                                              \
    name, [](const idx_hdr &h) { return static_cast<int64_t>(h.field); } \
  }

// In the order they are compared: the first difference is reported.
constexpr shared_field SHARED_FIELDS[] = {
    SHARED(version, "version"),
    SHARED(data_format, "data_format"),
    SHARED(hdr_bytes, "hdr_bytes"),
    SHARED(sample_bytes, "sample_bytes"),
    SHARED(samples_per_brick, "samples_per_brick"),
    SHARED(survey_type, "survey_type"),
    SHARED(sg_il_min, "sg_first_min"),
    SHARED(sg_il_max, "sg_first_max"),
    SHARED(il_increment, "sg_first_increment"),
    SHARED(sg_cl_min, "sg_second_min"),
    SHARED(sg_cl_max, "sg_second_max"),
    SHARED(cl_increment, "sg_second_increment"),
    SHARED(fourth_field, "fourth_field"),
    SHARED(sg_fourth_min, "sg_fourth_min"),
    SHARED(sg_fourth_max, "sg_fourth_max"),
    SHARED(fourth_increment, "sg_fourth_increment"),
    SHARED(trace_ns, "trace_ns"),
    SHARED(trace_dt, "trace_dt"),
    SHARED(trace_delrt, "trace_delrt"),
    SHARED(il_tile_width, "il_tile_width"),
    SHARED(cl_tile_width, "cl_tile_width"),
    SHARED(vertical_dimension, "vertical_dimension"),
    SHARED(compression, "compression"),
    SHARED(optimize_gathers, "optimize_gathers"),
};
#undef SHARED

}  // namespace

// Stops at the first difference and changes neither header, so it can run before anything of the
// input is linked or added to the totals.
int merge_compare_headers(const idx_hdr &merged, const idx_hdr &input, ErrorSlot &error) {
  for (const shared_field &f : SHARED_FIELDS) {
    const int64_t ours = f.value(merged);
    const int64_t theirs = f.value(input);
    if (ours == theirs) continue;
    set_data_error(error, "Found two indices with different values for %s (%lld vs. %lld)", f.name,
                   static_cast<long long>(ours), static_cast<long long>(theirs));
    return -1;
  }
  return 0;
}

namespace {

// The merged header starts as a copy of the first input's with trace_count zeroed. For that input
// the min and max steps therefore change nothing and its traces are counted once; parts of 100 and
// 50 traces give 150.
void combine_headers(idx_hdr &merged, const idx_hdr &input) {
  merged.il_min = std::min(merged.il_min, input.il_min);
  merged.cl_min = std::min(merged.cl_min, input.cl_min);
  merged.fourth_min = std::min(merged.fourth_min, input.fourth_min);
  merged.il_max = std::max(merged.il_max, input.il_max);
  merged.cl_max = std::max(merged.cl_max, input.cl_max);
  merged.fourth_max = std::max(merged.fourth_max, input.fourth_max);
  merged.max_bin_count = std::max(merged.max_bin_count, input.max_bin_count);
  merged.trace_count += input.trace_count;
}

// ---- One merge run -------------------------------------------------------

std::string data_file_name(const std::string &volume, uint32_t filenum) {
  return brick_file_name(3, std::nullopt, volume, filenum);
}

// Used for the inputs and the output alike; what sets them apart is the open flags.
volume_settings merge_settings() {
  volume_settings s;
  s.mode = MODE_MERGE;
  return s;
}

// The tiles of an input in the order of their place in its data files, so
// that the merged index lists them in a stable order.
std::vector<tile_t> tiles_in_file_order(const volume_index &index) {
  std::vector<tile_t> tiles(index.tiles.begin(), index.tiles.end());
  std::sort(tiles.begin(), tiles.end(), [](const tile_t &a, const tile_t &b) {
    // The container's own order is not relied on; the D fields settle ties between entries at the
    // same place.
    return std::tie(a.filenum, a.offset, a.D1, a.D2, a.D4, a.D5) <
           std::tie(b.filenum, b.offset, b.D1, b.D2, b.D4, b.D5);
  });
  return tiles;
}

// Call add_input for each volume, then finish once. After any failure the object should only be
// destroyed: its destructor then cleans up, using the error still held in the caller's slot, which
// must outlive the run.
class merge_run {
 public:
  merge_run(const std::string &output, ErrorSlot &error) : output_(output), error_(error) {}
  // A run that did not finish takes back what it made.
  ~merge_run() {
    if (!finished_) discard();
  }

  int add_input(const std::string &path) {
    print_notice("Merging %s\n", path.c_str());
    module_ptr module = io_module_get("su-bricks");
    if (!module) {
      set_system_error(error_, "the \"su-bricks\" module is not registered");
      return -1;
    }
    // Lives on the stack and is destroyed before the module declared above it, so the module's
    // pointer to it is cleared once the input is closed.
    field_context_t context{0, 0};
    module->field_context = &context;
    brick_module &input = as_brick_module(module.get());
    const int rc = merge_input(input, path);
    // Opened read-only, the input's index was closed once it was loaded;
    // closing frees what it holds.
    ErrorSlot close_error;
    // Closed even when merging failed, but only if the open succeeded. The separate slot keeps a
    // close error from overwriting the one that explains the failed merge.
    const int closed = brick_open_succeeded_ ? zemio_module_close(module.get(), close_error) : 0;
    module->field_context = nullptr;
    if (rc != 0) return -1;
    if (closed != 0) {
      error_ = std::move(close_error);
      return -1;
    }
    return 0;
  }

  // Rule 3: links, directory, complete index, index file, directory, parent.
  int finish() {
    // True when no input was added; nothing has been created then, so the cleanup has nothing to
    // remove.
    if (!merged_module_) {
      set_system_error(error_, "no volumes to merge");
      return -1;
    }
    // The links must be durable before the close below stores the header that marks the index
    // complete.
    if (sync(sync_directory(output_)) != 0) return -1;
    ErrorSlot close_error;
    const int closed = zemio_module_close(merged_module_.get(), close_error);
    merged_module_->field_context = nullptr;
    // Released even if the close failed, so that discard does not close the index a second time
    // and goes straight to removing the files.
    merged_module_.reset();
    if (closed != 0) {
      error_ = std::move(close_error);
      return -1;
    }
    // The || chain runs left to right and stops at the first failure, which keeps the required
    // order.
    if (sync(sync_file(index_path_)) != 0 || sync(sync_directory(output_)) != 0 ||
        sync(sync_directory(parent_directory(output_))) != 0)
      return -1;
    // Set last: a failure at any earlier step still makes the destructor take everything back.
    finished_ = true;
    print_notice("Merge complete.\n");
    return 0;
  }

 private:
  int merge_input(brick_module &input, const std::string &path) {
    // Cleared for each input, since add_input would otherwise close a module on the strength of
    // the previous input's success.
    brick_open_succeeded_ = false;
    if (brick_open(input, path, O_RDONLY, merge_settings(), error_) != 0) return -1;
    brick_open_succeeded_ = true;
    // A merged volume has a SQLite index, which records no byte order:
    // its data must be in this machine's.
    if (input.swab) {
      set_system_error(error_,
                       "%s was written on a machine of the other byte order; it cannot be "
                       "merged here",
                       path.c_str());
      return -1;
    }
    // Put off until the first input has opened and passed the byte order test, so a bad first
    // input leaves no output directory behind.
    if (!merged_module_ && create_output(input) != 0) return -1;
    brick_module &merged = as_brick_module(merged_module_.get());
    if (merge_compare_headers(merged.hdr, input.hdr, error_) != 0) return -1;
    combine_headers(merged.hdr, input.hdr);
    // Files first: their lengths bound the tiles that may point into them.
    std::vector<uint64_t> lengths;
    // Read before linking, which raises file_count. If the earlier inputs brought 3 files, this
    // input's file 1 becomes file 4.
    const uint32_t shift = merged.hdr.file_count;
    if (link_data_files(merged, input, path, lengths) != 0) return -1;
    for (const tile_t &tile : tiles_in_file_order(input.index))
      if (merge_one_item(merged, input, tile, shift, lengths) != 0) return -1;
    return 0;
  }

  int create_output(const brick_module &first) {
    if (::mkdir(output_.c_str(), 0777) != 0) {
      set_system_error(error_, "error creating output volume directory: %s",
                       zemio_strerror(errno).c_str());
      return -1;
    }
    // Set only after mkdir succeeded: a directory that already existed makes mkdir fail and is
    // never removed by discard.
    created_directory_ = true;
    merged_module_ = io_module_get("su-bricks");
    // A member rather than a local, because the merged module stays open across all the inputs.
    merged_module_->field_context = &merged_context_;
    brick_module &merged = as_brick_module(merged_module_.get());
    merged.settings = merge_settings();
    // Named before it is made: in a directory of its own, a file of that
    // name can only be this merge's, even if creating it failed half way.
    index_path_ = index_file_name(merged.index_settings(), output_);
    created_files_.push_back(index_path_);
    if (brick_open(merged, output_, O_RDWR | O_CREAT | O_EXCL, merged.settings, error_) != 0)
      return -1;
    // Replaces the header that opening the new volume set up, so it has to come after brick_open.
    merged.hdr = first.hdr;
    // The header is the first input's, as stored: its tiles must fit the
    // data files it was written with.
    const geometry_settings geometry{MODE_MERGE, merged.settings.file_size_mb,
                                     merged.settings.tile_cache_mb, true};
    if (brick_precalculate(merged, geometry, merged.hdr, merged.geom, error_) != 0) return -1;
    // These figures describe the first input's contents, while the output is still empty.
    // file_count then grows with each link and also names the next one.
    merged.hdr.file_count = 0;
    merged.hdr.entries_checksum = 0;
    merged.hdr.trace_count = 0;
    return 0;
  }

  int link_data_files(brick_module &merged, const brick_module &input, const std::string &path,
                      std::vector<uint64_t> &lengths) {
    for (uint32_t n = 0; n < input.hdr.file_count; ++n) {
      const std::string source = data_file_name(path, n);
      // Numbering continues from the files already linked, so no input's link can collide with
      // another's.
      const std::string target = data_file_name(output_, merged.hdr.file_count);
      if (const ErrorSlot failed = make_hard_link(source, target)) {
        set_system_error(error_, "error hard linking %s to %s: %s", source.c_str(), target.c_str(),
                         zemio_strerror(failed->system_errno).c_str());
        return -1;
      }
      // Recorded only once the link exists, so cleanup cannot remove a file this run did not make.
      created_files_.push_back(target);
      merged.hdr.file_count++;
      uint64_t length = 0;
      if (const ErrorSlot failed = file_length(target, length)) {
        error_ = failed;
        return -1;
      }
      // Indexed by the input's own file number, not the shifted one; merge_one_item relies on
      // that.
      lengths.push_back(length);
    }
    return 0;
  }

  int merge_one_item(brick_module &merged, const brick_module &input, const tile_t &stored,
                     uint32_t shift, const std::vector<uint64_t> &lengths) {
    // Two parts may not both hold a tile, even if their traces differ: tiles are carried over
    // whole, never combined.
    if (index_lookup(merged.index, stored)) {
      set_data_error(error_, "Tile %s exists in more than one index.", tile_string(stored).c_str());
      return -1;
    }
    // Rule 5.
    if (stored.filenum >= lengths.size()) {
      set_system_error(error_, "volume index is corrupt: invalid filenum (%d) >= file_count (%d)",
                       static_cast<int>(stored.filenum), static_cast<int>(lengths.size()));
      return -1;
    }
    if (stored.offset > lengths[stored.filenum]) {
      set_system_error(error_,
                       "volume index is corrupt: index contains offset (%lld) larger than the "
                       "data file (%lld)",
                       static_cast<long long>(stored.offset),
                       static_cast<long long>(lengths[stored.filenum]));
      return -1;
    }
    // Only the copy gets the shifted number; the rows carried over below are requested with the
    // entry as the input stored it, plus the shift.
    tile_t moved = stored;
    moved.filenum += shift;
    if (index_add(merged.index_settings(), merged.index, merged.hdr, merged.facts(), moved,
                  error_) != 0)
      return -1;
    return zemsql_carry_tile_rows(merged.index, merged.hdr, input.index, stored, shift, error_);
  }

  // Turns the result of a sync call into a return code, keeping its error for the caller.
  int sync(ErrorSlot failed) {
    if (!failed) return 0;
    error_ = std::move(failed);
    return -1;
  }

  // Rule 4.  The index is closed without storing its header (the error is
  // set, or one is made up), so whatever cannot be removed stays refused.
  void discard() {
    if (merged_module_) {
      // An error is needed even when none was set, since it is what stops the close from storing
      // the header.
      ErrorSlot refuse = error_ ? error_ : ErrorSlot(Error{ZEMIO_ERROR_DOMAIN, ZEMIO_ERROR_SYSTEM,
                                                           "merge abandoned"});
      brick_module &merged = as_brick_module(merged_module_.get());
      index_close(merged.index_settings(), merged.index, merged.hdr, refuse);
      index_cleanup(merged.index);
      merged_module_->field_context = nullptr;
      merged_module_.reset();
    }
    // SQLite's rollback journal lies beside the database under this name. It is added last, so the
    // reverse loop removes it first.
    if (!index_path_.empty()) created_files_.push_back(index_path_ + "-journal");
    // Files go before the directory, which can only be removed when empty. A failed removal is
    // only a warning, leaving the merge's own error in place.
    for (auto name = created_files_.rbegin(); name != created_files_.rend(); ++name)
      if (const ErrorSlot failed = remove_file(*name)) print_warning("%s\n", failed->message.c_str());
    if (created_directory_)
      if (const ErrorSlot failed = remove_empty_directory(output_))
        print_warning("%s\n", failed->message.c_str());
  }

  const std::string output_;
  // Refers to the caller's slot, so an error set before the destructor runs tells discard why the
  // run ended.
  ErrorSlot &error_;
  module_ptr merged_module_;
  field_context_t merged_context_{0, 0};
  std::string index_path_;
  std::vector<std::string> created_files_;
  bool created_directory_ = false;
  bool brick_open_succeeded_ = false;
  bool finished_ = false;
};

}  // namespace

int brick_merge_volumes(const std::vector<std::string> &inputs, const std::string &output,
                        ErrorSlot &error) {
  // An early return below destroys the run unfinished, which triggers the cleanup before the
  // caller sees the -1.
  merge_run run(output, error);
  for (const std::string &input : inputs)
    if (run.add_input(input) != 0) return -1;
  return run.finish();
}

}  // namespace zemio
