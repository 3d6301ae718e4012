#pragma once
// A thin RAII layer over SQLite. Every call returns a Result whose error keeps
// SQLite's primary and extended result codes, so callers can tell a busy
// database from a broken constraint without parsing message text.

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tamrow::sqlite {

struct SqliteError {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // e.g. SQLITE_CONSTRAINT_PRIMARYKEY
  std::string message;    // sqlite3_errmsg text, or our own for misuse
  int system_errno = 0;   // the system's error behind it (sqlite3_system_errno), 0 when none

  // No descriptor could be made for a file of the database (EMFILE, ENFILE).
  bool is_descriptor_shortage() const;

  // The database or a table was locked by another connection.
  bool is_busy() const;
  bool is_constraint() const;
  // The disk (or a size limit of the database) left no room for the write.
  bool is_full() const;
  // The database, its folder or its file system takes no writes.
  bool is_read_only() const;

  // The message as an Error; a full disk keeps ENOSPC as its sys_errno, so
  // callers far from SQLite can tell it from other failures.
  Error to_error() const;
};

template <class T>
using SqlRes = Result<T, SqliteError>;
using SqlStatus = Result<void, SqliteError>;

// Adds a step to a SqliteError on its way into the common error chain.
template <class T>
Res<T> to_res(SqlRes<T> r, std::string step) {
  if (r) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  }
  return tl::unexpected<Error>(r.error().to_error().context(std::move(step)));
}

enum class OpenMode { ReadOnly, ReadWrite, ReadWriteCreate };

enum class StepResult { Row, Done };

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Db;

// A prepared statement. Parameter indexes start at 1 and column indexes at 0,
// as in SQLite itself. Named parameters include their prefix (":name").
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  SqlStatus bind_null(int index);
  SqlStatus bind_int64(int index, std::int64_t value);
  SqlStatus bind_double(int index, double value);
  SqlStatus bind_text(int index, std::string_view value);
  SqlStatus bind_blob(int index, std::span<const std::uint8_t> value);

  SqlStatus bind_null(std::string_view name);
  SqlStatus bind_int64(std::string_view name, std::int64_t value);
  SqlStatus bind_double(std::string_view name, double value);
  SqlStatus bind_text(std::string_view name, std::string_view value);
  SqlStatus bind_blob(std::string_view name, std::span<const std::uint8_t> value);

  SqlRes<StepResult> step();
  // Rewinds for another run; bindings are kept. An error of the last step
  // has already been reported by step() and does not stop the rewind.
  void reset();

  int column_count() const;
  std::string column_name(int col) const;
  ColumnType column_type(int col) const;
  bool column_is_null(int col) const;
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  // The same text viewed where SQLite holds it, without a copy: valid until
  // the statement steps, resets or is finalised.
  std::string_view column_text_view(int col) const;
  std::vector<std::uint8_t> column_blob(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Db;
  explicit Stmt(sqlite3_stmt* stmt) : stmt_(stmt) {}
  SqlRes<int> index_of(std::string_view name) const;

  sqlite3_stmt* stmt_ = nullptr;
};

class Db {
 public:
  // Opens `path` (":memory:" for a private in-memory database). A symbolic
  // link as the final component is refused, and the name is never read as a
  // "file:" URI.
  static SqlRes<Db> open(const std::filesystem::path& path, OpenMode mode);

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  SqlStatus busy_timeout(int ms);
  // Runs one or more statements separated by semicolons; rows are discarded.
  SqlStatus exec(std::string_view sql);
  // Asks for write-ahead logging and returns the journal mode SQLite reports
  // afterwards ("wal", or e.g. "memory" for an in-memory database).
  SqlRes<std::string> enable_wal();
  SqlRes<Stmt> prepare(std::string_view sql);

  // Whether a transaction is open on this connection, as SQLite says it
  // (some failures, a full disk among them, end one without a ROLLBACK).
  bool in_transaction() const;
  // Rolls back the open transaction, if there is one: after a failed write
  // the connection is left as it was before the transaction began.
  SqlStatus rollback_if_open();

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // Whether `table` has a column named `column` (names compared as SQLite
  // does, without regard to ASCII case). A missing table has no columns.
  SqlRes<bool> table_has_column(std::string_view table, std::string_view column);

  sqlite3* raw() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

enum class TxKind { Deferred, Immediate };

// BEGIN on creation; ROLLBACK on destruction unless commit() succeeded.
class Transaction {
 public:
  static SqlRes<Transaction> begin(Db& db, TxKind kind = TxKind::Deferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  SqlStatus commit();
  SqlStatus rollback();
  bool active() const { return db_ != nullptr; }

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_ = nullptr;
};

}  // namespace tamrow::sqlite
