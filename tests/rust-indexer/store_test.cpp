/*
 * Tests where a workspace's code store lives on disk and how its files are read, opened and
 * deleted. A hash of the workspace root picks the directory, which holds a SQLite graph and,
 * beside it, a text file with the workspace id; opening needs both. Expected hashes come from the
 * b3sum program, so the hashing under test is not checked against itself.
 */
#include "base/files.hpp"
#include "rust-indexer/store.hpp"
#include "rust-indexer/support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace tamrow::rust_indexer {
namespace {

namespace fsys = std::filesystem;
using testing::TempDir;
using testing::rust::b3sum_hex;

// Runs `body` with the current directory set to `dir`.
template <class F>
void in_directory(const fsys::path& dir, F&& body) {
  // The current directory belongs to the whole process, so it is saved first and put back
  // afterwards. A fatal gtest assertion inside a lambda body returns only from that lambda, so the
  // restore still runs.
  const fsys::path old = fsys::current_path();
  fsys::current_path(dir);
  body();
  fsys::current_path(old);
}

TEST(CodeStore, KeyIsTheStartOfTheBlake3OfTheCanonicalRoot) {
  TempDir tmp;
  fsys::create_directories(tmp / "real/ws");
  // The link stands for the parent of the workspace, so `link/ws` reaches the same directory only
  // if links in the middle of a path are resolved too.
  fsys::create_directory_symlink(tmp / "real", tmp / "link");
  const std::string canonical = fsys::canonical(tmp / "real/ws").string();
  // 16 hex digits are the first 8 bytes of the 32-byte digest.
  const std::string expected = b3sum_hex(canonical).substr(0, 16);

  EXPECT_EQ(workspace_key(tmp / "real/ws"), expected);
  EXPECT_EQ(workspace_key(tmp / "link/ws"), expected);  // through a link
  EXPECT_EQ(workspace_key(tmp / "real/./ws/../ws"), expected);
  // A root that does not exist is hashed as given: two texts, two keys.
  EXPECT_EQ(workspace_key(tmp / "missing"), b3sum_hex((tmp / "missing").string()).substr(0, 16));
  // With nothing on disk to resolve, the trailing slash stays in the hashed text and changes the
  // key.
  EXPECT_NE(workspace_key(tmp / "missing"), workspace_key(tmp / "missing/"));
  // The empty root (from `rust index Cargo.toml`) is the current directory,
  // not the text "" shared by every directory.
  in_directory(tmp / "real/ws", [&] { EXPECT_EQ(workspace_key(""), expected); });
  EXPECT_NE(workspace_key(""), b3sum_hex("").substr(0, 16));

  const CodeStorePaths p = code_store_paths("/data", tmp / "real/ws");
  EXPECT_EQ(p.store, fsys::path("/data/rust") / expected / "store.sqlite");
  EXPECT_EQ(p.sidecar, fsys::path("/data/rust") / expected / "workspace_id.txt");
}

TEST(CodeStore, SidecarReading) {
  TempDir tmp;
  const std::string id = "01HZX3N5Q8R9S0T1V2W3X4Y5Z6";
  // Where `error` is nullopt the read must succeed and give `id`, whatever the white space or
  // letter case around it.
  const struct {
    std::optional<std::string> content;  // nullopt: no file
    std::optional<IndexerError::Kind> error;
  } cases[] = {
      {id, std::nullopt},
      {id + "\n", std::nullopt},
      {"  \t" + id + " \r\n", std::nullopt},
      {std::string("01hzx3n5q8r9s0t1v2w3x4y5z6"), std::nullopt},  // either case
      {std::string(""), IndexerError::Kind::InvalidWorkspaceId},
      {std::string("not-a-ulid"), IndexerError::Kind::InvalidWorkspaceId},
      {std::string("\xff\xfe"), IndexerError::Kind::MissingWorkspaceIdSidecar},  // not UTF-8
      {std::nullopt, IndexerError::Kind::MissingWorkspaceIdSidecar},
  };
  for (const auto& c : cases) {
    const fsys::path sidecar = tmp / "workspace_id.txt";
    // The file of the case before has to go: otherwise the last case would read the non-UTF-8
    // bytes, get the same error kind and pass without testing a missing file.
    fsys::remove(sidecar);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the sidecar is read.
    if (c.content) std::ofstream(sidecar) << *c.content;
    auto got = read_workspace_id_sidecar(sidecar);
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->to_string(), id);
    } else {
      ASSERT_FALSE(got.has_value()) << c.content.value_or("(none)");
      EXPECT_EQ(got.error().kind, *c.error);
      EXPECT_EQ(got.error().path, sidecar.string());
    }
  }
}

