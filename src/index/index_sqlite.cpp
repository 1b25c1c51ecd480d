/*
 * Keeps a volume's index in one SQLite database: a single header row, a row per tile added, the
 * brick sizes and checksums of compressed tiles, and free-form metadata. zemsql_index_open creates
 * or opens the file and, depending on the mode, loads the header and the metadata into the
 * caller's structures; tile rows and brick sizes are read by separate calls on the open index. The
 * header row also records the volume's state: creation stores it as being_written and
 * zemsql_index_close stores it again as complete, so a write cut short is recognised at the next
 * open.
 */
#include "index/index_sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/modes.h"
#include "base/runtime.h"
#include "index/fnv.h"

namespace zemio {

namespace {

// ---- Schema -------------------------------------------------------------

constexpr const char *CREATE_VOLUME_TABLE =
    "CREATE TABLE volume (\n"
    "  id INT1 UNSIGNED NOT NULL UNIQUE, -- always 1: the table holds one row\n"
    "  version INT2 UNSIGNED NOT NULL,\n"
    "  clean INT1 NOT NULL, -- 1 when the last write or update stopped cleanly\n"
    "  data_format INT2 UNSIGNED NOT NULL,\n"
    "  hdr_bytes INT4 UNSIGNED NOT NULL,\n"
    "  sample_bytes INT4 UNSIGNED NOT NULL,\n"
    "  samples_per_brick INT4 UNSIGNED NOT NULL,\n"
    "  file_count INT4 UNSIGNED NOT NULL,\n"
    "  max_file_size INT8 UNSIGNED NOT NULL,\n"
    "  survey_type INT2 UNSIGNED NOT NULL, -- survey type and increments come from the survey file\n"
    "  il_anchor INT4 NOT NULL, -- the known-good point on which the grid is anchored\n"
    "  cl_anchor INT4 NOT NULL,\n"
    "  sg_il_min INT4 NOT NULL, -- subgrid ranges\n"
    "  sg_il_max INT4 NOT NULL,\n"
    "  sg_cl_min INT4 NOT NULL,\n"
    "  sg_cl_max INT4 NOT NULL,\n"
    "  sg_fourth_min INT4 NOT NULL,\n"
    "  sg_fourth_max INT4 NOT NULL,\n"
    "  il_increment INT4 NOT NULL, -- subgrid increments\n"
    "  cl_increment INT4 NOT NULL,\n"
    "  fourth_field INT4 NOT NULL,\n"
    "  fourth_anchor INT4 NOT NULL,\n"
    "  fourth_increment INT4 NOT NULL,\n"
    "  max_bin_count INT2 UNSIGNED NOT NULL, -- maximum traces per location\n"
    "  il_min INT4 NOT NULL, -- limits of the tiles actually written\n"
    "  il_max INT4 NOT NULL,\n"
    "  cl_min INT4 NOT NULL,\n"
    "  cl_max INT4 NOT NULL,\n"
    "  fourth_min INT4 NOT NULL,\n"
    "  fourth_max INT4 NOT NULL,\n"
    "  trace_ns INT4 UNSIGNED NOT NULL,\n"
    "  trace_dt INT4 UNSIGNED NOT NULL,\n"
    "  trace_delrt INT4 NOT NULL, -- us or dm, not ms or m\n"
    "  il_tile_width INT4 UNSIGNED NOT NULL,\n"
    "  cl_tile_width INT4 UNSIGNED NOT NULL,\n"
    "  trace_count INT8 NOT NULL,\n"
    "  vertical_dimension INT2 UNSIGNED NOT NULL,\n"
    "  brick_indexed INT1 NOT NULL, -- brick- or tile-indexed volume\n"
    "  second_field INT2 UNSIGNED NOT NULL";
// The columns of compressed and gather-optimised volumes, which the tile
// library's tables do not have.
constexpr const char *FORMAT_COLUMNS =
    ",\n"
    "  compression INT1 UNSIGNED NOT NULL,\n"
    "  optimize_gathers INT1 UNSIGNED NOT NULL,\n"
    "  dct_target INT4 UNSIGNED NOT NULL";

// The key columns carry no UNIQUE constraint and no index: zemsql_index_add appends rows without
// looking for an earlier one with the same key, and zemsql_index_read_values passes on whatever
// rows it finds. Both name the columns, so their order here does not matter to them.
constexpr const char *CREATE_TILE_TABLE =
    "CREATE TABLE tile_index (\n"
    "  D1 INT4 NOT NULL, -- tile key\n"
    "  D2 INT4 NOT NULL,\n"
    "  D4 INT4 NOT NULL,\n"
    "  D5 INT4 NOT NULL,\n"
    "  part INT4 UNSIGNED NOT NULL, -- always 0\n"
    "  filenum INT4 UNSIGNED NOT NULL, -- data file number\n"
    "  offset INT8 UNSIGNED NOT NULL -- byte offset of the tile in that file\n"
    ")";

// A tile is identified here by offset and filenum rather than by its D1..D5 key. Nothing in the
// table keeps that pair unique; when two rows share it, the one read later replaces the earlier in
// memory.
constexpr const char *CREATE_BRICK_SIZES_TABLE =
    "CREATE TABLE brick_sizes_index (\n"
    "  offset INT8 UNSIGNED NOT NULL, -- the tile's offset, as in tile_index\n"
    "  filenum INT4 UNSIGNED NOT NULL, -- the tile's data file\n"
    "  start INT4 UNSIGNED NOT NULL, -- offset in the uncompressed tile of the first brick described\n"
    "  nr INT4 UNSIGNED NOT NULL, -- number of bricks described\n"
    "  sizes BLOB NOT NULL -- nr stored lengths, 32-bit, in the writer's byte order\n"
    ")";

// Checksums of the bytes each brick of a compressed tile is stored as
// (compressed, or raw when it did not shrink): what lets a read tell a
// damaged stored brick from a sound one before expanding it.  Volumes
// written before this table existed lack it and are read unchecked, as
// before.
constexpr const char *CREATE_BRICK_CHECKSUMS_TABLE =
    "CREATE TABLE brick_checksums_index (\n"
    "  offset INT8 UNSIGNED NOT NULL, -- the tile's offset, as in tile_index\n"
    "  filenum INT4 UNSIGNED NOT NULL, -- the tile's data file\n"
    "  start INT4 UNSIGNED NOT NULL, -- as in brick_sizes_index\n"
    "  checksums BLOB NOT NULL -- one 32-bit sum per brick of its stored bytes, writer's byte order\n"
    ")";

// UNIQUE on key is what turns the INSERT OR REPLACE of zemsql_metadata_set into a replacement;
// without it a second value for a key would become a second row.
constexpr const char *CREATE_METADATA_TABLE =
    "CREATE TABLE metadata (\n"
    "  key TEXT NOT NULL UNIQUE,\n"
    "  value BLOB -- any bytes, exact length\n"
    ")";

// PAGE_SIZE has to be set before the first table is made, as it takes effect while the database is
// still empty. With the journal off and no syncs, filling is quick but nothing can be rolled back
// after a crash; the state in the header row is what tells such a file from a finished one.
constexpr const char *CREATE_PRAGMAS =
    "pragma PAGE_SIZE=4096; pragma JOURNAL_MODE=off; pragma SYNCHRONOUS=0; "
    "pragma LOCKING_MODE=exclusive";
// Truncate mode leaves the journal file in place at zero length after a commit, which is why
// roll_back_interrupted_transaction treats an empty journal as nothing to do.
constexpr const char *OPEN_PRAGMAS = "pragma JOURNAL_MODE=truncate";

// ---- The header fields and their columns ---------------------------------

// Every stored field is moved as a 64-bit integer: widened by its own
// signedness when written, cut to its width when read.
struct header_column {
  // Serves both as the SQL column name and as the text find_header_column compares with, so
  // renaming an idx_hdr field listed below also changes the column the program looks for.
  const char *name;
  // Widening keeps the sign of the field's own type: an int32_t of -1 is stored as -1, a uint32_t
  // with all bits set as 4294967295.
  int64_t (*get)(const idx_hdr &);
  // The value is cut without a range check, so a column holding 4294967297 loads into a 32-bit
  // field as 1. Whether the result is usable has to be judged afterwards.
  void (*set)(idx_hdr &, int64_t);
};

// The lambdas capture nothing, so they convert to plain function pointers and the table can be
// constexpr. decltype picks the field's own type, so a field whose width changes needs no edit
// here.
#define HDR_COLUMN(field)                                                    \
  header_column {                                                            \
    #field, [](const idx_hdr &h) { return static_cast<int64_t>(h.field); }, \
        [](idx_hdr &h, int64_t v) { h.field = static_cast<decltype(h.field)>(v); } \
  }

// In the order the header row is written; `clean` goes between
// vertical_dimension and sg_il_min, `id` last.
constexpr header_column HEADER_COLUMNS[] = {
    HDR_COLUMN(version),          HDR_COLUMN(data_format),      HDR_COLUMN(hdr_bytes),
    HDR_COLUMN(sample_bytes),     HDR_COLUMN(samples_per_brick), HDR_COLUMN(file_count),
    HDR_COLUMN(max_file_size),    HDR_COLUMN(survey_type),      HDR_COLUMN(il_increment),
    HDR_COLUMN(cl_increment),     HDR_COLUMN(fourth_field),     HDR_COLUMN(fourth_increment),
    HDR_COLUMN(max_bin_count),    HDR_COLUMN(il_min),           HDR_COLUMN(il_max),
    HDR_COLUMN(cl_min),           HDR_COLUMN(cl_max),           HDR_COLUMN(fourth_min),
    HDR_COLUMN(fourth_max),       HDR_COLUMN(trace_ns),         HDR_COLUMN(trace_dt),
    HDR_COLUMN(trace_delrt),      HDR_COLUMN(il_tile_width),    HDR_COLUMN(cl_tile_width),
    HDR_COLUMN(trace_count),      HDR_COLUMN(il_anchor),        HDR_COLUMN(cl_anchor),
    HDR_COLUMN(fourth_anchor),    HDR_COLUMN(second_field),     HDR_COLUMN(vertical_dimension),
    HDR_COLUMN(sg_il_min),        HDR_COLUMN(sg_il_max),        HDR_COLUMN(sg_cl_min),
    HDR_COLUMN(sg_cl_max),        HDR_COLUMN(sg_fourth_min),    HDR_COLUMN(sg_fourth_max),
    HDR_COLUMN(brick_indexed),    HDR_COLUMN(compression),      HDR_COLUMN(optimize_gathers),
    HDR_COLUMN(dct_target),
};
#undef HDR_COLUMN

// Both header_insert_sql and zemsql_write_header test the loop index against this constant, which
// keeps names and bound values in step. With 30 columns ahead of it, `clean` is parameter 31 and
// sg_il_min becomes parameter 32.
constexpr size_t COLUMNS_BEFORE_CLEAN = 30;  // version .. vertical_dimension
// These columns are left out by shortening the count, not by name, so they must remain the last
// entries of HEADER_COLUMNS; a field appended after them would be dropped in place of compression.
constexpr size_t FORMAT_COLUMN_COUNT = 3;    // compression, optimize_gathers, dct_target: last

// The header columns a `volume` table has.
size_t stored_header_columns(const volume_index &vi) {
  // The table has 40 entries, so this gives 40 with the format columns and 37 without. `clean` and
  // `id` are not counted, since they are not idx_hdr fields.
  return std::size(HEADER_COLUMNS) - (vi.header_has_format_columns ? 0 : FORMAT_COLUMN_COUNT);
}

// Builds the column list and the parameter list side by side. For columns = 37 the statement has
// 39 parameters: 30 fields, `clean` as the 31st, the other 7 fields, then `id` as the 39th.
std::string header_insert_sql(size_t columns) {
  std::string names, params;
  int n = 0;
  auto add = [&](const char *name) {
    if (n) {
      names += ", ";
      params += ", ";
    }
    ++n;
    names += name;
    // SQLite treats "@7" as a name and numbers such parameters by first appearance, not by the
    // digits. Binding by position works because the names are issued in rising order from 1.
    params += "@" + std::to_string(n);
  };
  for (size_t i = 0; i < columns; ++i) {
    if (i == COLUMNS_BEFORE_CLEAN) add("clean");
    add(HEADER_COLUMNS[i].name);
  }
  add("id");
  // `id` is UNIQUE and bound to 1 each time, so OR REPLACE overwrites the existing row and the
  // table stays at one header row however often the state is stored.
  return "INSERT OR REPLACE INTO volume (" + names + ") VALUES (" + params + ")";
}

// Ignores letter case, as SQL column names do. Lengths are compared first because a string_view
// need not end in a zero byte, and a shorter name must not match as a prefix.
const header_column *find_header_column(std::string_view name) {
  for (const header_column &c : HEADER_COLUMNS)
    if (name.size() == std::strlen(c.name) && strncasecmp(c.name, name.data(), name.size()) == 0)
      return &c;
  // Columns with no idx_hdr field, such as `id`, end up here, and the header reader passes over
  // them.
  return nullptr;
}

// The equal-length test comes first so that strncasecmp stays within `a` and "D1" does not match a
// longer name that begins with it.
bool same_name(std::string_view a, const char *b) {
  return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Column number of every name wanted, -1 for the ones the row lacks.
template <size_t N>
std::array<int, N> column_positions(const sql_statement &stmt, const char *const (&names)[N]) {
  // Lets the row readers work with "select *" whatever the column order. For a table laid out as
  // (offset, D1) and the names {"D1", "offset"} the result is {1, 0}. When a name occurs twice the
  // first column wins.
  std::array<int, N> positions;
  positions.fill(-1);
  for (int c = 0; c < stmt.column_count(); ++c)
    for (size_t i = 0; i < N; ++i)
      if (positions[i] < 0 && same_name(stmt.column_name(c), names[i])) positions[i] = c;
  return positions;
}

// A column the table lacks reads as 0, so an absent column is not an error by itself.
int64_t column_or_zero(const sql_statement &stmt, int position) {
  return position < 0 ? 0 : stmt.column_int64(position);
}

// ---- Small helpers ----------------------------------------------------------

bool is_creating(int flags) { return (flags & O_CREAT) != 0; }
// The access mode is a value within O_ACCMODE rather than a single bit, so it has to be masked and
// compared; O_WRONLY does not count as read-write.
bool is_read_write(int flags) { return (flags & O_ACCMODE) == O_RDWR; }

// Any failure of stat counts as absent, and another process may create the file right afterwards.
// The O_EXCL open in create_database_file is what finally decides.
bool file_exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void close_connection(volume_index &vi) { vi.db.close(); }

// The result is kept in a static, so a failed initialisation is not tried again: later opens
// report the same code. call_once makes threads that arrive together wait for the one running it.
int init_sqlite_once(ErrorSlot &error) {
  static std::once_flag once;
  static int result = SQLITE_OK;
  std::call_once(once, [] { result = sqlite3_initialize(); });
  if (result == SQLITE_OK) return 0;
  set_data_error(error, "Index initialisation failed: %d", result);
  return -1;
}

// Runs a statement text without parameters; the failure message is SQLite's.
int exec(volume_index &vi, const char *sql, std::string &message) {
  // SQLite allocates this text and the caller owns it, so it is copied into `message` before
  // sqlite3_free. It can be null even on failure, hence the fallback to sqlite3_errstr; freeing
  // null does nothing.
  char *text = nullptr;
  const int rc = sqlite3_exec(vi.db.get(), sql, nullptr, nullptr, &text);
  if (rc != SQLITE_OK) message = text ? text : sqlite3_errstr(rc);
  sqlite3_free(text);
  return rc;
}

// The database file is made here with O_EXCL, so that of two writers
// racing to create the same volume only one can win; SQLite then opens the
// empty file as a new database.
int create_database_file(const std::string &path, ErrorSlot &error) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
  if (fd < 0) {
    // EEXIST is the ordinary outcome when the volume is already there or another writer came
    // first, so it gets its own message instead of a system error text.
    if (errno == EEXIST)
      set_system_error(error, "A volume of that type and name already exists");
    else
      set_system_error(error, "error %s index %s: %s", "creating", path.c_str(),
                       std::strerror(errno));
    return -1;
  }
  ::close(fd);
  return 0;
}

// An update killed inside a transaction leaves a hot journal beside the
// database, which only a connection that may write can roll back; a
// read-only open would fail on it ("attempt to write a readonly
// database").  A short read-write connection rolls it back first, when the
// files allow it; otherwise the read-only open reports what it meets.
void roll_back_interrupted_transaction(const std::string &path) {
  struct stat st;
  // A missing journal and an empty one both mean that no transaction is pending, so the extra
  // connection is opened just when there is something to roll back.
  if (::stat((path + "-journal").c_str(), &st) != 0 || st.st_size == 0) return;
  sql_connection db;
  if (db.open(path, SQLITE_OPEN_READWRITE) != SQLITE_OK) return;
  // Opening a database does not touch its journal; SQLite rolls a hot one back when the file is
  // first read, and this query forces that read. The result is ignored because the open that
  // follows meets any remaining problem itself.
  sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
}

// With metadata_only set, just the metadata table is made: no volume table exists then and no
// header is stored. On failure the tables already made stay in the file, and zemsql_index_open
// closes the connection.
int create_tables(const index_context &context, volume_index &vi, const idx_hdr &hdr,
                  bool metadata_only, ErrorSlot &error) {
  std::string message;
  if (!metadata_only) {
    vi.header_has_format_columns = !context.tile_library;
    // CREATE_VOLUME_TABLE ends without its closing parenthesis so that the format columns can be
    // appended; the "\n)" closes the statement in either case.
    const std::string volume_table = std::string(CREATE_VOLUME_TABLE) +
                                     (vi.header_has_format_columns ? FORMAT_COLUMNS : "") + "\n)";
    if (exec(vi, volume_table.c_str(), message) != SQLITE_OK) {
      set_data_error(error, "creating volume index table: %s", message.c_str());
      return -1;
    }
    if (exec(vi, CREATE_TILE_TABLE, message) != SQLITE_OK) {
      set_data_error(error, "creating tile index table: %s", message.c_str());
      return -1;
    }
    if (!context.tile_library && exec(vi, CREATE_BRICK_SIZES_TABLE, message) != SQLITE_OK) {
      set_data_error(error, "creating brick size index table: %s", message.c_str());
      return -1;
    }
    if (exec(vi, CREATE_BRICK_CHECKSUMS_TABLE, message) != SQLITE_OK) {
      set_data_error(error, "creating brick checksum table: %s", message.c_str());
      return -1;
    }
    // zemsql_brick_sizes_add skips checksums while this flag is false, so it has to be set here
    // for a table that was just created; read_brick_checksums sets it for an existing index.
    vi.has_brick_checksums = true;
    // Stored as soon as the volume's tables exist and before any tile row, so an interrupted write
    // leaves a row that says being_written. It needs header_has_format_columns, set above, to
    // choose the statement that fits the table.
    if (zemsql_write_header(vi, hdr, volume_state::being_written, error) != 0) return -1;
  }
  if (exec(vi, CREATE_METADATA_TABLE, message) != SQLITE_OK) {
    set_data_error(error, "creating metadata table: %s", message.c_str());
    return -1;
  }
  return 0;
}

// `required`: a database without a metadata table is refused (the tile
// library's rule) instead of read as having no metadata.
int read_metadata(volume_index &vi, bool required, ErrorSlot &error) {
  // With `required` set the lookup is skipped, and a missing table shows up as a failed prepare of
  // the SELECT further down. Otherwise absence is told apart from a read error first.
  if (!required) {
    sql_statement lookup;
  if (lookup.prepare(vi.db,
                     "SELECT name FROM sqlite_master WHERE type='table' AND name='metadata'") !=
      SQLITE_OK) {
      set_data_error(error, "failed to lookup metadata table: %s", vi.db.message().c_str());
      return -1;
    }
    const int found = lookup.step();
    if (found != SQLITE_ROW && found != SQLITE_DONE) {
      set_data_error(error, "error looking up metadata table: %s", vi.db.message().c_str());
      return -1;
    }
    lookup.finalize();
    if (found == SQLITE_DONE) return 0;
  }

  sql_statement rows;
  if (rows.prepare(vi.db, "SELECT key, value FROM metadata") != SQLITE_OK) {
    set_data_error(error, "failed preparing to read metadata: %s", vi.db.message().c_str());
    return -1;
  }
  int rc;
  while ((rc = rows.step()) == SQLITE_ROW) {
    if (rows.column_is_null(0)) continue;  // a key is required; such a row names nothing
    // Values are taken as raw bytes with their length, so zero bytes inside a value survive.
    // Entries already in the map are kept unless a row has the same key.
    vi.metadata.insert_or_assign(rows.column_bytes(0), rows.column_bytes(1));
  }
  if (rc != SQLITE_DONE) {
    set_data_error(error, "error reading metadata: %s", vi.db.message().c_str());
    return -1;
  }
  return 0;
}

// A mode left out, such as MODE_MD_SET or MODE_METADATA, gets the metadata alone when it opens an
// existing index; the caller's header is then left as it was passed in.
bool loads_header(int mode) {
  return mode == MODE_READ || mode == MODE_UPDATE || mode == MODE_SUMMARY || mode == MODE_MERGE ||
         mode == MODE_CHECK;
}

// The check stores the header only to mark complete again a volume whose
// update was interrupted, and only when it found every tile sound.
bool stores_header_on_close(int mode, const volume_index &vi) {
  // interrupted_update comes from the state found at open, so checking a volume that was already
  // complete leaves its header row untouched.
  return mode == MODE_WRITE || mode == MODE_UPDATE || mode == MODE_MERGE ||
         (mode == MODE_CHECK && vi.interrupted_update);
}

// Serves metadata requests on a volume whose SQLite index could not be opened: a separate database
// holding nothing but metadata is created beside it, under the name index_file_name gives.
int open_metadata_only_instead(const index_context &context, volume_index &vi, idx_hdr &hdr,
                               ErrorSlot &error) {
  ZEMIO_DEBUG("*** creating new SQL index for metadata in old volume\n");
  const std::string name = index_file_name(context, vi.directory);
  if (file_exists(name)) {
    set_system_error(error, "A volume of that type and name already exists");
    return -1;
  }
  // From here on vi refers to the new file, so later error messages and the close concern that
  // one.
  vi.sqlite_path = name;
  // Passing true for metadata_only also ends the recursion, since zemsql_index_open falls back to
  // this function just when that argument is false.
  return zemsql_index_open(context, vi, hdr, O_CREAT | O_EXCL | O_RDWR, true, error);
}

}  // namespace

// ---- Open and close -------------------------------------------------------

int zemsql_index_open(const index_context &context, volume_index &vi, idx_hdr &hdr, int flags,
                      bool metadata_only, ErrorSlot &error) {
  // Returns 0 with vi.db open, or -1 with the error set. What gets loaded depends on context.mode
  // and not on flags, while flags decide between creating and opening and between read-only and
  // read-write.
  if (init_sqlite_once(error) != 0) return -1;

  const bool creating = is_creating(flags);
  int sqlite_flags;
  if (creating) {
    if (create_database_file(vi.sqlite_path, error) != 0) return -1;
    sqlite_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  } else {
    // Anything but O_RDONLY opens read-write. SQLITE_OPEN_CREATE is left out, so a missing file
    // makes the open fail instead of producing an empty database.
    sqlite_flags = (flags & O_ACCMODE) == O_RDONLY ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    // SQLite would open a named pipe (or a device) and wait on it.  A
    // directory it refuses by itself.
    struct stat st {};
    // When stat fails the check is passed over and the SQLite open below reports the problem, or
    // triggers the metadata fallback.
    if (::stat(vi.sqlite_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISDIR(st.st_mode)) {
      set_system_error(error, "index file %s is not a regular file", vi.sqlite_path.c_str());
      return -1;
    }
    // A read-write connection rolls back a hot journal by itself at its first read, so the extra
    // step is needed for read-only opens alone.
    if (sqlite_flags == SQLITE_OPEN_READONLY) roll_back_interrupted_transaction(vi.sqlite_path);
  }

  if (vi.db.open(vi.sqlite_path, sqlite_flags) != SQLITE_OK) {
    // The failed connection is closed before the fallback, because the recursive call opens the
    // same vi.db again on another path.
    if (!metadata_only && (context.mode == MODE_MD_SET || context.mode == MODE_METADATA)) {
      close_connection(vi);
      return open_metadata_only_instead(context, vi, hdr, error);
    }
    set_system_error(error, "error %s index %s: %s", creating ? "creating" : "opening",
                     vi.sqlite_path.c_str(), vi.db.message().c_str());
    close_connection(vi);
    return -1;
  }

  std::string message;
  if (exec(vi, creating ? CREATE_PRAGMAS : OPEN_PRAGMAS, message) != SQLITE_OK) {
    set_data_error(error, "setting pragmas: %s", message.c_str());
    close_connection(vi);
    return -1;
  }

  int rc = 0;
  if (creating)
    rc = create_tables(context, vi, hdr, metadata_only, error);
  else if (loads_header(context.mode)) {
    volume_state state = volume_state::complete;
    // The version limit is 8 when context.tile_library is set, so a version 9 volume is refused
    // there even if ZEMSQL_MAX_VERSION admits it. Accepting an interrupted update is reserved for
    // MODE_CHECK; other modes fail with a message that points to the check.
    rc = read_master_volume_db(vi, hdr, error, context.mode == MODE_CHECK, &state,
                               context.tile_library ? 8 : ZEMSQL_MAX_VERSION);
    // Can become true in MODE_CHECK alone, because in other modes the read has already failed on
    // such a volume. It tells zemsql_index_close to store the header as complete if no error is
    // raised meanwhile.
    vi.interrupted_update = state == volume_state::being_updated;
  }
  // A database being created has an empty metadata table, so there is nothing to read.
  if (rc == 0 && !creating) rc = read_metadata(vi, context.tile_library, error);
  if (rc != 0) close_connection(vi);
  return rc;
}

int zemsql_index_close(const index_context &context, volume_index &vi, const idx_hdr &hdr,
                       ErrorSlot &error) {
  int result = 0;
  // Beside a binary index this database holds metadata only; the header
  // belongs to the binary file, which stores it when it closes.
  const bool holds_header = vi.v6_fd <= 0;
  // An error already recorded suppresses the header write, so the row keeps its earlier state and
  // the next open reports the volume as incomplete. Storing `complete` after a failed run would
  // vouch for tiles that may be missing.
  if (!error && holds_header && is_read_write(vi.open_flags) &&
      stores_header_on_close(context.mode, vi)) {
    // The header is what marks the volume complete; if it cannot be stored
    // the volume is not usable and the caller must hear about it.  Rows
    // were written without syncs while the volume was being filled; the
    // row that vouches for them is committed with a full sync, which puts
    // the whole database file on stable storage before close returns.
    std::string pragma_message;
    if (exec(vi, "pragma SYNCHRONOUS=FULL", pragma_message) != SQLITE_OK) {
      set_data_error(error, "setting pragmas: %s", pragma_message.c_str());
      result = -1;
    } else if (zemsql_write_header(vi, hdr, volume_state::complete, error) != 0) {
      result = -1;
    }
  }
  std::string message;
  // The connection is closed whether or not the header was stored. A failure here is printed as a
  // warning and returned as -1, but is not put in `error`.
  if (vi.db.close(&message) != SQLITE_OK) {
    print_warning("error closing index (%s): %s\n", vi.sqlite_path.c_str(), message.c_str());
    result = -1;
  }
  return result;
}

// ---- Header -------------------------------------------------------------------

int zemsql_write_header(volume_index &vi, const idx_hdr &hdr, volume_state state,
                        ErrorSlot &error) {
  // Beside a binary index the database holds metadata only: it has no
  // volume table, and the header belongs to the binary file.
  if (vi.v6_fd > 0) return 0;
  // Both texts depend on nothing but the constant column table, so each is built once, at the
  // first call, and shared by later ones.
  static const std::string full_row = header_insert_sql(std::size(HEADER_COLUMNS));
  static const std::string short_row =
      header_insert_sql(std::size(HEADER_COLUMNS) - FORMAT_COLUMN_COUNT);
  const size_t columns = stored_header_columns(vi);
  // The statement must match the table: naming the format columns in a table that lacks them would
  // make the prepare fail.
  const std::string &sql = vi.header_has_format_columns ? full_row : short_row;
  sql_statement stmt;
  if (stmt.prepare(vi.db, sql) != SQLITE_OK) {
    set_data_error(error, "error prepping main index header %s: %s", vi.sqlite_path.c_str(),
                   vi.db.message().c_str());
    return -1;
  }
  // Parameters count from 1, so the counter is raised before each bind. The loop repeats the order
  // of header_insert_sql exactly, including where `clean` goes in; a change to one needs the same
  // change in the other.
  int param = 0;
  for (size_t i = 0; i < columns; ++i) {
    if (i == COLUMNS_BEFORE_CLEAN) stmt.bind_int64(++param, static_cast<int64_t>(state));
    stmt.bind_int64(++param, HEADER_COLUMNS[i].get(hdr));
  }
  stmt.bind_int64(++param, 1);  // id

  if (stmt.step() != SQLITE_DONE) {
    set_system_error(error, "error writing main index header %s: %s", vi.sqlite_path.c_str(),
                     vi.db.message().c_str());
    return -1;
  }
  if (stmt.finalize() != SQLITE_OK) {
    set_system_error(error, "error finalising main index header %s: %s", vi.sqlite_path.c_str(),
                     vi.db.message().c_str());
    return -1;
  }
  return 0;
}

namespace {

// The single number a query returns, or nothing when it cannot be run.
std::optional<int64_t> single_number(volume_index &vi, const char *sql) {
  // An empty optional compares unequal to 0, so in the callers below a query that fails counts as
  // "not known to be empty" and the general error message is used.
  sql_statement stmt;
  if (stmt.prepare(vi.db, sql) != SQLITE_OK || stmt.step() != SQLITE_ROW) return std::nullopt;
  return stmt.column_int64(0);
}

// A write makes its index file (empty), then the volume table and the
// other tables, and only then stores its first header row, before any
// tile.  Killed in between, it leaves a file with no table at all, or a
// volume table without a row and no tile row: nothing else makes either,
// so such an index is named as the interrupted write it is.  An index
// that lost its header some other way (its tables dropped or its row
// deleted after tiles were written) keeps the messages that say so.
bool no_table_yet(volume_index &vi) {
  return single_number(vi, "SELECT count(*) FROM sqlite_master") == int64_t{0};
}

// A missing tile_index table counts as having no tile, since a write can stop between creating the
// volume table and creating this one. The table is looked up first because counting rows in an
// absent table would just fail.
bool no_tile_yet(volume_index &vi) {
  const std::optional<int64_t> tables = single_number(
      vi, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='tile_index'");
  if (tables == int64_t{0}) return true;
  return single_number(vi, "SELECT count(*) FROM tile_index") == int64_t{0};
}

}  // namespace

// Fills hdr from the header row once that row has passed the checks below; on -1 the caller's hdr
// is unchanged. With max_version = 8, for example, a row of version 9 is refused.
int read_master_volume_db(volume_index &vi, idx_hdr &hdr, ErrorSlot &error,
                          bool accept_interrupted_update, volume_state *state,
                          uint32_t max_version) {
  static constexpr const char *INCOMPLETE =
      "This volume is incomplete; \"zemio write\" was interrupted before it finished.  Remove "
      "it and write it again.";
  sql_statement stmt;
  if (stmt.prepare(vi.db, "select * from volume") != SQLITE_OK) {
    // A binary index already supplied the header; this database carries
    // metadata only.
    if (hdr.version != 0) return 0;
    // The message is copied now because no_table_yet runs another query on the same connection,
    // which replaces SQLite's last error text.
    const std::string why = vi.db.message();
    if (no_table_yet(vi))
      set_system_error(error, "%s", INCOMPLETE);
    else
      set_system_error(error, "couldn't read zemio index: %s", why.c_str());
    return -1;
  }
  const int rc = stmt.step();
  if (rc == SQLITE_DONE) {
    stmt.finalize();
    if (no_tile_yet(vi))
      set_system_error(error, "%s", INCOMPLETE);
    else
      set_system_error(error, "No data found in zemio index header (%s)", vi.sqlite_path.c_str());
    return -1;
  }
  if (rc != SQLITE_ROW) {
    set_data_error(error, "reading main index header (%s): %s", vi.sqlite_path.c_str(),
                   vi.db.message().c_str());
    return -1;
  }
  if (stmt.column_count() == 0) {
    set_system_error(error, "%s", INCOMPLETE);
    return -1;
  }

  // Read into a copy: a refused row must not leave a half-loaded header.
  idx_hdr loaded = hdr;
  // Columns are matched by name, so their order is free and unknown ones are ignored. A field with
  // no column keeps the value the caller's hdr had, because `loaded` began as a copy of it.
  int64_t clean = 0;
  // A row without them (written by the tile library) is rewritten without
  // them too.
  bool format_columns = false;
  for (int c = 0; c < stmt.column_count(); ++c) {
    const std::string_view name = stmt.column_name(c);
    // compression stands for all the format columns, which are created together; finding it is
    // enough to choose the long INSERT later.
    if (same_name(name, "compression")) format_columns = true;
    if (same_name(name, "clean"))
      clean = stmt.column_int64(c);
    else if (const header_column *column = find_header_column(name))
      column->set(loaded, stmt.column_int64(c));
  }
  const bool interrupted_update = clean == static_cast<int64_t>(volume_state::being_updated);
  // Tested before the general check on `clean`, so an interrupted update gets the advice to run
  // the check, while any other state that is not complete is reported as an unfinished write.
  if (interrupted_update && !accept_interrupted_update) {
    set_system_error(error,
                     "This volume is incomplete; \"zemio update\" was interrupted before it "
                     "finished.  \"zemio check file=%s\" checks every tile and, when all are "
                     "sound, marks it complete again.",
                     vi.directory.c_str());
    return -1;
  }
  if (clean != static_cast<int64_t>(volume_state::complete) && !interrupted_update) {
    set_system_error(error, "%s", INCOMPLETE);
    return -1;
  }
  // Written ahead of the remaining checks, so the caller may rely on it just when the function
  // returns 0.
  if (state)
    *state = interrupted_update ? volume_state::being_updated : volume_state::complete;
  if (loaded.version > max_version) {
    set_system_error(error,
                     "This volume was written with a newer version of zemio (index version %d).  "
                     "This version of zemio is too old to open it.",
                     static_cast<int>(loaded.version));
    return -1;
  }
  // A further step has to find no second row. `id` is unique but its value is not restricted by
  // the table, so two rows with different ids could exist, and neither could be trusted as the
  // header.
  if (stmt.step() != SQLITE_DONE) {
    set_data_error(error, "more than one header in zemio index (%s)", vi.sqlite_path.c_str());
    return -1;
  }
  if (stmt.finalize() != SQLITE_OK) {
    set_data_error(error, "reading main index header (%s): %s", vi.sqlite_path.c_str(),
                   vi.db.message().c_str());
    return -1;
  }
  // The caller's header and the column flag change together and last, after the whole statement
  // has finished without error.
  hdr = loaded;
  // A later header write uses this flag to pick the statement with the same columns as the row
  // just read.
  vi.header_has_format_columns = format_columns;
  return 0;
}

// ---- Tile rows ------------------------------------------------------------------

int zemsql_index_add(volume_index &vi, const tile_t &tile, ErrorSlot &error) {
  // Appends one row and does not check for an existing tile with the same key. The statement is
  // prepared anew on each call and `part` is written as a constant 0.
  const char *where = vi.sqlite_path.c_str();
  sql_statement stmt;
  if (stmt.prepare(vi.db,
                   "INSERT INTO tile_index (D1, D2, D4, D5, offset, filenum, part) "
                   "VALUES (@1, @2, @3, @4, @5, @6, 0)") != SQLITE_OK) {
    set_data_error(error, "preparing to write tile index entry (%s): %s", where,
                   vi.db ? vi.db.message().c_str() : "no index is open");
    return -1;
  }
  stmt.bind_int64(1, tile.D1);
  stmt.bind_int64(2, tile.D2);
  stmt.bind_int64(3, tile.D4);
  stmt.bind_int64(4, tile.D5);
  // SQLite integers are signed 64-bit, so an offset of 2^63 or more would be stored as a negative
  // number; the cast in zemsql_index_read_values turns it back into the same offset.
  stmt.bind_int64(5, static_cast<int64_t>(tile.offset));
  stmt.bind_int64(6, tile.filenum);
  if (stmt.step() != SQLITE_DONE) {
    set_system_error(error, "error writing tile index entry (%s): %s", where,
                     vi.db.message().c_str());
    return -1;
  }
  if (stmt.finalize() != SQLITE_OK) {
    set_data_error(error, "error finishing tile index entry (%s): %s", where,
                   vi.db.message().c_str());
    return -1;
  }
  return 0;
}

// Streams the table to the callback without collecting it. The query has no ORDER BY, so the
// callback must not depend on the order in which tiles arrive.
int zemsql_index_read_values(volume_index &vi, const tile_handler &callback, ErrorSlot &error) {
  sql_statement stmt;
  if (stmt.prepare(vi.db, "select * from tile_index") != SQLITE_OK) {
    set_data_error(error, "failed preparing to read index: %s",
                   vi.db ? vi.db.message().c_str() : "no index is open");
    return -1;
  }
  // The positions in this list are the indexes used on `at` below, so the two must be changed
  // together.
  static constexpr const char *NAMES[] = {"D1", "D2", "D4", "D5", "filenum", "offset"};
  const auto at = column_positions(stmt, NAMES);
  // One tile_t is refilled for each row, so anything to be kept beyond the callback has to be
  // copied by it.
  tile_t tile;
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    tile.D1 = static_cast<int32_t>(column_or_zero(stmt, at[0]));
    tile.D2 = static_cast<int32_t>(column_or_zero(stmt, at[1]));
    tile.D4 = static_cast<int32_t>(column_or_zero(stmt, at[2]));
    tile.D5 = static_cast<int32_t>(column_or_zero(stmt, at[3]));
    tile.filenum = static_cast<uint32_t>(column_or_zero(stmt, at[4]));
    tile.offset = static_cast<uint64_t>(column_or_zero(stmt, at[5]));
    tile.file_valid = 1;
    // A non-zero return ends the scan at once with -1. No message is added here, so explaining the
    // failure is left to the callback.
    if (callback(tile, error) != 0) return -1;
  }
  if (rc != SQLITE_DONE) {
    set_data_error(error, "error reading tile index: %s", vi.db.message().c_str());
    return -1;
  }
  if (stmt.finalize() != SQLITE_OK) {
    set_data_error(error, "error finalising tile index read: %s", vi.db.message().c_str());
    return -1;
  }
  return 0;
}

// ---- Brick sizes ------------------------------------------------------------------

zemsql_brick_sizes zemsql_brick_sizes_alloc(uint32_t nr) {
  // Makes room for nr sizes, all zero until the caller fills them in; checksums and the tile's
  // position are not set here.
  zemsql_brick_sizes record;
  record.sizes.assign(nr, 0);
  return record;
}

// Writes the sizes row first and then, if there are any, the matching checksums row. Only the
// database changes: vi.brick_sizes is not updated, so a lookup on the same vi will not find the
// new record.
int zemsql_brick_sizes_add(volume_index &vi, const zemsql_brick_sizes &record, ErrorSlot &error) {
  const char *where = vi.sqlite_path.c_str();
  sql_statement stmt;
  if (stmt.prepare(vi.db,
                   "INSERT INTO brick_sizes_index (offset, filenum, start, nr, sizes) "
                   "VALUES (@1, @2, @3, @4, @5)") != SQLITE_OK) {
    set_data_error(error, "preparing to write tile index entry (%s): %s", where,
                   vi.db ? vi.db.message().c_str() : "no index is open");
    return -1;
  }
  stmt.bind_int64(1, static_cast<int64_t>(record.offset));
  stmt.bind_int64(2, record.filenum);
  stmt.bind_int64(3, record.start);
  stmt.bind_int64(4, record.nr());
  // The array is stored as it lies in memory, 4 bytes per brick: 3 bricks give a 12-byte blob. The
  // reader checks that length against `nr`.
  stmt.bind_blob(5, record.sizes.data(), record.sizes.size() * sizeof(uint32_t));
  if (stmt.step() != SQLITE_DONE) {
    set_system_error(error, "error writing brick sizes index entry (%s): %s", where,
                     vi.db.message().c_str());
    return -1;
  }
  if (stmt.finalize() != SQLITE_OK) {
    set_data_error(error, "error finishing brick sizes index entry (%s): %s", where,
                   vi.db.message().c_str());
    return -1;
  }
  // A volume without the checksum table, or a record for which no sums were made, is complete with
  // its sizes row alone, so this is a success.
  if (!vi.has_brick_checksums || record.checksums.empty()) return 0;
  sql_statement sums;
  if (sums.prepare(vi.db,
                   "INSERT INTO brick_checksums_index (offset, filenum, start, checksums) "
                   "VALUES (@1, @2, @3, @4)") != SQLITE_OK) {
    set_data_error(error, "preparing to write brick checksums (%s): %s", where,
                   vi.db.message().c_str());
    return -1;
  }
  sums.bind_int64(1, static_cast<int64_t>(record.offset));
  sums.bind_int64(2, record.filenum);
  sums.bind_int64(3, record.start);
  sums.bind_blob(4, record.checksums.data(), record.checksums.size() * sizeof(uint32_t));
  if (sums.step() != SQLITE_DONE || sums.finalize() != SQLITE_OK) {
    set_system_error(error, "error writing brick checksums (%s): %s", where,
                     vi.db.message().c_str());
    return -1;
  }
  return 0;
}

namespace {

// False means either that the table is absent or that the lookup failed; the caller has to look at
// `error` to tell the two apart.
bool table_exists(volume_index &vi, const char *name, ErrorSlot &error) {
  sql_statement lookup;
  if (lookup.prepare(vi.db, "SELECT name FROM sqlite_master WHERE type='table' AND name=@1") !=
      SQLITE_OK) {
    set_data_error(error, "failed to look up table %s: %s", name, vi.db.message().c_str());
    return false;
  }
  lookup.bind_text(1, name);
  const int found = lookup.step();
  if (found != SQLITE_ROW && found != SQLITE_DONE)
    set_data_error(error, "error looking up table %s: %s", name, vi.db.message().c_str());
  return found == SQLITE_ROW;
}

// Gives each loaded sizes record the checksums stored for it.  A row that
// does not describe the bricks of its sizes record is a damaged index.
int read_brick_checksums(volume_index &vi, ErrorSlot &error) {
  // The flag is also used by later writes: a volume opened without the table gets no checksum rows
  // from zemsql_brick_sizes_add.
  vi.has_brick_checksums = table_exists(vi, "brick_checksums_index", error);
  if (error) return -1;
  if (!vi.has_brick_checksums) return 0;
  sql_statement stmt;
  if (stmt.prepare(vi.db, "SELECT offset, filenum, start, checksums FROM brick_checksums_index") !=
      SQLITE_OK) {
    set_data_error(error, "failed preparing to read brick checksums: %s", vi.db.message().c_str());
    return -1;
  }
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    const uint64_t offset = static_cast<uint64_t>(stmt.column_int64(0));
    const uint32_t filenum = static_cast<uint32_t>(stmt.column_int64(1));
    // Kept in 64 bits instead of being cut to 32, so a damaged value such as 4294967296 does not
    // turn into 0 and pass the comparison with record.start.
    const int64_t start = stmt.column_int64(2);
    const std::string blob = stmt.column_bytes(3);
    const auto found = vi.brick_sizes.find(brick_sizes_key{offset, filenum});
    // Sums of a tile whose sizes row is gone describe nothing that is read.
    if (found == vi.brick_sizes.end()) continue;
    zemsql_brick_sizes &record = found->second;
    // A record of 5 bricks starting at 0 needs a row with start 0 and a blob of exactly 20 bytes.
    // This equality is also what bounds the memcpy below, whose target is sized from the record
    // and not from the blob.
    if (start != record.start || blob.size() != uint64_t{record.nr()} * sizeof(uint32_t)) {
      set_system_error(error,
                       "volume index is corrupt: the brick checksums of the tile at filenum %u, "
                       "offset %llu describe %zu bytes of bricks from %lld, its sizes %u bricks "
                       "from %u",
                       filenum, static_cast<unsigned long long>(offset), blob.size(),
                       static_cast<long long>(start), record.nr(), record.start);
      return -1;
    }
    record.checksums.resize(record.nr());
    if (!blob.empty()) std::memcpy(record.checksums.data(), blob.data(), blob.size());
  }
  if (rc != SQLITE_DONE) {
    set_data_error(error, "error reading brick checksums: %s", vi.db.message().c_str());
    return -1;
  }
  return 0;
}

}  // namespace

// Loads vi.brick_sizes from the sizes table and then attaches the checksums. A failure partway
// returns -1 and leaves the records read so far in the map.
int zemsql_read_brick_sizes(volume_index &vi, ErrorSlot &error) {
  sql_statement stmt;
  if (stmt.prepare(vi.db, "select * from brick_sizes_index") != SQLITE_OK) {
    set_data_error(error, "failed preparing to read brick size index: %s",
                   vi.db ? vi.db.message().c_str() : "no index is open");
    return -1;
  }
  static constexpr const char *NAMES[] = {"offset", "filenum", "start", "nr", "sizes"};
  const auto at = column_positions(stmt, NAMES);
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    zemsql_brick_sizes record;
    record.offset = static_cast<uint64_t>(column_or_zero(stmt, at[0]));
    record.filenum = static_cast<uint32_t>(column_or_zero(stmt, at[1]));
    record.start = static_cast<uint32_t>(column_or_zero(stmt, at[2]));
    // The count stays in 64 bits until it has been checked, so a negative or oversized value is
    // caught and not wrapped. A count of 3 is accepted with a 12-byte blob and refused with one of
    // 8 or 16.
    const int64_t nr = column_or_zero(stmt, at[3]);
    // If the `sizes` column is missing the blob is taken as empty, and the length check then
    // refuses any row that claims one brick or more.
    const std::string blob = at[4] < 0 ? std::string() : stmt.column_bytes(at[4]);
    // The row is only usable when the blob holds exactly the sizes it
    // claims; anything else would mean reading past it or trusting junk.
    if (nr < 0 || nr > UINT32_MAX || blob.size() != static_cast<uint64_t>(nr) * sizeof(uint32_t)) {
      set_system_error(error,
                       "brick size index is corrupt: entry for filenum %u, offset %llu has %lld "
                       "bytes of sizes for %lld bricks",
                       record.filenum, static_cast<unsigned long long>(record.offset),
                       static_cast<long long>(blob.size()), static_cast<long long>(nr));
      return -1;
    }
    record.sizes.resize(static_cast<size_t>(nr));
    if (nr > 0) std::memcpy(record.sizes.data(), blob.data(), blob.size());
    // The key is copied out before the record is moved into the map, so it does not depend on a
    // moved-from object.
    const brick_sizes_key key{record.offset, record.filenum};
    vi.brick_sizes.insert_or_assign(key, std::move(record));
  }
  if (rc != SQLITE_DONE) {
    set_data_error(error, "error reading tile index: %s", vi.db.message().c_str());
    return -1;
  }
  if (stmt.finalize() != SQLITE_OK) {
    set_data_error(error, "error finalising tile index read: %s", vi.db.message().c_str());
    return -1;
  }
  // This has to come last: checksums are attached to size records already in the map, and sums
  // with no matching record are skipped.
  return read_brick_checksums(vi, error);
}

