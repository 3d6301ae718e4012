// The atomic and batch writers under injected system-call failures: every
// failing open, write, fsync, syncfs, close, rename and directory sync, with
// a full disk or an I/O error, must leave each target with its old content
// whole, leave no temporary behind and report the errno it met.

#include "base/files_fault.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "support/temp_dir.hpp"

namespace tamrow::fs {
namespace {

namespace stdfs = std::filesystem;

enum class Call { OpenFile, Write, FsyncFile, Syncfs, Close, Rename, OpenDir, FsyncDir };

const char* call_name(Call c) {
  switch (c) {
    case Call::OpenFile:
      return "open";
    case Call::Write:
      return "write";
    case Call::FsyncFile:
      return "fsync";
    case Call::Syncfs:
      return "syncfs";
    case Call::Close:
      return "close";
    case Call::Rename:
      return "rename";
    case Call::OpenDir:
      return "open directory";
    case Call::FsyncDir:
      return "fsync directory";
  }
  return "?";
}

// The plan of one run: fail the `nth` call of kind `call` with `err`.
struct Plan {
  Call call = Call::OpenFile;
  int nth = 0;
  int err = 0;
  int seen = 0;
  bool fired = false;
};
Plan g_plan;
const fault::WriterCalls g_real = fault::real_writer_calls();

bool should_fail(Call c) {
  if (c != g_plan.call) return false;
  if (++g_plan.seen != g_plan.nth) return false;
  g_plan.fired = true;
  errno = g_plan.err;
  return true;
}

bool is_directory_fd(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

int open_hook(const char* path, int flags, mode_t mode) {
  if (should_fail((flags & O_DIRECTORY) != 0 ? Call::OpenDir : Call::OpenFile)) return -1;
  return g_real.open(path, flags, mode);
}
// Short writes of at most 4 KiB, so a large file takes many calls and a
// failure can strike part way through it.
ssize_t write_hook(int fd, const void* buf, size_t n) {
  if (should_fail(Call::Write)) return -1;
  return g_real.write(fd, buf, std::min<size_t>(n, 4096));
}
int fsync_hook(int fd) {
  if (should_fail(is_directory_fd(fd) ? Call::FsyncDir : Call::FsyncFile)) return -1;
  return g_real.fsync(fd);
}
int syncfs_hook(int fd) { return should_fail(Call::Syncfs) ? -1 : g_real.syncfs(fd); }
// A failed close still releases the descriptor, as close(2) does on Linux.
int close_hook(int fd) {
  if (should_fail(Call::Close)) {
    g_real.close(fd);
    errno = g_plan.err;
    return -1;
  }
  return g_real.close(fd);
}
int rename_hook(const char* from, const char* to) { return should_fail(Call::Rename) ? -1 : g_real.rename(from, to); }

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_plan = Plan{};
    fault::writer_calls() =
        fault::WriterCalls{&open_hook, &write_hook, &fsync_hook, &syncfs_hook, &close_hook, &rename_hook};
  }
  void TearDown() override { fault::writer_calls() = g_real; }

  static void arm(Call c, int nth, int err) { g_plan = Plan{c, nth, err, 0, false}; }

  tamrow::testing::TempDir tmp;
};

std::string slurp(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const Path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

std::vector<std::string> names_in(const Path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<Call> kAtomicCalls = {Call::OpenFile, Call::Write,   Call::FsyncFile, Call::Close,
                                        Call::Rename,   Call::OpenDir, Call::FsyncDir};
const std::vector<Call> kBatchCalls = {Call::OpenFile, Call::Write,   Call::Syncfs,  Call::Close,
                                       Call::Rename,   Call::OpenDir, Call::FsyncDir};

// Every call of every kind is failed in turn, as many times as the write
// makes that call, until a run goes through without meeting the failure.
TEST_F(FaultTest, AtomicWriteKeepsTheOldFileWholeWhateverCallFails) {
  const Path target = tmp.path() / "entry.toml";
  const std::string old_content = "key = \"old\"\n";
  const std::string new_content(3 * 4096 + 100, 'n');  // four writes
  for (int err : {ENOSPC, EIO}) {
    for (Call call : kAtomicCalls) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(::testing::Message() << call_name(call) << " #" << nth << " errno " << err);
        put(target, old_content);
        arm(call, nth, err);
        Status st = write_file_atomic(target, new_content);
        if (!g_plan.fired) {
          ASSERT_TRUE(st) << st.error().message();
          EXPECT_EQ(slurp(target), new_content);
          ASSERT_GT(nth, 1) << "the write never made this call";
          break;
        }
        ASSERT_FALSE(st) << "an injected failure was reported as success";
        EXPECT_EQ(st.error().sys_errno(), err) << st.error().message();
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"entry.toml"}) << "a temporary was left behind";
        if (call == Call::OpenDir || call == Call::FsyncDir) {
          // The rename is done; only its durability is in doubt, and said so.
          EXPECT_EQ(slurp(target), new_content);
        } else {
          EXPECT_EQ(slurp(target), old_content);
        }
      }
    }
  }
}

