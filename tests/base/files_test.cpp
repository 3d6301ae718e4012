#include "base/files.hpp"

#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <filesystem>
#include <set>
#include <thread>
#include <functional>

namespace tamrow::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::run_unprivileged;

mode_t mode_of(const Path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const Path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the umask for one test and puts the old one back.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ReadFile, ReadsBytesAndKeepsErrno) {
  TempDir tmp;
  std::string bytes("a\0b\xff\n", 5);
  tmp.write("f.bin", bytes);
  auto r = read_file(tmp / "f.bin");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, bytes);

  auto missing = read_file(tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  EXPECT_NE(missing.error().message().find("nope"), std::string::npos);

  auto dir = read_file(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().sys_errno(), EISDIR);
}

// Both whole-file readers stop at their cap: a file over it is refused
// before it is read, and an endless source is cut off just past it.
TEST(ReadFile, CapsWhatIsReadWhole) {
  TempDir tmp;
  tmp.write("ten.txt", "0123456789");
  using Reader = std::function<Res<std::string>(const Path&, std::size_t)>;
  const std::vector<Reader> readers{[](const Path& p, std::size_t cap) { return read_file(p, cap); },
                                    [](const Path& p, std::size_t cap) { return read_regular_file(p, cap); }};
  for (const Reader& read : readers) {
    auto at_cap = read(tmp / "ten.txt", 10);
    ASSERT_TRUE(at_cap) << at_cap.error().message();
    EXPECT_EQ(*at_cap, "0123456789");
    auto over = read(tmp / "ten.txt", 9);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().sys_errno(), EFBIG);
    EXPECT_NE(over.error().message().find("ten.txt"), std::string::npos) << over.error().message();
    EXPECT_NE(over.error().message().find("9 bytes"), std::string::npos) << over.error().message();
  }
  // A device with no end: read_file, which follows whatever it is given,
  // stops one read past the cap instead of filling memory.
  auto endless = read_file("/dev/zero", 100000);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().sys_errno(), EFBIG);
}

// Anything but a regular file is refused by the regular-file reader at
// once, without reading it and without waiting for a writer.
TEST(ReadRegularFile, RefusesWhatIsNotARegularFile) {
  TempDir tmp;
  tmp.write("real.bib", "@misc{a,}");
  ASSERT_EQ(::mkfifo((tmp / "fifo.bib").c_str(), 0600), 0);
  stdfs::create_symlink(tmp / "real.bib", tmp / "link.bib");
  stdfs::create_directories(tmp / "dir.bib");
  struct Case {
    Path path;
    std::string says;
  };
  for (const Case& c : std::vector<Case>{{"/dev/zero", "a device"},
                                         {tmp / "fifo.bib", "a FIFO"},
                                         {tmp / "link.bib", "symbolic link"},
                                         {tmp / "dir.bib", "a directory"}}) {
    auto r = read_regular_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
  }
  auto ok = read_regular_file(tmp / "real.bib");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "@misc{a,}");
  // A path the user named may be a link to their file, never to a device.
  auto followed = read_regular_file(tmp / "link.bib", kMaxWholeFileBytes, FinalLink::Follow);
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(*followed, "@misc{a,}");
  stdfs::create_symlink("/dev/zero", tmp / "zero.bib");
  auto device = read_regular_file(tmp / "zero.bib", kMaxWholeFileBytes, FinalLink::Follow);
  ASSERT_FALSE(device);
  EXPECT_NE(device.error().message().find("a device"), std::string::npos) << device.error().message();
}

TEST(AtomicWrite, CreatesAndReplacesLeavingNoTemporary) {
  TempDir tmp;
  Path target = tmp / "state.toml";
  ASSERT_TRUE(write_file_atomic(target, "one\n"));
  ASSERT_TRUE(write_file_atomic(target, "two\n"));
  EXPECT_EQ(tmp.read("state.toml"), "two\n");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.toml"});
}

// Content written in pieces lands whole; a producer that fails part way
// leaves the old target as it was and no temporary behind.
TEST(AtomicWrite, StreamedContentLandsWholeOrNotAtAll) {
  TempDir tmp;
  Path target = tmp / "report.json";
  ASSERT_TRUE(write_file_atomic_streamed(target, [](const PieceWriter& write) -> Status {
    for (const char* piece : {"{", "\"a\":", "1", "}\n"})
      if (auto st = write(piece); !st) return st;
    return {};
  }));
  EXPECT_EQ(tmp.read("report.json"), "{\"a\":1}\n");
  const Status st = write_file_atomic_streamed(target, [](const PieceWriter& write) -> Status {
    if (auto w = write("{\"half"); !w) return w;
    return fail("gave up");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "gave up");
  EXPECT_EQ(tmp.read("report.json"), "{\"a\":1}\n");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"report.json"});
}

TEST(AtomicWrite, ModeIsSetFromCreation) {
  TempDir tmp;
  UmaskGuard umask(022);
  ASSERT_TRUE(write_file_atomic(tmp / "token", "secret", {.mode = 0600}));
  EXPECT_EQ(mode_of(tmp / "token"), 0600u);
  ASSERT_TRUE(write_file_atomic(tmp / "plain", "x"));
  EXPECT_EQ(mode_of(tmp / "plain"), 0644u);
}

