/*
 * Checks how a project directory is turned into a list of files and then into markers,
 * bibliography entries and document paths. Each test that touches the disk builds its own tree in
 * a TempDir, and ScopedEnv pins TAMROW_LATEX_ROOT where the result depends on it. Since directory
 * listing order is not fixed, paths are made relative and sorted before they are compared.
 */
#include "latex-bridge/project.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace tamrow::latex_bridge {
namespace {

namespace stdfs = std::filesystem;
using tamrow::testing::TempDir;

// Sets a variable for the lifetime of the object, or removes it when value is null, and puts the
// earlier state back on destruction. The environment belongs to the whole process, so tests using
// this must not run on parallel threads.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, since setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // An empty optional means the variable did not exist, which is kept apart from a variable set to
  // the empty string.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is stored, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Unset and empty both fall back to latex under the project root. An absolute value is taken as it
// is, and a relative one is joined to the root, so "paper/src" with "/p" gives "/p/paper/src".
TEST(ResolveLatexRoot, FromEnvironment) {
  struct Case {
    const char* value;
    stdfs::path want;
  } cases[] = {{nullptr, "/p/latex"}, {"", "/p/latex"}, {"/abs/tex", "/abs/tex"}, {"paper/src", "/p/paper/src"}};
  for (const auto& c : cases) {
    ScopedEnv env("TAMROW_LATEX_ROOT", c.value);
    EXPECT_EQ(resolve_latex_root("/p"), c.want) << (c.value ? c.value : "(unset)");
  }
}

// lexically_relative works on the path text alone, so links are not resolved and a file reached
// through alias/ keeps that prefix.
std::vector<std::string> relative_sorted(const std::vector<stdfs::path>& files, const stdfs::path& root) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ListFilesRecursive, MissingRootIsEmpty) {
  TempDir tmp;
  EXPECT_TRUE(list_files_recursive(tmp / "nope").empty());
}

TEST(ListFilesRecursive, NestedFilesNoDirectoriesAndLinkLoopsEnd) {
  TempDir tmp;
  tmp.write("a.txt", "");
  tmp.write("d/.hidden", "");
  tmp.write("d/e/f.tex", "");
  stdfs::create_directory(tmp / "empty");
  // A link back up the tree and a link to a sibling: each directory is walked once.
  stdfs::create_directory_symlink(tmp.path(), tmp / "d/e/up");
  stdfs::create_directory_symlink(tmp / "d", tmp / "alias");
  // A link whose target is missing is still expected in the listing, under its own name.
  stdfs::create_symlink(tmp / "missing", tmp / "broken");
  auto files = list_files_recursive(tmp.path());
  for (const auto& f : files) EXPECT_EQ(f.string().rfind(tmp.path().string(), 0), 0u);
  // d/ is reached either directly or through alias/, whichever the listing
  // meets first, and only once.
  std::vector<std::string> rel;
  for (auto r : relative_sorted(files, tmp.path())) {
    // The prefix "alias/" has six characters, so "alias/e/f.tex" becomes "d/e/f.tex".
    if (r.rfind("alias/", 0) == 0) r = "d/" + r.substr(6);
    rel.push_back(r);
  }
  // The rewriting can break the order: "alias/.hidden" sorts before "broken", but as "d/.hidden"
  // it belongs after it.
  std::sort(rel.begin(), rel.end());
  EXPECT_EQ(rel, (std::vector<std::string>{"a.txt", "broken", "d/.hidden", "d/e/f.tex"}));
}

// The three markers come from main.tex, sec/s.tex and main.aux. Extensions are matched with case,
// so Paper.TEX and p.PDF add nothing, and bad.tex, which starts with a byte that is not valid
// UTF-8, yields no marker either.
TEST(LoadLatexProject, ReadsSourcesAuxBibLiteratureAndSummaries) {
  TempDir tmp;
  ScopedEnv env("TAMROW_LATEX_ROOT", nullptr);
  tmp.write("latex/main.tex", "\\claim{c1}{T}{k}\n");
  tmp.write("latex/sec/s.tex", "\\formalize{f}\n");
  tmp.write("latex/Paper.TEX", "\\reaffirm{never}\n");
  tmp.write("latex/bad.tex", "\xff\\reaffirm{never}\n");
  tmp.write("latex/main.aux", "\\tamrow@novel{a}{b}{c}\n\\citation{k}\n");
  tmp.write("latex/refs.bib", "@misc{k, title = {T}}\n@book{j}");
  tmp.write("literature/x/p.pdf", "");
  tmp.write("literature/p.PDF", "");
  tmp.write("summaries/s.md", "");
  tmp.write("summaries/s.txt", "");
  auto p = load_latex_project(tmp.path());
  EXPECT_EQ(p.root, tmp.path());
  ASSERT_EQ(p.markers.size(), 3u);
  // Sources first (in listing order), then the .aux records.
  EXPECT_EQ(p.markers[2], ManuscriptMarker(marker::Novel{"a", "b", "c"}));
  // Counted rather than looked up by index, because the listing decides which of the two .tex
  // files comes first.
  EXPECT_TRUE(std::count(p.markers.begin(), p.markers.end(), ManuscriptMarker(marker::Formalize{"f"})) == 1);
  ASSERT_EQ(p.bib_entries.size(), 2u);
  EXPECT_EQ(p.bib_entries[1].key, "j");
  EXPECT_EQ(relative_sorted(p.literature_pdfs, tmp.path()), std::vector<std::string>{"literature/x/p.pdf"});
  EXPECT_EQ(relative_sorted(p.summaries, tmp.path()), std::vector<std::string>{"summaries/s.md"});
}

// The relative value resolves to a directory that does not exist, so the claim under latex/ is not
// picked up. Literature is found from the project root and does not depend on that variable.
TEST(LoadLatexProject, MissingLatexRootStillListsLiterature) {
  TempDir tmp;
  ScopedEnv env("TAMROW_LATEX_ROOT", "elsewhere");
  tmp.write("latex/main.tex", "\\claim{c1}{T}{k}\n");
  tmp.write("literature/p.pdf", "");
  auto p = load_latex_project(tmp.path());
  EXPECT_TRUE(p.markers.empty());
  EXPECT_TRUE(p.bib_entries.empty());
  EXPECT_EQ(p.literature_pdfs.size(), 1u);
}

}  // namespace
}  // namespace tamrow::latex_bridge
