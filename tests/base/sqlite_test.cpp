/*
 * Runs the SQLite wrapper against real databases, in memory or in a temporary directory, and
 * checks the values, error codes, locks and files that result. The helpers at the top open a
 * database, run SQL and count rows. The tests follow the wrapper's usual path: a Db prepares a
 * statement, parameters are bound, step yields Row until Done, and columns are read from the
 * current row. Transaction wraps BEGIN and rolls back at scope end unless it was finished before.
 * Each test opens its own databases, so their order does not matter.
 */
#include "base/sqlite.hpp"

#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tamrow::sqlite {
namespace {

using tamrow::testing::TempDir;

// EXPECT is used because gtest's ASSERT macros return without a value and so compile only in void
// functions.
Db open_or_die(const std::filesystem::path& path, OpenMode mode = OpenMode::ReadWriteCreate) {
  auto db = Db::open(path, mode);
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  return std::move(*db);
}

// A failed ASSERT leaves this helper only; the calling test runs on with the failure recorded.
void exec_or_die(Db& db, std::string_view sql) {
  auto r = db.exec(sql);
  ASSERT_TRUE(r) << r.error().message;
}

// A table name cannot be a bound parameter, so it is pasted into the SQL; pass plain literals
// only.
std::int64_t count_rows(Db& db, std::string_view table) {
  auto stmt = db.prepare(fmt::format("SELECT count(*) FROM {}", table));
  EXPECT_TRUE(stmt);
  EXPECT_EQ(*stmt->step(), StepResult::Row);
  return stmt->column_int64(0);
}

TEST(Sqlite, EveryTypeRoundTripsByIndexAndByName) {
  Db db = open_or_die(":memory:");
  exec_or_die(db, "CREATE TABLE t (i INTEGER, f REAL, s TEXT, b BLOB, n)");

  const std::vector<std::uint8_t> blob = {0x00, 0xff, 0x10, 0x00};
  // The length is spelled out because building from the literal alone would stop at the NUL, after
  // six bytes.
  const std::string text("caf\xc3\xa9 \0 tail", 11);  // embedded NUL must survive

  auto ins = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(ins);
  // Parameters count from 1, columns below from 0. The extremes of int64 show that no bit is lost
  // on the way, and -2.5 is exact in binary, so it can be compared with ==.
  ASSERT_TRUE(ins->bind_int64(1, INT64_MIN));
  ASSERT_TRUE(ins->bind_double(2, -2.5));
  ASSERT_TRUE(ins->bind_text(3, text));
  ASSERT_TRUE(ins->bind_blob(4, blob));
  ASSERT_TRUE(ins->bind_null(5));
  ASSERT_EQ(*ins->step(), StepResult::Done);
  EXPECT_EQ(db.changes(), 1);
  EXPECT_EQ(db.last_insert_rowid(), 1);

  auto named = db.prepare("INSERT INTO t VALUES (:i, :f, :s, :b, :n)");
  ASSERT_TRUE(named);
  ASSERT_TRUE(named->bind_int64(":i", INT64_MAX));
  ASSERT_TRUE(named->bind_double(":f", 1e300));
  ASSERT_TRUE(named->bind_text(":s", ""));
  // A default span has a null data pointer, and sqlite3_bind_blob turns a null pointer into NULL;
  // the wrapper has to keep the empty blob apart from that.
  ASSERT_TRUE(named->bind_blob(":b", std::span<const std::uint8_t>()));
  ASSERT_TRUE(named->bind_null(":n"));
  ASSERT_EQ(*named->step(), StepResult::Done);
  EXPECT_EQ(db.last_insert_rowid(), 2);

  // Without ORDER BY the row order is unspecified; rowid gives the order of insertion that the
  // checks below rely on.
  auto sel = db.prepare("SELECT i, f, s, b, n FROM t ORDER BY rowid");
  ASSERT_TRUE(sel);
  ASSERT_EQ(sel->column_count(), 5);
  EXPECT_EQ(sel->column_name(3), "b");

  ASSERT_EQ(*sel->step(), StepResult::Row);
  EXPECT_EQ(sel->column_type(0), ColumnType::Integer);
  EXPECT_EQ(sel->column_int64(0), INT64_MIN);
  EXPECT_EQ(sel->column_type(1), ColumnType::Float);
  EXPECT_EQ(sel->column_double(1), -2.5);
  EXPECT_EQ(sel->column_type(2), ColumnType::Text);
  EXPECT_EQ(sel->column_text(2), text);
  EXPECT_EQ(sel->column_type(3), ColumnType::Blob);
  EXPECT_EQ(sel->column_blob(3), blob);
  EXPECT_EQ(sel->column_type(4), ColumnType::Null);
  EXPECT_TRUE(sel->column_is_null(4));
  EXPECT_FALSE(sel->column_is_null(3));

  ASSERT_EQ(*sel->step(), StepResult::Row);
  EXPECT_EQ(sel->column_int64(0), INT64_MAX);
  EXPECT_EQ(sel->column_double(1), 1e300);
  EXPECT_EQ(sel->column_type(2), ColumnType::Text);
  EXPECT_EQ(sel->column_text(2), "");
  // An empty blob is still a blob, not NULL.
  EXPECT_EQ(sel->column_type(3), ColumnType::Blob);
  EXPECT_TRUE(sel->column_blob(3).empty());

  EXPECT_EQ(*sel->step(), StepResult::Done);

  // reset rewinds and keeps the bindings.
  sel->reset();
  ASSERT_EQ(*sel->step(), StepResult::Row);
  EXPECT_EQ(sel->column_int64(0), INT64_MIN);
}

TEST(Sqlite, MisuseIsReportedNotIgnored) {
  Db db = open_or_die(":memory:");
  exec_or_die(db, "CREATE TABLE t (a)");

  // SQLite's own prepare compiles the first statement and hands back the rest as a tail, so a
  // second statement has to be noticed there. The whole text is refused and neither row appears.
  auto two = db.prepare("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");
  ASSERT_FALSE(two);
  EXPECT_EQ(count_rows(db, "t"), 0);
  // Trailing semicolons and comments are fine.
  EXPECT_TRUE(db.prepare("SELECT 1;  \n"));
  EXPECT_TRUE(db.prepare("SELECT 1; -- the answer\n;"));

  auto stmt = db.prepare("INSERT INTO t VALUES (:a)");
  ASSERT_TRUE(stmt);
  auto unknown = stmt->bind_int64(":nope", 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no parameter named :nope");
  // The statement has one parameter, so index 7 is out of range and SQLite's own code comes
  // through.
  auto out_of_range = stmt->bind_int64(7, 1);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().code, SQLITE_RANGE);

  auto syntax = db.prepare("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().code, SQLITE_ERROR);
  EXPECT_NE(syntax.error().message.find("syntax error"), std::string::npos);
}

TEST(Sqlite, ConstraintErrorsCarryExtendedCodeAndMessage) {
  Db db = open_or_die(":memory:");
  exec_or_die(db,
              "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL);"
              "CREATE TABLE guarded (v TEXT);"
              "CREATE TRIGGER no_bad BEFORE INSERT ON guarded WHEN NEW.v = 'bad'"
              " BEGIN SELECT RAISE(ABORT, 'bad value refused'); END;"
              "INSERT INTO t VALUES (1, 'a');");

  struct Case {
    const char* sql;
    // An extended code carries the primary code in its low byte: SQLITE_CONSTRAINT_TRIGGER is
    // 1811, and 1811 & 255 = 19, which is SQLITE_CONSTRAINT. Both are checked below.
    int extended;
    const char* message_part;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES (1, 'dup')", SQLITE_CONSTRAINT_PRIMARYKEY, "UNIQUE constraint failed: t.id"},
      {"INSERT INTO t VALUES (2, NULL)", SQLITE_CONSTRAINT_NOTNULL, "NOT NULL constraint failed: t.v"},
      {"INSERT INTO guarded VALUES ('bad')", SQLITE_CONSTRAINT_TRIGGER, "bad value refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto stmt = db.prepare(c.sql);
    // Constraints are tested when the row is written, so prepare succeeds and the error arrives
    // from step.
    ASSERT_TRUE(stmt);
    auto r = stmt->step();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, SQLITE_CONSTRAINT);
    EXPECT_EQ(r.error().extended_code, c.extended);
    EXPECT_TRUE(r.error().is_constraint());
    EXPECT_FALSE(r.error().is_busy());
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
  }

  // The trigger's text is the whole message, so callers can show it as is.
  auto stmt = db.prepare("INSERT INTO guarded VALUES ('bad')");
  auto r = stmt->step();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bad value refused");

  // r would hold a step result on success, so its error is wrapped again as a failed void result.
  // to_res puts the context and ": " before the message.
  Res<void> chained = to_res(SqlRes<void>(tl::unexpected(r.error())), "save note");
  ASSERT_FALSE(chained);
  EXPECT_EQ(chained.error().message(), "save note: bad value refused");
}

TEST(Sqlite, SecondWriterSeesBusyWhileFirstHoldsImmediateTransaction) {
  TempDir dir;
  // Two connections can only contend over a file; each open of ":memory:" would give a separate
  // database.
  const auto path = dir / "shared.db";
  Db first = open_or_die(path);
  Db second = open_or_die(path);
  exec_or_die(first, "CREATE TABLE t (a)");
  // With no timeout the second connection fails at once. Waiting could not help, as the lock
  // holder runs on this same thread.
  ASSERT_TRUE(second.busy_timeout(0));

  auto tx = Transaction::begin(first, TxKind::Immediate);
  ASSERT_TRUE(tx);
  exec_or_die(first, "INSERT INTO t VALUES (1)");

  auto blocked = second.exec("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, SQLITE_BUSY);
  EXPECT_TRUE(blocked.error().is_busy());
  EXPECT_FALSE(blocked.error().is_constraint());

  // Immediate asks for the write lock within BEGIN itself, so the refusal shows here; a deferred
  // BEGIN takes no lock and would succeed.
  auto blocked_tx = Transaction::begin(second, TxKind::Immediate);
  ASSERT_FALSE(blocked_tx);
  EXPECT_TRUE(blocked_tx.error().is_busy());

  ASSERT_TRUE(tx->commit());
  EXPECT_FALSE(tx->active());
  EXPECT_TRUE(second.exec("INSERT INTO t VALUES (2)"));
  // One row from each connection: the blocked insert left nothing behind.
  EXPECT_EQ(count_rows(second, "t"), 2);
}

TEST(Sqlite, TransactionGuardRollsBackUnlessCommitted) {
  Db db = open_or_die(":memory:");
  exec_or_die(db, "CREATE TABLE t (a)");
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    exec_or_die(db, "INSERT INTO t VALUES (1)");
    // A connection sees its own uncommitted row, so the 0 after the block comes from the rollback
    // and not from a failed insert.
    EXPECT_EQ(count_rows(db, "t"), 1);
  }
  EXPECT_EQ(count_rows(db, "t"), 0);

  {
    auto tx = Transaction::begin(db, TxKind::Immediate);
    ASSERT_TRUE(tx);
    exec_or_die(db, "INSERT INTO t VALUES (2)");
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit());  // a second commit is a misuse, not a silent no-op
  }
  EXPECT_EQ(count_rows(db, "t"), 1);

  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    exec_or_die(db, "INSERT INTO t VALUES (3)");
    // After an explicit rollback the guard must have let go, since the next block begins a new
    // transaction on the same connection and SQLite does not nest BEGIN.
    ASSERT_TRUE(tx->rollback());
    EXPECT_EQ(count_rows(db, "t"), 1);
  }
  {
    // A guard moved to a new owner rolls back when that owner goes away.
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    exec_or_die(db, "INSERT INTO t VALUES (4)");
    { Transaction moved = std::move(*tx); }
    // Reading the moved-from guard is intended: it must be inactive, or its destructor would act
    // on a transaction it no longer owns.
    EXPECT_FALSE(tx->active());
    EXPECT_EQ(count_rows(db, "t"), 1);
  }
}