// Nothing the writers make can be changed by another account, whatever
// mode the caller asks for and whatever the umask lets through; an
// existing file of the user's keeps its own mode (the user chose it).
TEST(AtomicWrite, NewFilesAreNeverWritableByOthersWhateverTheUmask) {
  TempDir tmp;
  UmaskGuard umask(0);
  ASSERT_TRUE(write_file_atomic(tmp / "entry.toml", "x", {.mode = 0666}));
  EXPECT_EQ(mode_of(tmp / "entry.toml"), 0644u);
  ASSERT_TRUE(write_file_atomic(tmp / "token", "x", {.mode = 0600}));
  EXPECT_EQ(mode_of(tmp / "token"), 0600u);
  auto batch = write_files_atomic({{tmp / "a.toml", "a", 0666}, {tmp / "b.toml", "b", 0664}});
  ASSERT_TRUE(batch.status) << batch.status.error().message();
  EXPECT_EQ(mode_of(tmp / "a.toml"), 0644u);
  EXPECT_EQ(mode_of(tmp / "b.toml"), 0644u);
  {
    auto lock = try_lock_exclusive(tmp / ".lock", 0666);
    ASSERT_TRUE(lock && lock->has_value());
  }
  EXPECT_EQ(mode_of(tmp / ".lock"), 0644u);
  const Path shared = tmp.write("shared.tex", "old");
  ASSERT_EQ(::chmod(shared.c_str(), 0664), 0);
  ASSERT_TRUE(write_file_atomic(shared, "new", {.mode = 0666, .keep_existing_mode = true}));
  EXPECT_EQ(mode_of(shared), 0664u);
}

TEST(AtomicWrite, KeepsAnExistingFilesModeExactly) {
  TempDir tmp;
  UmaskGuard umask(022);
  Path doc = tmp.write("paper.tex", "old");
  ASSERT_EQ(::chmod(doc.c_str(), 0666), 0);
  ASSERT_TRUE(write_file_atomic(doc, "new", {.mode = 0600, .keep_existing_mode = true}));
  EXPECT_EQ(mode_of(doc), 0666u);
  EXPECT_EQ(tmp.read("paper.tex"), "new");
  // A file that did not exist gets the given mode.
  ASSERT_TRUE(write_file_atomic(tmp / "fresh.tex", "x", {.mode = 0600, .keep_existing_mode = true}));
  EXPECT_EQ(mode_of(tmp / "fresh.tex"), 0600u);
}

// Files a user may keep beside the target under names a writer could have
// picked; every one must come through a write, a failed one included.
void plant_users_files(const TempDir& t) {
  t.write("entry.toml.tmp", "the user's own notes");
  t.write(".entry.toml.tmp", "hidden, also the user's");
  t.write("victim", "untouched");
  stdfs::create_symlink(t / "victim", t / ".entry.toml.0000000000000000.tmp");
}

void expect_users_files_intact(const TempDir& t) {
  EXPECT_EQ(t.read("entry.toml.tmp"), "the user's own notes");
  EXPECT_EQ(t.read(".entry.toml.tmp"), "hidden, also the user's");
  EXPECT_EQ(t.read("victim"), "untouched");
  EXPECT_TRUE(stdfs::is_symlink(t / ".entry.toml.0000000000000000.tmp"));
}

TEST(AtomicWrite, NeverTouchesAFileItDidNotCreate) {
  TempDir tmp;
  plant_users_files(tmp);
  auto before = names_in(tmp.path());
  ASSERT_TRUE(write_file_atomic(tmp / "entry.toml", "one"));
  ASSERT_TRUE(write_file_atomic(tmp / "entry.toml", "two"));
  EXPECT_EQ(tmp.read("entry.toml"), "two");
  expect_users_files_intact(tmp);
  before.push_back("entry.toml");
  std::sort(before.begin(), before.end());
  EXPECT_EQ(names_in(tmp.path()), before) << "no temporary of ours is left either";
  EXPECT_FALSE(stdfs::is_symlink(tmp / "entry.toml"));
}

TEST(AtomicWrite, FailureLeavesTargetAndRemovesOnlyItsOwnTemporary) {
  struct Case {
    const char* name;
    void (*arrange)(const TempDir&);
    const char* target;
    int want_errno;
  } cases[] = {
      // The temporary is written whole; the rename cannot put it over a
      // directory, so it must be cleaned up after the fact.
      {"target is a directory",
       [](const TempDir& t) { stdfs::create_directories(t / "entry.toml" / "inner"); }, "entry.toml",
       EISDIR},
      // Nothing can be created at all.
      {"parent is a file", [](const TempDir& t) { t.write("file", "old"); }, "file/entry.toml",
       ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    plant_users_files(tmp);
    c.arrange(tmp);
    auto before = names_in(tmp.path());
    auto st = write_file_atomic(tmp / c.target, "new");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().sys_errno(), c.want_errno) << st.error().message();
    EXPECT_EQ(names_in(tmp.path()), before);
    expect_users_files_intact(tmp);
  }
}

TEST(AtomicWrite, FailedWriteKeepsTheOldTargetWhole) {
  // A write cut short (here by a file size limit, as a full disk would)
  // must leave the old content and no temporary; checked in a child so the
  // limit stays there.
  TempDir tmp;
  plant_users_files(tmp);
  tmp.write("entry.toml", "old content");
  auto before = names_in(tmp.path());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {1024, 1024};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
    auto st = write_file_atomic(tmp / "entry.toml", std::string(64 * 1024, 'x'));
    ::_exit(!st && st.error().sys_errno() == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed with EFBIG";
  EXPECT_EQ(tmp.read("entry.toml"), "old content");
  EXPECT_EQ(names_in(tmp.path()), before);
  expect_users_files_intact(tmp);
}

TEST(AtomicWrite, ConcurrentWritersNeverShareATemporary) {
  // With one shared temporary name, one writer would remove or rename the
  // other's half-written file and one of them would fail or publish a mix.
  TempDir tmp;
  constexpr int kWriters = 4;
  constexpr int kRounds = 200;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string body(4096 + w, static_cast<char>('a' + w));
      for (int i = 0; i < kRounds; ++i)
        if (!write_file_atomic(tmp / "state.json", body)) ::_exit(1);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
  }
  const std::string last = tmp.read("state.json");
  ASSERT_FALSE(last.empty());
  const int w = last[0] - 'a';
  ASSERT_GE(w, 0);
  ASSERT_LT(w, kWriters);
  EXPECT_EQ(last, std::string(4096 + w, last[0])) << "one writer's content, whole";
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, TemporaryNamesAreFreshHiddenSiblings) {
  std::set<Path> seen;
  for (int i = 0; i < 1000; ++i) {
    Path t = atomic_tmp_path("d/state.json");
    EXPECT_EQ(t.parent_path(), Path("d"));
    EXPECT_TRUE(t.filename().string().starts_with(".state.json.")) << t;
    EXPECT_TRUE(t.filename().string().ends_with(".tmp")) << t;
    EXPECT_TRUE(seen.insert(t).second) << "drawn twice: " << t;
  }
  // A name at the file system's limit still gets a temporary that fits.
  TempDir tmp;
  const std::string longest(NAME_MAX, 'k');
  EXPECT_LE(atomic_tmp_path(tmp / longest).filename().string().size(), size_t{NAME_MAX});
  ASSERT_TRUE(write_file_atomic(tmp / longest, "x"));
  EXPECT_EQ(tmp.read(longest), "x");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{longest});
}

