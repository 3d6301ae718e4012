#include "base/sqlite.hpp"
#include "base/sqlite_page_cache.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace tamrow::sqlite {

namespace {

SqliteError error_from(sqlite3* db, int rc) {
  SqliteError e;
  e.extended_code = db ? sqlite3_extended_errcode(db) : rc;
  // The handle's last error can be stale when the failing call did not set
  // it (e.g. a misuse caught before SQLite ran); trust the returned code then.
  if ((e.extended_code & 0xff) != (rc & 0xff)) e.extended_code = rc;
  e.code = e.extended_code & 0xff;
  e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (db) e.system_errno = sqlite3_system_errno(db);
  return e;
}

tl::unexpected<SqliteError> fail_rc(sqlite3* db, int rc) {
  return tl::unexpected<SqliteError>(error_from(db, rc));
}

tl::unexpected<SqliteError> fail_misuse(std::string message) {
  return tl::unexpected<SqliteError>(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, std::move(message)});
}

// Debian's SQLite is built with URI filenames on, so "file:x?mode=memory"
// would be read as a URI. A relative name gets "./" in front, which SQLite
// never treats as one; absolute names cannot start with "file:".
std::string plain_filename(const std::filesystem::path& path) {
  std::string name = path.string();
  if (name.rfind("file:", 0) == 0) name = "./" + name;
  return name;
}

int checked_length(std::size_t n) { return n > static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(n); }

// SQLite's page cache begins by carving one block into 20 page slots and
// writing a header into each: some 20 pages of fresh memory touched, a page
// fault each, by the first read of every connection, where a command that
// reads a small index needs three or four pages. Without that block each
// page is allocated when it is first read. Nothing here reads SQLite's
// memory statistics, whose upkeep takes a lock shared by every connection of
// the process at each allocation: a write of many rows makes several per
// row. Its page cache walks itself whole at most commits after a split, so
// a layer over it drops pages past the end of a file by their numbers
// instead (sqlite_page_cache.cpp). The settings are the process's, so they
// are made once, before SQLite initialises itself on the first open.
void configure_sqlite_once() {
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)use_page_cache_with_cheap_truncation();  // without it, SQLite's own serves
    return true;
  }();
  (void)configured;
}

}  // namespace

bool SqliteError::is_busy() const { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }

bool SqliteError::is_constraint() const { return code == SQLITE_CONSTRAINT; }

// The system's error is the last one SQLite saw, so it speaks only for a
// failure to open or to do I/O.
bool SqliteError::is_descriptor_shortage() const {
  return (code == SQLITE_CANTOPEN || code == SQLITE_IOERR) && (system_errno == EMFILE || system_errno == ENFILE);
}

bool SqliteError::is_full() const {
  return code == SQLITE_FULL || (code == SQLITE_IOERR && (system_errno == ENOSPC || system_errno == EDQUOT));
}

bool SqliteError::is_read_only() const {
  return code == SQLITE_READONLY || ((code == SQLITE_IOERR || code == SQLITE_CANTOPEN) && system_errno == EROFS);
}

Error SqliteError::to_error() const { return Error(message, is_full() ? ENOSPC : 0); }

// ---- Db ---------------------------------------------------------------------

SqlRes<Db> Db::open(const std::filesystem::path& path, OpenMode mode) {
  int flags = SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
  switch (mode) {
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
  }
  configure_sqlite_once();
  sqlite3* handle = nullptr;
  const std::string name = path == ":memory:" ? std::string(":memory:") : plain_filename(path);
  int rc = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError e = error_from(handle, rc);
    sqlite3_close_v2(handle);
    return tl::unexpected<SqliteError>(std::move(e));
  }
  sqlite3_extended_result_codes(handle, 1);
  return Db(handle);
}

Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Db::~Db() {
  // close_v2 defers the close until outstanding statements are finalized, so
  // the order in which a caller drops a Db and its Stmts does not matter.
  if (db_) sqlite3_close_v2(db_);
}

SqlStatus Db::busy_timeout(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return fail_rc(db_, rc);
  return {};
}

SqlStatus Db::exec(std::string_view sql) {
  const std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail_rc(db_, rc);
  return {};
}

bool Db::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

SqlStatus Db::rollback_if_open() {
  if (!in_transaction()) return {};
  return exec("ROLLBACK");
}

SqlRes<std::string> Db::enable_wal() {
  auto stmt = prepare("PRAGMA journal_mode=WAL");
  if (!stmt) return tl::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(row.error());
  if (*row != StepResult::Row) return fail_misuse("PRAGMA journal_mode returned no row");
  return stmt->column_text(0);
}

SqlRes<Stmt> Db::prepare(std::string_view sql) {
  const int len = checked_length(sql.size());
  if (len < 0) return fail_misuse("statement text too long");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), len, &stmt, &tail);
  if (rc != SQLITE_OK) return fail_rc(db_, rc);
  if (!stmt) return fail_misuse("empty statement");
  Stmt out(stmt);
  // A second statement in the text would be silently ignored; refuse it so a
  // caller never believes it ran.
  // Preparing the rest yields no statement when it holds only blanks,
  // semicolons or comments.
  if (tail && tail < sql.data() + sql.size()) {
    sqlite3_stmt* extra = nullptr;
    const int rest = static_cast<int>(sql.data() + sql.size() - tail);
    rc = sqlite3_prepare_v2(db_, tail, rest, &extra, nullptr);
    const bool more = rc != SQLITE_OK || extra != nullptr;
    sqlite3_finalize(extra);
    if (more) return fail_misuse("prepare takes one statement; use exec for batches");
  }
  return out;
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Db::changes() const { return sqlite3_changes64(db_); }

