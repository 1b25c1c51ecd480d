// Opening, creating and closing brick volumes, handing out space in the
// data files, and the volume summary.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/modes.h"
#include "brick/brick_module.h"
#include "brick/tile_writer.h"
#include "index/fnv.h"
#include "index/index_sqlite.h"
#include "index/tile_index.h"
#include "query/query.h"
#include "stats/statistics.h"

namespace zemio {

namespace {

bool is_update_mode(int mode) { return mode == MODE_UPDATE || mode == MODE_MULTIWRITE; }

bool wants_writing(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// Drops the index state after a failed open, so that nothing half-open is
// left behind in the instance.
int fail_open(brick_module &bm, ErrorSlot &error) {
  // The error is set, so closing stores nothing.
  index_close(bm, bm.index, bm.hdr, error);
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
        brick_file_name(bm.hdr.survey_type, bm.line_name, bm.volume_path, n);
    std::unique_ptr<data_file> file = bm.files_from->open(name, flags, error);
    if (!file) return -1;
    bm.file_lengths.push_back(file->size_at_open());
    bm.files.push_back(std::move(file));
  }
  return 0;
}

int create_volume(brick_module &bm, const std::string &path, int flags, bool exists,
                  ErrorSlot &error) {
  // Refused before anything is created: otherwise the whole input would be
  // read, and the volume left unfinished, before the first tile showed it.
  if (config.compression_type == COMPRESSION_DCT) {
    set_system_error(error, "DCT compression is not available in this build of zemio");
    return -1;
  }
  bm.hdr.max_file_size = static_cast<uint64_t>(bm.file_size);
  bm.hdr.survey_type = static_cast<uint32_t>(bm.new_survey_type);
  bm.hdr.vertical_dimension = static_cast<uint32_t>(bm.vertical_dimension);
  if (bm.mode == MODE_WRITE) adjust_brick_header(bm, bm.hdr);
  if (!exists && ::mkdir(path.c_str(), 0777) != 0) {
    set_system_error(error, "error creating \"%s\": %s", path.c_str(), std::strerror(errno));
    return -1;
  }
  return index_open(bm, bm.index, bm.hdr, path, flags, error);
}

int open_volume(brick_module &bm, const std::string &path, int flags, ErrorSlot &error) {
  if (index_open(bm, bm.index, bm.hdr, path, flags, error) != 0) return -1;
  const int mode = bm.mode;
  if (mode == MODE_READ || is_update_mode(mode) || mode == MODE_MERGE) {
    if (mode != MODE_MERGE && open_data_files(bm, flags, error) != 0) return fail_open(bm, error);
    brick_precalculate(bm, bm.hdr, bm.geom);
    // New tiles of an update go after everything the last data file holds;
    // loading the index raises this past the end of the last indexed tile.
    if (!bm.file_lengths.empty()) bm.next_tile_offset = bm.file_lengths.back();
    if (index_read_values(bm, bm.index, bm.hdr, bm.facts(), error) != 0)
      return fail_open(bm, error);
    // An update rewrites tiles in place and adds new ones; if it is killed
    // half way the volume must not look complete, so it is marked unclean
    // until the update closes without error.
    if (is_update_mode(mode) && bm.index.db &&
        zemsql_write_header(bm.index, bm.hdr, true, error) != 0)
      return fail_open(bm, error);
  } else if (mode == MODE_SUMMARY) {
    brick_precalculate(bm, bm.hdr, bm.geom);
    print_brick_summary(bm);
  }
  if (wants_writing(flags)) return 0;
  // Read-only: everything needed is in memory now.
  if (index_close(bm, bm.index, bm.hdr, error) != 0) {
    index_cleanup(bm.index);
    return -1;
  }
  return 0;
}

void report_problem_traces(const brick_module &bm) {
  if (bm.problem_count == 0) return;
  print_warning("!! %u trace%s %s.\n", bm.problem_count, bm.problem_count == 1 ? " was" : "s were",
                config.invalid == INVALID_IGNORE ? "discarded"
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

}  // namespace

brick_module &as_brick_module(module_instance *m) {
  auto *bm = dynamic_cast<brick_module *>(m);
  if (!bm) programmer_abort("Programmer error: module is not a brick volume module\n");
  return *bm;
}

const brick_module &as_brick_module(const module_instance *m) {
  return as_brick_module(const_cast<module_instance *>(m));
}

brick_module::brick_module() = default;
brick_module::~brick_module() = default;

void brick_release_statistics(brick_module &bm) {
  if (!bm.stats) return;
  statistics_destroy(bm.stats);
  bm.stats = nullptr;
}

int brick_open(module_instance *m, const std::string &path, int flags, ErrorSlot &error) {
  brick_module &bm = as_brick_module(m);
  bm.volume_path = path;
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
  if (bm.mode == MODE_WRITE && bm.stats &&
      statistics_metadata_set(bm.stats, bm.index, error) != 0)
    return -1;
  if (bm.mode == MODE_WRITE || is_update_mode(bm.mode))
    print_notice("Wrote %llu trace%s into the zemio volume.\n",
                 static_cast<unsigned long long>(bm.traces_written),
                 bm.traces_written == 1 ? "" : "s");
  report_problem_traces(bm);

  int result = flush_cache_at_close(bm, error);
  // Every tile handed to the tile writer is on disk before the files close
  // and the volume can be marked clean.
  ErrorSlot write_error;
  if (brick_wait_for_tile_writes(bm, write_error) != 0 && result == 0) {
    error = std::move(write_error);
    result = -1;
  }
  bm.writer.reset();
  brick_release_statistics(bm);
  bm.cache.clear();
  bm.cache_order.clear();
  bm.cache_bytes = 0;
  bm.spare_bufs.clear();
  bm.problem_fd.reset();
  if (close_data_files(bm, error) != 0) result = -1;
  // The header is stored (and the volume marked clean) only when nothing
  // above failed: index_close looks at the error record for that.
  if (index_close(bm, bm.index, bm.hdr, error) != 0) result = -1;
  index_cleanup(bm.index);
  return result;
}

int new_output_file(brick_module &bm, ErrorSlot &error) {
  if (bm.files.size() != bm.hdr.file_count)
    programmer_abort("assertion failed: bm->fhs->len == bm->idx_hdr.file_count\n");
  const std::string name =
      brick_file_name(bm.hdr.survey_type, bm.line_name, bm.volume_path, bm.hdr.file_count);
  std::unique_ptr<data_file> file = bm.files_from->open(name, O_CREAT | O_EXCL | O_RDWR, error);
  if (!file) return -1;
  bm.hdr.file_count++;
  bm.next_tile_offset = 0;
  bm.files.push_back(std::move(file));
  bm.file_lengths.push_back(0);
  if (bm.hdr.file_count != bm.files.size())
    programmer_abort("assertion failed: bm->idx_hdr.file_count == bm->fhs->len\n");
  return 0;
}

namespace {

// Where a tile of `length` bytes goes: the end of the last data file, or
// a new data file when the last one would grow past the size limit.
int allocate_tile_space(brick_module &bm, tile_t &tile, uint64_t length, ErrorSlot &error) {
  if (config.mode == MODE_MULTIWRITE)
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

}  // namespace

int brick_create_new_tile(brick_module &bm, tile_t &tile, uint64_t length, ErrorSlot &error) {
  tile_t stored = tile;
  if (index_lookup(bm.index, stored) == 0) {
    if (!index_compression_enabled(bm.hdr)) {
      tile.filenum = stored.filenum;
      tile.offset = stored.offset;
      tile.file_valid = stored.file_valid;
      return 0;
    }
    // A compressed tile written again may have grown: it must not
    // overwrite its neighbour, so it moves to fresh space.
    if (allocate_tile_space(bm, tile, length, error) != 0) return -1;
    return brick_relocate_tile(bm, stored, tile, error);
  }
  if (allocate_tile_space(bm, tile, length, error) != 0) return -1;
  return index_add(bm, bm.index, bm.hdr, bm.facts(), tile, error);
}

void brick_empty_cache(module_instance *m) {
  brick_module &bm = as_brick_module(m);
  ErrorSlot error;
  while (!bm.cache_order.empty()) {
    if (remove_cached_tile(bm, bm.cache_order.back(), error, true) != 0) {
      print_error("%s\n", error->message.c_str());
      fatal_exit();
    }
  }
  if (brick_wait_for_tile_writes(bm, error) != 0) {
    print_error("%s\n", error->message.c_str());
    fatal_exit();
  }
}

// ---------------------------------------------------------------------------
// Summary

namespace {

struct summary_units {
  bool time;
  float scale;  // volume units to ms or m
  const char *unit;
};

summary_units units_of(const idx_hdr &hdr) {
  const bool time = hdr.vertical_dimension == 1;
  return {time, time ? 0.001f : 0.1f, time ? "(ms):" : "(m): "};
}

std::string trace_count_text(const idx_hdr &hdr) {
  if (hdr.trace_count < 0) return "UNKNOWN";
  return format("%llu", static_cast<unsigned long long>(hdr.trace_count));
}

const char *short_name(int32_t field) { return index_field_name(field); }
const char *su_name(int32_t field) {
  if (field < 0 || static_cast<uint32_t>(field) >= QUERY_FIELD_COUNT) return "unknown";
  const char *n = field_defns[field].su_name;
  return n ? n : field_defns[field].name;
}
const char *upper_name(int32_t field) {
  if (field < 0 || static_cast<uint32_t>(field) >= QUERY_FIELD_COUNT) return "UNKNOWN";
  return field_defns[field].upper_name;
}

// First, last and step of the vertical axis in ms or m, computed in single
// precision as the volume's readers have always shown them.
struct vertical_axis {
  float first, last, step;
};
vertical_axis axis_of(const idx_hdr &hdr, float s) {
  const float first = static_cast<float>(hdr.trace_delrt) * s;
  const float last = static_cast<float>(static_cast<int64_t>(hdr.trace_delrt) +
                                        static_cast<int64_t>(hdr.trace_dt) *
                                            (static_cast<int64_t>(hdr.trace_ns) - 1)) *
                     s;
  return {first, last, static_cast<float>(hdr.trace_dt) * s};
}

void print_table(const brick_module &bm) {
  const idx_hdr &h = bm.hdr;
  const brick_geometry &g = bm.geom;
  const summary_units u = units_of(h);
  const vertical_axis axis = axis_of(h, u.scale);
  std::printf("Format:         %-15s # of Samples:         %d\n", bm.functions->name,
              static_cast<int>(h.trace_ns));
  std::printf(u.time ? "Traces:         %-15s Sample Interval (us): %u\n"
                     : "Traces:         %-15s Sample Interval (dm): %u\n",
              trace_count_text(h).c_str(), h.trace_dt);
  std::printf("Endian:         %-15s 1st Sample %s      %.f\n", bm.swab ? "Big" : "Little", u.unit,
              static_cast<double>(axis.first));
  std::printf("Trace Size:     %-5d bytes     ", static_cast<int>(h.trace_ns * 4 + 240));
  std::printf("Last Sample %s     %g\n", u.unit, static_cast<double>(axis.last));
  const std::string tile_size =
      h.survey_type == 3 ? format("%d IL/%d CL", static_cast<int>(h.il_tile_width),
                                  static_cast<int>(h.cl_tile_width))
                         : format("%d %ss", static_cast<int>(h.cl_tile_width),
                                  short_name(h.second_field));
  std::printf("Tile size:      %-15s Tile bytes:           %llu\n", tile_size.c_str(),
              static_cast<unsigned long long>(g.tile_bytes));
  std::printf("Brick bytes:    %-15d Type:                 %s\n", g.ns_brick_bytes,
              h.brick_indexed ? "Brick Indexed" : "Tile Indexed");
  if (h.max_bin_count > 1)
    std::printf(h.fourth_field || h.optimize_gathers ? "5th-D bin count: %u\n"
                                                     : "4th-D bin count: %u\n",
                h.max_bin_count);
  if (h.optimize_gathers) std::printf("Gather traces:  %-5d\n", traces_per_tile(h));
  std::printf("\n");
  std::printf("\n");
  if (h.trace_count == 0) return;
  const std::string rule(66, '-');
  std::printf("Header    Value Range         Sort(*)   Std Header      Indexed?\n");
  std::printf("%s\n", rule.c_str());
  if (h.survey_type == 3)
    std::printf("inline    %-19s           INLINE          Yes\n",
                format("%d-%d[%d]", h.il_min, h.il_max, h.il_increment).c_str());
  std::printf("%-9s %-19s           %-15s Yes\n", su_name(h.second_field),
              format("%d-%d[%d]", h.cl_min, h.cl_max, h.cl_increment).c_str(),
              upper_name(h.second_field));
  if (h.fourth_field)
    std::printf("%-9s %-19s           %-15s Yes\n", su_name(h.fourth_field),
                format("%d-%d[%d]", h.fourth_min, h.fourth_max, h.fourth_increment).c_str(),
                upper_name(h.fourth_field));
  std::printf("%-9s %-19s                           Yes\n", u.time ? "time" : "depth",
              format("%g-%g[%g]", static_cast<double>(axis.first), static_cast<double>(axis.last),
                     static_cast<double>(axis.step))
                  .c_str());
  std::printf("%s\n", rule.c_str());
}

void print_csv(const brick_module &bm) {
  const idx_hdr &h = bm.hdr;
  const brick_geometry &g = bm.geom;
  const summary_units u = units_of(h);
  const vertical_axis axis = axis_of(h, u.scale);
  std::printf("metadata,Format,%-15s\n", bm.functions->name);
  std::printf("metadata,Traces,%s\n", trace_count_text(h).c_str());
  std::printf("metadata,Endian,%s\n", bm.swab ? "Big" : "Little");
  std::printf("metadata,Trace Size,%-5d\n", static_cast<int>(h.trace_ns * 4 + 240));
  std::printf("metadata,# of Samples,%u\n", h.trace_ns);
  std::printf("metadata,Bits Per Sample,%d\n", static_cast<int>(h.sample_bytes * 8));
  std::printf("metadata,Sample Interval,%.f\n", static_cast<double>(axis.step));
  std::printf("metadata,1st Sample,%.f\n", static_cast<double>(axis.first));
  std::printf("metadata,Last Sample,%g\n", static_cast<double>(axis.last));
  std::printf("metadata,Third Dimension,%s\n", u.time ? "time" : "depth");
  if (h.max_bin_count > 1)
    std::printf(h.fourth_field ? "metadata,5th-D bin count: %u\n"
                               : "metadata,4th-D bin count: %u\n",
                h.max_bin_count);
  std::printf("metadata,Tile size (IL),%-15d\n", static_cast<int>(h.il_tile_width));
  std::printf("metadata,Tile size (CL),%-15d\n", static_cast<int>(h.cl_tile_width));
  std::printf("metadata,Tile bytes,%llu\n", static_cast<unsigned long long>(g.tile_bytes));
  std::printf("metadata,Brick bytes,%-15d\n", g.ns_brick_bytes);
  std::printf("metadata,Headers,%s\n", h.hdr_bytes ? "Yes" : "No");
  if (h.compression == 1) std::printf("metadata,Compression,zlib\n");
  if (h.compression == 2) {
    std::printf("metadata,Compression,DCT\n");
    std::printf("metadata,DCT target,%d\n", static_cast<int>(h.dct_target));
  }
  const int32_t cl_last =
      h.sg_cl_min + h.cl_increment * (static_cast<int32_t>(h.cl_tile_width) - 1);
  if (h.survey_type == 3) {
    const int32_t il_last =
        h.sg_il_min + h.il_increment * (static_cast<int32_t>(h.il_tile_width) - 1);
    std::printf("metadata,Top Left Tile,il:%d-%d[%d]+cl:%d-%d[%d]+samples:0-%d[%d]\n", h.sg_il_min,
                il_last, h.il_increment, h.sg_cl_min, cl_last, h.cl_increment,
                static_cast<int>(h.trace_ns) - 1, static_cast<int>(h.samples_per_brick));
  } else {
    std::printf("metadata,Top Left Tile,%s:%d-%d[%d]+samples:0-%d[%d]\n", su_name(h.second_field),
                h.sg_cl_min, cl_last, h.cl_increment, static_cast<int>(h.trace_ns) - 1,
                static_cast<int>(h.samples_per_brick));
  }
  if (h.trace_count == 0) return;
  if (h.survey_type == 3)
    std::printf("header,inline,%d,%d,%d,INLINE,Yes\n", h.il_min, h.il_max, h.il_increment);
  std::printf("header,%s,%d,%d,%d,%s,Yes\n", su_name(h.second_field), h.cl_min, h.cl_max,
              h.cl_increment, upper_name(h.second_field));
  std::printf("header,%s,%g,%g,%g,%s,Yes\n", u.time ? "time" : "depth",
              static_cast<double>(axis.first), static_cast<double>(axis.last),
              static_cast<double>(axis.step), u.time ? "TIME" : "DEPTH");
  if (h.fourth_field)
    std::printf("header,%s,%d,%d,%d,%s,Yes\n", su_name(h.fourth_field), h.fourth_min,
                h.fourth_max, h.fourth_increment, upper_name(h.fourth_field));
}

}  // namespace

void print_brick_summary(const brick_module &bm) {
  if (config.csv)
    print_csv(bm);
  else
    print_table(bm);
  std::fflush(stdout);
}

void brick_summary() {
  module_instance *in = config.input_module.get();
  if (!in) programmer_abort("assertion failed: in != NULL\n");
  field_context_t context{0, 0};
  in->field_context = &context;
  ErrorSlot error;
  if (zemio_module_open(in, config.in_file.value_or("-"), O_RDONLY, error) != 0 ||
      zemio_module_close(in, error) != 0) {
    print_error("%s\n", error ? error->message.c_str() : "unknown error");
    fatal_exit();
  }
  in->field_context = nullptr;
}

}  // namespace zemio