// The entries of a batch: "a.toml", "b.toml" and "c.toml" in `dir`, in that
// order, each with "new <name>".
std::vector<BatchFile> batch_of_three(const Path& dir) {
  std::vector<BatchFile> files;
  for (const char* n : {"a.toml", "b.toml", "c.toml"}) files.push_back({dir / n, std::string("new ") + n});
  return files;
}

void plant_old_entries(const TempDir& t) {
  for (const char* n : {"a.toml", "b.toml", "c.toml"}) t.write(n, std::string("old ") + n);
}

TEST(BatchWrite, ReplacesAndCreatesAcrossDirectoriesLeavingNoTemporary) {
  UmaskGuard umask(022);
  TempDir tmp;
  plant_users_files(tmp);
  stdfs::create_directories(tmp / "sub");
  tmp.write("a.toml", "old a");
  auto files = batch_of_three(tmp.path());
  files.push_back({tmp / "sub" / "token", "secret", 0600});
  auto before = names_in(tmp.path());
  auto r = write_files_atomic(files);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.replaced, files.size());
  for (const char* n : {"a.toml", "b.toml", "c.toml"}) EXPECT_EQ(tmp.read(n), std::string("new ") + n);
  EXPECT_EQ(tmp.read("sub/token"), "secret");
  EXPECT_EQ(mode_of(tmp / "sub" / "token"), 0600u);
  EXPECT_EQ(mode_of(tmp / "b.toml"), 0644u);
  before.push_back("b.toml");
  before.push_back("c.toml");
  std::sort(before.begin(), before.end());
  EXPECT_EQ(names_in(tmp.path()), before);
  EXPECT_EQ(names_in(tmp / "sub"), std::vector<std::string>{"token"});
  expect_users_files_intact(tmp);

  auto none = write_files_atomic({});
  EXPECT_TRUE(none.status);
  EXPECT_EQ(none.replaced, 0u);
}

// A batch large enough to be written on several threads: every target new,
// each with its own content, no temporary left; and a file that cannot be
// made (its directory is missing) fails the whole batch before any rename,
// leaving every target old and no temporary of the others.
TEST(BatchWrite, ALargeBatchIsWholeOrLeavesEveryTargetOld) {
  UmaskGuard umask(022);
  TempDir tmp;
  stdfs::create_directories(tmp / "one");
  stdfs::create_directories(tmp / "two");
  constexpr std::size_t kFiles = 1500;
  auto target = [&](std::size_t i) { return tmp / (i % 3 == 0 ? "two" : "one") / fmt::format("e{}.toml", i); };
  std::vector<BatchFile> files;
  for (std::size_t i = 0; i < kFiles; ++i) {
    tmp.write(target(i).lexically_relative(tmp.path()).string(), "old");
    files.push_back({target(i), fmt::format("new {} {}", i, std::string(i % 97, 'x'))});
  }
  auto r = write_files_atomic(files);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.replaced, kFiles);
  for (std::size_t i = 0; i < kFiles; ++i)
    ASSERT_EQ(tmp.read(target(i).lexically_relative(tmp.path()).string()), files[i].data) << i;
  EXPECT_EQ(names_in(tmp / "one").size() + names_in(tmp / "two").size(), kFiles) << "a temporary was left";

  for (std::size_t i = 0; i < kFiles; ++i) tmp.write(target(i).lexically_relative(tmp.path()).string(), "old");
  files[kFiles / 2].target = tmp / "missing" / "e.toml";
  auto failed = write_files_atomic(files);
  ASSERT_FALSE(failed.status) << "a file that could not be made was reported as written";
  EXPECT_EQ(failed.replaced, 0u);
  for (std::size_t i = 0; i < kFiles; ++i)
    ASSERT_EQ(tmp.read(target(i).lexically_relative(tmp.path()).string()), "old") << i;
  EXPECT_EQ(names_in(tmp / "one").size() + names_in(tmp / "two").size(), kFiles) << "a temporary was left";
}

TEST(BatchWrite, CopiesAFileStreamedFromItsSource) {
  UmaskGuard umask(022);
  TempDir tmp;
  plant_old_entries(tmp);
  // Larger than one piece of the copy, with every byte value.
  std::string program;
  for (std::size_t i = 0; i < (3u << 20) + 7; ++i) program += static_cast<char>(i * 7 % 256);
  tmp.write("program", program);
  auto files = batch_of_three(tmp.path());
  files[1] = BatchFile{tmp / "b.toml", "ignored", 0755, tmp / "program"};
  auto r = write_files_atomic(files);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.replaced, 3u);
  EXPECT_TRUE(tmp.read("b.toml") == program) << "the copy differs from its source";
  EXPECT_EQ(mode_of(tmp / "b.toml"), 0755u);

  // A source that cannot be read fails the batch before any rename.
  plant_old_entries(tmp);
  const auto before = names_in(tmp.path());
  files[1].copy_from = tmp / "missing";
  r = write_files_atomic(files);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().sys_errno(), ENOENT);
  EXPECT_NE(r.status.error().message().find("missing"), std::string::npos) << r.status.error().message();
  EXPECT_EQ(r.replaced, 0u);
  for (const char* n : {"a.toml", "b.toml", "c.toml"}) EXPECT_EQ(tmp.read(n), std::string("old ") + n);
  EXPECT_EQ(names_in(tmp.path()), before) << "no temporary is left";
}

