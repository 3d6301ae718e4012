#pragma once
// Copying a write-ahead log back into its database file away from the
// commits. SQLite's own rule copies the log back inside the commit that made
// it long, so that one commit pays for the copy and its flush to disk while
// whoever waits on the writer waits with it. A LogCopier takes that rule's
// place on one connection: a commit that leaves the log at `background_pages`
// or more wakes a thread of the copier, which copies the log back on a
// connection of its own while reads and writes go on; only a log of
// `in_commit_pages`, which that thread could not keep short, is copied back
// by the commit that grew it.

#include "base/sqlite.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tamrow::sqlite {

class LogCopier {
 public:
  static constexpr int kBackgroundPages = 1000;
  static constexpr int kInCommitPages = 16 * kBackgroundPages;

  // Takes over `db`'s log hook. Nothing happens for a database without a
  // file, and SQLite calls the hook only in write-ahead-log mode. `db` must
  // outlive the copier, whose destructor gives the hook back.
  static std::unique_ptr<LogCopier> attach(Db& db, int background_pages = kBackgroundPages,
                                           int in_commit_pages = kInCommitPages);
  ~LogCopier();
  LogCopier(const LogCopier&) = delete;
  LogCopier& operator=(const LogCopier&) = delete;

  // Other thresholds, in pages (tests).
  void set_pages(int background_pages, int in_commit_pages);
  // Returns once no copy is asked for or running (tests).
  void wait_until_idle();

 private:
  LogCopier(Db& db, int background_pages, int in_commit_pages);
  static int on_commit(void* copier, sqlite3* db, const char* schema, int pages);
  void run(std::string file);

  Db& db_;
  std::atomic<int> background_pages_;
  std::atomic<int> in_commit_pages_;
  std::mutex mutex_;
  std::condition_variable wanted_;
  std::condition_variable idle_;
  bool requested_ = false;  // guarded by mutex_
  bool copying_ = false;    // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  std::thread thread_;      // started on the first request
};

}  // namespace tamrow::sqlite
