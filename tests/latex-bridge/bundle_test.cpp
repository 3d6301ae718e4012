/*
 * Checks how a LaTeX document spread over several files is gathered from its entry file: which
 * includes are followed, refused or missing, how the math objects are numbered across files, and
 * which limits end the walk. Most tests write a small tree, call `extract_latex_objects` and
 * compare the records it returns. Several then call `follow_latex_includes` on the same tree,
 * because the walk for includes alone must agree with the full extraction, down to the order of
 * the records and the error for the byte cap.
 */
#include "latex-bridge/bundle.hpp"

#include "base/hash.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tamrow::latex_bridge {
namespace {

namespace stdfs = std::filesystem;
using tamrow::testing::TempDir;
using O = IncludeOutcome;

// An include that led to a file carries that file's path below the root and leaves the target
// blank. One that was missing or skipped carries the target as written and leaves the path blank,
// and only a skipped one has a reason.
IncludeRecord resolved(std::string from, std::string to) { return {O::Resolved, std::move(from), std::move(to), "", ""}; }
IncludeRecord visited(std::string from, std::string to) { return {O::AlreadyVisited, std::move(from), std::move(to), "", ""}; }
IncludeRecord missing(std::string from, std::string target) { return {O::Missing, std::move(from), "", std::move(target), ""}; }
IncludeRecord skipped(std::string from, std::string target, std::string reason) {
  return {O::Skipped, std::move(from), "", std::move(target), std::move(reason)};
}

// Keeps the order of the bundle, since the numbering tests check order and number together. An
// object without an identifier shows as `-`.
std::vector<std::string> ids(const LatexBundle& b) {
  std::vector<std::string> out;
  for (const auto& m : b.math_objects) out.push_back(m.file + ":" + m.identifier.value_or("-"));
  return out;
}

TEST(ExtractLatexObjects, RootAndEntryErrors) {
  TempDir tmp;
  tmp.write("file.tex", "x");
  stdfs::create_directory(tmp / "dir");

  auto not_dir = extract_latex_objects(tmp / "file.tex", "main.tex");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().kind, BundleError::Kind::RootNotDirectory);
  EXPECT_EQ(not_dir.error().message(), fmt::format("bundle root {} is not a directory", (tmp / "file.tex").string()));

  // A directory is no valid entry, although it exists: it gives the same error as a name that is
  // not there.
  for (const char* entry : {"dir", "absent.tex"}) {
    auto r = extract_latex_objects(tmp.path(), entry);
    ASSERT_FALSE(r) << entry;
    EXPECT_EQ(r.error().kind, BundleError::Kind::EntryNotFound);
    EXPECT_EQ(r.error().message(),
              fmt::format("entry path {} not found within bundle root", (tmp.path() / entry).string()));
  }
}

TEST(ExtractLatexObjects, ResolvesRefusesAndRecordsEveryInclude) {
  TempDir outside;
  outside.write("secret.tex", "\\begin{equation}leak\\end{equation}");
  TempDir tmp;
  tmp.write("intro.tex", "");
  tmp.write("chap1.tex", "");
  tmp.write("sec/s.tex", "");
  // The link lies inside the root but its file does not, so the include must be judged by where
  // the path really leads.
  stdfs::create_symlink(outside / "secret.tex", tmp / "out.tex");
  // `a/../b` is refused for its spelling, even though it would stay inside the root. The includes
  // in the comment and in the bare brace group leave no record, while the one inside `itemize`
  // does.
  tmp.write("main.tex",
            "\\input{intro}\\input{intro.tex}\\include{ chap1 }\n"
            "\\input{/tmp/x}\\input{../../x}\\input{a/../b}\\input{missing}\n"
            "\\input{out}\\input{./sec/s}\n"
            "% \\input{intro2}\n{\\input{intro3}}\n"
            "\\begin{itemize}\\input{intro}\\end{itemize}\n");
  auto b = extract_latex_objects(tmp.path(), "main.tex");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->entry, "main.tex");
  // One record for each include, in the order of the text. `intro.tex` is resolved anew each time
  // it is named, the `.tex` ending is supplied where it was left out, and `./` is dropped from the
  // path.
  EXPECT_EQ(b->includes,
            (std::vector<IncludeRecord>{
                resolved("main.tex", "intro.tex"), resolved("main.tex", "intro.tex"),
                resolved("main.tex", "chap1.tex"), skipped("main.tex", "/tmp/x", "absolute path"),
                skipped("main.tex", "../../x", "parent-dir traversal"),
                skipped("main.tex", "a/../b", "parent-dir traversal"), missing("main.tex", "missing"),
                skipped("main.tex", "out", "resolution escaped bundle root"),
                resolved("main.tex", "sec/s.tex"), resolved("main.tex", "intro.tex")}));
  EXPECT_TRUE(b->math_objects.empty());  // nothing of the outside file was read
  // The walk for includes alone gives the same records.
  auto includes = follow_latex_includes(tmp.path(), "main.tex");
  ASSERT_TRUE(includes) << includes.error().message();
  EXPECT_EQ(*includes, b->includes);
}