TEST(BatchWrite, FailureBeforeTheRenamesLeavesEveryTargetOld) {
  // A file cut short (a size limit, as a full disk would) or a temporary that
  // cannot be created, late in the batch: the earlier files, already written
  // to their temporaries, must not reach their targets either.
  TempDir tmp;
  plant_users_files(tmp);
  plant_old_entries(tmp);
  tmp.write("file", "in the way");
  auto before = names_in(tmp.path());
  {
    SCOPED_TRACE("temporary cannot be created");
    auto files = batch_of_three(tmp.path());
    files.push_back({tmp / "file" / "d.toml", "new d"});
    auto r = write_files_atomic(files);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().sys_errno(), ENOTDIR);
    EXPECT_EQ(r.replaced, 0u);
  }
  {
    SCOPED_TRACE("write cut short");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim {1024, 1024};
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
      auto files = batch_of_three(tmp.path());
      files[2].data = std::string(64 * 1024, 'x');
      auto r = write_files_atomic(files);
      ::_exit(!r.status && r.status.error().sys_errno() == EFBIG && r.replaced == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed with EFBIG";
  }
  for (const char* n : {"a.toml", "b.toml", "c.toml"}) EXPECT_EQ(tmp.read(n), std::string("old ") + n);
  EXPECT_EQ(names_in(tmp.path()), before);
  expect_users_files_intact(tmp);
}

// Temporaries written ahead, in any order and on other threads, then
// finished: the batch lands whole, in order, as one written at once; a
// temporary that failed, was never written or is missing from the list
// fails it before any rename, and every temporary that was made is gone.
TEST(BatchWrite, TemporariesWrittenAheadLandWholeOrAreAllTakenBack) {
  struct Case {
    const char* name;
    std::function<void(std::vector<BatchFile>&, std::vector<StagedFile>&)> spoil;  // after staging
    bool lands;
  };
  // Each spoiling takes a temporary's place as if it had never been written.
  auto unmade = [](StagedFile& s) { stdfs::remove(s.temp); };
  const Case cases[] = {
      {"every one written", [](auto&, auto&) {}, true},
      {"one failed",
       [&](std::vector<BatchFile>& files, std::vector<StagedFile>& staged) {
         unmade(staged[1]);
         staged[1] = write_batch_temporary({files[1].target.parent_path() / "missing" / "b.toml", "x"});
       },
       false},
      {"one never written",
       [&](auto&, std::vector<StagedFile>& staged) {
         unmade(staged[2]);
         staged[2] = StagedFile{};
       },
       false},
      {"one left out",
       [&](auto&, std::vector<StagedFile>& staged) {
         unmade(staged.back());
         staged.pop_back();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    plant_users_files(tmp);
    plant_old_entries(tmp);
    const auto before = names_in(tmp.path());
    auto files = batch_of_three(tmp.path());
    std::vector<StagedFile> staged(files.size());
    // Last first, on a thread of its own.
    std::thread([&] {
      for (std::size_t i = files.size(); i-- > 0;) staged[i] = write_batch_temporary(files[i]);
    }).join();
    c.spoil(files, staged);
    std::vector<Path> made;
    for (const auto& s : staged)
      if (!s.temp.empty()) made.push_back(s.temp);
    ASSERT_EQ(made.size(), files.size() - (c.lands ? 0 : 1));
    auto r = finish_files_atomic(files, std::move(staged));
    EXPECT_EQ(r.status.has_value(), c.lands);
    EXPECT_EQ(r.replaced, c.lands ? files.size() : 0u);
    for (const char* n : {"a.toml", "b.toml", "c.toml"})
      EXPECT_EQ(tmp.read(n), std::string(c.lands ? "new " : "old ") + n);
    EXPECT_EQ(names_in(tmp.path()), before) << "a temporary was left";
    for (const auto& t : made) EXPECT_FALSE(stdfs::exists(t)) << t;
    expect_users_files_intact(tmp);
  }
}

TEST(BatchWrite, FailedRenameKeepsTheTargetsFromItOnOld) {
  TempDir tmp;
  plant_users_files(tmp);
  plant_old_entries(tmp);
  stdfs::remove(tmp / "b.toml");
  stdfs::create_directories(tmp / "b.toml" / "inner");
  auto before = names_in(tmp.path());
  auto r = write_files_atomic(batch_of_three(tmp.path()));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().sys_errno(), EISDIR) << r.status.error().message();
  EXPECT_EQ(r.replaced, 1u);
  EXPECT_EQ(tmp.read("a.toml"), "new a.toml");
  EXPECT_TRUE(stdfs::is_directory(tmp / "b.toml" / "inner"));
  EXPECT_EQ(tmp.read("c.toml"), "old c.toml");
  EXPECT_EQ(names_in(tmp.path()), before) << "the temporaries not renamed are gone";
  expect_users_files_intact(tmp);
}

TEST(StaleTemporaries, NamesStandForTheirTarget) {
  for (const char* target : {"state.json", "a", ".hidden.toml", "x.tmp"})
    EXPECT_EQ(atomic_tmp_target(atomic_tmp_path(Path("d") / target).filename().string()), target);
  for (const char* other : {"state.json", ".state.json.tmp", "state.json.0123456789abcdef.tmp",
                            ".state.json.0123456789ABCDEF.tmp", ".state.json.0123456789abcde.tmp",
                            ".state.json0123456789abcdef.tmp", "..0123456789abcdef.tmp"})
    EXPECT_EQ(atomic_tmp_target(other), std::nullopt) << other;
}

// Only regular files of the writers' name form, for an accepted target and
// older than the cut-off, are removed; names of every other form, links,
// directories and newer temporaries stay.
TEST(StaleTemporaries, OnlyTheWritersOwnOlderThanTheCutOffAreRemoved) {
  TempDir tmp;
  using namespace std::chrono;
  const system_clock::time_point cutoff{seconds(2'000'000'000)};
  auto plant = [&](const std::string& name, seconds age_before_cutoff) {
    tmp.write(name, "x");
    const auto at = duration_cast<seconds>((cutoff - age_before_cutoff).time_since_epoch()).count();
    const timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  const std::string hex = ".0123456789abcdef.tmp";
  plant(".a.toml" + hex, seconds(60));
  plant(".b.tex" + hex, seconds(1));
  plant(".fresh.toml" + hex, seconds(-1));  // written after the cut-off: a live writer's
  plant("user.toml.tmp", seconds(60));
  plant(".notes.tmp", seconds(60));
  plant(".c.toml.0123456789ABCDEF.tmp", seconds(60));
  ASSERT_TRUE(create_dirs(tmp / (".dir.toml" + hex)));
  std::filesystem::create_symlink(tmp / "user.toml.tmp", tmp / (".link.toml" + hex));

  auto only_tex = sweep_stale_temporaries(tmp.path(), cutoff, [](std::string_view t) { return t.ends_with(".tex"); });
  ASSERT_TRUE(only_tex) << only_tex.error().message();
  EXPECT_EQ(*only_tex, 1u);
  auto all = sweep_stale_temporaries(tmp.path(), cutoff);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, 1u);
  EXPECT_EQ(names_in(tmp.path()),
            (std::vector<std::string>{".c.toml.0123456789ABCDEF.tmp", ".dir.toml" + hex, ".fresh.toml" + hex,
                                      ".link.toml" + hex, ".notes.tmp", "user.toml.tmp"}));
  auto missing = sweep_stale_temporaries(tmp / "missing", cutoff);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);
}

TEST(CreateDirs, MakesParentsAndRefusesFiles) {
  TempDir tmp;
  ASSERT_TRUE(create_dirs(tmp / "a/b/c"));
  EXPECT_TRUE(stdfs::is_directory(tmp / "a/b/c"));
  EXPECT_TRUE(create_dirs(tmp / "a/b"));  // already there
  tmp.write("file", "x");
  auto through = create_dirs(tmp / "file/sub");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().sys_errno(), ENOTDIR);
  auto onto = create_dirs(tmp / "file");
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().sys_errno(), ENOTDIR);
}

