/*
 * Tests how citations in manuscripts follow renamed keys. The ReplaceCiteKeys tests work on plain
 * strings and fix what counts as a whole key. The RewriteProject tests write a small project of
 * .bib and .tex files and run rewrite_citing_sources on it, with real git repositories or a fake
 * git placed first on PATH. They check which files are written, which are held back and for what
 * reason, and that allowing dirty files bypasses git.
 */
#include "cite/doctor/rewrite.hpp"

#include "base/files.hpp"
#include "git_repo.hpp"
#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tamrow::cite {
namespace {

using tamrow::testing::FakeBin;
using tamrow::testing::ScopedPathPrepend;
using tamrow::testing::TempDir;
namespace stdfs = std::filesystem;

TEST(ReplaceCiteKeys, WholeTokensOnly) {
  // The empty key must be ignored: it would otherwise match between any two characters.
  const RenameMap map = {{"alpha2020", "beta2021"}, {"", "never"}};
  // An empty second string means that the text must come back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\\cite{alpha2020,alpha2020b}", "\\cite{beta2021,alpha2020b}"},
      {"@article{alpha2020,\n", "@article{beta2021,\n"},
      {"alpha2020", "beta2021"},
      {"\\citep[p.~3]{ alpha2020 }", "\\citep[p.~3]{ beta2021 }"},
      {"alpha2020-x x.alpha2020 a:alpha2020 alpha2020_2 +alpha2020 /alpha2020", ""},
      {"\xC3\xA9" "alpha2020 alpha2020\xC3\xA9 alpha2020\xD9\xA3", ""},  // letters and digits of any script
      {"(alpha2020) \"alpha2020\" {alpha2020}", "(beta2021) \"beta2021\" {beta2021}"},
      {"no occurrence here", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(replace_cite_keys(in, map), want.empty() ? in : want) << in;
}

TEST(ReplaceCiteKeys, EachCitationMovesOnceToItsOwnTarget) {
  // A rename into a key that a merge vacates: X -> L and L -> S.
  const RenameMap map = {{"X", "L"}, {"L", "S"}};
  // The first X becomes L and stays L, while the L that was already there becomes S. Applying the
  // two renames one after the other would send X on to S as well and give \cite{S,S}.
  EXPECT_EQ(replace_cite_keys("\\cite{X,L} \\cite{L}", map), "\\cite{L,S} \\cite{S}");
}

// Each test builds its project with project(), under a folder name it chooses, and most then apply
// the single rename in map_. IsolatedGit keeps the tester's own git settings out of the
// repositories.
class RewriteProject : public ::testing::Test {
 protected:
  // Four files are written but only three would change under map_: refs.bib, main.tex and
  // ch/two.tex. Hence the count of 3 and the missing tex_files[1] in the expectations below.
  CitingProject project(const std::string& name) {
    CitingProject p;
    p.root = t_ / name;
    p.bib_files = {t_.write(name + "/refs.bib", "@article{alpha2020, title={A}}\n")};
    p.tex_files = {t_.write(name + "/main.tex", "See \\cite{alpha2020}.\n"),
                   t_.write(name + "/ch/one.tex", "\\cite{alpha2020b}\n"),  // no whole token: not pending
                   t_.write(name + "/ch/two.tex", "Also \\citet{alpha2020}.\n")};
    return p;
  }
  const RenameMap map_ = {{"alpha2020", "beta2021"}};
  TempDir t_;
  tamrow::testing::IsolatedGit isolated_;
};

TEST_F(RewriteProject, OutsideAnyRepositoryFilesCountAsDirty) {
  // Nothing could restore a file git does not track, so it is left alone
  // unless the user allows it; then every changed file is written.
  auto p = project("p");
  ::chmod(p.tex_files[0].c_str(), 0640);
  auto held = rewrite_citing_sources(p, map_, false);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(held->files_changed.empty());
  EXPECT_EQ(held->files_skipped_dirty, (std::vector<stdfs::path>{p.bib_files[0], p.tex_files[0], p.tex_files[2]}));
  // With no repository every pending file is at fault, and the one named is the first, with .bib
  // files ahead of .tex files.
  EXPECT_EQ(held->held_by, (HeldBy{p.bib_files[0], HoldReason::not_in_repository}));
  // The separate query must agree with the rewrite itself, for the same project, map and dirty
  // setting.
  EXPECT_EQ(citing_rewrite_held_by(p, map_, false), held->held_by);
  EXPECT_EQ(t_.read("p/main.tex"), "See \\cite{alpha2020}.\n");

  auto r = rewrite_citing_sources(p, map_, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->files_changed, (std::vector<stdfs::path>{p.bib_files[0], p.tex_files[0], p.tex_files[2]}));
  EXPECT_TRUE(r->files_skipped_dirty.empty());
  EXPECT_EQ(t_.read("p/refs.bib"), "@article{beta2021, title={A}}\n");
  EXPECT_EQ(t_.read("p/main.tex"), "See \\cite{beta2021}.\n");
  EXPECT_EQ(t_.read("p/ch/one.tex"), "\\cite{alpha2020b}\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.tex_files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the user's permissions stay
}

TEST_F(RewriteProject, AGitThatFailsOrCannotRunCountsAsDirty) {
  // The null entry stands for the round without any git.
  for (const char* script : std::initializer_list<const char*>{"#!/bin/sh\nexit 128\n", nullptr}) {
    SCOPED_TRACE(script ? "git exits 128" : "no git on PATH");
    FakeBin bin;
    if (script) bin.add("git", script);
    // Without a script the PATH holds only the empty fake folder.
    ScopedPathPrepend path(bin.dir());
    auto p = project(script ? "f" : "n");
    std::optional<std::string> saved;
    // Putting the fake folder in front would still leave a real git reachable further along, so
    // this round replaces PATH entirely.
    if (!script) {
      if (const char* v = std::getenv("PATH")) saved = v;
      ::setenv("PATH", bin.dir().c_str(), 1);
    }
    auto r = rewrite_citing_sources(p, map_, false);
    // PATH is put back before the first ASSERT, which would leave the test at once on failure.
    if (saved) ::setenv("PATH", saved->c_str(), 1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->files_changed.empty());
    EXPECT_EQ(r->files_skipped_dirty.size(), 3u);
    ASSERT_TRUE(r->held_by);
    // Real git also exits with 128 outside a repository, but there the expected reason is
    // not_in_repository. The exit status alone must therefore not decide between the two.
    EXPECT_EQ(r->held_by->reason, HoldReason::git_failed);
  }
}

TEST_F(RewriteProject, OneDirtyFileHoldsBackTheWholeProject) {
  auto p = project("p");
  testing::init_committed_repo(t_ / "p");
  t_.write("p/ch/two.tex", "Also \\citet{alpha2020}. Edited.\n");  // uncommitted change
  auto r = rewrite_citing_sources(p, map_, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->files_changed.empty());
  EXPECT_EQ(r->files_skipped_dirty, (std::vector<stdfs::path>{p.bib_files[0], p.tex_files[0], p.tex_files[2]}));
  // The file named is the edited one, not the first pending one, although all three are skipped.
  EXPECT_EQ(r->held_by, (HeldBy{t_ / "p/ch/two.tex", HoldReason::dirty_tree}));
  EXPECT_EQ(t_.read("p/main.tex"), "See \\cite{alpha2020}.\n");

  // A clean repository is rewritten.
  auto q = project("q");
  // q is a repository of its own, so the uncommitted edit in p has no bearing on it.
  testing::init_committed_repo(t_ / "q");
  auto clean = rewrite_citing_sources(q, map_, false);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->files_changed.size(), 3u);
  EXPECT_FALSE(clean->held_by);
  EXPECT_EQ(t_.read("q/main.tex"), "See \\cite{beta2021}.\n");
}

TEST_F(RewriteProject, UntrackedFilesCountAsDirty) {
  // Gives the first commit something to hold, since git refuses to commit when nothing is staged.
  t_.write("r/README", "x");
  testing::init_committed_repo(t_ / "r");
  auto p = project("r");  // written after the commit: untracked
  auto r = rewrite_citing_sources(p, map_, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->files_changed.empty());
  EXPECT_EQ(r->files_skipped_dirty.size(), 3u);
}

TEST_F(RewriteProject, AllowDirtyRunsNoGit) {
  FakeBin bin;
  const auto marker = t_ / "git-ran";
  // This git leaves a marker when run and reports a modified file, so a call to it could not go
  // unnoticed.
  bin.add("git", "#!/bin/sh\ntouch '" + marker.string() + "'\necho ' M file'\n");
  ScopedPathPrepend path(bin.dir());
  auto p = project("p");
  auto r = rewrite_citing_sources(p, map_, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files_changed.size(), 3u);
  EXPECT_FALSE(stdfs::exists(marker));
}

TEST_F(RewriteProject, GitGetsTheFileAfterADoubleDash) {
  FakeBin bin;
  const auto log = t_ / "git-args";
  // Appends one line for each call, so the exact comparison below also shows that git ran once.
  bin.add("git", "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\n");
  ScopedPathPrepend path(bin.dir());
  CitingProject p;
  p.root = t_ / "d";
  // The file name starts with a dash, the kind of argument a command could take for an option.
  p.tex_files = {t_.write("d/-n.tex", "\\cite{alpha2020}\n")};
  auto r = rewrite_citing_sources(p, map_, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files_changed.size(), 1u);  // no output: clean
  EXPECT_EQ(t_.read("git-args"),
            "-C " + (t_ / "d").string() + " status --porcelain -- " + (t_ / "d/-n.tex").string() + "\n");
}

TEST_F(RewriteProject, LinkedSourceIsRewrittenWhereItPoints) {
  const auto target = t_.write("shared/refs.bib", "@book{alpha2020,}\n");
  stdfs::create_directories(t_ / "p");
  stdfs::create_symlink(target, t_ / "p/refs.bib");
  CitingProject p;
  p.root = t_ / "p";
  p.bib_files = {t_ / "p/refs.bib"};
  auto r = rewrite_citing_sources(p, map_, true);
  ASSERT_TRUE(r);
  // Replacing the file at the link's own path would turn the link into a regular file and leave
  // the shared one with the old key.
  EXPECT_TRUE(stdfs::is_symlink(t_ / "p/refs.bib"));
  EXPECT_EQ(t_.read("shared/refs.bib"), "@book{beta2021,}\n");
}

TEST_F(RewriteProject, FirstFailedWriteStopsTheRest) {
  // A source on a file system nobody can write to, even root: it reads, it
  // changes under the map, and its replacement cannot be created.
  const stdfs::path readonly = "/proc/version";
  auto content = fs::read_file(readonly);
  // The word "Linux" at the start of this file serves as the key to rename, so the test only makes
  // sense where the text begins with it.
  if (!content || content->rfind("Linux ", 0) != 0) GTEST_SKIP() << "no /proc/version to stand in";
  CitingProject p;
  p.root = t_ / "p";
  p.bib_files = {t_.write("p/refs.bib", "@book{Linux,}\n")};
  // The order matters: refs.bib comes before the unwritable file and z.tex after it, which shows
  // both what a failure leaves written and what it never gets to.
  p.tex_files = {readonly, t_.write("p/z.tex", "\\cite{Linux}\n")};
  // Dirty files are allowed here, so git cannot hold the project back before the write is tried.
  auto r = rewrite_citing_sources(p, RenameMap{{"Linux", "Unix"}}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::Io);
  EXPECT_EQ(t_.read("p/refs.bib"), "@book{Unix,}\n");  // written before the failure
  EXPECT_EQ(t_.read("p/z.tex"), "\\cite{Linux}\n");   // never reached
}

}  // namespace
}  // namespace tamrow::cite