// The result points into vi.brick_sizes and belongs to vi. Arguments come as filenum, offset while
// the key is built as offset, filenum, so the two are easily swapped.
const zemsql_brick_sizes *zemsql_brick_sizes_lookup(const volume_index &vi, uint32_t filenum,
                                                    uint64_t offset) {
  const auto found = vi.brick_sizes.find(brick_sizes_key{offset, filenum});
  return found == vi.brick_sizes.end() ? nullptr : &found->second;
}

// Copies the brick sizes of one tile from the input volume's memory into this volume's database,
// together with any checksums. The tile's own row in tile_index is not written here.
int zemsql_carry_tile_rows(volume_index &vi, const idx_hdr &hdr, const volume_index &input,
                           const tile_t &stored, uint32_t filenum_shift, ErrorSlot &error) {
  if (!index_compression_enabled(hdr)) return 0;
  // The lookup uses the tile's file number in the input volume, so `stored` must be passed before
  // its filenum is shifted.
  const zemsql_brick_sizes *sizes = zemsql_brick_sizes_lookup(input, stored.filenum, stored.offset);
  if (!sizes) {
    set_data_error(error, "tile %s didn't have a brick sizes entry at filenum=%u, offset=%llu",
                   tile_string(stored).c_str(), stored.filenum,
                   static_cast<unsigned long long>(stored.offset));
    return -1;
  }
  zemsql_brick_sizes moved = *sizes;
  // The copy is changed and the input's record stays as it was. With a shift of 5, a tile in file
  // 2 is recorded in file 7 at the same offset.
  moved.filenum += filenum_shift;
  return zemsql_brick_sizes_add(vi, moved, error);
}