// The program's own folders are private under any umask: a permissive one
// would open them to every local account, one that takes the owner's bits
// would leave them unusable. What exists already is left as it is.
TEST(CreateDirs, PrivateOnesAre0700WhateverTheUmaskAndOthersFollowIt) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "mine").c_str(), 0755), 0);
    {
      UmaskGuard umask(mask);
      ASSERT_TRUE(create_private_dirs(tmp / "mine/data/rag/lexical"));
      ASSERT_TRUE(create_dirs(tmp / "project"));
    }
    EXPECT_EQ(mode_of(tmp / "mine"), 0755u);
    for (const char* made : {"mine/data", "mine/data/rag", "mine/data/rag/lexical"}) {
      EXPECT_EQ(mode_of(tmp / made), 0700u) << made;
    }
    EXPECT_EQ(mode_of(tmp / "project"), 0777u & ~mask);
  }
}

// A folder of the program's own data that others may write to is named
// with its fix, and restricted when it is the user's; one of another
// account's is refused; a sticky folder of root's passes only where shared
// folders are allowed.
TEST(PrivateDirs, FoldersOthersMayChangeAreNamedAndTheUsersOwnRestricted) {
  TempDir tmp;
  struct Case {
    const char* name;
    mode_t mode;
    bool faulty;
    mode_t after;  // once secured
  };
  for (const auto& c : std::vector<Case>{{"private", 0700, false, 0700},
                                         {"readable by all", 0755, false, 0755},
                                         {"writable by group", 0770, true, 0750},
                                         {"writable by all", 0777, true, 0755}}) {
    SCOPED_TRACE(c.name);
    const Path dir = tmp / c.name;
    ASSERT_TRUE(create_dirs(dir));
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    const auto fault = private_dir_fault(dir);
    EXPECT_EQ(fault.has_value(), c.faulty);
    if (fault) {
      EXPECT_NE(fault->find("writable by group or others"), std::string::npos) << *fault;
      EXPECT_NE(fault->find("chmod go-w " + dir.string()), std::string::npos) << *fault;
    }
    bool tightened = false;
    ASSERT_TRUE(secure_private_dir(dir, false, &tightened));
    EXPECT_EQ(tightened, c.faulty);
    EXPECT_EQ(mode_of(dir), c.after);
    EXPECT_FALSE(private_dir_fault(dir));
  }
  EXPECT_FALSE(private_dir_fault(tmp / "missing"));
  EXPECT_TRUE(secure_private_dir(tmp / "missing"));
  // A shared folder of the user's own (as /tmp is root's) is refused, never
  // restricted under the others who use it.
  const Path shared_own = tmp / "shared-own";
  ASSERT_TRUE(create_dirs(shared_own));
  ASSERT_EQ(::chmod(shared_own.c_str(), 01777), 0);
  const auto shared_fault = private_dir_fault(shared_own);
  ASSERT_TRUE(shared_fault);
  EXPECT_NE(shared_fault->find("shared with other accounts (mode 1777): use a folder of your own"), std::string::npos)
      << *shared_fault;
  EXPECT_FALSE(secure_private_dir(shared_own));
  EXPECT_EQ(mode_of(shared_own), 01777u);

  // Another account's folder: only the superuser can make one here.
  if (::geteuid() != 0) return;
  const Path foreign = tmp / "foreign";
  ASSERT_TRUE(create_dirs(foreign));
  ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod(foreign.c_str(), 0700), 0);
  for (bool shared_ok : {false, true}) {
    const auto fault = private_dir_fault(foreign, shared_ok);
    ASSERT_TRUE(fault);
    EXPECT_NE(fault->find("belongs to another account (uid 4242)"), std::string::npos) << *fault;
    auto secured = secure_private_dir(foreign, shared_ok);
    ASSERT_FALSE(secured);
    EXPECT_EQ(secured.error().message(), *fault);
  }
  EXPECT_EQ(mode_of(foreign), 0700u) << "another account's folder is never changed";
  // A sticky shared folder of root's (as /tmp) where shared folders are allowed.
  const Path shared = tmp / "shared";
  ASSERT_TRUE(create_dirs(shared));
  ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  EXPECT_FALSE(private_dir_fault(shared, true));
  EXPECT_TRUE(private_dir_fault(shared, false));
}

