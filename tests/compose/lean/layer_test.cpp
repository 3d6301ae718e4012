// The Lean layer over a root of project directories: the failure table,
// which directories count as projects, the final cut, and stores that are
// held by a writer, damaged or foreign.

#include "compose/lean/layer.hpp"
#include "fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

extern char** environ;

namespace tamrow::compose::lean {
namespace {

using fixture::decl;
using fixture::make_store;
using Kind = LeanLayerError::Kind;

// Five declarations whose names start with `prefix`.
std::string five(const std::string& prefix) {
  std::string nt;
  for (int i = 0; i < 5; ++i)
    nt += decl(fmt::format("<urn:{}{}>", prefix, i), "declName", fmt::format("\"{}.decl{}\"", prefix, i));
  return nt;
}

LeanLayerResult query(const std::filesystem::path& root, std::string_view text, std::uint64_t limit,
                      TessaranTransport transport = TessaranTransport::InProcess) {
  LeanLayer layer{root, transport, {}};
  return query_lean_layer(layer, text, limit).get();
}

std::multiset<std::string> times(const std::string& key, int n) {
  std::multiset<std::string> out;
  for (int i = 0; i < n; ++i) out.insert(key);
  return out;
}

std::multiset<std::string> keys_of(const std::vector<LeanHit>& hits) {
  std::multiset<std::string> out;
  for (const auto& h : hits) out.insert(h.project_key);
  return out;
}

TEST(LeanLayer, FailureTable) {
  testing::TempDir tmp;
  const auto root = tmp.path() / "lean";
  struct Case {
    std::string name;
    std::function<void()> setup;
    TessaranTransport transport;
    std::optional<Kind> kind;  // nothing: success
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing root", [] {}, TessaranTransport::InProcess, Kind::Unavailable,
       "no lean root at " + root.string()},
      {"root is a file", [&] { tmp.write("lean", "x"); }, TessaranTransport::InProcess, Kind::Other,
       "read lean root: Not a directory"},
      {"empty root",
       [&] {
         std::filesystem::remove(root);
         std::filesystem::create_directories(root);
       },
       TessaranTransport::InProcess, Kind::Unavailable, "no lean projects ingested"},
      {"plain files only", [&] { tmp.write("lean/notes.txt", "x"); }, TessaranTransport::InProcess,
       Kind::Unavailable, "no lean projects ingested"},
      {"projects without stores",
       [&] {
         std::filesystem::create_directories(root / "a");
         std::filesystem::create_directories(root / "b" / "other");
       },
       TessaranTransport::InProcess, std::nullopt, ""},
      {"subprocess transport with a store", [&] { make_store(root, "c", five("C")); },
       TessaranTransport::Subprocess, Kind::Unavailable, "TessaranTransport::Subprocess is reserved for v1.5"},
  };
  for (const auto& c : cases) {
    c.setup();
    auto r = query(root, "", 10, c.transport);
    if (!c.kind) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_TRUE(r->empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, *c.kind) << c.name;
    EXPECT_EQ(r.error().reason, c.reason) << c.name;
  }
  // Display texts as the composer reports them.
  EXPECT_EQ((LeanLayerError{Kind::Unavailable, "r"}.message()), "layer unavailable: r");
  EXPECT_EQ((LeanLayerError{Kind::QueryFailed, "r"}.message()), "layer query failed: r");
  EXPECT_EQ((LeanLayerError{Kind::Other, "read lean root: x"}.message()), "read lean root: x");
}

// A linked project directory counts; a name that is not UTF-8 and a link to
// a file do not; the key is the entry's own name.
TEST(LeanLayer, ProjectsComeFromDirectoryEntries) {
  testing::TempDir tmp;
  const auto root = tmp.path() / "lean";
  std::filesystem::create_directories(root);
  make_store(tmp.path() / "elsewhere", "real", five("Linked"));
  std::filesystem::create_directory_symlink(tmp.path() / "elsewhere" / "real", root / "linked");
  make_store(root, "bad\xff\xfename", five("Bad"));
  tmp.write("file.txt", "x");
  std::filesystem::create_symlink(tmp.path() / "file.txt", root / "filelink");

  auto before = fixture::snapshot(tmp.path());
  auto r = query(root, "decl", 100);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(keys_of(*r), times("linked", 5));
  EXPECT_EQ(fixture::snapshot(tmp.path()), before);

  auto found = locate_lean_store(root, "linked");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, root / "linked" / "store.oxi");
  // Keys that would walk out of the root, or name a store through a path,
  // are no project's key.
  for (const char* key : {"../elsewhere/real", "linked/", "linked/../linked", ".", "..", "", "bad\xff\xfename"}) {
    auto r2 = locate_lean_store(root, key);
    ASSERT_TRUE(r2.has_value());
    EXPECT_FALSE(*r2) << key;
  }
  auto no_root = locate_lean_store(tmp.path() / "missing", "linked");
  ASSERT_TRUE(no_root.has_value());
  EXPECT_FALSE(*no_root);
}

