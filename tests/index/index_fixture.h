// Shared pieces of the index tests: a volume's index state with the module
// facts it needs, a header with a real grid, and raw SQL on the database
// file for damaging it the way a crash or a bad disk would.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <string>
#include <vector>

#include "base/modes.h"
#include "base/runtime.h"
#include "index/fnv.h"
#include "index/index_sqlite.h"
#include "index/tile_index.h"
#include "test_support.h"

namespace zemio::testing {

// A 3D grid: inlines 100..198 step 2 in tiles of 10 steps, crosslines
// 1..100 step 1 in tiles of 10, no fourth dimension.
inline idx_hdr grid_header() {
  idx_hdr h;
  h.version = 8;
  h.data_format = 0x11112222;
  h.hdr_bytes = 240;
  h.sample_bytes = 4;
  h.samples_per_brick = 64;
  h.file_count = 2;
  h.max_file_size = 4095;
  h.survey_type = 3;
  h.il_anchor = 100;
  h.cl_anchor = 1;
  h.fourth_anchor = 0;
  h.sg_il_min = 100;
  h.sg_il_max = 198;
  h.il_increment = 2;
  h.sg_cl_min = 1;
  h.sg_cl_max = 100;
  h.cl_increment = 1;
  h.second_field = 2;  // cl
  h.fourth_field = 0;
  h.sg_fourth_min = 0;
  h.sg_fourth_max = 0;
  h.fourth_increment = 1;
  h.max_bin_count = 1;
  h.trace_ns = 100;
  h.trace_dt = 4000;
  h.trace_delrt = 0;
  h.il_tile_width = 10;
  h.cl_tile_width = 10;
  h.trace_count = 5;
  h.vertical_dimension = 1;
  return h;
}

inline tile_t tile(int32_t d1, int32_t d2, uint32_t filenum, uint64_t offset, int32_t d4 = 0,
                   int32_t d5 = 0) {
  tile_t t;
  t.D1 = d1;
  t.D2 = d2;
  t.D4 = d4;
  t.D5 = d5;
  t.filenum = filenum;
  t.offset = offset;
  t.file_valid = 1;
  return t;
}

// One open (or about to be opened) volume index.
struct IndexUnderTest {
  index_context context;
  volume_index vi;
  idx_hdr hdr;
  vertical_unit unit = vertical_unit::unspecified;  // what the open decided
  ErrorSlot error;

  IndexUnderTest(int mode, std::optional<std::string> line = std::nullopt) {
    context.mode = mode;
    context.line_name = std::move(line);
  }
  ~IndexUnderTest() {
    if (vi.db || vi.v6_fd > 0) {
      ErrorSlot ignored = Error{};  // never store a header from a test's teardown
      index_close(context, vi, hdr, ignored);
    }
    index_cleanup(vi);
  }
  int open(const std::string &dir, int flags) {
    return index_open(context, vi, hdr, dir, flags, unit, error);
  }
  int close() { return index_close(context, vi, hdr, error); }
  std::string message() const { return error ? error->message : std::string("(no error)"); }
};

// Creates a volume index in `dir` holding `header` and `tiles`, closed cleanly.
inline void write_volume(const std::string &dir, const idx_hdr &header,
                         const std::vector<tile_t> &tiles,
                         const std::vector<zemsql_brick_sizes> &sizes = {}) {
  IndexUnderTest w(MODE_WRITE);
  w.context.new_survey_type = static_cast<int>(header.survey_type);
  w.hdr = header;
  ASSERT_EQ(w.open(dir, O_CREAT | O_EXCL | O_RDWR), 0) << w.message();
  // Creation decides these; the tests want the header they asked for.
  w.hdr = header;
  const index_volume_facts facts;
  for (const tile_t &t : tiles)
    ASSERT_EQ(index_add(w.context, w.vi, w.hdr, facts, t, w.error), 0) << w.message();
  for (const auto &record : sizes) ASSERT_EQ(zemsql_brick_sizes_add(w.vi, record, w.error), 0) << w.message();
  ASSERT_EQ(w.close(), 0) << w.message();
}

// Runs SQL on the database file directly, outside the index code.
inline void raw_sql(const std::string &path, const std::string &sql) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char *message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  const std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
}

// Rows of a query as text, columns joined by '|'.
inline std::vector<std::string> raw_rows(const std::string &path, const std::string &sql) {
  std::vector<std::string> rows;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << path;
    return rows;
  }
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      if (c) row += '|';
      const unsigned char *text = sqlite3_column_text(stmt, c);
      row += text ? reinterpret_cast<const char *>(text) : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Every field of the volume header, for comparing whole headers.
#define HDR_FIELDS(X)                                                                        \
  X(version) X(data_format) X(brick_indexed) X(hdr_bytes) X(sample_bytes) X(samples_per_brick) \
  X(file_count) X(max_file_size) X(survey_type) X(il_anchor) X(cl_anchor) X(fourth_anchor)   \
  X(sg_il_min) X(sg_il_max) X(il_increment) X(sg_cl_min) X(sg_cl_max) X(cl_increment)        \
  X(second_field) X(fourth_field) X(sg_fourth_min) X(sg_fourth_max) X(fourth_increment)      \
  X(max_bin_count) X(il_min) X(il_max) X(cl_min) X(cl_max) X(fourth_min) X(fourth_max)       \
  X(trace_ns) X(trace_dt) X(trace_delrt) X(il_tile_width) X(cl_tile_width) X(trace_count)    \
  X(vertical_dimension) X(hdr_checksum) X(entries_checksum) X(compression)                   \
  X(optimize_gathers) X(dct_target)

inline void expect_same_header(const idx_hdr &got, const idx_hdr &want) {
#define CHECK_FIELD(f) EXPECT_EQ(got.f, want.f) << #f;
  HDR_FIELDS(CHECK_FIELD)
#undef CHECK_FIELD
}

inline std::string index_3d(const ScratchDir &dir) {
  return dir.file("3D-3dvolume.single.idx");
}

}  // namespace zemio::testing