// A tree of the program's own data: what is missing is made 0700 under
// any umask (or, for a read, left missing), and a folder of the user's own
// that others may reach is made 0700, through a link too; a shared sticky
// folder is refused and left as it is.
TEST(PrivateTree, MakesWhatIsMissingAndTakesTheUsersOwnFromOthers) {
  TempDir tmp;
  const Path root = tmp / "root";
  {
    UmaskGuard umask(0);
    ASSERT_TRUE(hold_private_tree(root, root / "library/entries", MissingDirs::Create));
  }
  for (const char* dir : {"root", "root/library", "root/library/entries"}) EXPECT_EQ(mode_of(tmp / dir), 0700u) << dir;
  EXPECT_TRUE(hold_private_tree(root, root / "rag/lexical", MissingDirs::Leave));
  EXPECT_FALSE(stdfs::exists(root / "rag"));

  // Reached by others: the root, a folder directly in it, one on the way
  // down, one directly in the folder asked for, and a linked folder.
  stdfs::create_directories(root / "library/pdfs");
  stdfs::create_directories(root / "cache");
  stdfs::create_directories(tmp / "elsewhere");
  stdfs::create_directory_symlink(tmp / "elsewhere", root / "linked");
  stdfs::create_directories(root / "library/entries/old");
  for (const char* dir : {"root", "root/cache", "root/library", "root/library/pdfs", "elsewhere", "root/library/entries/old"})
    ASSERT_EQ(::chmod((tmp / dir).c_str(), 0777), 0);
  ASSERT_EQ(::chmod((root / "library/entries").c_str(), 0755), 0);
  ASSERT_TRUE(hold_private_tree(root, root / "library", MissingDirs::Leave));
  for (const char* dir : {"root", "root/cache", "root/library", "root/library/pdfs", "root/library/entries", "elsewhere"})
    EXPECT_EQ(mode_of(tmp / dir), 0700u) << dir;
  EXPECT_EQ(mode_of(root / "library/entries/old"), 0777u) << "only what was asked for and what lies directly in it";

  const Path shared = root / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  auto refused = hold_private_tree(root, root / "library", MissingDirs::Leave);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(shared.string() + " is a folder shared with other accounts"),
            std::string::npos)
      << refused.error().message();
  EXPECT_EQ(mode_of(shared), 01777u);
}

// Another account's folder or link anywhere the tree is held, or anything
// of another account's in a folder others could write to, is refused with
// the chown that gives it back, and nothing is changed; only the superuser
// can make such things here.
TEST(PrivateTree, AnotherAccountsFoldersAndWhatItPutInOpenOnesAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a folder to another account here";
  struct Case {
    const char* name;
    const char* foreign;  // made by uid 4242, under root/
    bool link;            // a link to a folder of the user's, not a folder
    const char* asked;    // the folder held, under root/
    const char* named;    // the path the refusal names with its chown
  };
  for (const auto& c : std::vector<Case>{{"a folder directly in the root", "rag", false, "library", "rag"},
                                         {"the folder asked for", "library", false, "library", "library"},
                                         {"one on the way down", "library/entries", false, "library/entries/x",
                                          "library/entries"},
                                         {"one directly in the folder asked for", "library/entries", false, "library",
                                          "library/entries"},
                                         {"a link another account made", "library", true, "library", "library"},
                                         {"a file put in the open root", "config.toml", false, "library",
                                          "config.toml"}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const Path root = tmp / "root";
    ASSERT_TRUE(hold_private_tree(root, root / "workspaces", MissingDirs::Create));
    const Path foreign = root / c.foreign;
    stdfs::create_directories(foreign.parent_path());
    if (c.link) {
      stdfs::create_directories(tmp / "mine");
      stdfs::create_directory_symlink(tmp / "mine", foreign);
    } else if (std::string_view(c.foreign).ends_with(".toml")) {
      tmp.write("root/config.toml", "[endpoints]\n");
      ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
    } else {
      stdfs::create_directories(foreign);
    }
    ASSERT_EQ(::lchown(foreign.c_str(), 4242, 4242), 0);
    const mode_t root_mode = mode_of(root);
    for (auto missing : {MissingDirs::Leave, MissingDirs::Create}) {
      auto held = hold_private_tree(root, root / c.asked, missing);
      ASSERT_FALSE(held);
      const std::string& m = held.error().message();
      EXPECT_NE(m.find((root / c.named).string() + " belongs to another account (uid 4242)"), std::string::npos) << m;
      EXPECT_NE(m.find("`sudo chown -R 0:0 " + (root / c.named).string() + "`"), std::string::npos) << m;
    }
    EXPECT_EQ(mode_of(root), root_mode) << "nothing is changed before a refusal";
  }
  // A path the shell would split is quoted in the command.
  TempDir tmp;
  const Path root = tmp / "my data";
  ASSERT_TRUE(hold_private_tree(root, root, MissingDirs::Create));
  stdfs::create_directories(root / "it's");
  ASSERT_EQ(::chown((root / "it's").c_str(), 4242, 4242), 0);
  auto held = hold_private_tree(root, root, MissingDirs::Leave);
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().message().find("`sudo chown -R 0:0 '" + root.string() + "/it'\\''s'`"), std::string::npos)
      << held.error().message();
}