TEST(LeanLayer, FinalCutFavoursTheFirstListedProject) {
  testing::TempDir tmp;
  const auto root = tmp.path() / "lean";
  make_store(root, "alpha", five("Alpha"));
  make_store(root, "beta", five("Beta"));
  auto projects = list_lean_projects(root);
  ASSERT_TRUE(projects && projects->size() == 2u);
  const std::string first = (*projects)[0].key;
  const auto before = fixture::snapshot(tmp.path());

  auto r = query(root, "decl", 5);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(keys_of(*r), times(first, 5));
  auto all = query(root, "decl", 10);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 10u);
  auto none = query(root, "decl", 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fixture::snapshot(tmp.path()), before);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Stores are opened one at a time and each is closed before the next: many
// projects fit under a file limit far below what keeping them open would
// need, and no descriptor is left open afterwards.
TEST(LeanLayer, StoresAreClosedOneByOneUnderALowFileLimit) {
  testing::TempDir tmp;
  const auto root = tmp.path() / "lean";
  const int projects = 40;
  // Forty projects that are links to one project directory: each is still
  // opened as a store of its own.
  make_store(tmp.path(), "real", decl("<urn:p>", "declName", "\"Many.decl\""));
  std::filesystem::create_directories(root);
  for (int i = 0; i < projects; ++i)
    std::filesystem::create_directory_symlink(tmp.path() / "real", root / fmt::format("p{}", i));

  const std::size_t before = open_descriptors();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Each store holds seven files (five tables, the manifest, the log): 40
  // stores kept open would need about 280 descriptors.
  rlimit low = saved;
  low.rlim_cur = before + 40;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto r = search_lean_stores(root, "Many", 1000);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->size(), static_cast<std::size_t>(projects));
  EXPECT_EQ(open_descriptors(), before);
}

// A child process that holds a store open for writing until released.
class Holder {
 public:
  explicit Holder(const std::filesystem::path& store) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string prog = LEAN_STORE_HOLDER, arg = store.string();
    char* argv[] = {prog.data(), arg.data(), nullptr};
    if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    char buf[16] = {};
    ssize_t n = ::read(out[0], buf, sizeof buf - 1);
    ::close(out[0]);
    ready_ = n > 0 && std::string(buf, static_cast<std::size_t>(n)) == "ready\n";
  }
  ~Holder() {
    if (to_child_ >= 0) ::close(to_child_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  bool ready_ = false;
};

TEST(LeanLayer, StoreHeldByAWriterIsSearchedWithoutWaiting) {
  testing::TempDir tmp;
  const auto root = tmp.path() / "lean";
  auto held = make_store(root, "held", five("Held"));
  make_store(root, "free", five("Free"));
  Holder holder(held);
  ASSERT_TRUE(holder.ready());

  // The writer's lock is really taken: a second read-write open is refused.
  {
    rocksdb::DBOptions o;
    std::vector<rocksdb::ColumnFamilyDescriptor> cfs;
    for (const char* cf : {"default", "id2term", "term2id", "spo", "pos"}) cfs.emplace_back(cf, rocksdb::ColumnFamilyOptions());
    std::vector<rocksdb::ColumnFamilyHandle*> hs;
    rocksdb::DB* db = nullptr;
    auto st = rocksdb::DB::Open(o, held.string(), cfs, &hs, &db);
    EXPECT_TRUE(st.IsIOError()) << st.ToString();
    if (st.ok()) {
      for (auto* h : hs) (void)db->DestroyColumnFamilyHandle(h);  // test cleanup after a failed expectation
      delete db;
    }
  }

  auto before = fixture::snapshot(root);
  auto r = query(root, "decl", 100);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto expected = times("held", 5);
  expected.merge(times("free", 5));
  EXPECT_EQ(keys_of(*r), expected);
  EXPECT_EQ(fixture::snapshot(root), before);
}

TEST(LeanLayer, DamagedAndForeignStoresContributeNothing) {
  testing::TempDir tmp;
  const auto root = tmp.path() / "lean";
  auto damaged = make_store(root, "damaged", five("Damaged"));
  make_store(root, "good", five("Good"));
  // Every table file of the damaged store loses its second half.
  int truncated = 0;
  for (const auto& e : std::filesystem::directory_iterator(damaged)) {
    if (e.path().extension() != ".sst") continue;
    std::filesystem::resize_file(e.path(), std::filesystem::file_size(e.path()) / 2);
    ++truncated;
  }
  ASSERT_GT(truncated, 0);
  {
    rocksdb::Options o;
    o.create_if_missing = true;
    rocksdb::DB* db = nullptr;
    std::filesystem::create_directories(root / "foreign");
    ASSERT_TRUE(rocksdb::DB::Open(o, (root / "foreign" / "store.oxi").string(), &db).ok());
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "Foreign.decl0", "x").ok());
    ASSERT_TRUE(db->Close().ok());
    delete db;
  }
  // A store path that is a plain file.
  tmp.write("lean/plainfile/store.oxi", "not a database");

  auto before = fixture::snapshot(tmp.path());
  auto r = query(root, "decl", 100);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(keys_of(*r), times("good", 5));
  EXPECT_EQ(fixture::snapshot(tmp.path()), before);
}

}  // namespace
}  // namespace tamrow::compose::lean