// Writes that grow a file and are taken back, between writes that are kept,
// under a cache large enough to keep every page: the pages past the file's
// end must leave the cache with each taken-back write, or the next write
// that grows the file under the same page numbers builds on pages of the
// one taken back. Random keys split pages all over the tree, which parks
// pages for a moment under a number far past the end.
TEST(Sqlite, WritesTakenBackLeaveNoPageBehindInALargeCache) {
  for (const char* journal : {"WAL", "DELETE"}) {
    SCOPED_TRACE(journal);
    TempDir dir;
    Db db = open_or_die(dir.path() / "grow.db");
    // A negative cache_size counts KiB, so -65536 gives 64 MiB, far more than the few thousand
    // small rows need.
    exec_or_die(db, fmt::format("PRAGMA journal_mode = {}; PRAGMA cache_size = -65536;", journal));
    exec_or_die(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB NOT NULL); CREATE INDEX t_v ON t (v);");
    // Blob lengths run from 200 to 499 bytes, for example 207 for key 7. Random contents also
    // scatter the inserts over the index t_v.
    auto insert = db.prepare("INSERT INTO t VALUES (?1, randomblob(200 + ?1 % 300))");
    ASSERT_TRUE(insert);
    std::uint64_t key = 88172645463325252ull;  // xorshift: keys all over the tree
    std::int64_t kept = 0;
    for (int round = 0; round < 8; ++round) {
      // The rollback comes first, so the committed batch grows the file over the page numbers just
      // given up.
      for (const bool keep : {false, true}) {
        exec_or_die(db, "BEGIN");
        for (int i = 0; i < 300; ++i) {
          key ^= key << 13;
          key ^= key >> 7;
          key ^= key << 17;
          // SQLite refuses to bind to a statement that has been stepped and not reset.
          insert->reset();
          // The shift clears the top bit, which keeps the key non-negative after the cast and so
          // the remainder in the blob length too.
          ASSERT_TRUE(insert->bind_int64(1, static_cast<std::int64_t>(key >> 1)));
          ASSERT_TRUE(insert->step());
        }
        exec_or_die(db, keep ? "COMMIT" : "ROLLBACK");
        if (keep) kept += 300;
      }
      // integrity_check returns the single row "ok" when it finds nothing; otherwise its rows
      // describe the damage. The row count then catches a sound tree with wrong contents.
      auto check = db.prepare("PRAGMA integrity_check");
      ASSERT_TRUE(check && check->step());
      ASSERT_EQ(check->column_text(0), "ok") << "round " << round;
      ASSERT_EQ(count_rows(db, "t"), kept) << "round " << round;
    }

    // A commit of another connection empties this one's cache: every page
    // it kept may have changed.
    Db other = open_or_die(dir.path() / "grow.db");
    // Folds lengths and row count into one number. The sums stay far below 2^53, so the doubles
    // are exact and may be compared for equality.
    auto total = [](Db& on) {
      auto st = on.prepare("SELECT total(length(v)) + count(*) FROM t");
      EXPECT_TRUE(st && st->step());
      return st ? st->column_double(0) : -1.0;
    };
    for (int round = 0; round < 3; ++round) {
      // This read also fills the cache of db with the pages that the other connection is about to
      // change.
      const double before = total(db);
      exec_or_die(other, "UPDATE t SET v = randomblob(length(v) + 7) WHERE k % 3 = 0");
      const double expected = total(other);
      // Every updated blob grows by 7 bytes, so the total must move; otherwise a stale read could
      // pass unnoticed below.
      EXPECT_NE(expected, before);
      EXPECT_EQ(total(db), expected) << "round " << round;
    }
  }
}