TEST(FileLock, SecondOpenFileDescriptionSeesTheLockHeld) {
  TempDir tmp;
  Path lock_path = tmp / "library.lock";
  auto first = try_lock_exclusive(lock_path);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->held());

  auto second = try_lock_exclusive(lock_path);
  ASSERT_TRUE(second) << "contention must not be an I/O error";
  EXPECT_FALSE(second->has_value());

  (*first)->release();
  auto third = try_lock_exclusive(lock_path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());

  // Moving the lock keeps it held; destroying the holder frees it.
  {
    FileLock moved = std::move(**third);
    auto blocked = try_lock_exclusive(lock_path);
    ASSERT_TRUE(blocked);
    EXPECT_FALSE(blocked->has_value());
  }
  auto blocking = lock_exclusive(lock_path);
  ASSERT_TRUE(blocking);
  EXPECT_TRUE(blocking->held());
  auto while_blocking = try_lock_exclusive(lock_path);
  ASSERT_TRUE(while_blocking);
  EXPECT_FALSE(while_blocking->has_value());
}

// A transient lock's file exists while the lock is held and goes with it,
// also when a waiter took over from a holder that removed it; a file left by
// a killed holder is taken over and removed in turn.
TEST(FileLock, TransientLockFileGoesWithTheLock) {
  TempDir tmp;
  const Path lock_path = tmp / ".bundle.json.lock";
  auto first = lock_exclusive_transient(lock_path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(link_exists(lock_path));
  bool waiter_saw_its_file = false;
  std::thread waiter([&] {
    auto second = lock_exclusive_transient(lock_path);
    ASSERT_TRUE(second) << second.error().message();
    // The waiter holds the lock of the file now named, not of the removed one.
    auto probe = try_lock_exclusive(lock_path);
    waiter_saw_its_file = probe && !probe->has_value();
  });
  first->release();
  waiter.join();
  EXPECT_TRUE(waiter_saw_its_file);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{});

  // A holder killed with the lock leaves the file; the next one removes it.
  ASSERT_TRUE(try_lock_exclusive(lock_path));
  ASSERT_TRUE(link_exists(lock_path));
  {
    auto next = lock_exclusive_transient(lock_path);
    ASSERT_TRUE(next) << next.error().message();
  }
  EXPECT_FALSE(link_exists(lock_path));
}

TEST(FileLock, OpenFailureIsAnErrorNotContention) {
  TempDir tmp;
  tmp.write("file", "x");
  auto r = try_lock_exclusive(tmp / "file/lock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys_errno(), ENOTDIR);
  auto b = lock_exclusive(tmp / "missing/lock");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().sys_errno(), ENOENT);
}

std::vector<std::string> listing(const std::vector<WalkEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    const char* t = e.type == EntryType::File        ? "f"
                    : e.type == EntryType::Directory ? "d"
                    : e.type == EntryType::Symlink   ? "l"
                                                     : "o";
    out.push_back(fmt::format("{}{}{} {}", t, e.is_symlink ? "@" : "", e.revisit ? "!" : "",
                              e.relative.string()));
  }
  return out;
}

TEST(Walk, SortedDepthFirstWithTypes) {
  TempDir tmp;
  tmp.write("b/z.txt", "");
  tmp.write("b/a.txt", "");
  tmp.write("a.txt", "");
  tmp.write("B.txt", "");
  stdfs::create_directories(tmp / "c");
  stdfs::create_symlink("b", tmp / "link");
  auto r = walk(tmp.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(listing(*r), (std::vector<std::string>{"f B.txt", "f a.txt", "d b", "f b/a.txt",
                                                   "f b/z.txt", "d c", "l@ link"}));
  EXPECT_EQ((*r)[3].depth, 2);
  EXPECT_EQ((*r)[3].path, tmp / "b/a.txt");

  auto files = walk(tmp.path(), {.include_directories = false});
  ASSERT_TRUE(files);
  EXPECT_EQ(listing(*files),
            (std::vector<std::string>{"f B.txt", "f a.txt", "f b/a.txt", "f b/z.txt", "l@ link"}));
}

TEST(Walk, FollowingLinksEndsOnCyclesAndKeepsDanglingLinks) {
  TempDir tmp;
  tmp.write("d/f.txt", "");
  stdfs::create_symlink("..", tmp / "d/up");          // back to the root: a cycle
  stdfs::create_symlink("d", tmp / "e");              // a second way into d
  stdfs::create_symlink("nowhere", tmp / "dangling");
  auto r = walk(tmp.path(), {.follow_symlinks = true});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(listing(*r), (std::vector<std::string>{"d d", "f d/f.txt", "d@! d/up", "l@ dangling",
                                                   "d@! e"}));
}

TEST(Walk, RootErrorsKeepErrno) {
  TempDir tmp;
  tmp.write("file", "");
  auto missing = walk(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  auto file = walk(tmp / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().sys_errno(), ENOTDIR);
}

TEST(Walk, DepthLimitAndPruningListWithoutEntering) {
  TempDir tmp;
  tmp.write("a/b/c/deep.txt", "");
  tmp.write("a/top.txt", "");
  tmp.write(".git/HEAD", "");
  tmp.write("x.txt", "");
  struct Case {
    const char* name;
    WalkOptions opts;
    std::vector<std::string> want;
  };
  const auto not_git = [](const WalkEntry& e) { return e.relative.filename() != ".git"; };
  const std::vector<Case> cases = {
      {"depth 1", {.max_depth = 1}, {"d .git", "d a", "f x.txt"}},
      {"depth 2", {.max_depth = 2}, {"d .git", "f .git/HEAD", "d a", "d a/b", "f a/top.txt", "f x.txt"}},
      {"pruned", {.descend = not_git},
       {"d .git", "d a", "d a/b", "d a/b/c", "f a/b/c/deep.txt", "f a/top.txt", "f x.txt"}},
      {"files to depth 3, pruned",
       {.include_directories = false, .max_depth = 3, .descend = not_git},
       {"f a/top.txt", "f x.txt"}},
  };
  for (const auto& c : cases) {
    auto r = walk(tmp.path(), c.opts);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(listing(*r), c.want) << c.name;
  }
}

TEST(Walk, AnEntryBeyondTheCapEndsTheWalkWithE2big) {
  TempDir tmp;
  tmp.write("a/1.txt", "");
  tmp.write("a/2.txt", "");
  tmp.write("b/3.txt", "");
  WalkOptions opts;
  opts.include_directories = false;
  opts.max_entries = 3;
  auto all = walk(tmp.path(), opts);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(listing(*all), (std::vector<std::string>{"f a/1.txt", "f a/2.txt", "f b/3.txt"}));
  opts.max_entries = 2;
  auto over = walk(tmp.path(), opts);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().sys_errno(), E2BIG);
  EXPECT_NE(over.error().message().find("more than 2 entries"), std::string::npos);
}

TEST(Walk, UnreadableEntriesFailTheWalkOrAreSkippedWithAWarning) {
  TempDir tmp;
  tmp.write("a.txt", "");
  tmp.write("locked/secret.txt", "");    // cannot be listed
  tmp.write("unsearchable/x.txt", "");   // listed, but its entries cannot be stat'ed
  tmp.write("z/ok.txt", "");
  ::chmod(tmp.path().c_str(), 0755);  // the unprivileged child must get in
  ::chmod((tmp / "locked").c_str(), 0);
  ::chmod((tmp / "unsearchable").c_str(), 0444);

  const std::string out = run_unprivileged([&] {
    std::string text;
    auto strict = walk(tmp.path());
    text += strict ? "strict: ok\n" : fmt::format("strict: errno {}\n", strict.error().sys_errno());
    std::vector<std::string> skipped;
    WalkOptions opts{.skip_unreadable = true};
    opts.on_skip = [&](const Error& e) { skipped.push_back(fmt::format("{} {}", e.sys_errno(), e.message())); };
    auto lenient = walk(tmp.path(), opts);
    if (!lenient) return text + "lenient failed: " + lenient.error().message();
    for (const auto& line : listing(*lenient)) text += line + "\n";
    for (const auto& line : skipped) text += "skip " + line + "\n";
    return text;
  });
  ::chmod((tmp / "locked").c_str(), 0755);
  ::chmod((tmp / "unsearchable").c_str(), 0755);

  const std::string locked = (tmp / "locked").string();
  const std::string x = (tmp / "unsearchable/x.txt").string();
  EXPECT_EQ(out, fmt::format("strict: errno {}\n"
                             "f a.txt\nd locked\nd unsearchable\nd z\nf z/ok.txt\n"
                             "skip {} open directory {}: Permission denied\n"
                             "skip {} stat {}: Permission denied\n",
                             EACCES, EACCES, locked, EACCES, x));
}

TEST(ListDir, SortedNamesAndErrno) {
  TempDir tmp;
  tmp.write("b", "");
  tmp.write("a/inner", "");
  tmp.write(".hidden", "");
  auto names = list_dir(tmp.path());
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "a", "b"}));
  for (const auto& [rel, err] : std::vector<std::pair<std::string, int>>{{"missing", ENOENT}, {"b", ENOTDIR}}) {
    auto r = list_dir(tmp / rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().sys_errno(), err) << rel;
    EXPECT_NE(r.error().message().find(rel), std::string::npos) << r.error().message();
  }
}

