// The binary index file of old volumes: opening it and loading its header,
// reading its entries, appending entries and rewriting the header.  The
// byte layout and the checksum rules are in index_v6_format.h.
#include "index/index_v6.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "base/checksum.h"
#include "base/directory.h"
#include "base/file_handle.h"
#include "base/runtime.h"
#include "index/fnv.h"
#include "index/header_check.h"
#include "index/index_v6_format.h"

#ifndef ZEMIO_SUPPORT_CONTACT
#define ZEMIO_SUPPORT_CONTACT "your zemio support contact"
#endif

namespace zemio {

namespace {

// Entries are read in pieces of this size.
constexpr size_t READ_PIECE_BYTES = 65536;

bool opened_for_writing(int flags) { return (flags & O_ACCMODE) == O_RDWR; }

v6_tile_counts counts_of(const index_volume_facts &facts) {
  return {facts.tiles2d, facts.tiles3d, facts.tiles4d};
}

// The index takes a descriptor of 0 for "no binary index", so the file is
// kept off descriptor 0 (free when standard input was closed) and 1 and 2.
int move_off_standard_descriptors(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

void close_file(volume_index &vi) {
  if (vi.v6_fd > 0) zemio_close_raw(vi.v6_fd, vi.v6_path);
  vi.v6_fd = -1;
}

// What the geometry divides by or sizes from must be there: a header that
// passed its checksum can still hold values no volume was written with.
int check_header_usable(const idx_hdr &h, ErrorSlot &error) {
  if (h.survey_type != 2 && h.survey_type != 3) {
    set_system_error(error, "Corrupt volume index (survey_type %u)", h.survey_type);
    return -1;
  }
  if (h.sample_bytes != 1 && h.sample_bytes != 2 && h.sample_bytes != 4) {
    set_system_error(error, "Corrupt volume index (sample_bytes %u)", h.sample_bytes);
    return -1;
  }
  if (h.samples_per_brick == 0) {
    set_system_error(error, "Corrupt volume index (samples_per_brick %u)", h.samples_per_brick);
    return -1;
  }
  return index_check_header(h, error);
}

// Min values of INT_MIN mean the grid was never set up; a 2D volume's
// inline minimum always is.
void warn_about_unset_minimum(const idx_hdr &h) {
  const bool unset = h.survey_type == 2 ? h.sg_cl_min == INT_MIN
                                        : h.sg_il_min == INT_MIN || h.sg_cl_min == INT_MIN;
  if (unset) print_warning("unexpected min values: please tell %s\n", ZEMIO_SUPPORT_CONTACT);
}

bool file_exists(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Writes the header at offset 0 and puts it on disk.
int store_header(volume_index &vi, idx_hdr &hdr, ErrorSlot &error) {
  const v6_header_bytes bytes = v6_encode_header(hdr, vi.swab);
  if (zemio_write_raw(vi.v6_fd, bytes.data(), bytes.size(), 0) != 0) {
    set_data_error(error, "error writing index header: %s",
                   zemio_strerror(zemio_last_error()).c_str());
    return -1;
  }
  if (::fdatasync(vi.v6_fd) != 0) {
    set_data_error(error, "error writing index header: %s", zemio_strerror(errno).c_str());
    return -1;
  }
  hdr.hdr_checksum = v6_stored_header_checksum(bytes, vi.swab);
  return 0;
}

// How many of `bytes` (the entries after an interrupted update) to keep:
// whole entries, without the all-zero ones at the end.  A file grown by an
// append whose data never reached the disk reads back zeros there.
size_t entries_to_keep(const std::vector<unsigned char> &bytes) {
  size_t keep = bytes.size() / V6_ENTRY_BYTES * V6_ENTRY_BYTES;
  while (keep > 0 && std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(keep - V6_ENTRY_BYTES),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(keep),
                                 [](unsigned char b) { return b == 0; }))
    keep -= V6_ENTRY_BYTES;
  return keep;
}

// Reads everything after the header.  -1 with the error set when a read
// fails.
int read_entry_bytes(const volume_index &vi, std::vector<unsigned char> &bytes, ErrorSlot &error) {
  uint64_t offset = V6_HEADER_BYTES;
  for (;;) {
    const size_t held = bytes.size();
    bytes.resize(held + READ_PIECE_BYTES);
    const int64_t got = zemio_read_bulk(vi.v6_fd, bytes.data() + held, READ_PIECE_BYTES,
                                        static_cast<int64_t>(offset));
    if (got < 0) {
      bytes.resize(held);
      set_system_error(error, "error reading index data at offset %llu",
                       static_cast<unsigned long long>(offset));
      return -1;
    }
    bytes.resize(held + static_cast<size_t>(got));
    if (got == 0) return 0;
    offset += static_cast<uint64_t>(got);
  }
}

}  // namespace

std::string index_v6_update_mark_name(const std::string &index_path) {
  return index_path + ".updating";
}

std::string index_v6_file_name(const index_context &context, const std::string &directory) {
  if (context.line_name)
    return format("%s/%s.idx", directory.c_str(), context.line_name->c_str());
  return format("%s/3dvolume.idx", directory.c_str());
}

int index_v6_open(const index_context &context, volume_index &vi, idx_hdr &hdr, const std::string &directory,
                  int flags, ErrorSlot &error) {
  if (flags & O_CREAT) programmer_abort("assertion failed: !(mode & O_CREAT)\n");
  const std::string path = index_v6_file_name(context, directory);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
    return -1;  // no binary index: not an error here
  // Opening a named pipe for reading waits for a writer: never try.
  if (!S_ISREG(st.st_mode)) {
    set_system_error(error, "index file %s is not a regular file", path.c_str());
    return -1;
  }

  vi.v6_path = path;
  const int opened = zemio_open_raw(path, flags, error);
  if (opened < 0) return -1;
  vi.v6_fd = move_off_standard_descriptors(opened);
  if (vi.v6_fd < 0) {
    set_system_error(error, "error opening file '%s' for reading: %s", path.c_str(),
                     zemio_strerror(errno).c_str());
    vi.v6_fd = -1;
    return -1;
  }
  auto refuse = [&] {
    close_file(vi);
    return -1;
  };

  v6_header_bytes bytes{};
  const int64_t got = zemio_read_bulk(vi.v6_fd, bytes.data(), bytes.size(), 0);
  if (got < 0) {
    set_system_error(error, "error reading index header: %s",
                     zemio_strerror(static_cast<int>(-got)).c_str());
    return refuse();
  }
  if (static_cast<size_t>(got) < bytes.size()) {
    set_system_error(error, "This volume was not properly written (incomplete index).");
    return refuse();
  }

  const uint32_t magic = v6_magic_of(bytes);
  const bool swapped = magic == V6_MAGIC_SWAPPED;
  if (magic == 0) {
    set_system_error(error,
                     "This volume has an invalid index, probably caused by \"zemio write\" being "
                     "interrupted.");
    return refuse();
  }
  if (std::equal(std::begin(SQLITE_FILE_START), std::end(SQLITE_FILE_START), bytes.begin())) {
    set_system_error(error,
                     "Invalid line name; the line name should not include 2D- at the start, or "
                     ".single at the end.");
    return refuse();
  }
  if (magic != V6_MAGIC && !swapped) {
    set_system_error(error, "Corrupt volume index (bad magic number (%x))", magic);
    return refuse();
  }

  const idx_hdr loaded = v6_decode_header(bytes, swapped);
  // Version 0 is no version at all: only a damaged file holds it.
  if (loaded.version == 0 || loaded.version > V6_LAST_VERSION) {
    set_system_error(error,
                     "Unsupported index version (%d); was this volume written with a newer "
                     "version of zemio?",
                     static_cast<int>(loaded.version));
    return refuse();
  }
  const uint32_t stored = v6_stored_header_checksum(bytes, swapped);
  const uint32_t computed = v6_header_checksum(bytes);
  if (stored != computed) {
    set_system_error(error, "Index header checksum failed: %x vs. %x", stored, computed);
    return refuse();
  }
  if (check_header_usable(loaded, error) != 0) return refuse();

  const bool interrupted = file_exists(index_v6_update_mark_name(path));
  if (interrupted && context.mode != MODE_CHECK) {
    set_system_error(error,
                     "This volume is incomplete; \"zemio update\" was interrupted before it "
                     "finished.  \"zemio check file=%s\" checks every tile and, when all are "
                     "sound, marks it complete again.",
                     directory.c_str());
    return refuse();
  }
  hdr = loaded;
  vi.swab = swapped;
  vi.interrupted_update = interrupted;
  vi.v6_update_marked = false;
  return 0;
}

int index_v6_read_values(const index_context &context, volume_index &vi, idx_hdr &hdr,
                         const index_volume_facts &facts, const tile_handler &handler,
                         ErrorSlot &error) {
  if (vi.v6_fd <= 0)
    programmer_abort("Programmer error: binary index read without an open binary index\n");
  std::vector<unsigned char> bytes;
  if (read_entry_bytes(vi, bytes, error) != 0) return -1;

  if (vi.interrupted_update) {
    // The header was stored before the update's entries were appended:
    // its checksum cannot cover them, and each is judged by its tile.
    bytes.resize(entries_to_keep(bytes));
    vi.v6_entries_end = V6_HEADER_BYTES + bytes.size();
    hdr.entries_checksum = zemio_csum(0, bytes.data(), bytes.size());
  }
  const size_t whole = bytes.size() / V6_ENTRY_BYTES * V6_ENTRY_BYTES;
  if (whole != bytes.size()) {
    set_system_error(error, "error reading index data at offset %llu; short read",
                     static_cast<unsigned long long>(V6_HEADER_BYTES + whole));
    return -1;
  }
  // Every entry is checked before any is used: a damaged entry is reported
  // as such, not as whatever its changed numbers happen to mean.
  const uint32_t computed = zemio_csum(0, bytes.data(), bytes.size());
  if (computed != hdr.entries_checksum) {
    set_system_error(error, "checksum failed for index entries: %x vs. %x", hdr.entries_checksum,
                     computed);
    return -1;
  }
  if (bytes.empty()) return 0;

  const v6_tile_counts counts = counts_of(facts);
  if (!counts.usable()) {
    set_system_error(error,
                     "volume index is corrupt: its grid holds no tiles (tiles2d=%d, tiles3d=%d, "
                     "tiles4d=%d)",
                     counts.tiles2d, counts.tiles3d, counts.tiles4d);
    return -1;
  }
  const bool swapped = vi.swab;
  for (size_t at = 0; at < bytes.size(); at += V6_ENTRY_BYTES) {
    const v6_entry entry = v6_decode_entry(bytes.data() + at, swapped);
    tile_t tile = v6_tile_key(hdr, counts, entry.number);
    tile.filenum = entry.filenum;
    tile.offset = entry.offset;
    tile.file_valid = 1;
    if (handler(tile, error) != 0) return -1;
  }
  return 0;
}

int index_v6_add(const index_context &context, volume_index &vi, idx_hdr &hdr,
                 const index_volume_facts &facts, const tile_t &tile, ErrorSlot &error) {
  if (vi.v6_fd <= 0)
    programmer_abort("Programmer error: binary index add without an open binary index\n");
  const std::optional<tile_t> stored = index_lookup(vi, tile);
  if (stored && (stored->filenum != tile.filenum || stored->offset != tile.offset)) {
    set_data_error(error, "add_tile: old filenum/offset don't match (%d/%lld vs. %d/%lld)",
                   static_cast<int>(stored->filenum), static_cast<long long>(stored->offset),
                   static_cast<int>(tile.filenum), static_cast<long long>(tile.offset));
    return -1;
  }
  // The file stores a tile by its number; a key the number cannot give
  // back would be read as another tile at the next open.
  const v6_tile_counts counts = counts_of(facts);
  const int32_t number = counts.usable() ? v6_tile_number(hdr, counts, tile) : 0;
  const tile_t decoded = counts.usable() ? v6_tile_key(hdr, counts, number) : tile_t{};
  if (!counts.usable() || !tile_equal(decoded, tile)) {
    set_data_error(error, "tile %s cannot be stored in the binary index: it is outside the grid",
                   tile_string(tile).c_str());
    return -1;
  }

  const v6_entry_bytes bytes = v6_encode_entry(number, tile.filenum, tile.offset, vi.swab);
  const uint32_t before = hdr.entries_checksum;
  const uint32_t after = zemio_csum(before, bytes.data(), bytes.size());
  ZEMIO_DEBUG("item: %d, %llu, before: %x, after: %x\n", static_cast<int>(tile.filenum),
              static_cast<unsigned long long>(tile.offset), before, after);

  const off_t end = ::lseek(vi.v6_fd, 0, SEEK_END);
  if (end < 0) {
    set_data_error(error, "failed to seek to the end of the index file: %s",
                   zemio_strerror(errno).c_str());
    return -1;
  }
  if (zemio_write_raw(vi.v6_fd, bytes.data(), bytes.size(), end) != 0) {
    const std::string reason = zemio_strerror(zemio_last_error());
    // A piece of an entry would make every later open fail on a short read.
    if (::ftruncate(vi.v6_fd, end) != 0) { /* the open will report the short read */ }
    set_data_error(error, "index write failed: %s", reason.c_str());
    return -1;
  }
  hdr.entries_checksum = after;
  return 0;
}

int index_v6_mark_update_started(volume_index &vi, const idx_hdr &hdr, ErrorSlot &error) {
  if (vi.v6_fd <= 0)
    programmer_abort("Programmer error: update mark without an open binary index\n");
  if (!vi.v6_update_marked) {
    // The mark goes to disk, with the directory entry that names it,
    // before anything of the update does.
    const std::string mark = index_v6_update_mark_name(vi.v6_path);
    const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      set_system_error(error, "error creating the update mark %s: %s", mark.c_str(),
                       zemio_strerror(errno).c_str());
      return -1;
    }
    const int synced = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    if (synced != 0) {
      set_system_error(error, "error creating the update mark %s: %s", mark.c_str(),
                       zemio_strerror(saved).c_str());
      return -1;
    }
    if (ErrorSlot failed = sync_directory(vi.directory)) {
      error = std::move(failed);
      return -1;
    }
    vi.v6_update_marked = true;
  }
  idx_hdr now = hdr;
  return store_header(vi, now, error);
}

int index_v6_close(const index_context &context, volume_index &vi, idx_hdr &hdr, ErrorSlot &error) {
  int result = 0;
  // The check leaves a complete volume as it found it.
  const bool stores_header = context.mode != MODE_CHECK || vi.interrupted_update;
  if (!error && vi.v6_fd > 0 && opened_for_writing(vi.open_flags) && stores_header) {
    warn_about_unset_minimum(hdr);
    const bool marked = vi.v6_update_marked || vi.interrupted_update;
    // What an interrupted append left past the last whole entry goes.  The
    // header's entries checksum covers every appended entry: those go to
    // disk first, so that no crash leaves a header naming entries the file
    // lacks.
    if (vi.interrupted_update &&
        ::ftruncate(vi.v6_fd, static_cast<off_t>(vi.v6_entries_end)) != 0) {
      set_data_error(error, "error writing index header: %s", zemio_strerror(errno).c_str());
      result = -1;
    } else if (::fdatasync(vi.v6_fd) != 0) {
      set_data_error(error, "error writing index header: %s", zemio_strerror(errno).c_str());
      result = -1;
    } else if (store_header(vi, hdr, error) != 0) {
      result = -1;
    } else {
      if (::close(vi.v6_fd) != 0) {
        set_data_error(error, "error writing index header: %s", zemio_strerror(errno).c_str());
        result = -1;
      }
      vi.v6_fd = -1;
      // Only a header on disk that covers every entry lets the mark go.
      if (result == 0 && marked) {
        if (ErrorSlot failed = remove_file(index_v6_update_mark_name(vi.v6_path))) {
          error = std::move(failed);
          result = -1;
        } else if (ErrorSlot unsynced = sync_directory(vi.directory)) {
          error = std::move(unsynced);
          result = -1;
        } else {
          vi.v6_update_marked = false;
          vi.interrupted_update = false;
        }
      }
    }
  }
  close_file(vi);
  return result;
}

}  // namespace zemio
