#include "index/sqlite_handle.h"

#include <sqlite3.h>

#include <utility>


namespace zemio {

sql_connection::~sql_connection() {
  // Outside an explicit close nobody is told about a failure; close_v2 lets
  // SQLite finish the job once stray statements are gone.
  if (db_) sqlite3_close_v2(db_);
}

sql_connection::sql_connection(sql_connection &&other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

sql_connection &sql_connection::operator=(sql_connection &&other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

int sql_connection::open(const std::string &path, int sqlite_flags) {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  return sqlite3_open_v2(path.c_str(), &db_, sqlite_flags, nullptr);
}

int sql_connection::close(std::string *failure_message) {
  sqlite3 *db = std::exchange(db_, nullptr);
  if (!db) return SQLITE_OK;
  const int rc = sqlite3_close(db);
  if (rc != SQLITE_OK && failure_message) {
    const char *text = sqlite3_errmsg(db);
    *failure_message = text ? text : sqlite3_errstr(rc);
  }
  // A refused close leaves the connection alive; hand it to close_v2 so it
  // is freed as soon as SQLite can, rather than leaking it.
  if (rc != SQLITE_OK) sqlite3_close_v2(db);
  return rc;
}

std::string sql_connection::message() const {
  if (!db_) return "out of memory";
  const char *text = sqlite3_errmsg(db_);
  return text ? text : "";
}

sql_statement::~sql_statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

int sql_statement::prepare(const sql_connection &db, std::string_view sql) {
  if (stmt_) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  bind_failure_ = SQLITE_OK;
  if (!db) return SQLITE_MISUSE;
  return sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
}

int sql_statement::step() {
  if (!stmt_) return SQLITE_MISUSE;
  if (bind_failure_ != SQLITE_OK) return bind_failure_;
  return sqlite3_step(stmt_);
}

int sql_statement::finalize() {
  sqlite3_stmt *stmt = std::exchange(stmt_, nullptr);
  return stmt ? sqlite3_finalize(stmt) : SQLITE_OK;
}

void sql_statement::note_bind(int rc) {
  if (rc != SQLITE_OK && bind_failure_ == SQLITE_OK) bind_failure_ = rc;
}

void sql_statement::bind_int64(int column, int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, column, value));
}

void sql_statement::bind_text(int column, std::string_view text) {
  note_bind(sqlite3_bind_text64(stmt_, column, text.data(), text.size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8));
}

void sql_statement::bind_blob(int column, const void *bytes, size_t length) {
  // A zero-length value still has to be a blob, not NULL.
  static const unsigned char empty = 0;
  note_bind(sqlite3_bind_blob64(stmt_, column, length ? bytes : &empty, length, SQLITE_TRANSIENT));
}

int sql_statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string_view sql_statement::column_name(int column) const {
  const char *name = sqlite3_column_name(stmt_, column);
  return name ? std::string_view(name) : std::string_view();
}

int64_t sql_statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

bool sql_statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string sql_statement::column_bytes(int column) const {
  // The pointer first, then the length: asking for the length first could
  // describe a different conversion of the value.
  const void *bytes = sqlite3_column_blob(stmt_, column);
  const int length = sqlite3_column_bytes(stmt_, column);
  if (!bytes || length <= 0) return std::string();
  return std::string(static_cast<const char *>(bytes), static_cast<size_t>(length));
}

}  // namespace zemio