TEST(UniqueFd, ClosesOnceAndReportsAFailedClose) {
  TempDir tmp;
  tmp.write("f", "x");
  int raw = -1;
  {
    auto fd = open_fd(tmp / "f", O_RDONLY);
    ASSERT_TRUE(fd) << fd.error().message();
    raw = fd->get();
    EXPECT_NE(::fcntl(raw, F_GETFD) & FD_CLOEXEC, 0);
    UniqueFd moved = std::move(*fd);
    EXPECT_FALSE(fd->valid());
    EXPECT_EQ(moved.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed by the handle that held it last

  auto fd = open_fd(tmp / "f", O_RDONLY);
  ASSERT_TRUE(fd);
  ::close(fd->get());  // behind the handle's back
  auto st = fd->close(tmp / "f");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sys_errno(), EBADF);
  EXPECT_FALSE(fd->valid());
  EXPECT_TRUE(fd->close(tmp / "f"));  // nothing left to close

  auto missing = open_fd(tmp / "missing", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  EXPECT_NE(missing.error().message().find("missing"), std::string::npos);
}

TEST(Status, QuestionsAboutLinksFilesAndDirectories) {
  TempDir tmp;
  tmp.write("file", "");
  stdfs::create_directories(tmp / "dir");
  stdfs::create_symlink("file", tmp / "to_file");
  stdfs::create_symlink("dir", tmp / "to_dir");
  stdfs::create_symlink("nowhere", tmp / "dangling");
  struct Case {
    const char* rel;
    bool exists, link_exists, is_dir, is_file;
  };
  for (const Case& c : std::vector<Case>{{"file", true, true, false, true},
                                         {"dir", true, true, true, false},
                                         {"to_file", true, true, false, true},
                                         {"to_dir", true, true, true, false},
                                         {"dangling", false, true, false, false},
                                         {"missing", false, false, false, false},
                                         {"file/below", false, false, false, false}}) {
    const Path p = tmp / c.rel;
    EXPECT_EQ(path_exists(p), c.exists) << c.rel;
    EXPECT_EQ(link_exists(p), c.link_exists) << c.rel;
    EXPECT_EQ(is_dir(p), c.is_dir) << c.rel;
    EXPECT_EQ(is_file(p), c.is_file) << c.rel;
  }
  auto dangling = stat_of(tmp / "dangling");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().sys_errno(), ENOENT);
  auto link = lstat_of(tmp / "dangling");
  ASSERT_TRUE(link);
  EXPECT_TRUE(S_ISLNK(link->st_mode));
  auto below = stat_of(tmp / "file/below");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().sys_errno(), ENOTDIR);
}

TEST(Display, PathBytesThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(display(Path("notes/caf\xc3\xa9.md")), "notes/caf\xc3\xa9.md");
  EXPECT_EQ(display(Path("bad/\xff\xfe.txt")), "bad/\xef\xbf\xbd\xef\xbf\xbd.txt");
  EXPECT_EQ(display(Path()), "");
}

}  // namespace
}  // namespace tamrow::fs