TEST_F(FaultTest, AtomicWriteOfANewFileLeavesNothingWhenItFails) {
  const Path target = tmp.path() / "fresh.json";
  for (Call call : {Call::OpenFile, Call::Write, Call::FsyncFile, Call::Close, Call::Rename}) {
    SCOPED_TRACE(call_name(call));
    arm(call, 1, ENOSPC);
    Status st = write_file_atomic(target, "{}");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().sys_errno(), ENOSPC);
    EXPECT_TRUE(names_in(tmp.path()).empty());
  }
}

// A batch over two directories: whatever fails before the renames leaves
// every target old; a failed rename leaves the targets before it new and
// the rest old, and says how many were replaced; a failed directory sync
// comes after every rename.
TEST_F(FaultTest, BatchWriteLeavesEachTargetOldOrNewAndCountsTheReplaced) {
  const Path a = tmp.path() / "a";
  const Path b = tmp.path() / "b";
  stdfs::create_directories(a);
  stdfs::create_directories(b);
  const std::vector<Path> targets = {a / "one.toml", b / "two.toml", a / "three.toml"};
  std::vector<BatchFile> batch;
  for (std::size_t i = 0; i < targets.size(); ++i)
    batch.push_back(BatchFile{targets[i], std::string(5000 + i, static_cast<char>('A' + i)), 0644});

  for (int err : {ENOSPC, EIO}) {
    for (Call call : kBatchCalls) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(::testing::Message() << call_name(call) << " #" << nth << " errno " << err);
        for (std::size_t i = 0; i < targets.size(); ++i) put(targets[i], "old " + std::to_string(i));
        arm(call, nth, err);
        BatchWriteResult r = write_files_atomic(batch);
        if (!g_plan.fired) {
          ASSERT_TRUE(r.status) << r.status.error().message();
          EXPECT_EQ(r.replaced, targets.size());
          ASSERT_GT(nth, 1) << "the batch never made this call";
          break;
        }
        ASSERT_FALSE(r.status) << "an injected failure was reported as success";
        EXPECT_EQ(r.status.error().sys_errno(), err) << r.status.error().message();
        EXPECT_EQ(names_in(a), (std::vector<std::string>{"one.toml", "three.toml"})) << "a temporary was left";
        EXPECT_EQ(names_in(b), std::vector<std::string>{"two.toml"}) << "a temporary was left";
        std::size_t expect_replaced = 0;
        if (call == Call::Rename) expect_replaced = static_cast<std::size_t>(nth - 1);
        // Directories are opened for syncing only after every rename; the
        // syncfs step opens files, not directories.
        if (call == Call::OpenDir || call == Call::FsyncDir) expect_replaced = targets.size();
        EXPECT_EQ(r.replaced, expect_replaced);
        for (std::size_t i = 0; i < targets.size(); ++i)
          EXPECT_EQ(slurp(targets[i]), i < r.replaced ? batch[i].data : "old " + std::to_string(i)) << i;
      }
    }
  }
}

// A batch of one file syncs that file, never the whole file system, and
// leaves it old or new whatever call fails.
TEST_F(FaultTest, ABatchOfOneFileSyncsThatFileAlone) {
  const Path target = tmp.path() / "one.toml";
  const std::vector<BatchFile> batch = {BatchFile{target, std::string(5000, 'n'), 0644}};
  put(target, "old");
  arm(Call::Syncfs, 1, EIO);
  BatchWriteResult quiet = write_files_atomic(batch);
  ASSERT_TRUE(quiet.status) << quiet.status.error().message();
  EXPECT_FALSE(g_plan.fired) << "the file system was synced";
  for (Call call : kAtomicCalls) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(::testing::Message() << call_name(call) << " #" << nth);
      put(target, "old");
      arm(call, nth, ENOSPC);
      BatchWriteResult r = write_files_atomic(batch);
      if (!g_plan.fired) {
        ASSERT_TRUE(r.status) << r.status.error().message();
        EXPECT_EQ(r.replaced, 1u);
        ASSERT_GT(nth, 1) << "the batch never made this call";
        break;
      }
      ASSERT_FALSE(r.status) << "an injected failure was reported as success";
      EXPECT_EQ(r.status.error().sys_errno(), ENOSPC) << r.status.error().message();
      EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"one.toml"}) << "a temporary was left";
      const bool renamed = call == Call::OpenDir || call == Call::FsyncDir;
      EXPECT_EQ(r.replaced, renamed ? 1u : 0u);
      EXPECT_EQ(slurp(target), renamed ? batch[0].data : "old");
    }
  }
}

}  // namespace
}  // namespace tamrow::fs
