// Owning wrappers for a SQLite connection and a prepared statement.
//
// Both close themselves when they go; the explicit close/finalize calls are
// there because the index reports their failures with their own messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace zemio {

class sql_connection {
 public:
  sql_connection() = default;
  ~sql_connection();
  sql_connection(const sql_connection &) = delete;
  sql_connection &operator=(const sql_connection &) = delete;
  sql_connection(sql_connection &&other) noexcept;
  sql_connection &operator=(sql_connection &&other) noexcept;

  // sqlite3_open_v2.  Even when it fails SQLite may hand back a connection
  // (it carries the error message); it is kept until close.
  int open(const std::string &path, int sqlite_flags);
  // sqlite3_close; the connection is released whatever the result.  On
  // failure SQLite's reason goes to `failure_message` when given.
  int close(std::string *failure_message = nullptr);
  explicit operator bool() const { return db_ != nullptr; }
  sqlite3 *get() const { return db_; }
  // SQLite's message for the last failure on this connection.
  std::string message() const;

 private:
  sqlite3 *db_ = nullptr;
};

class sql_statement {
 public:
  sql_statement() = default;
  ~sql_statement();
  sql_statement(const sql_statement &) = delete;
  sql_statement &operator=(const sql_statement &) = delete;

  int prepare(const sql_connection &db, std::string_view sql);
  int step();
  // sqlite3_finalize; the statement is released whatever the result.
  int finalize();
  explicit operator bool() const { return stmt_ != nullptr; }
  sqlite3_stmt *get() const { return stmt_; }

  // Parameters are 1-based.  A bind that fails (a value too big for
  // SQLite, a parameter the text lacks) is kept: step() then returns its
  // code without running the statement, and the connection's message
  // says what went wrong.  Callers check the step, as they must anyway.
  void bind_int64(int column, int64_t value);
  void bind_text(int column, std::string_view text);
  void bind_blob(int column, const void *bytes, size_t length);

  int column_count() const;
  std::string_view column_name(int column) const;
  int64_t column_int64(int column) const;
  bool column_is_null(int column) const;
  // Exact bytes of a TEXT or BLOB column (zero bytes kept).
  std::string column_bytes(int column) const;

 private:
  void note_bind(int rc);

  sqlite3_stmt *stmt_ = nullptr;
  int bind_failure_ = 0;  // SQLITE_OK, or the code of the first failed bind
};

}  // namespace zemio