TEST(ExtractLatexObjects, CyclesAndDirectoryLinkLoopsEnd) {
  TempDir tmp;
  tmp.write("main.tex", "\\begin{equation}m\\end{equation}\\input{a}\\input{sub/loop/a}");
  tmp.write("a.tex", "\\begin{equation}a\\end{equation}\\input{main}\\input{sub/loop/a}");
  stdfs::create_directory(tmp / "sub");
  // Makes `sub/loop` the root again, so `sub/loop/a.tex` is `a.tex` under a second name and the
  // paths could grow without end.
  stdfs::create_directory_symlink(tmp.path(), tmp / "sub/loop");
  auto b = extract_latex_objects(tmp.path(), "main.tex");
  ASSERT_TRUE(b) << b.error().message();
  // `sub/loop/a.tex` is resolved twice, from `main.tex` and from `a.tex`, yet its equation is
  // counted once below.
  EXPECT_EQ(b->includes, (std::vector<IncludeRecord>{
                             resolved("main.tex", "a.tex"), resolved("main.tex", "sub/loop/a.tex"),
                             visited("a.tex", "main.tex"), resolved("a.tex", "sub/loop/a.tex"),
                             visited("sub/loop/a.tex", "main.tex"),
                             visited("sub/loop/a.tex", "sub/loop/a.tex")}));
  // The same file reached under a second name is read once more under that name.
  EXPECT_EQ(ids(*b), (std::vector<std::string>{"main.tex:1", "a.tex:2", "sub/loop/a.tex:3"}));
  auto includes = follow_latex_includes(tmp.path(), "main.tex");
  ASSERT_TRUE(includes) << includes.error().message();
  EXPECT_EQ(*includes, b->includes);
}

TEST(ExtractLatexObjects, BreadthFirstNumbering) {
  TempDir tmp;
  // The second equation stands after the `\input`, yet gets its number before the one in `a.tex`:
  // a file is finished before those it includes are read. `\beq` and `\eeq` count as an equation
  // with no definition in the text.
  tmp.write("main.tex", "\\beq x\\eeq \\input{a} \\begin{equation}y\\end{equation}");
  tmp.write("a.tex", "\\begin{equation}z\\end{equation}");
  auto b = extract_latex_objects(tmp.path(), "main.tex");
  ASSERT_TRUE(b);
  EXPECT_EQ(ids(*b), (std::vector<std::string>{"main.tex:1", "main.tex:2", "a.tex:3"}));
}

TEST(ExtractLatexObjects, DepthLimitStopsChains) {
  TempDir tmp;
  for (int i = 0; i < 70; ++i) {
    // The doubled braces are `fmt` escapes: for `i` = 3 the file holds
    // `\label{l3}\ref{r3}\input{f4}`. With one `\ref` in each file, the number of references tells
    // how many files were read.
    tmp.write(fmt::format("f{}.tex", i), fmt::format("\\label{{l{}}}\\ref{{r{}}}\\input{{f{}}}", i, i, i + 1));
  }
  auto b = extract_latex_objects(tmp.path(), "f0.tex");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->references.size(), 65u);  // depths 0..64 read
  EXPECT_EQ(b->references.back().file, "f64.tex");
  ASSERT_EQ(b->includes.size(), 65u);
  // The include in the last file read is still resolved and recorded, but `f65.tex` is not opened.
  EXPECT_EQ(b->includes.back(), resolved("f64.tex", "f65.tex"));
  auto includes = follow_latex_includes(tmp.path(), "f0.tex");
  ASSERT_TRUE(includes);
  EXPECT_EQ(*includes, b->includes);
}

