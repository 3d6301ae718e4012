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
//
// A log starts again from its first frame only when a write begins while
// every frame of it is in the file. Under writes that never pause, a copy
// always leaves the frames committed while it ran, so the log would grow
// without end and every read and copy would cost more. After a copy of a
// log of `closing_pages` or more that leaves frames behind, the thread
// therefore copies the rest once more while the connection's writer stays
// between transactions: a writer that says when it begins and ends one
// (begin_write, end_write) waits for that short copy, and never longer than
// kLongestWriterWait; past it, the writer goes on and the log starts again
// after a later copy instead. That copy ends with a flush of the database
// file, which on a busy disk outlasts the writer's wait more often than
// not, and the first commit into a log started again flushes the log's
// header, so the closing copy is made only for a log of `closing_pages`:
// a shorter one is copied back by the background copies alone, which past
// `background_pages` follow each other as fast as they end, so the closing
// copy finds only the last few commits to copy. Once one
// writer went on, that copy can no longer leave every frame in the file,
// so the writers after it until the copy ends do not wait for it: on a
// disk whose flushes take tens of milliseconds one slow closing copy held
// every write of those milliseconds up in turn, for nothing.

#include "base/sqlite.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tamrow::sqlite {

class LogCopier {
 public:
  static constexpr int kBackgroundPages = 1000;
  static constexpr int kInCommitPages = 16 * kBackgroundPages;
  static constexpr int kClosingPages = 4 * kBackgroundPages;
  // The longest a writer waits for the closing copy.
  static constexpr std::chrono::milliseconds kLongestWriterWait{10};
  // The longest the thread waits for a transaction under way to end before
  // it leaves the closing copy for the next request.
  static constexpr std::chrono::milliseconds kLongestTransactionWait{100};

  // Takes over `db`'s log hook. Nothing happens for a database without a
  // file, and SQLite calls the hook only in write-ahead-log mode. `db` must
  // outlive the copier, whose destructor gives the hook back.
  static std::unique_ptr<LogCopier> attach(Db& db, int background_pages = kBackgroundPages,
                                           int in_commit_pages = kInCommitPages,
                                           int closing_pages = kClosingPages);
  ~LogCopier();
  LogCopier(const LogCopier&) = delete;
  LogCopier& operator=(const LogCopier&) = delete;

  // Other thresholds, in pages (tests).
  void set_pages(int background_pages, int in_commit_pages);
  // Returns once no copy is asked for or running (tests).
  void wait_until_idle();
  // Runs on the thread between its first copy and the closing one (tests:
  // a commit from another connection there stands for one that came while
  // the first copy ran).
  void set_between_copies(std::function<void()> step);
  // Runs on the thread inside the closing copy, once the writer was found
  // between transactions and before the log is copied (tests: a writer
  // that begins there finds the copy under way).
  void set_in_closing_copy(std::function<void()> step);
  // How many writers stopped waiting for a closing copy that did not end
  // in time (tests).
  int writers_gone_on() const;

  // The writer of the watched connection begins a write transaction: it
  // waits for a closing copy under way, at most kLongestWriterWait.
  void begin_write();
  // Its transaction ended (committed or rolled back). A commit ends it too.
  void end_write();

  // begin_write for a scope, end_write at its end; no copier, nothing.
  class Writing {
   public:
    explicit Writing(LogCopier* copier) : copier_(copier) {
      if (copier_) copier_->begin_write();
    }
    ~Writing() {
      if (copier_) copier_->end_write();
    }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;

   private:
    LogCopier* copier_;
  };

 private:
  LogCopier(Db& db, int background_pages, int in_commit_pages, int closing_pages);
  static int on_commit(void* copier, sqlite3* db, const char* schema, int pages);
  void run(std::string file);
  // The closing copy: once the writer is between transactions, with
  // writers held off meanwhile; `lock` holds mutex_ on entry and on return.
  void copy_between_writes(Db& db, std::unique_lock<std::mutex>& lock);

  Db& db_;
  std::atomic<int> background_pages_;
  std::atomic<int> in_commit_pages_;
  std::atomic<int> closing_pages_;
  mutable std::mutex mutex_;
  std::condition_variable wanted_;
  std::condition_variable idle_;
  bool requested_ = false;  // guarded by mutex_
  bool copying_ = false;    // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  bool writing_ = false;    // guarded by mutex_: the writer is inside a transaction
  bool closing_ = false;    // guarded by mutex_: the closing copy is wanted or running
  bool gone_on_ = false;    // guarded by mutex_: a writer went on during this closing copy
  int writers_gone_on_ = 0;  // guarded by mutex_
  std::condition_variable writer_between_;  // writing_ fell
  std::condition_variable closed_;          // closing_ fell
  std::function<void()> between_copies_;    // guarded by mutex_
  std::function<void()> in_closing_copy_;   // guarded by mutex_
  std::thread thread_;      // started on the first request
};

}  // namespace tamrow::sqlite
