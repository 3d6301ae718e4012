// The structural tier over fixture trees: which files it reads (languages
// by extension, skipped directories at any depth, links, the scope), the
// files it skips and counts (too large, not UTF-8, unreadable), the file
// cap, and that the parallel run keeps the walk's order.

#include "code-index/language.hpp"
#include "code-index/structural.hpp"
#include "code-index/walk.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tamrow::code_index {
namespace {

using tamrow::testing::TempDir;

// The files that yielded a symbol, in output order, once each.
std::vector<std::string> tagged_files(const StructuralRun& run) {
  // Only neighbouring repeats are dropped, so symbols of one file that were split up by another
  // file would make its name appear twice and fail the comparison.
  std::vector<std::string> out;
  for (const auto& s : run.graph.symbols)
    if (out.empty() || out.back() != s.file) out.push_back(s.file);
  return out;
}

// A helper that returns a value cannot use ASSERT, so a failed run is reported and an empty one
// returned, which lets the caller go on without touching a missing result.
StructuralRun must_run(const std::filesystem::path& root, StructuralOptions options = {}) {
  auto run = index_structural_tier(root, options);
  EXPECT_TRUE(run) << run.error().message();
  return run ? std::move(*run) : StructuralRun{};
}

// The extension is what follows the last dot of the file name, so "a.b.rs" is Rust, while ".py",
// "name." and ".." have none. A .h file counts as C++, but .c belongs to no language here.
TEST(Language, ExtensionsNameALanguageWithoutRegardToCase) {
  const std::vector<std::pair<std::string, std::optional<CodeLanguage>>> cases = {
      {"src/Main.RS", CodeLanguage::Rust}, {"A.PY", CodeLanguage::Python},  {"x.pyi", CodeLanguage::Python},
      {"include/x.h", CodeLanguage::Cpp},  {"a.c++", CodeLanguage::Cpp},    {"a.HXX", CodeLanguage::Cpp},
      {"a.c", std::nullopt},               {".py", std::nullopt},           {"Makefile", std::nullopt},
      {"name.", std::nullopt},             {"dir.py/..", std::nullopt},     {"a.b.rs", CodeLanguage::Rust},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(language_for_path(path), want) << path;
}

TEST(Scope, EntriesAreStrippedOfSlashesAndMatchWholeComponents) {
  const std::vector<std::string> src_forms[] = {{"/src/"}, {"src"}, {"/src"}, {"src/"}};
  for (const auto& scope : src_forms) {
    EXPECT_TRUE(path_in_scope("src/a.py", scope));
    EXPECT_TRUE(path_in_scope("src/sub/b.py", scope));
    // The entry itself is in scope too, so a scope may name a single file.
    EXPECT_TRUE(path_in_scope("src", scope));
    EXPECT_FALSE(path_in_scope("srcx/c.py", scope));
    // Matching starts at the root: a src directory further down does not count.
    EXPECT_FALSE(path_in_scope("lib/src/d.py", scope));
  }
  // An entry with nothing left after stripping matches no path, so a stray "/" does not widen the
  // scope to the whole tree. An empty list is another matter and selects everything.
  EXPECT_FALSE(path_in_scope("a.py", {"/"}));
  EXPECT_FALSE(path_in_scope("a.py", {""}));
  EXPECT_TRUE(path_in_scope("lib/x.rs", {"", "lib"}));

  // Any component equal to ".." makes an entry count as leaving the root, with backslashes
  // splitting too. "src\..\x" is named although it would resolve to a place inside. Names that
  // only contain dots, such as "..a" or "a..b", pass.
  EXPECT_EQ(scope_entry_leaving_root({"src", "a/../../etc"}), "a/../../etc");
  EXPECT_EQ(scope_entry_leaving_root({".."}), "..");
  EXPECT_EQ(scope_entry_leaving_root({"src\\..\\x"}), "src\\..\\x");
  EXPECT_EQ(scope_entry_leaving_root({"src/..a", "a..b/c"}), std::nullopt);
}

// Nearly every file holds a definition, so one missing from the result was not read, rather than
// read and found empty. "Target" is kept because directory names are compared with their case.
TEST(StructuralTier, ReadsSourceFilesOutsideSkippedDirectoriesAndNeverThroughLinks) {
  TempDir tmp;
  const std::string def = "def f(): pass\n";
  tmp.write("src/Main.RS", "fn main() {}\n");
  tmp.write("a.c", "int f(void) { return 0; }\n");
  tmp.write("include/x.h", "int g(int);\n");
  tmp.write(".py", def);
  tmp.write("Makefile", def);
  tmp.write("deep/er/target/t.py", def);
  tmp.write("deep/node_modules/n.py", def);
  tmp.write("Target/kept.py", def);
  for (const char* skipped : {"build", "dist", ".venv", "venv", ".git", "__pycache__", ".mypy_cache"})
    tmp.write(fmt::format("pkg/{}/s.py", skipped), def);
  tmp.write("outside/o.py", def);
  std::filesystem::create_symlink(tmp / "outside/o.py", tmp / "link.py");
  std::filesystem::create_symlink(tmp / "outside", tmp / "linked_dir");

  const StructuralRun run = must_run(tmp.path());
  // The order is by bytes, which puts the capital T first. The file under outside appears once, by
  // its own path, and neither link adds a second entry.
  EXPECT_EQ(tagged_files(run),
            (std::vector<std::string>{"Target/kept.py", "include/x.h", "outside/o.py", "src/Main.RS"}));
  // Files the walk passes over are not counted as skipped; that list is for chosen source files
  // that could not be used.
  EXPECT_TRUE(run.skipped.empty());
}

TEST(StructuralTier, ScopeNarrowsTheFilesAndAnEmptyScopeTakesThemAll) {
  TempDir tmp;
  for (const char* f : {"src/a.py", "src/sub/b.py", "srcx/c.py", "lib/src/d.py"}) tmp.write(f, "def f(): pass\n");
  StructuralOptions options;
  options.walk.scope = {"/src/"};
  EXPECT_EQ(tagged_files(must_run(tmp.path(), options)), (std::vector<std::string>{"src/a.py", "src/sub/b.py"}));
  options.walk.scope = {};
  EXPECT_EQ(tagged_files(must_run(tmp.path(), options)).size(), 4u);
}

TEST(StructuralTier, SkipsAndCountsFilesTooLargeOrNotUtf8AndGoesOn) {
  TempDir tmp;
  tmp.write("a_ok.py", "def ok(): pass\n");
  // 0xE9 is a letter in Latin-1, but in UTF-8 it opens a three-byte sequence, and the "(" after it
  // cannot continue one.
  tmp.write("b_latin1.py", "def caf\xe9(): pass\n");
  // At over 2048 bytes the file is past the limit of 1024. Its definition comes after the long
  // comment, so the name big would appear if the file were read in full.
  tmp.write("c_big.py", std::string(2048, '#') + "\ndef big(): pass\n");
  tmp.write("d_ok.rs", "fn ok2() {}\n");
  StructuralOptions options;
  options.max_file_bytes = 1024;
  const StructuralRun run = must_run(tmp.path(), options);
  EXPECT_EQ(tagged_files(run), (std::vector<std::string>{"a_ok.py", "d_ok.rs"}));
  EXPECT_EQ(run.files_tagged, 2u);
  ASSERT_EQ(run.skipped.size(), 2u);
  // Skipped files are listed in walk order as well, whatever the reason for each.
  EXPECT_EQ(run.skipped[0].file, "b_latin1.py");
  EXPECT_EQ(run.skipped[0].reason, SkipReason::NotUtf8);
  EXPECT_EQ(run.skipped[1].file, "c_big.py");
  EXPECT_EQ(run.skipped[1].reason, SkipReason::TooLarge);
  EXPECT_EQ(run.skipped_for(SkipReason::TooLarge), 1u);
}

TEST(StructuralTier, UnreadableFilesAndDirectoriesAreCountedNotFatal) {
  TempDir tmp;
  tmp.write("a.py", "def a(): pass\n");
  tmp.write("locked/b.py", "def b(): pass\n");
  tmp.write("secret.py", "def s(): pass\n");
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod((tmp / "locked").c_str(), 0);
  ::chmod((tmp / "secret.py").c_str(), 0);
  // Permission bits do not stop root, so the run needs an ordinary user to meet the errors. The
  // root directory was opened to 0755 so that this user can enter it. The outcome is returned as
  // one string and checked outside.
  const std::string out = tamrow::testing::run_unprivileged([&] {
    auto run = index_structural_tier(tmp.path(), StructuralOptions{});
    if (!run) return "error: " + run.error().message();
    std::string files;
    for (const auto& s : run->graph.symbols) files += s.file + ";";
    return fmt::format("{}|dirs={}|unreadable={}", files, run->unreadable_dirs,
                       run->skipped_for(SkipReason::Unreadable));
  });
  ::chmod((tmp / "locked").c_str(), 0755);
  // The locked directory has its mode back by now, so it can be listed and emptied at clean-up.
  // secret.py can stay at mode 0, since deleting a file depends on its directory.
  EXPECT_EQ(out, "a.py;|dirs=1|unreadable=1");
}

// The cap refuses the whole run instead of cutting the list short, and it is inclusive: five files
// fail with a cap of 4 and pass with 5.
TEST(StructuralTier, ATreeWithMoreFilesThanTheCapIsRefusedNamingTheCap) {
  TempDir tmp;
  for (int i = 0; i < 5; ++i) tmp.write(fmt::format("f{}.py", i), "x = 1\n");
  StructuralOptions options;
  options.walk.max_files = 4;
  auto refused = index_structural_tier(tmp.path(), options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sys_errno(), E2BIG);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("more than 4 files"));
  options.walk.max_files = 5;
  EXPECT_TRUE(index_structural_tier(tmp.path(), options));
}

TEST(StructuralTier, AMissingRootIsAnErrorAndAnEmptyOneYieldsNothing) {
  TempDir tmp;
  // A root that does not exist is an error, so a mistyped path cannot pass for an empty project.
  EXPECT_FALSE(index_structural_tier(tmp / "absent", StructuralOptions{}));
  const StructuralRun run = must_run(tmp.path());
  EXPECT_TRUE(run.graph.symbols.empty());
  EXPECT_EQ(run.files_tagged, 0u);
}

// Workers may finish in any order, yet symbols and references must come out as with a single
// thread. Each of the 60 files has a function and a class, which makes the 120 symbols, and a call
// that gives the references something to compare.
TEST(StructuralTier, ManyThreadsGiveTheOutputOfOne) {
  TempDir tmp;
  for (int i = 0; i < 60; ++i)
    tmp.write(fmt::format("m{:02}/f.py", i), fmt::format("def f{0}(): pass\nclass C{0}: pass\nf{0}()\n", i));
  StructuralOptions one;
  one.workers = 1;
  StructuralOptions many;
  many.workers = 7;
  const StructuralRun a = must_run(tmp.path(), one);
  const StructuralRun b = must_run(tmp.path(), many);
  ASSERT_EQ(a.graph.symbols.size(), 120u);
  EXPECT_EQ(a.graph.symbols, b.graph.symbols);
  EXPECT_EQ(a.graph.references, b.graph.references);
  // The two-digit folder names make name order equal to number order, so m00 must come first and
  // m59 last.
  EXPECT_EQ(a.graph.symbols.front().file, "m00/f.py");
  EXPECT_EQ(a.graph.symbols.back().file, "m59/f.py");
}

}  // namespace
}  // namespace tamrow::code_index
