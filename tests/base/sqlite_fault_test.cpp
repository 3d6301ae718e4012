// The SQLite wrapper under injected I/O failures: a wrapping VFS, made the
// default for the test, fails the nth open, write, sync or delete with a
// full disk or an I/O error. Whatever fails, the wrapper reports it, and
// once the database is opened again it holds the old rows or (only when the
// commit got through) the new ones, never a mixture.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "base/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace tamrow::sqlite {
namespace {

enum class Call { Open, Write, Sync, Truncate, Delete };

const char* call_name(Call c) {
  switch (c) {
    case Call::Open:
      return "open";
    case Call::Write:
      return "write";
    case Call::Sync:
      return "sync";
    case Call::Truncate:
      return "truncate";
    case Call::Delete:
      return "delete";
  }
  return "?";
}

struct Plan {
  bool armed = false;
  Call call = Call::Open;
  int nth = 0;
  int code = SQLITE_IOERR;
  int seen = 0;
  bool fired = false;
};
Plan g_plan;
sqlite3_vfs* g_real = nullptr;

bool should_fail(Call c) {
  if (!g_plan.armed || c != g_plan.call || ++g_plan.seen != g_plan.nth) return false;
  g_plan.fired = true;
  return true;
}

// A file of the wrapping VFS: its own header, then the real VFS's file.
struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
ShimFile* shim(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return shim(f)->real(); }

int x_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return real(f)->pMethods->xRead(real(f), buf, n, off);
}
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  if (should_fail(Call::Write)) return g_plan.code == SQLITE_FULL ? SQLITE_FULL : SQLITE_IOERR_WRITE;
  return real(f)->pMethods->xWrite(real(f), buf, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (should_fail(Call::Truncate)) return g_plan.code == SQLITE_FULL ? SQLITE_FULL : SQLITE_IOERR_TRUNCATE;
  return real(f)->pMethods->xTruncate(real(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  if (should_fail(Call::Sync)) return g_plan.code == SQLITE_FULL ? SQLITE_FULL : SQLITE_IOERR_FSYNC;
  return real(f)->pMethods->xSync(real(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), off, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real(f)->pMethods->xUnfetch(real(f), off, p); }

const sqlite3_io_methods kShimMethods = {
    3,          x_close,       x_read,           x_write,        x_truncate,    x_sync,   x_file_size,
    x_lock,     x_unlock,      x_check_reserved, x_file_control, x_sector_size, x_device, x_shm_map,
    x_shm_lock, x_shm_barrier, x_shm_unmap,      x_fetch,        x_unfetch};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  f->pMethods = nullptr;
  if (should_fail(Call::Open)) return g_plan.code == SQLITE_FULL ? SQLITE_FULL : SQLITE_CANTOPEN;
  const int rc = g_real->xOpen(g_real, name, real(f), flags, out_flags);
  if (rc == SQLITE_OK && real(f)->pMethods != nullptr) f->pMethods = &kShimMethods;
  return rc;
}
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  // The journal's removal, with the directory synced after it, is what
  // commits a transaction in rollback mode.
  if (should_fail(Call::Delete)) return g_plan.code == SQLITE_FULL ? SQLITE_FULL : SQLITE_IOERR_DELETE;
  return g_real->xDelete(g_real, name, sync_dir);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int x_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int x_last_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

sqlite3_vfs g_shim{};

class SqliteFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_plan = Plan{};
    g_real = sqlite3_vfs_find(nullptr);
    ASSERT_NE(g_real, nullptr);
    g_shim = sqlite3_vfs{};
    g_shim.iVersion = 2;
    g_shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_real->szOsFile;
    g_shim.mxPathname = g_real->mxPathname;
    g_shim.zName = "tamrow-fault";
    g_shim.xOpen = x_open;
    g_shim.xDelete = x_delete;
    g_shim.xAccess = x_access;
    g_shim.xFullPathname = x_full_pathname;
    g_shim.xRandomness = x_randomness;
    g_shim.xSleep = x_sleep;
    g_shim.xCurrentTime = x_current_time;
    g_shim.xGetLastError = x_last_error;
    g_shim.xCurrentTimeInt64 = x_current_time_int64;
    ASSERT_EQ(sqlite3_vfs_register(&g_shim, 1), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_vfs_unregister(&g_shim);
    sqlite3_vfs_register(g_real, 1);
  }

  tamrow::testing::TempDir tmp;
};

// Truncation is wrapped too, but neither journal mode truncates on the way
// to a commit here, so the run below leaves it out.

// The rows of t as one text, in id order.
std::string rows_of(Db& db) {
  auto st = db.prepare("SELECT id, v FROM t ORDER BY id");
  if (!st) return "prepare failed: " + st.error().message;
  std::string out;
  for (;;) {
    auto r = st->step();
    if (!r) return "step failed: " + r.error().message;
    if (*r == StepResult::Done) break;
    out += std::to_string(st->column_int64(0)) + "=" + st->column_text(1) + ";";
  }
  return out;
}

// Rows over a few dozen pages, so the commit writes the journal and the
// database file in many calls.
const char* kSetup =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12)"
    " INSERT INTO t SELECT i, printf('old-%d-%.1500c', i, 'x') FROM n;";