TEST(CodeStore, SidecarIsWrittenWholeWithoutLineEnd) {
  TempDir tmp;
  const auto id = ids::Ulid::generate();
  ASSERT_TRUE(write_workspace_id_sidecar(tmp / "workspace_id.txt", id));
  EXPECT_EQ(tmp.read("workspace_id.txt"), id.to_string());
  // No temporary left beside it.
  EXPECT_EQ(std::distance(fsys::directory_iterator(tmp.path()), fsys::directory_iterator()), 1);

  auto failed = write_workspace_id_sidecar(tmp / "no/such/dir/workspace_id.txt", id);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, IndexerError::Kind::Io);
  // `rfind` with position 0 matches only at the start, so this is a prefix test; the rest of the
  // message is not compared.
  EXPECT_EQ(failed.error().text().rfind("io error reading " + (tmp / "no/such/dir/workspace_id.txt").string(), 0), 0u);
}

TEST(CodeStore, OpeningNeedsAnIndexAndItsSidecar) {
  TempDir data, ws;
  auto none = open_code_store(data.path(), ws.path());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), fmt::format("no index found for workspace at {}; run `tamrow rust index {}` first",
                                             ws.path().string(), ws.path().string()));

  const CodeStorePaths p = code_store_paths(data.path(), ws.path());
  ASSERT_TRUE(fs::create_dirs(p.dir));
  // Only the graph file is made here, so the next open gets past the missing index and fails on
  // the sidecar.
  ASSERT_TRUE(create_or_open_graph(p.store));
  auto no_sidecar = open_code_store(data.path(), ws.path());
  ASSERT_FALSE(no_sidecar.has_value());
  EXPECT_EQ(no_sidecar.error().kind, IndexerError::Kind::MissingWorkspaceIdSidecar);

  const auto id = ids::Ulid::generate();
  ASSERT_TRUE(write_workspace_id_sidecar(p.sidecar, id));
  auto opened = open_code_store(data.path(), ws.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  // This id was generated after the graph file was created, so it can only have come from the
  // sidecar.
  EXPECT_EQ(opened->workspace_id, id);
}

TEST(CodeStore, ForceRemovesExactlyTheFilesOfThisSystem) {
  TempDir data, ws;
  const CodeStorePaths p = code_store_paths(data.path(), ws.path());
  fsys::create_directories(p.dir);
  const char* ours[] = {"store.sqlite", "store.sqlite-wal", "store.sqlite-shm", "store.sqlite-journal",
                        "workspace_id.txt", "code_dense.sqlite", "code_dense.sqlite-wal", "code_dense.idmap"};
  // Near misses: `store.sqlite.bak` starts with an owned name and `my_code_dense.sqlite` contains
  // one, so matching `store.sqlite` as a prefix or `code_dense` anywhere in the name would delete
  // too much.
  const char* theirs[] = {"notes.txt", "store.sqlite.bak", "my_code_dense.sqlite", "index.lock"};
  for (const char* f : ours) std::ofstream(p.dir / f) << "x";
  for (const char* f : theirs) std::ofstream(p.dir / f) << "x";
  fsys::create_directory(p.dir / "code_dense.d");  // a directory is never removed

  ASSERT_TRUE(remove_owned_store_files(p));
  for (const char* f : ours) EXPECT_FALSE(fsys::exists(p.dir / f)) << f;
  for (const char* f : theirs) EXPECT_TRUE(fsys::exists(p.dir / f)) << f;
  EXPECT_TRUE(fsys::is_directory(p.dir / "code_dense.d"));
  // Nothing to remove is no failure, and neither is a missing directory.
  EXPECT_TRUE(remove_owned_store_files(p));
  EXPECT_TRUE(remove_owned_store_files(code_store_paths(data.path() / "nowhere", ws.path())));
}

}  // namespace
}  // namespace tamrow::rust_indexer