SqlRes<bool> Db::table_has_column(std::string_view table, std::string_view column) {
  auto stmt = prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2 COLLATE NOCASE");
  if (!stmt) return tl::unexpected(stmt.error());
  if (auto r = stmt->bind_text(1, table); !r) return tl::unexpected(r.error());
  if (auto r = stmt->bind_text(2, column); !r) return tl::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(row.error());
  return *row == StepResult::Row;
}

// ---- Stmt -------------------------------------------------------------------

Stmt::Stmt(Stmt&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

namespace {
SqlStatus bind_rc(sqlite3_stmt* stmt, int rc) {
  if (rc != SQLITE_OK) return fail_rc(sqlite3_db_handle(stmt), rc);
  return {};
}
}  // namespace

SqlStatus Stmt::bind_null(int index) { return bind_rc(stmt_, sqlite3_bind_null(stmt_, index)); }

SqlStatus Stmt::bind_int64(int index, std::int64_t value) {
  return bind_rc(stmt_, sqlite3_bind_int64(stmt_, index, value));
}

SqlStatus Stmt::bind_double(int index, double value) {
  return bind_rc(stmt_, sqlite3_bind_double(stmt_, index, value));
}

SqlStatus Stmt::bind_text(int index, std::string_view value) {
  return bind_rc(stmt_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                            SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqlStatus Stmt::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A null pointer would bind NULL instead of an empty blob.
  static const std::uint8_t empty = 0;
  const void* data = value.empty() ? &empty : value.data();
  return bind_rc(stmt_, sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

SqlRes<int> Stmt::index_of(std::string_view name) const {
  const std::string key(name);
  int index = sqlite3_bind_parameter_index(stmt_, key.c_str());
  if (index == 0) {
    return tl::unexpected<SqliteError>(
        SqliteError{SQLITE_RANGE, SQLITE_RANGE, "no parameter named " + key});
  }
  return index;
}

SqlStatus Stmt::bind_null(std::string_view name) {
  auto i = index_of(name);
  if (!i) return tl::unexpected(i.error());
  return bind_null(*i);
}

SqlStatus Stmt::bind_int64(std::string_view name, std::int64_t value) {
  auto i = index_of(name);
  if (!i) return tl::unexpected(i.error());
  return bind_int64(*i, value);
}

SqlStatus Stmt::bind_double(std::string_view name, double value) {
  auto i = index_of(name);
  if (!i) return tl::unexpected(i.error());
  return bind_double(*i, value);
}

SqlStatus Stmt::bind_text(std::string_view name, std::string_view value) {
  auto i = index_of(name);
  if (!i) return tl::unexpected(i.error());
  return bind_text(*i, value);
}

SqlStatus Stmt::bind_blob(std::string_view name, std::span<const std::uint8_t> value) {
  auto i = index_of(name);
  if (!i) return tl::unexpected(i.error());
  return bind_blob(*i, value);
}

SqlRes<StepResult> Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return StepResult::Row;
  if (rc == SQLITE_DONE) return StepResult::Done;
  return fail_rc(sqlite3_db_handle(stmt_), rc);
}

void Stmt::reset() {
  // sqlite3_reset only repeats the error of the last step, which step()
  // already returned; the statement is rewound either way.
  (void)sqlite3_reset(stmt_);
}

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }

std::string Stmt::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

ColumnType Stmt::column_type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

bool Stmt::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Stmt::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Stmt::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::column_text(int col) const { return std::string(column_text_view(col)); }

std::string_view Stmt::column_text_view(int col) const {
  // Fetch the pointer before the size: that order is the one SQLite
  // guarantees gives a consistent pair after any type conversion.
  const auto* p = sqlite3_column_text(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

std::vector<std::uint8_t> Stmt::column_blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}

// ---- Transaction --------------------------------------------------------------

SqlRes<Transaction> Transaction::begin(Db& db, TxKind kind) {
  auto r = db.exec(kind == TxKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return tl::unexpected(r.error());
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  if (db_) (void)rollback();
}

SqlStatus Transaction::commit() {
  if (!db_) return fail_misuse("transaction already finished");
  auto r = db_->exec("COMMIT");
  // A failed COMMIT (e.g. busy) leaves the transaction open; keep it so the
  // caller may retry, or the destructor rolls it back.
  if (r) db_ = nullptr;
  return r;
}

SqlStatus Transaction::rollback() {
  if (!db_) return fail_misuse("transaction already finished");
  Db* db = std::exchange(db_, nullptr);
  // Some errors make SQLite roll back on its own; there is nothing left to undo.
  return db->rollback_if_open();
}

}  // namespace tamrow::sqlite