// ---- Metadata ------------------------------------------------------------------------

std::vector<std::string> zemsql_metadata_list(const volume_index &vi) {
  // The keys are copied, so the list remains valid when metadata is set or deleted while the
  // caller goes through it.
  std::vector<std::string> keys;
  keys.reserve(vi.metadata.size());
  for (const auto &entry : vi.metadata) keys.push_back(entry.first);
  return keys;
}

// Answers from memory without a query. Returns -2 for an unknown key and leaves `value` untouched;
// otherwise `value` is a view into vi.metadata that stops being valid once that key is set again
// or deleted.
int zemsql_metadata_get(const volume_index &vi, const std::string &key, std::string_view &value) {
  const auto found = vi.metadata.find(key);
  const int rc = found == vi.metadata.end() ? -2 : 0;
  if (rc == 0) value = found->second;
  ZEMIO_DEBUG("Returning (rc=%lu : %ld : %lx)\n", static_cast<unsigned long>(rc),
              static_cast<long>(rc), static_cast<unsigned long>(rc));
  return rc;
}

// The database is written first and the map follows after success, so a failed write leaves the
// old value readable in memory.
int zemsql_metadata_set(volume_index &vi, const std::string &key, std::string_view value,
                        ErrorSlot &error) {
  sql_statement stmt;
  if (stmt.prepare(vi.db, "INSERT OR REPLACE INTO metadata (key, value) VALUES (@1, @2)") !=
      SQLITE_OK) {
    set_data_error(error, "preparing to write metadata entry (%s): %s", vi.sqlite_path.c_str(),
                   vi.db ? vi.db.message().c_str() : "no index is open");
    return -1;
  }
  stmt.bind_text(1, key);
  stmt.bind_blob(2, value.data(), value.size());
  if (stmt.step() != SQLITE_DONE) {
    set_system_error(error, "error writing metadata: %s: %s", vi.sqlite_path.c_str(),
                     vi.db.message().c_str());
    return -1;
  }
  if (stmt.finalize() != SQLITE_OK) {
    set_system_error(error, "error finalising metadata: %s: %s", vi.sqlite_path.c_str(),
                     vi.db.message().c_str());
    return -1;
  }
  // The bytes are copied into a new string before the entry is replaced, so `value` may itself be
  // a view that zemsql_metadata_get returned for this key.
  vi.metadata.insert_or_assign(key, std::string(value));
  return 0;
}

