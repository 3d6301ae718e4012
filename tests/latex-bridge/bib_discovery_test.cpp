/*
 * Checks how the `.bib` file of a paper is found: the names its text declares, the directory walk
 * that gathers candidates, the project root that bounds the search, and the order in which
 * candidates are preferred. The early tests take these steps one at a time, and the
 * `ChooseBibliography` tests then run the whole choice on a small tree. Each test that needs files
 * builds them in its own `TempDir`, so no test depends on another.
 */
#include "latex-bridge/bib_discovery.hpp"

#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tamrow::latex_bridge {
namespace {

namespace stdfs = std::filesystem;
using tamrow::testing::TempDir;
using Stems = std::set<std::string>;

// Declarations are reduced to lowercased stems, so `bib/Other.bib` gives `other`, and the
// lowercasing covers UTF-8 letters too. A blank or tab may stand before the brace, a line break
// may not, and a list item without a usable stem, such as `..`, adds nothing.
TEST(ScanBibliographyDeclarations, Forms) {
  struct Case {
    const char* text;
    Stems want;
  } cases[] = {
      {"\\bibliography{a, B}", {"a", "b"}},
      {"\\addbibresource{refs.bib}\\addbibresource{bib/Other.bib}", {"refs", "other"}},
      {"\\bibliography {refs}", {"refs"}},
      {"\\bibliography*\t{star}", {"star"}},
      {"\\bibliography\n{refs}", {}},
      {"\\bibliographystyle{plain}", {}},
      {"\\addbibresource[label=x]{refs.bib}", {}},
      {"\\bibliography{ , ..}", {}},
      {"\\bibliography{unclosed", {}},
      {"\\bibliography{\xC3\x9C" "ber}", {"\xC3\xBC" "ber"}},
  };
  for (const auto& c : cases) {
    // A new set for each case, so that a stem from an earlier case cannot count towards this one.
    Stems got;
    scan_bibliography_declarations(c.text, got);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// The match is on the whole name and its case: `target` is ignored, `Target` is searched.
TEST(IsIgnoredDirName, ExactNames) {
  for (const char* n : {".git", "node_modules", "target", "__pycache__", ".pytest_cache"}) {
    EXPECT_TRUE(is_ignored_dir_name(n)) << n;
  }
  for (const char* n : {"Target", "git", "src", ""}) EXPECT_FALSE(is_ignored_dir_name(n)) << n;
}

// Sorted because the order of a directory walk is not fixed. The paths are made relative by text
// alone, so a link would show under its own name.
std::vector<std::string> relative(const std::vector<stdfs::path>& ps, const stdfs::path& root) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FindBibCandidates, NamesIgnoredDirsLinksAndDepth) {
  TempDir tmp;
  for (const char* f : {"a.bib", "b.BIB", ".bib", "refs.bibx", "node_modules/x.bib", ".git/y.bib", "target/z.bib",
                        "Target/w.bib", "1/2/3/4/5/6/deep.bib", "1/2/3/4/5/6/7/deeper.bib"}) {
    tmp.write(f, "");
  }
  // Neither a directory named like a bibliography nor a link to one may become a candidate.
  stdfs::create_directory(tmp / "dir.bib");
  stdfs::create_symlink(tmp / "a.bib", tmp / "link.bib");
  stdfs::create_directory_symlink(tmp.path(), tmp / "loop");  // never followed
  // Six directories below the root is the deepest level kept: `deep.bib` is found, `deeper.bib` in
  // the seventh is not.
  EXPECT_EQ(relative(find_bib_candidates(tmp.path()), tmp.path()),
            (std::vector<std::string>{"1/2/3/4/5/6/deep.bib", "Target/w.bib", "a.bib", "b.BIB"}));
}

TEST(FindProjectRoot, GitMarkerWithinThreeAncestors) {
  TempDir tmp;
  tmp.write("p/a/b/c/d/main.tex", "");
  stdfs::create_directory(tmp / "p/a/.git");
  // main dir d, then c, b, a: .git in the third ancestor is found.
  EXPECT_EQ(find_project_root(tmp / "p/a/b/c/d/main.tex"), tmp / "p/a");
  tmp.write("p/a/b/c/d/e/main.tex", "");
  // Four levels up is too far: the main's own directory is the root.
  EXPECT_EQ(find_project_root(tmp / "p/a/b/c/d/e/main.tex"), tmp / "p/a/b/c/d/e");
  // This marker is the third ancestor of `e`, while the one in `p/a` is the fourth and stays out
  // of reach.
  tmp.write("p/a/b/.git", "gitdir: elsewhere\n");  // a .git file counts too
  EXPECT_EQ(find_project_root(tmp / "p/a/b/c/d/e/main.tex"), tmp / "p/a/b");
}

TEST(ChooseBibliography, DeclaredThenNearestThenShortest) {
  {
    TempDir tmp;
    // Makes the temp directory the project root. Without it the root would be `paper`, and
    // `far/away` would lie outside the search.
    stdfs::create_directory(tmp / ".git");
    tmp.write("paper/main.tex", "\\documentclass{article}\\input{sec}");
    // The declaration stands in an included file, so it counts only if the choice follows `\input`
    // from the main file.
    tmp.write("paper/sec.tex", "\\addbibresource{refs.bib}");
    tmp.write("paper/old/references.bib", "");
    // Further away than `references.bib`, yet chosen because its stem is the declared one.
    tmp.write("far/away/refs.bib", "");
    EXPECT_EQ(choose_bibliography(tmp / "paper/main.tex"), tmp / "far/away/refs.bib");
  }
  {
    TempDir tmp;
    stdfs::create_directory(tmp / ".git");
    tmp.write("paper/main.tex", "no declaration");
    tmp.write("paper/refs.bib", "");
    tmp.write("refs.bib", "");
    EXPECT_EQ(choose_bibliography(tmp / "paper/main.tex"), tmp / "paper/refs.bib");
  }
  {
    TempDir tmp;
    tmp.write("main.tex", "");
    EXPECT_EQ(choose_bibliography(tmp / "main.tex"), std::nullopt);
  }
}

// The file a declaration names from the main's directory is the one LaTeX
// reads, found with no .git above it and before a nearer file of the same
// stem; a declared name that names no file leaves the choice to the search.
TEST(ChooseBibliography, TheDeclaredFileWhereItIs) {
  struct Case {
    const char* declaration;
    std::vector<const char*> bibs;
    const char* want;  // below the paper's folder; empty for none
  } cases[] = {
      {"\\bibliography{../refs}", {"refs.bib"}, "refs.bib"},
      {"\\bibliography{../refs}", {"refs.bib", "latex/refs.bib"}, "refs.bib"},
      {"\\addbibresource{../bib/Refs.bib}", {"bib/Refs.bib"}, "bib/Refs.bib"},
      {"\\bibliography{other,../refs}", {"refs.bib"}, "refs.bib"},
      {"\\bibliography{refs}", {"latex/refs.bib", "refs.bib"}, "latex/refs.bib"},
      {"\\bibliography{../missing}", {"latex/near.bib"}, "latex/near.bib"},
      {"\\bibliography{../refs}", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declaration);
    TempDir tmp;
    tmp.write("paper/latex/main.tex", fmt::format("\\documentclass{{article}}\\input{{end}}\n"));
    tmp.write("paper/latex/end.tex", c.declaration);
    for (const char* bib : c.bibs) tmp.write(fmt::format("paper/{}", bib), "");
    auto got = choose_bibliography(tmp / "paper/latex/main.tex");
    // An empty `want` stands for no bibliography at all.
    if (*c.want == 0) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      ASSERT_TRUE(got);
      // The path found may still hold the `..` of the declaration, so both sides are normalised
      // before they are compared.
      EXPECT_EQ(got->lexically_normal(), (tmp / "paper" / c.want).lexically_normal());
    }
  }
}

TEST(RankBibCandidates, DistanceThenLengthThenWalkOrder) {
  const stdfs::path main = "proj/paper/main.tex";
  std::vector<stdfs::path> candidates = {"proj/zz.bib", "proj/paper/sub/long.bib", "proj/paper/sub/a.bib",
                                         "proj/paper/sub/b.bib", "proj/x/y/DECL.bib"};
  // The declared stem wins first, whatever its case or distance. The other four all lie one
  // directory from the main file, so length decides: `zz.bib` has the shortest path and `long.bib`
  // the longest. `a.bib` and `b.bib` tie on that as well and keep the order they came in.
  auto ranked = rank_bib_candidates(main, candidates, {"decl"});
  EXPECT_EQ(ranked, (std::vector<stdfs::path>{"proj/x/y/DECL.bib", "proj/zz.bib", "proj/paper/sub/a.bib",
                                              "proj/paper/sub/b.bib", "proj/paper/sub/long.bib"}));
}

}  // namespace
}  // namespace tamrow::latex_bridge