TEST(Sqlite, Fts5IsAvailable) {
  Db db = open_or_die(":memory:");
  // CREATE VIRTUAL TABLE fails when the fts5 module is not built in, so this setup is already part
  // of the check.
  exec_or_die(db,
              "CREATE VIRTUAL TABLE docs USING fts5(title, body);"
              "INSERT INTO docs VALUES ('one', 'the quick brown fox');"
              "INSERT INTO docs VALUES ('two', 'a lazy dog sleeps');");
  auto stmt = db.prepare("SELECT title FROM docs WHERE docs MATCH ?1 ORDER BY rank");
  ASSERT_TRUE(stmt);
  // AND is an operator of the FTS5 query language: both words are required, which leaves only the
  // first document.
  ASSERT_TRUE(stmt->bind_text(1, "quick AND fox"));
  ASSERT_EQ(*stmt->step(), StepResult::Row);
  EXPECT_EQ(stmt->column_text(0), "one");
  EXPECT_EQ(*stmt->step(), StepResult::Done);
}

TEST(Sqlite, TableHasColumn) {
  Db db = open_or_die(":memory:");
  exec_or_die(db, "CREATE TABLE notes (id INTEGER PRIMARY KEY, Title TEXT)");
  struct Case {
    const char* table;
    const char* column;
    bool expected;
  };
  const Case cases[] = {
      {"notes", "id", true},
      {"notes", "title", true},  // SQLite column names ignore ASCII case
      {"notes", "body", false},
      {"missing", "id", false},
      {"notes') --", "id", false},  // names are data, never SQL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}.{}", c.table, c.column));
    // A missing table gives false rather than an error. Pasted into a quoted argument, "notes')
    // --" would close the quote and find the id column of notes.
    auto r = db.table_has_column(c.table, c.column);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(Sqlite, OpenModesAndWal) {
  TempDir dir;
  const auto path = dir / "store.db";

  // ReadWrite does not create a file, so this must run before the block below makes one.
  auto missing = Db::open(path, OpenMode::ReadWrite);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, SQLITE_CANTOPEN);

  {
    Db db = open_or_die(path);
    // Success means that the question was answered, not that WAL is on; the returned mode tells
    // which journal is in use.
    auto mode = db.enable_wal();
    ASSERT_TRUE(mode) << mode.error().message;
    EXPECT_EQ(*mode, "wal");
    exec_or_die(db, "CREATE TABLE t (a); INSERT INTO t VALUES (1)");
  }

  Db ro = open_or_die(path, OpenMode::ReadOnly);
  EXPECT_EQ(count_rows(ro, "t"), 1);
  auto write = ro.exec("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code, SQLITE_READONLY);

  // In-memory databases cannot use WAL; the caller learns what it got.
  Db mem = open_or_die(":memory:");
  auto mem_mode = mem.enable_wal();
  ASSERT_TRUE(mem_mode);
  EXPECT_EQ(*mem_mode, "memory");
}

TEST(Sqlite, SymlinkAndUriNamesAreNotFollowed) {
  TempDir dir;
  const auto real = dir / "real.db";
  { Db db = open_or_die(real); }
  const auto link = dir / "link.db";
  std::filesystem::create_symlink(real, link);
  // The target exists by now and opens under its own name, so the refusal is due to the link.
  auto via_link = Db::open(link, OpenMode::ReadWrite);
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().code, SQLITE_CANTOPEN);

  // A relative name that looks like a URI is an ordinary file name.
  const auto old_cwd = std::filesystem::current_path();
  // The name must be relative to begin with "file:", so the test moves into the temporary
  // directory. The working directory belongs to the whole process and is put back afterwards.
  std::filesystem::current_path(dir.path());
  {
    auto db = Db::open("file:x.db?mode=memory", OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_TRUE(db->exec("CREATE TABLE t (a)"));
  }
  std::filesystem::current_path(old_cwd);
  // Read as a URI, mode=memory would have left no file on disk.
  EXPECT_TRUE(std::filesystem::exists(dir / "file:x.db?mode=memory"));
}

}  // namespace
}  // namespace tamrow::sqlite