TEST(ExtractLatexObjects, FollowedIncludeLimitRecordsButDoesNotRead) {
  TempDir tmp;
  tmp.write("main.tex", "\\input{a}\\input{b}\\input{c}");
  for (const char* n : {"a", "b", "c"}) tmp.write(fmt::format("{}.tex", n), "\\ref{x}");
  ExtractionLimits limits;
  // Two of the three includes may be followed. The third is still recorded as resolved, so that
  // outcome alone does not prove a file was read; the two references do show that `c.tex` was not.
  limits.max_followed_includes = 2;
  auto b = extract_latex_objects(tmp.path(), "main.tex", limits);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->includes.size(), 3u);
  EXPECT_EQ(b->includes[2], resolved("main.tex", "c.tex"));
  EXPECT_EQ(b->references.size(), 2u);
}

TEST(ExtractLatexObjects, TotalBytesCap) {
  TempDir tmp;
  tmp.write("main.tex", "0123456789\\input{a}");  // 19 bytes
  tmp.write("a.tex", "0123456789");
  ExtractionLimits limits;
  // The entry's 19 bytes fit and the 10 of `a.tex` bring the total to 29, so the cap is passed
  // only while following the include.
  limits.max_total_bytes = 25;
  auto r = extract_latex_objects(tmp.path(), "main.tex", limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "include expansion exceeded total-bytes cap (25)");
  auto includes = follow_latex_includes(tmp.path(), "main.tex", limits);
  ASSERT_FALSE(includes);
  EXPECT_EQ(includes.error().message(), "include expansion exceeded total-bytes cap (25)");
  limits.max_total_bytes = 18;  // the entry alone exceeds it
  EXPECT_FALSE(extract_latex_objects(tmp.path(), "main.tex", limits));
  limits.max_total_bytes = 29;  // exactly at the cap is fine
  EXPECT_TRUE(extract_latex_objects(tmp.path(), "main.tex", limits));
  // Built by hand to check the wording alone: the cap is printed as a plain count of bytes.
  const BundleError cap_error{BundleError::Kind::TotalBytesCapExceeded, {}, 67108864, {}};
  EXPECT_EQ(cap_error.message(), "include expansion exceeded total-bytes cap (67108864)");
}

TEST(ExtractLatexObjects, DigestCoversNamesAndBytes) {
  TempDir tmp;
  const std::string body = "Hello \xff world";  // invalid UTF-8 is hashed raw
  tmp.write("main.tex", body);
  auto b = extract_latex_objects(tmp.path(), "main.tex");
  ASSERT_TRUE(b);
  // Each name and each body is followed by a NUL byte. It is appended as a character, because the
  // string literal `"\0"` would append nothing.
  std::string material = std::string("main.tex") + '\0' + body + '\0';
  EXPECT_EQ(b->digest, hash::blake3_hex(material));

  tmp.write("main.tex", body + "\\input{a}");
  tmp.write("a.tex", "x");
  auto with_include = extract_latex_objects(tmp.path(), "main.tex");
  // Only the included file changes, and its length stays the same, so a differing digest shows
  // that its bytes are covered.
  tmp.write("a.tex", "y");
  auto changed = extract_latex_objects(tmp.path(), "main.tex");
  ASSERT_TRUE(with_include && changed);
  EXPECT_NE(with_include->digest, changed->digest);
  // A BLAKE3 digest of 32 bytes, written as two hex digits for each byte.
  EXPECT_EQ(with_include->digest.size(), 64u);
}

}  // namespace
}  // namespace tamrow::latex_bridge
