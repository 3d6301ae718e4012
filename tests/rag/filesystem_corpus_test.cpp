// The filesystem corpus: which files a Markdown tree contributes, in what
// order, how they are cut, and that a tree it cannot list is an error rather
// than an empty tree (an empty list would make the sync delete every unit of
// the project).

#include "rag/corpus/filesystem.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>

#include <unistd.h>

namespace tamrow::rag {
namespace {

using testing::TempDir;
namespace sfs = std::filesystem;

std::string words(std::size_t n, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}w{}", i ? " " : "", from + i);
  return out;
}

std::vector<std::string> native_ids(const std::vector<UnitDraft>& units) {
  std::vector<std::string> out;
  for (const auto& u : units) out.push_back(fmt::format("{}#{}", u.native_id, u.ord));
  return out;
}

TEST(FilesystemCorpus, WhichFilesInWhichOrder) {
  TempDir t;
  t.write("b.md", "bee");
  t.write("a.md", "ay");
  t.write("a.MD", "upper case extension");
  t.write("a.markdown", "long extension");
  t.write(".md", "no extension at all");
  t.write(".notes.md", "hidden file with extension");
  t.write(".git/x.md", "hidden directory");
  t.write("x.md/inner.md", "directory named like a note");
  t.write("sub/z.md", "zed");
  t.write("only-comment.md", "  <!-- draft -->\n\n");
  t.write("blank.md", " \n\t ");
  t.write("bad.md", std::string("caf\xe9", 4));
  t.write("commented.md", "<!-- note --> kept text");
  t.write("unclosed.md", "<!-- open comment and more words");
  t.write("unclosed-after.md", "words first <!-- then an open comment");
  sfs::create_symlink(t.path(), t / "sub/loop");  // back to the root
  sfs::create_symlink(t / "nowhere.md", t / "dangling.md");

  auto units = filesystem_units(t.path(), "proj");
  ASSERT_TRUE(units) << units.error().message();
  // Files of a directory in byte order; of the subdirectories pushed, the
  // greatest name is walked first; the root reached again through the link
  // is not listed twice.
  EXPECT_EQ(native_ids(*units), (std::vector<std::string>{".notes.md#0", "a.md#0", "b.md#0", "commented.md#0",
                                                          "unclosed-after.md#0", "x.md/inner.md#0", "sub/z.md#0"}));
  for (const auto& u : *units) {
    EXPECT_EQ(u.corpus, Corpus::Filesystem);
    EXPECT_EQ(u.project, "proj");
    EXPECT_EQ(u.kind, "md_chunk");
  }
  EXPECT_EQ(units->at(3).text, "<!-- note --> kept text") << "the indexed text keeps its comments";
  EXPECT_EQ(units->at(4).text, "words first <!-- then an open comment");
}

TEST(FilesystemCorpus, WordWindowsAndDigests) {
  TempDir t;
  t.write("long.md", words(1000));
  t.write("exact.md", words(480));
  t.write("copy1.md", "same words here");
  t.write("copy2.md", "same words here");
  auto units = filesystem_units(t.path(), "p");
  ASSERT_TRUE(units);
  EXPECT_EQ(native_ids(*units), (std::vector<std::string>{"copy1.md#0", "copy2.md#0", "exact.md#0", "long.md#0",
                                                          "long.md#1", "long.md#2"}));
  EXPECT_EQ(units->at(0).content_sha, units->at(1).content_sha);
  EXPECT_EQ(units->at(3).text, words(480, 0));
  EXPECT_EQ(units->at(4).text, words(480, 416));
  EXPECT_EQ(units->at(5).text, words(168, 832));
}

TEST(FilesystemCorpus, EmptyTreeIsNoUnitsButAnUnlistableRootIsAnError) {
  TempDir t;
  sfs::create_directories(t / "empty");
  auto units = filesystem_units(t / "empty", "p");
  ASSERT_TRUE(units);
  EXPECT_TRUE(units->empty());

  for (const sfs::path& root : {t / "missing", t.write("file.md", "a file, not a tree")}) {
    auto r = filesystem_units(root, "p");
    EXPECT_FALSE(r) << root;
  }
}

TEST(FilesystemCorpus, UnreadableSubdirectoryFailsTheScan) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir t;
  t.write("ok.md", "fine");
  t.write("locked/secret.md", "unseen");
  sfs::permissions(t / "locked", sfs::perms::none);
  auto r = filesystem_units(t.path(), "p");
  sfs::permissions(t / "locked", sfs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("locked"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace tamrow::rag