const char* kChange =
    "UPDATE t SET v = replace(v, 'old', 'new');"
    "WITH RECURSIVE n(i) AS (SELECT 13 UNION ALL SELECT i + 1 FROM n WHERE i < 20)"
    " INSERT INTO t SELECT i, printf('new-%d-%.1500c', i, 'y') FROM n;";

// One transaction run with its nth call of one kind failing. Returns
// whether the injection fired; `committed` says what the wrapper reported.
bool run_once(const std::filesystem::path& path, Call call, int nth, int code, bool& committed) {
  g_plan = Plan{};
  committed = false;
  {
    auto db = Db::open(path, OpenMode::ReadWriteCreate);
    EXPECT_TRUE(db.has_value());
    if (!db) return false;
    g_plan = Plan{true, call, nth, code, 0, false};
    [&] {
      auto tx = Transaction::begin(*db, TxKind::Immediate);
      if (!tx) return;
      if (!db->exec(kChange)) return;
      committed = tx->commit().has_value();
    }();
    g_plan.armed = false;
  }
  return g_plan.fired;
}

// In rollback-journal mode and in write-ahead-log mode.
TEST_F(SqliteFaultTest, ATransactionUnderAnyFailureLeavesTheOldRowsOrCommitsWhole) {
  for (const bool wal : {false, true}) {
    std::string old_rows;
    const auto templ = tmp.path() / (wal ? "template-wal.db" : "template.db");
    {
      auto db = Db::open(templ, OpenMode::ReadWriteCreate);
      ASSERT_TRUE(db.has_value());
      if (wal) ASSERT_EQ(db->enable_wal().value_or(""), "wal");
      ASSERT_TRUE(db->exec(kSetup).has_value());
      old_rows = rows_of(*db);
    }
    for (int code : {SQLITE_FULL, SQLITE_IOERR}) {
      for (Call call : {Call::Open, Call::Write, Call::Sync, Call::Delete}) {
        int fired_runs = 0;
        for (int nth = 1; nth < 5000; ++nth) {
          SCOPED_TRACE(::testing::Message()
                       << (wal ? "wal " : "journal ") << call_name(call) << " #" << nth << " code " << code);
          const auto path = tmp.path() / (std::string(wal ? "wal-" : "journal-") + std::to_string(code) + "-" +
                                          call_name(call) + "-" + std::to_string(nth));
          std::filesystem::copy_file(templ, path);
          bool committed = false;
          const bool fired = run_once(path, call, nth, code, committed);
          auto db = Db::open(path, OpenMode::ReadWrite);
          ASSERT_TRUE(db.has_value());
          const std::string now = rows_of(*db);
          if (!fired) {
            // The transaction made fewer such calls: it went through.
            ASSERT_TRUE(committed);
            EXPECT_NE(now, old_rows);
            break;
          }
          ++fired_runs;
          if (committed) {
            // A failure SQLite could work around: the new rows, whole.
            EXPECT_NE(now, old_rows);
            EXPECT_NE(now.find("20=new-20-"), std::string::npos);
            EXPECT_EQ(now.find("old-"), std::string::npos);
          } else {
            // Reported: the journal (or the log) left behind puts the old
            // rows back when the database is next opened.
            EXPECT_EQ(now, old_rows);
          }
          std::filesystem::remove(path);
        }
        // A write-ahead log is not deleted when a transaction commits.
        if (!(wal && call == Call::Delete)) EXPECT_GT(fired_runs, 0) << call_name(call) << " was never made";
      }
    }
  }
}

}  // namespace
}  // namespace tamrow::sqlite
