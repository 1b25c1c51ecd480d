#include "index/tile_index.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>

#include "base/modes.h"
#include "base/query_fields.h"
#include "base/runtime.h"
#include "index/fnv.h"
#include "index/header_check.h"
#include "index/index_sqlite.h"
#include "index/index_v6.h"

namespace zemio {

namespace {

bool file_exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_metadata_mode(int mode) {
  return mode == MODE_MD_LIST || mode == MODE_MD_GET || mode == MODE_MD_SET ||
         mode == MODE_METADATA;
}

// Setting metadata on a volume that has none yet creates its database.
bool creates_metadata_store(int mode) { return mode == MODE_MD_SET || mode == MODE_METADATA; }

bool needs_volume(int mode) {
  return mode == MODE_READ || mode == MODE_UPDATE || mode == MODE_MERGE || mode == MODE_CHECK;
}

// Tile origins are counted from the anchor in unsigned 32-bit arithmetic
// (see make_tile_t); a zero width cannot hold any tile.
bool on_tile_grid(int32_t value, int32_t anchor, int32_t increment, uint32_t tile_width) {
  const uint32_t width = static_cast<uint32_t>(increment) * tile_width;
  if (width == 0) return false;
  return (static_cast<uint32_t>(value) - static_cast<uint32_t>(anchor)) % width == 0;
}

bool on_step_grid(int32_t value, int32_t anchor, int32_t increment) {
  if (increment == 0) return false;
  const int64_t difference =
      static_cast<int32_t>(static_cast<uint32_t>(value) - static_cast<uint32_t>(anchor));
  return difference % increment == 0;
}

// The data file an entry names must exist: a tile in a missing file could
// not be read at all.
int check_file_number(const idx_hdr &hdr, const index_volume_facts &facts, const tile_t &entry,
                      ErrorSlot &error) {
  if (entry.filenum >= hdr.file_count) {
    set_system_error(error, "volume index is corrupt: invalid filenum (%d) >= file_count (%d)",
                     static_cast<int>(entry.filenum), static_cast<int>(hdr.file_count));
    return -1;
  }
  const size_t files_found = facts.file_lengths.size();
  if (entry.filenum >= files_found) {
    set_system_error(error,
                     "volume index is corrupt or data files are missing: index contains file "
                     "index (%u) >= the number of files found (%u)",
                     entry.filenum, static_cast<unsigned>(files_found));
    return -1;
  }
  return 0;
}

// Stored tiles of the last data file tell where new ones may go.  A tile
// placed in this run already moved the offset by its real (maybe
// compressed) length; moving it again by tile_bytes would leave holes.
void raise_next_tile_offset(const idx_hdr &hdr, const index_volume_facts &facts,
                            const tile_t &entry) {
  if (!facts.next_tile_offset)
    programmer_abort("Programmer error: update run without a next tile offset\n");
  if (hdr.file_count == 0 || entry.filenum + 1 != hdr.file_count) return;
  const uint64_t end = entry.offset + facts.tile_bytes;
  if (end > *facts.next_tile_offset) *facts.next_tile_offset = end;
}

// Where an entry says its tile is must exist; checked only when the data
// files are open (read and update runs).  `new_tile`: the engine has just
// handed the tile its place at the end of the last data file, beyond the
// length that file had when it was opened.
int check_location(const idx_hdr &hdr, const index_volume_facts &facts, const tile_t &entry,
                   bool new_tile, ErrorSlot &error) {
  if (check_file_number(hdr, facts, entry, error) != 0) return -1;
  const size_t files_found = facts.file_lengths.size();
  const bool last_file = entry.filenum + 1 == files_found;
  const uint64_t length = facts.file_lengths[entry.filenum];
  // A tile written in this run lies below the next tile offset.  For an
  // uncompressed tile that is exactly one tile below it; a compressed tile
  // takes less than tile_bytes, so a new one only has to start below it.
  const bool handed_out =
      last_file && facts.next_tile_offset &&
      (entry.offset + facts.tile_bytes == *facts.next_tile_offset ||
       (new_tile && entry.offset < *facts.next_tile_offset));
  if (entry.offset > length && !handed_out) {
    set_system_error(error,
                     "volume index is corrupt: index contains offset (%lld) larger than the data "
                     "file (%lld)",
                     static_cast<long long>(entry.offset), static_cast<long long>(length));
    return -1;
  }
  return 0;
}

// The tile library places tiles only at whole multiples of the tile size.
int check_tile_multiple(const index_volume_facts &facts, const tile_t &entry, ErrorSlot &error) {
  if (facts.tile_bytes == 0 || entry.offset % facts.tile_bytes == 0) return 0;
  set_system_error(error,
                   "volume index is corrupt: item->offset (%lld) not an even multiple of tile "
                   "size (%lld)",
                   static_cast<long long>(entry.offset), static_cast<long long>(facts.tile_bytes));
  return -1;
}

int check_grid(const idx_hdr &hdr, const tile_t &entry, ErrorSlot &error) {
  if (!on_tile_grid(entry.D1, hdr.il_anchor, hdr.il_increment, hdr.il_tile_width)) {
    set_system_error(error,
                     "found a tile that isn't even on the grid? (inline = %d, anchor = %d, "
                     "increment = %d)",
                     entry.D1, hdr.il_anchor, hdr.il_increment);
    return -1;
  }
  if (!on_tile_grid(entry.D2, hdr.cl_anchor, hdr.cl_increment, hdr.cl_tile_width)) {
    set_system_error(error,
                     "found a tile that isn't even on the grid? (%s = %d, anchor = %d, increment "
                     "= %d)",
                     index_field_name(hdr.second_field), entry.D2, hdr.cl_anchor,
                     hdr.cl_increment);
    return -1;
  }
  if (hdr.fourth_field == 0) {
    if (entry.D4 < 0) {
      set_system_error(error, "found a tile with an invalid 4thD (%d)", entry.D4);
      return -1;
    }
  } else if (!hdr.optimize_gathers &&
             !on_step_grid(entry.D4, hdr.fourth_anchor, hdr.fourth_increment)) {
    set_system_error(error,
                     "found a tile that isn't even on the grid? (%s = %d, anchor = %d, increment "
                     "= %d)",
                     index_field_name(hdr.fourth_field), entry.D4, hdr.fourth_anchor,
                     hdr.fourth_increment);
    return -1;
  }
  if (entry.D5 < 0) {
    set_system_error(error, "found a tile with an invalid 5thD (%d)", entry.D5);
    return -1;
  }
  return 0;
}

// Validates one entry of a stored index (or one new tile) and puts it in
// the tile table.  A second copy of a tile is kept out with a warning.
int handle_value(const index_context &context, volume_index &vi, const idx_hdr &hdr,
                 const index_volume_facts &facts, const tile_t &entry, bool new_tile,
                 ErrorSlot &error) {
  if (!entry.file_valid)
    programmer_abort("Programmer error: index entry without a file location (%s)\n",
                     tile_string(entry).c_str());
  const int mode = context.mode;
  if (context.tile_library && !new_tile && check_tile_multiple(facts, entry, error) != 0)
    return -1;
  if (mode == MODE_READ || mode == MODE_UPDATE || mode == MODE_CHECK) {
    const int checked = context.check_file_lengths
                            ? check_location(hdr, facts, entry, new_tile, error)
                            : check_file_number(hdr, facts, entry, error);
    if (checked != 0) return -1;
  }
  // The tile library adds tiles in any mode it opened the volume in, after
  // the stored ones.
  if (!new_tile && (mode == MODE_UPDATE || (context.tile_library && facts.next_tile_offset)))
    raise_next_tile_offset(hdr, facts, entry);
  if (vi.tiles.contains(entry)) {
    print_warning(
        "found multiple copies of the same tile (%s) in the index; did you make a multiwrite "
        "mistake?  I'm keeping one, and ignoring the other.\n",
        tile_string(entry).c_str());
    return 0;
  }
  if (check_grid(hdr, entry, error) != 0) return -1;
  vi.tiles.insert(entry);
  vi.highest_D4 = std::max<int64_t>(vi.highest_D4, entry.D4);
  vi.highest_D5 = std::max<int64_t>(vi.highest_D5, entry.D5);
  return 0;
}

// In update runs the volume decides whether traces are in time or depth.
vertical_unit unit_of_traces(const index_context &context, const idx_hdr &hdr) {
  const vertical_unit requested = context.requested_unit;
  if (context.mode != MODE_MULTIWRITE && context.mode != MODE_UPDATE) return requested;
  if (hdr.vertical_dimension == 1) {
    if (requested == vertical_unit::depth)
      print_warning("this volume is in time; ignoring \"depth\" and reading traces as time.\n");
    return vertical_unit::time;
  }
  if (hdr.vertical_dimension == 2) {
    if (requested == vertical_unit::time)
      print_warning("this volume is in depth; ignoring \"time\" and reading traces as depth.\n");
    return vertical_unit::depth;
  }
  return requested;
}

int create_index(const index_context &context, volume_index &vi, idx_hdr &hdr,
                 const std::string &directory, int flags, ErrorSlot &error) {
  const std::string name = index_file_name(context, directory);
  if (file_exists(name)) {
    set_system_error(error, "A volume of that type and name already exists");
    return -1;
  }
  vi.sqlite_path = name;
  if ((flags & O_ACCMODE) != O_RDWR)
    programmer_abort("Programmer error: index created without O_RDWR\n");
  // The tile library writes neither compressed nor gather-optimised volumes.
  if (!context.tile_library &&
      (context.compression != COMPRESSION_NONE || context.optimize_gathers)) {
    hdr.version = 9;
    hdr.compression = static_cast<uint32_t>(context.compression);
    hdr.dct_target = static_cast<uint32_t>(context.dct_target);
  } else {
    hdr.version = 8;
    hdr.compression = 0;
  }
  hdr.il_min = hdr.cl_min = hdr.fourth_min = INT_MAX;
  hdr.il_max = hdr.cl_max = hdr.fourth_max = INT_MIN;
  return zemsql_index_open(context, vi, hdr, flags, false, error);
}

}  // namespace

bool index_compression_enabled(const idx_hdr &hdr) { return hdr.compression != 0; }

std::string index_file_name(const index_context &context, const std::string &directory) {
  const char *survey;
  if (context.mode == MODE_WRITE) {
    // The write set-up always says which survey it builds.
    if (context.new_survey_type == 2)
      survey = "2D";
    else if (context.new_survey_type == 3)
      survey = "3D";
    else
      programmer_abort("programming error: invalid survey type %d\n", context.new_survey_type);
  } else {
    survey = context.line_name ? "2D" : "3D";
  }
  const std::string name = context.line_name ? *context.line_name : "3dvolume";
  return format("%s/%s-%s", directory.c_str(), survey, name.c_str()) + ".single.idx";
}

int index_open(const index_context &context, volume_index &vi, idx_hdr &hdr,
               const std::string &directory, int flags, vertical_unit &unit, ErrorSlot &error) {
  vi.open_flags = flags;
  vi.directory = directory;
  vi.tiles.clear();
  vi.metadata.clear();
  vi.brick_sizes.clear();
  vi.swab = false;
  vi.has_brick_checksums = false;
  vi.highest_D4 = vi.highest_D5 = -1;
  unit = context.requested_unit;

  // Index and data file names are made from the line name; one with a
  // slash in it would reach into other directories.
  if (context.line_name && context.line_name->find('/') != std::string::npos) {
    set_system_error(error, "invalid line name \"%s\": a line name cannot contain '/'",
                     context.line_name->c_str());
    return -1;
  }
  if (flags & O_CREAT) return create_index(context, vi, hdr, directory, flags, error);

  const int mode = context.mode;
  bool binary_index = false;
  if (!is_metadata_mode(mode)) {
    if (index_v6_open(context, vi, hdr, directory, flags, error) == 0)
      binary_index = true;
    else if (error)
      return -1;
  }

  const std::string name = index_file_name(context, directory);
  const bool sqlite_present = file_exists(name);
  // A metadata command on an old volume indexed by its binary file alone:
  // the volume has no metadata yet.  Setting some gives it a database of
  // its own beside the binary file; listing and getting find nothing.  A
  // directory with neither index is no volume, and gets no database.
  const bool old_volume_without_metadata =
      !sqlite_present && is_metadata_mode(mode) &&
      file_exists(index_v6_file_name(context, directory));
  if (!sqlite_present && !binary_index && !old_volume_without_metadata) {
    if (context.line_name)
      set_system_error(error, "%s does not contain line %s", directory.c_str(),
                       context.line_name->c_str());
    else
      set_system_error(error, "%s does not contain a 3D zemio volume", directory.c_str());
    return -1;
  }
  if (sqlite_present || (old_volume_without_metadata && creates_metadata_store(mode))) {
    vi.sqlite_path = name;
    if (zemsql_index_open(context, vi, hdr, flags, false, error) != 0) {
      index_close(context, vi, hdr, error);
      return -1;
    }
  }

  if (hdr.version == 0 && needs_volume(mode)) {
    set_system_error(error, "%s has a metadata index, but no volume index.", directory.c_str());
    index_close(context, vi, hdr, error);
    return -1;
  }
  // Whichever store the header came from, nothing is computed from it
  // before it has been checked.
  if (index_check_header(hdr, error) != 0) {
    index_close(context, vi, hdr, error);
    return -1;
  }
  if (hdr.trace_count == 0 && needs_volume(mode) && !vi.zero_traces_reported) {
    vi.zero_traces_reported = true;
    print_warning("This volume contains zero traces.\n");
  }
  unit = unit_of_traces(context, hdr);
  return 0;
}

int index_read_values(const index_context &context, volume_index &vi, idx_hdr &hdr,
                      const index_volume_facts &facts, ErrorSlot &error) {
  const tile_handler handler = [&](const tile_t &entry, ErrorSlot &e) {
    return handle_value(context, vi, hdr, facts, entry, false, e);
  };
  int rc;
  if (vi.v6_fd > 0) {
    rc = index_v6_read_values(context, vi, hdr, facts, handler, error);
  } else {
    rc = zemsql_index_read_values(vi, handler, error);
    if (rc == 0 && index_compression_enabled(hdr) && !context.tile_library) rc = zemsql_read_brick_sizes(vi, error);
  }
  // An empty volume's header (no samples, no interval) gives tiles no
  // size; a stored tile in it can only come from a damaged index.
  if (rc == 0 && !vi.tiles.empty() && facts.tile_bytes == 0) {
    set_data_error(error, "volume index is corrupt: %zu tiles are indexed in a volume whose "
                          "header gives them no size",
                   vi.tiles.size());
    return -1;
  }
  return rc;
}

int index_add(const index_context &context, volume_index &vi, idx_hdr &hdr,
              const index_volume_facts &facts, const tile_t &tile, ErrorSlot &error) {
  if (vi.tiles.contains(tile)) {
    set_data_error(error, "index_add: tile %s already in the index", tile_string(tile).c_str());
    return -1;
  }
  if (handle_value(context, vi, hdr, facts, tile, true, error) != 0) return -1;
  if (vi.v6_fd > 0) return index_v6_add(context, vi, hdr, facts, tile, error);
  return zemsql_index_add(vi, tile, error);
}

int index_mark_update_started(volume_index &vi, const idx_hdr &hdr, ErrorSlot &error) {
  if (vi.v6_fd > 0) return index_v6_mark_update_started(vi, hdr, error);
  return zemsql_write_header(vi, hdr, volume_state::being_updated, error);
}

uint32_t index_bins_in_use(const volume_index &vi, const idx_hdr &hdr) {
  if (hdr.optimize_gathers && hdr.fourth_field == 0) return hdr.max_bin_count;
  // The bin is D5 when a fourth field takes D4, else D4 itself.
  const int64_t highest = hdr.fourth_field != 0 ? vi.highest_D5 : vi.highest_D4;
  return static_cast<uint32_t>(std::clamp<int64_t>(highest + 1, 0, hdr.max_bin_count));
}

std::optional<tile_t> index_lookup(const volume_index &vi, const tile_t &key) {
  const auto found = vi.tiles.find(key);
  if (found == vi.tiles.end()) return std::nullopt;
  return *found;
}

int index_close(const index_context &context, volume_index &vi, idx_hdr &hdr, ErrorSlot &error) {
  int result = 0;
  if (vi.db) result |= zemsql_index_close(context, vi, hdr, error);
  if (vi.v6_fd > 0) result |= index_v6_close(context, vi, hdr, error);
  return result;
}

void index_cleanup(volume_index &vi) {
  vi.sqlite_path.clear();
  vi.v6_path.clear();
  vi.tiles = tile_table{};
  vi.highest_D4 = vi.highest_D5 = -1;
  vi.metadata = metadata_table{};
  vi.brick_sizes = brick_sizes_table{};
  vi.db = sql_connection{};
}

}  // namespace zemio
