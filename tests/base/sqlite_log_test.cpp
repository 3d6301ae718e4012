#include "base/sqlite_log.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::sqlite {
namespace {

using tamrow::testing::TempDir;

constexpr int kNever = 1 << 30;
constexpr std::uintmax_t kRowBytes = 3000;

// A database in write-ahead-log mode with one table, written a row a commit.
struct LoggedDb {
  LoggedDb() {
    auto opened = Db::open(dir.path() / "t.db", OpenMode::ReadWriteCreate);
    EXPECT_TRUE(opened) << opened.error().message;
    db.emplace(std::move(*opened));
    EXPECT_TRUE(db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE t (v BLOB)"));
  }

  // Each row about a page.
  void write_rows(int count) {
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(db->exec("INSERT INTO t VALUES (zeroblob(" + std::to_string(kRowBytes) + "))"));
  }

  std::uintmax_t file_bytes() { return std::filesystem::file_size(dir.path() / "t.db"); }
  std::uintmax_t log_bytes() { return std::filesystem::file_size(dir.path() / "t.db-wal"); }

  TempDir dir;
  std::optional<Db> db;
};

// Whether the rows reach the database file, not only the log, tells which
// of the two copies ran: commits below both thresholds copy nothing.
TEST(LogCopier, TheLogIsCopiedBackByTheThreadPastTheBackgroundLimitAndByTheCommitPastTheInCommitLimit) {
  struct Case {
    const char* name;
    int background;
    int in_commit;
    bool copied;
  };
  for (const Case& c : {Case{"neither limit reached", kNever, kNever, false},
                        Case{"background limit", 4, kNever, true},
                        Case{"in-commit limit", kNever, 20, true}}) {
    SCOPED_TRACE(c.name);
    LoggedDb d;
    auto copier = LogCopier::attach(*d.db, c.background, c.in_commit);
    d.write_rows(60);
    copier->wait_until_idle();
    if (c.copied)
      EXPECT_GE(d.file_bytes(), 60 * kRowBytes);
    else
      EXPECT_LT(d.file_bytes(), 60 * kRowBytes);
  }
}

// Once the thread has copied the whole log, the next commit writes the log
// again from its start, so the log stays short without any commit copying.
TEST(LogCopier, BackgroundCopiesKeepTheLogShortWithoutCopiesInTheCommits) {
  LoggedDb d;
  auto copier = LogCopier::attach(*d.db, 4, kNever);
  for (int batch = 0; batch < 10; ++batch) {
    d.write_rows(10);
    copier->wait_until_idle();
  }
  EXPECT_GE(d.file_bytes(), 100 * kRowBytes);
  EXPECT_LT(d.log_bytes(), 100 * kRowBytes);  // a log holding all 100 rows is longer
  copier.reset();
  auto st = d.db->prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(st && st->step());
  EXPECT_EQ(st->column_int64(0), 100);
}

// A copy leaves behind the frames a reader still needed while it ran (and
// those committed meanwhile), so no later commit finds the whole log copied
// and starts it again: the log would hold every row. The closing copy, made
// while the writer is between transactions, takes them in. Here a reader
// holds its snapshot through each batch and the thread's first copy, and
// lets go between the two copies.
TEST(LogCopier, FramesLeftByTheFirstCopyAreCopiedBeforeTheNextCommitSoTheLogStartsAgain) {
  LoggedDb d;
  auto reader = Db::open(d.dir.path() / "t.db", OpenMode::ReadWrite);
  ASSERT_TRUE(reader) << reader.error().message;
  auto copier = LogCopier::attach(*d.db, 4, kNever, 4);
  int let_go = 0;
  copier->set_between_copies([&] {
    if (!reader->in_transaction()) return;
    EXPECT_TRUE(reader->exec("COMMIT"));
    ++let_go;
  });
  for (int batch = 0; batch < 10; ++batch) {
    ASSERT_TRUE(reader->exec("BEGIN; SELECT COUNT(*) FROM t;"));
    {
      LogCopier::Writing writing(copier.get());
      ASSERT_TRUE(d.db->exec("BEGIN IMMEDIATE"));
      d.write_rows(10);
      ASSERT_TRUE(d.db->exec("COMMIT"));
    }
    copier->wait_until_idle();
    ASSERT_FALSE(reader->in_transaction());
  }
  copier->set_between_copies({});
  EXPECT_EQ(let_go, 10);
  EXPECT_LT(d.log_bytes(), 50 * kRowBytes);  // a log holding every row is longer
  copier.reset();
  auto st = d.db->prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(st && st->step());
  EXPECT_EQ(st->column_int64(0), 100);
}

// The closing copy, which writers wait for, is made only for a log of the
// closing length or more; a shorter one is copied back by the background
// copies alone.
TEST(LogCopier, OnlyALogOfTheClosingLengthGetsAClosingCopy) {
  struct Case {
    const char* name;
    int closing;
    bool closed;
  };
  for (const Case& c : {Case{"shorter than the closing length", kNever, false},
                        Case{"of the closing length", 4, true}}) {
    SCOPED_TRACE(c.name);
    LoggedDb d;
    auto copier = LogCopier::attach(*d.db, 4, kNever, c.closing);
    int closings = 0;
    copier->set_in_closing_copy([&] { ++closings; });
    d.write_rows(20);
    copier->wait_until_idle();
    copier->set_in_closing_copy({});
    EXPECT_EQ(closings > 0, c.closed) << closings << " closing copies";
    EXPECT_GE(d.file_bytes(), 20 * kRowBytes);  // copied back either way
  }
}

// A writer that begins while the closing copy runs waits for it, at most
// kLongestWriterWait; once one went on, the copy can no longer leave the
// whole log in the file, so the writers after it go on without waiting,
// and the next closing copy is waited for again. Here the writers begin
// inside the copy, on its own thread, which cannot end it meanwhile.
TEST(LogCopier, OnlyTheFirstWriterWaitsForAClosingCopyThatDoesNotEndInTime) {
  LoggedDb d;
  auto copier = LogCopier::attach(*d.db, 4, kNever, 4);
  int copies = 0;
  std::vector<int> gone_on;  // after each copy's writers
  copier->set_in_closing_copy([&] {
    ++copies;
    for (int writer = 0; writer < 3; ++writer) {
      copier->begin_write();
      copier->end_write();
    }
    gone_on.push_back(copier->writers_gone_on());
  });
  for (int batch = 0; batch < 2; ++batch) {
    d.write_rows(10);
    copier->wait_until_idle();
  }
  copier->set_in_closing_copy({});
  ASSERT_GE(copies, 2);
  for (int i = 0; i < copies; ++i) EXPECT_EQ(gone_on[i], i + 1) << "closing copy " << i;
}

}  // namespace
}  // namespace tamrow::sqlite
