#include "base/sqlite_log.hpp"

#include <sqlite3.h>

#include <system_error>

namespace tamrow::sqlite {

std::unique_ptr<LogCopier> LogCopier::attach(Db& db, int background_pages, int in_commit_pages, int closing_pages) {
  std::unique_ptr<LogCopier> copier(new LogCopier(db, background_pages, in_commit_pages, closing_pages));
  if (db.raw()) sqlite3_wal_hook(db.raw(), &LogCopier::on_commit, copier.get());
  return copier;
}

LogCopier::LogCopier(Db& db, int background_pages, int in_commit_pages, int closing_pages)
    : db_(db), background_pages_(background_pages), in_commit_pages_(in_commit_pages), closing_pages_(closing_pages) {}

LogCopier::~LogCopier() {
  // Back to SQLite's own rule for whatever the connection still commits.
  if (db_.raw()) sqlite3_wal_autocheckpoint(db_.raw(), kBackgroundPages);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wanted_.notify_all();
  idle_.notify_all();
  writer_between_.notify_all();
  closed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LogCopier::set_pages(int background_pages, int in_commit_pages) {
  background_pages_ = background_pages;
  in_commit_pages_ = in_commit_pages;
}

void LogCopier::set_between_copies(std::function<void()> step) {
  std::lock_guard lock(mutex_);
  between_copies_ = std::move(step);
}

void LogCopier::set_in_closing_copy(std::function<void()> step) {
  std::lock_guard lock(mutex_);
  in_closing_copy_ = std::move(step);
}

int LogCopier::writers_gone_on() const {
  std::lock_guard lock(mutex_);
  return writers_gone_on_;
}

void LogCopier::begin_write() {
  std::unique_lock lock(mutex_);
  if (closing_ && !gone_on_ && !closed_.wait_for(lock, kLongestWriterWait, [&] { return !closing_; })) {
    gone_on_ = true;
    ++writers_gone_on_;
  }
  writing_ = true;
}

void LogCopier::end_write() {
  {
    std::lock_guard lock(mutex_);
    writing_ = false;
  }
  writer_between_.notify_all();
}

int LogCopier::on_commit(void* copier, sqlite3* db, const char* schema, int pages) {
  auto& self = *static_cast<LogCopier*>(copier);
  // A commit ends the writer's transaction, also one it did not announce.
  self.end_write();
  if (pages >= self.in_commit_pages_) {
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;  // the commit stands whatever the copy did
  }
  if (pages < self.background_pages_) return SQLITE_OK;
  std::lock_guard lock(self.mutex_);
  if (self.stopping_) return SQLITE_OK;
  self.requested_ = true;
  if (!self.thread_.joinable()) {
    const char* file = sqlite3_db_filename(db, schema);
    if (!file || !*file) return SQLITE_OK;  // no file to open a second connection on
    try {
      self.thread_ = std::thread(&LogCopier::run, &self, std::string(file));
    } catch (const std::system_error&) {
      return SQLITE_OK;  // no thread: the commit that finds the log far too long copies it back
    }
  }
  self.wanted_.notify_one();
  return SQLITE_OK;
}

void LogCopier::run(std::string file) {
  auto db = Db::open(file, OpenMode::ReadWrite);
  if (db) (void)db->busy_timeout(30000);
  // A connection takes up the log only when it first reads the database:
  // until then a copy on it finds no log, answers success and copies nothing.
  bool reads_log = false;
  std::unique_lock lock(mutex_);
  while (true) {
    wanted_.wait(lock, [&] { return requested_ || stopping_; });
    if (stopping_) return;
    requested_ = false;
    copying_ = true;
    lock.unlock();
    // A copy that fails leaves the log as it was: the next request, or the
    // commit that finds the log far too long, tries again.
    int log_pages = -1;
    if (db) {
      if (!reads_log) reads_log = db->exec("PRAGMA schema_version").has_value();
      (void)sqlite3_wal_checkpoint_v2(db->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_pages, nullptr);
      if (log_pages < 0) reads_log = false;
    }
    lock.lock();
    // Frames committed while the copy ran, or since, are only in the log;
    // with none, the closing copy finds nothing to copy and costs no flush.
    // A log still short is left to grow to the closing length.
    if (db && log_pages > 0 && log_pages >= closing_pages_ && !stopping_) copy_between_writes(*db, lock);
    copying_ = false;
    idle_.notify_all();
  }
}

void LogCopier::copy_between_writes(Db& db, std::unique_lock<std::mutex>& lock) {
  if (between_copies_) {
    auto step = between_copies_;
    lock.unlock();
    step();
    lock.lock();
  }
  // From here a writer that begins waits (briefly) for this copy, so it
  // can find every frame in the file and start the log again.
  closing_ = true;
  gone_on_ = false;
  const bool between = writer_between_.wait_for(lock, kLongestTransactionWait, [&] { return !writing_ || stopping_; });
  if (between && !stopping_) {
    auto step = in_closing_copy_;
    lock.unlock();
    if (step) step();
    // What it cannot copy (a reader still needs the frames, a writer came
    // after its wait) stays for the next copy.
    (void)sqlite3_wal_checkpoint_v2(db.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
  }
  closing_ = false;
  closed_.notify_all();
}

void LogCopier::wait_until_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return (!requested_ && !copying_) || stopping_ || !thread_.joinable(); });
}

}  // namespace tamrow::sqlite
