#include "brick/open_close.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/directory.h"
#include "base/modes.h"
#include "base/worker_pool.h"
#include "brick/brick_module.h"
#include "brick/tile_cache.h"
#include "brick/tile_output.h"
#include "brick/tile_writer.h"
#include "index/fnv.h"
#include "index/index_sqlite.h"
#include "index/tile_index.h"
#include "stats/statistics.h"

namespace zemio {

namespace {

bool is_update_mode(int mode) { return mode == MODE_UPDATE || mode == MODE_MULTIWRITE; }

bool wants_writing(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// Drops the index state after a failed open, so that nothing half-open is
// left behind in the instance.
int fail_open(brick_module &bm, ErrorSlot &error) {
  // The error is set, so closing stores nothing.
  index_close(bm.index_settings(), bm.index, bm.hdr, error);
  index_cleanup(bm.index);
  bm.files.clear();
  bm.file_lengths.clear();
  return -1;
}

// Opens data files 0 .. file_count-1 with the caller's flags and notes
// their lengths.
int open_data_files(brick_module &bm, int flags, ErrorSlot &error) {
  for (uint32_t n = 0; n < bm.hdr.file_count; ++n) {
    const std::string name =
        brick_file_name(bm.hdr.survey_type, bm.settings.line_name, bm.volume_path, n);
    std::unique_ptr<data_file> file = bm.file_source().open(name, flags, error);
    if (!file) return -1;
    bm.file_lengths.push_back(file->size_at_open());
    bm.files.push_back(std::move(file));
  }
  return 0;
}

geometry_settings geometry_settings_of(const volume_settings &settings) {
  return {settings.mode, settings.file_size_mb, settings.tile_cache_mb, true};
}

// Samples per brick of a new volume when the run does not say: bricks of
// 8- and 16-bit samples carry a per-trace min/max, so they are made longer.
uint32_t default_samples_per_brick(uint32_t sample_bytes) { return sample_bytes < 4 ? 32 : 10; }

int create_volume(brick_module &bm, const std::string &path, int flags, bool exists,
                  ErrorSlot &error) {
  const volume_settings &s = bm.settings;
  if (s.mode == MODE_WRITE && !s.layout)
    programmer_abort("Programmer error: a new volume without a layout\n");
  // Headers are stored as the module packs them (240 bytes for SU).
  bm.hdr.hdr_bytes =
      (s.mode == MODE_WRITE && !s.store_headers) ? 0 : static_cast<uint32_t>(bm.header_len);
  bm.hdr.sample_bytes = static_cast<uint32_t>(s.sample_bits / 8);
  bm.hdr.samples_per_brick = s.samples_per_brick > 0 ? static_cast<uint32_t>(s.samples_per_brick)
                                                     : default_samples_per_brick(bm.hdr.sample_bytes);
  bm.hdr.max_file_size = static_cast<uint64_t>(s.file_size_mb);
  bm.hdr.survey_type = s.layout ? static_cast<uint32_t>(s.layout->survey_type) : 0;
  bm.hdr.vertical_dimension = static_cast<uint32_t>(s.unit);
  if (s.mode == MODE_WRITE) adjust_brick_header(bm.hdr, *s.layout);
  if (!exists) {
    if (::mkdir(path.c_str(), 0777) != 0) {
      set_system_error(error, "error creating \"%s\": %s", path.c_str(), std::strerror(errno));
      return -1;
    }
    bm.created_directory = true;
  }
  if (index_open(bm.index_settings(), bm.index, bm.hdr, path, flags, bm.traces_unit, error) != 0) {
    // In a directory of its own the index file can only be ours.
    if (bm.created_directory) {
      (void)remove_file(index_file_name(bm.index_settings(), path));
      (void)remove_empty_directory(path);
      bm.created_directory = false;
    }
    return -1;
  }
  bm.created_files.push_back(bm.index.sqlite_path);
  bm.created_files.push_back(bm.index.sqlite_path + "-journal");
  return 0;
}

int open_volume(brick_module &bm, const std::string &path, int flags, ErrorSlot &error) {
  if (index_open(bm.index_settings(), bm.index, bm.hdr, path, flags, bm.traces_unit, error) != 0)
    return -1;
  // A volume from a machine of the other byte order has its data swapped
  // as it is read and written.
  bm.swab = bm.index.swab ? 1 : 0;
  const int mode = bm.mode();
  if (mode == MODE_READ || is_update_mode(mode) || mode == MODE_MERGE || mode == MODE_SUMMARY ||
      mode == MODE_CHECK) {
    if (check_volume_naming(bm.hdr, bm.settings.line_name, error) != 0) return fail_open(bm, error);
  }
  if (mode == MODE_READ || is_update_mode(mode) || mode == MODE_MERGE || mode == MODE_CHECK) {
    if (mode != MODE_MERGE && open_data_files(bm, flags, error) != 0) return fail_open(bm, error);
    if (brick_precalculate(bm, geometry_settings_of(bm.settings), bm.hdr, bm.geom, error) != 0)
      return fail_open(bm, error);
    // New tiles of an update go after everything the last data file holds;
    // loading the index raises this past the end of the last indexed tile.
    if (!bm.file_lengths.empty()) bm.next_tile_offset = bm.file_lengths.back();
    if (index_read_values(bm.index_settings(), bm.index, bm.hdr, bm.facts(), error) != 0)
      return fail_open(bm, error);
  } else if (mode == MODE_SUMMARY) {
    if (brick_precalculate(bm, geometry_settings_of(bm.settings), bm.hdr, bm.geom, error) != 0)
      return fail_open(bm, error);
  }
  if (wants_writing(flags)) return 0;
  // Read-only: everything needed is in memory now.
  if (index_close(bm.index_settings(), bm.index, bm.hdr, error) != 0) {
    index_cleanup(bm.index);
    return -1;
  }
  return 0;
}

void report_problem_traces(const brick_module &bm) {
  if (bm.problem_count == 0) return;
  print_warning("!! %u trace%s %s.\n", bm.problem_count, bm.problem_count == 1 ? " was" : "s were",
                bm.settings.invalid == invalid_trace_policy::ignore
                    ? "discarded"
                    : "written to the problem trace file");
  print_warning("!! These were either duplicates or didn't fit the grid.\n");
}

// Writes back every cached tile, least recently used first.  After the
// first failure the rest are dropped unwritten: the volume is already
// incomplete and will not be marked clean.
int flush_cache_at_close(brick_module &bm, ErrorSlot &error) {
  int result = 0;
  while (!bm.cache_order.empty()) {
    cache_entry *ce = bm.cache_order.back();
    if (remove_cached_tile(bm, ce, error, result == 0) != 0) result = -1;
  }
  return result;
}

int close_data_files(brick_module &bm, ErrorSlot &error) {
  int result = 0;
  for (std::unique_ptr<data_file> &file : bm.files) {
    if (const ErrorSlot failed = file->close()) {
      set_system_error(error, "error closing data file %s: %s", file->path().c_str(),
                       zemio_strerror(failed->system_errno).c_str());
      result = -1;
    }
  }
  bm.files.clear();
  bm.file_lengths.clear();
  return result;
}

// Puts every data file (and the problem trace file) on stable storage.
int sync_written_files(brick_module &bm, ErrorSlot &error) {
  for (std::unique_ptr<data_file> &file : bm.files) {
    if (const ErrorSlot failed = file->sync()) {
      set_system_error(error, "error syncing data file %s: %s", file->path().c_str(),
                       zemio_strerror(failed->system_errno).c_str());
      return -1;
    }
  }
  if (bm.problem_fd && ::fsync(bm.problem_fd.get()) != 0)
    print_warning("failed to sync the problem trace file: %s\n", std::strerror(errno));
  return 0;
}

// The directory entries of the files this run created, and of a new
// volume's own directory.
int sync_volume_directory(brick_module &bm, ErrorSlot &error) {
  ErrorSlot failed = bm.file_source().sync_directory(bm.volume_path);
  if (!failed && bm.created_directory)
    failed = bm.file_source().sync_directory(parent_directory(bm.volume_path));
  if (!failed) return 0;
  if (!error) error = std::move(failed);
  return -1;
}

// Takes back what creating the volume made, newest first; whatever cannot
// be removed is warned about and left.
void remove_created_files(brick_module &bm) {
  std::vector<std::string> left;
  for (auto name = bm.created_files.rbegin(); name != bm.created_files.rend(); ++name) {
    if (const ErrorSlot failed = remove_file(*name)) {
      print_warning("%s\n", failed->message.c_str());
      left.push_back(*name);
    }
  }
  bm.created_files = std::move(left);
  if (bm.created_directory) {
    if (const ErrorSlot failed = remove_empty_directory(bm.volume_path))
      print_warning("%s\n", failed->message.c_str());
    struct stat st {};
    bm.created_directory = ::stat(bm.volume_path.c_str(), &st) == 0;
  }
}

}  // namespace

int brick_open(module_instance *m, const std::string &path, int flags, ErrorSlot &error) {
  brick_module &bm = as_brick_module(m);
  return brick_open(bm, path, flags, bm.settings, error);
}

int brick_open(brick_module &bm, const std::string &path, int flags,
               const volume_settings &settings, ErrorSlot &error) {
  if (&settings != &bm.settings) bm.settings = settings;
  bm.volume_path = path;
  bm.created_directory = false;
  bm.created_files.clear();
  bm.files.clear();
  bm.file_lengths.clear();
  bm.next_tile_offset = 0;
  bm.cache.clear();
  bm.cache_order.clear();
  bm.cache_bytes = 0;
  bm.completed_tiles.clear();

  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISDIR(st.st_mode)) {
    set_system_error(error, "\"%s\" is not a zemio volume.", path.c_str());
    return -1;
  }
  if (flags & O_CREAT) return create_volume(bm, path, flags, exists, error);
  if (exists) return open_volume(bm, path, flags, error);
  set_system_error(error, "File not found: %s", path.c_str());
  return -1;
}

int brick_close(module_instance *m, ErrorSlot &error) {
  brick_module &bm = as_brick_module(m);
  const bool writing = bm.mode() == MODE_WRITE || is_update_mode(bm.mode());
  // A write that failed earlier left tiles it could not store: nothing
  // more is written, and the volume stays marked incomplete.  An update
  // whose failure only refused a trace still stores the tiles it changed
  // (each holds whole traces) and is marked complete; the failure is
  // reported all the same.
  ErrorSlot refused;
  int result = 0;
  if (bm.failure) {
    if (is_update_mode(bm.mode()) && !bm.update_damaged) {
      refused = bm.failure;
    } else {
      if (!error) error = bm.failure;
      result = -1;
    }
  }
  if (result == 0 && bm.mode() == MODE_WRITE && bm.stats &&
      statistics_metadata_set(bm.stats, bm.index, error) != 0)
    result = -1;

  if (result == 0) {
    result = flush_cache_at_close(bm, error);
  } else {
    while (!bm.cache_order.empty()) {
      ErrorSlot ignored;
      remove_cached_tile(bm, bm.cache_order.back(), ignored, false);
    }
  }
  // Every tile handed to the tile writer is on disk before the files close
  // and the volume can be marked clean.
  ErrorSlot write_error;
  if (brick_wait_for_tile_writes(bm, write_error) != 0 && result == 0) {
    error = std::move(write_error);
    result = -1;
  }
  bm.writer.reset();
  // Every compression handed to the pool ended with its tile's removal
  // above; the queue goes with the run.
  bm.compressions.reset();
  brick_release_statistics(bm);
  bm.cache.clear();
  bm.cache_order.clear();
  bm.cache_bytes = 0;
  bm.spare_bufs.clear();
  bm.tile_pool.reset();
  // Durability: the tiles reach stable storage before the header that
  // vouches for them, and the header before success is reported.
  if (result == 0 && writing && sync_written_files(bm, error) != 0) result = -1;
  bm.problem_fd.reset();
  if (close_data_files(bm, error) != 0) result = -1;
  // The header is stored (and the volume marked clean) only when nothing
  // above failed: index_close looks at the error record for that.
  if (index_close(bm.index_settings(), bm.index, bm.hdr, error) != 0) result = -1;
  if (result == 0 && writing && sync_volume_directory(bm, error) != 0) result = -1;
  index_cleanup(bm.index);
  if (result == 0) bm.update_started = false;  // the volume is complete again
  // The tile library writes tiles, not traces: it has none to count.
  const bool counts_traces = !bm.settings.tile_library || bm.traces_written > 0;
  if (writing && result == 0 && counts_traces) {
    print_notice("Wrote %llu trace%s into the zemio volume.\n",
                 static_cast<unsigned long long>(bm.traces_written),
                 bm.traces_written == 1 ? "" : "s");
    report_problem_traces(bm);
  }
  if (result != 0 && bm.mode() == MODE_WRITE) remove_created_files(bm);
  if (refused) {
    if (!error) error = std::move(refused);
    result = -1;
  }
  return result;
}

bool brick_discard(module_instance *m) {
  brick_module &bm = as_brick_module(m);
  if (!bm.failure) set_system_error(bm.failure, "the write was abandoned");
  ErrorSlot ignored;
  brick_close(m, ignored);
  return bm.created_files.empty() && !bm.created_directory;
}

int new_output_file(brick_module &bm, ErrorSlot &error) {
  if (bm.files.size() != bm.hdr.file_count)
    programmer_abort("assertion failed: bm->fhs->len == bm->idx_hdr.file_count\n");
  const std::string name = brick_file_name(bm.hdr.survey_type, bm.settings.line_name,
                                          bm.volume_path, bm.hdr.file_count);
  std::unique_ptr<data_file> file =
      bm.file_source().open(name, O_CREAT | O_EXCL | O_RDWR, error);
  if (!file) return -1;
  if (bm.mode() == MODE_WRITE) bm.created_files.push_back(name);
  bm.hdr.file_count++;
  bm.next_tile_offset = 0;
  bm.files.push_back(std::move(file));
  bm.file_lengths.push_back(0);
  if (bm.hdr.file_count != bm.files.size())
    programmer_abort("assertion failed: bm->idx_hdr.file_count == bm->fhs->len\n");
  // The header of a volume being updated must name every data file its
  // index rows may point into.
  if (bm.update_started && index_mark_update_started(bm.index, bm.hdr, error) != 0) return -1;
  return 0;
}

int brick_mark_update_started(brick_module &bm, ErrorSlot &error) {
  if (!is_update_mode(bm.mode()) || bm.update_started) return 0;
  if (index_mark_update_started(bm.index, bm.hdr, error) != 0) return -1;
  bm.update_started = true;
  return 0;
}

// Where a tile of `length` bytes goes: the end of the last data file, or
// a new data file when the last one would grow past the size limit.
int brick_allocate_tile_space(brick_module &bm, tile_t &tile, uint64_t length, ErrorSlot &error) {
  // Multiwrite runs only fill tiles that were placed before.
  if (bm.mode() == MODE_MULTIWRITE)
    programmer_abort("assertion failed: config.mode != MODE_MULTIWRITE\n");
  if (bm.files.empty() && new_output_file(bm, error) != 0) return -1;
  // The limit is tested against a whole uncompressed tile, whatever is
  // written, so that a file never needs more than one tile of slack.
  const uint64_t limit = bm.hdr.max_file_size << 20;
  if (limit < bm.geom.tile_bytes + bm.next_tile_offset) {
    if (new_output_file(bm, error) != 0) return -1;
  }
  tile.filenum = static_cast<uint32_t>(bm.files.size() - 1);
  tile.offset = bm.next_tile_offset;
  tile.file_valid = 1;
  bm.next_tile_offset += length;
  // The engine's idea of the file's length follows what it hands out, so
  // that the index's checks accept tiles placed beyond the length seen at
  // open.
  uint64_t &known = bm.file_lengths[tile.filenum];
  known = std::max(known, tile.offset + length);
  return 0;
}

int brick_create_new_tile(brick_module &bm, tile_t &tile, uint64_t length, ErrorSlot &error) {
  if (const std::optional<tile_t> stored = index_lookup(bm.index, tile)) {
    if (!index_compression_enabled(bm.hdr)) {
      tile.filenum = stored->filenum;
      tile.offset = stored->offset;
      tile.file_valid = stored->file_valid;
      return 0;
    }
    // A compressed tile written again may have grown: it must not
    // overwrite its neighbour, so it moves to fresh space.
    if (brick_allocate_tile_space(bm, tile, length, error) != 0) return -1;
    return brick_relocate_tile(bm, *stored, tile, error);
  }
  if (brick_allocate_tile_space(bm, tile, length, error) != 0) return -1;
  return index_add(bm.index_settings(), bm.index, bm.hdr, bm.facts(), tile, error);
}

int brick_empty_cache(module_instance *m, ErrorSlot &error) {
  brick_module &bm = as_brick_module(m);
  if (bm.failure) {
    if (!error) error = bm.failure;
    return -1;
  }
  ErrorSlot failed;
  while (!bm.cache_order.empty() && !failed)
    remove_cached_tile(bm, bm.cache_order.back(), failed, true);
  if (!failed) brick_wait_for_tile_writes(bm, failed);
  if (!failed) return 0;
  bm.failure = failed;
  if (!error) error = std::move(failed);
  return -1;
}

}  // namespace zemio