// Returns 0 when a row was removed, -2 when there was no such key or no database is open, and -1
// with `error` set when SQLite fails.
int zemsql_metadata_delete(volume_index &vi, const std::string &key, ErrorSlot &error) {
  if (!vi.db) return -2;
  sql_statement stmt;
  if (stmt.prepare(vi.db, "DELETE FROM metadata WHERE key=@1") != SQLITE_OK) {
    set_data_error(error, "preparing to delete metadata entry (%s): %s", vi.sqlite_path.c_str(),
                   vi.db.message().c_str());
    return -1;
  }
  stmt.bind_text(1, key);
  if (stmt.step() != SQLITE_DONE) {
    set_system_error(error, "error deleting metadata in %s: %s", vi.sqlite_path.c_str(),
                     vi.db.message().c_str());
    return -1;
  }
  // Counts the rows changed by the latest completed statement on this connection, so it is read
  // straight after the step, before anything else can run. As keys are unique it is 0 or 1.
  const int deleted = sqlite3_changes(vi.db.get());
  if (stmt.finalize() != SQLITE_OK) {
    set_system_error(error, "error finalising deleting metadata in %s: %s",
                     vi.sqlite_path.c_str(), vi.db.message().c_str());
    return -1;
  }
  // Deleting an absent key succeeds in SQL, so the row count is what reveals it. The map entry is
  // erased just when a row really went.
  if (deleted == 0) return -2;
  vi.metadata.erase(key);
  return 0;
}

}  // namespace zemio
