/*
 * Checks how a folder tree becomes a list of citing projects and how the files of one project are
 * reduced to a set of citation keys. Each test builds its own tree in a temporary folder and
 * compares full paths inside it. The scan tests write empty files, since only names and places
 * count there; the key test fills in a CitingProject by hand and so does not depend on the scan.
 */
#include "cite/doctor/scan.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tamrow::cite {
namespace {

using tamrow::testing::TempDir;
namespace stdfs = std::filesystem;

// Used on both sides of a comparison, so the test does not fix the order in which .tex files are
// found.
std::vector<stdfs::path> sorted(std::vector<stdfs::path> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ScanCitingSources, ProjectsAreFoldersWithBibFiles) {
  TempDir t;
  t.write("a/refs.bib", "");
  t.write("a/main.tex", "");
  t.write("a/sub/more.bib", "");
  t.write("a/sub/chapter.tex", "");
  t.write("a/notes/n.tex", "");
  t.write("texonly/x.tex", "");    // no .bib: no project of its own
  t.write("c/.bib", "");           // a hidden file, not a .bib
  t.write("c/REFS.BIB", "");       // the extension is compared exactly
  t.write("c/paper.tex.bak", "");
  // Entering any of these folders would turn its x folder into a project and break the count of 2
  // below.
  for (const char* skip : {".git", "node_modules", "texmf", ".tamrow", ".vorlane", "archive", "Downloads",
                           ".cache", "target", "cargo-targets"})
    t.write(std::string("d/deep/") + skip + "/x/refs.bib", "");

  auto projects = scan_citing_sources(t.path());
  ASSERT_TRUE(projects);
  ASSERT_EQ(projects->size(), 2u);
  const auto& a = (*projects)[0];
  EXPECT_EQ(a.root, t / "a");
  // Unlike .tex files, a/sub/more.bib stays with the inner project alone.
  EXPECT_EQ(a.bib_files, (std::vector<stdfs::path>{t / "a/refs.bib"}));
  // The enclosing project also owns the .tex files of a project inside it.
  EXPECT_EQ(sorted(a.tex_files),
            sorted({t / "a/main.tex", t / "a/sub/chapter.tex", t / "a/notes/n.tex"}));
  EXPECT_EQ((*projects)[1].root, t / "a/sub");
  EXPECT_EQ((*projects)[1].tex_files, (std::vector<stdfs::path>{t / "a/sub/chapter.tex"}));
}

TEST(ScanCitingSources, LinksAreNeverFollowed) {
  TempDir t;
  t.write("real/refs.bib", "");
  t.write("other/lib.bib", "");
  t.write("p/x.tex", "");
  stdfs::create_directory_symlink(t / "real", t / "p/linked");
  stdfs::create_directory_symlink(t / "p", t / "p/loop");  // a cycle
  // A link to a file still counts, under the link's own path; it is what makes p a project.
  stdfs::create_symlink(t / "other/lib.bib", t / "p/refs.bib");
  stdfs::create_directory_symlink(t / "p", t / "other/back");

  auto projects = scan_citing_sources(t / "p");
  ASSERT_TRUE(projects);
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_EQ((*projects)[0].root, t / "p");
  EXPECT_EQ((*projects)[0].bib_files, (std::vector<stdfs::path>{t / "p/refs.bib"}));
  EXPECT_EQ((*projects)[0].tex_files, (std::vector<stdfs::path>{t / "p/x.tex"}));
}

TEST(ScanCitingSources, RootsThatAreNoFolderFindNothing) {
  TempDir t;
  t.write("file.bib", "");
  // An empty path, a missing one and a plain file all give success with an empty list, not an
  // error.
  for (const stdfs::path& root : {stdfs::path(), t / "missing", t / "file.bib"}) {
    auto projects = scan_citing_sources(root);
    ASSERT_TRUE(projects);
    EXPECT_TRUE(projects->empty()) << root;
  }
}

TEST(ScanBibFiles, KeysDefinedAndCited) {
  TempDir t;
  CitingProject p;
  p.root = t.path();
  // refs.bib yields k1 and k2; the byte 0xff is not valid UTF-8, so hidden is lost, and the absent
  // gone.bib does not stop the scan.
  p.bib_files = {t.write("refs.bib", "@article{k1, title={A}}\n@book{k2,\n title = {B}}\n"),
                 t.write("bad.bib", "@article{hidden, title={\xff}}\n"), t / "gone.bib"};
  // k2 is both defined and cited but counts once, k3 is only cited, and the commented key and the
  // * add nothing.
  p.tex_files = {t.write("main.tex", "As shown \\cite{k2,k3}.\n% \\cite{commented}\n\\nocite{*}\n"),
                 t.write("latin1.tex", "\\cite{nope} caf\xe9\n")};
  EXPECT_EQ(scan_bib_files(p), (KeySet{"k1", "k2", "k3"}));
}

}  // namespace
}  // namespace tamrow::cite
