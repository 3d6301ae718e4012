// The structural diff over real source files: spans hashed from disk,
// pairing by label then by normalised content, and the two failures.
#include "eprint-diff/eprint_diff.hpp"
#include "base/hash.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tamrow::eprint_diff {
namespace {

using testing::TempDir;
using K = ItemStatus::Kind;

// Builds small LaTeX sources on disk, marks snippets of them as equations or figures, and checks
// the status diff_eprint_versions gives each item. A VersionBuilder turns a snippet into the byte
// span where it first occurs, and run diffs two builders as v1 and v2. In the results the source
// items come first, in their own order, followed by target items that nothing was paired with. The
// later tests cover number comparison, display text, white space folding and objects taken from a
// real LaTeX extraction.
EquationNumber num(std::string n) { return {EquationNumber::Kind::Resolved, std::move(n)}; }

// One version's file and the objects placed on snippets of it.
struct VersionBuilder {
  // version() hands on only this directory's path and the diff reads the file from there, so the
  // builder has to stay alive until the diff is done.
  TempDir dir;
  // The same bytes as main.tex; offsets found here are used as offsets into the file.
  std::string text;
  LatexObjects objects;

  explicit VersionBuilder(std::string t) : text(std::move(t)) { dir.write("main.tex", text); }
  // Finds the first occurrence, so a snippet must not also appear earlier in the text. A missing
  // snippet marks the test as failed but does not stop it.
  std::size_t at(const std::string& snippet) const {
    const auto p = text.find(snippet);
    EXPECT_NE(p, std::string::npos) << snippet;
    return p;
  }
  // The span is half open, from p up to but not including p + size. Returning the builder lets
  // calls be chained, and their order is the order of the items in the diff.
  VersionBuilder& eq(const std::string& snippet, std::optional<std::string> label,
                     EquationNumber n = {EquationNumber::Kind::Unnumbered, {}}) {
    const auto p = at(snippet);
    objects.equations.push_back({std::move(n), "main.tex", "equation", std::move(label), p, p + snippet.size()});
    return *this;
  }
  VersionBuilder& fig(const std::string& snippet, std::optional<std::string> label) {
    const auto p = at(snippet);
    objects.figures.push_back({"main.tex", std::move(label), std::nullopt, p, p + snippet.size()});
    return *this;
  }
  // Copies the objects, so items added afterwards are not part of a version already made.
  EprintVersion version(std::string label) const { return {std::move(label), dir.path(), objects}; }
};

// On failure an empty diff is returned, so the caller's ASSERT on the item count stops the test
// before anything is indexed.
EprintDiff run(const VersionBuilder& a, const VersionBuilder& b) {
  auto d = diff_eprint_versions(a.version("v1"), b.version("v2"));
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
  return d ? *d : EprintDiff{};
}

TEST(EprintDiff, LabelledEquationsAcrossWhiteSpaceNumberAndTextChanges) {
  VersionBuilder a("A a=b  B c=d C e=f D g=h E");
  a.eq("a=b", "eq:ws", num("1")).eq("c=d", "eq:ren", num("2")).eq("e=f", "eq:mod", num("3")).eq("g=h", "eq:gone", num("4"));
  VersionBuilder b("X  \n a=b\t\n Y c=d Z e=F");
  // The first span takes in the white space around a=b and still counts as unchanged, since the
  // comparison uses the normalised text.
  b.eq(" \n a=b\t\n", "eq:ws", num("1")).eq("c=d", "eq:ren", num("7")).eq("e=F", "eq:mod", num("3"));

  const auto d = run(a, b);
  ASSERT_EQ(d.equations.size(), 4u);
  EXPECT_EQ(d.equations[0], (ItemChange{"main.tex#eq:ws", {K::Unchanged, {}, {}, {}}}));
  EXPECT_EQ(d.equations[1], (ItemChange{"main.tex#eq:ren", {K::Renumbered, "2", "7", {}}}));
  // Modified carries the raw digests of the two spans.
  EXPECT_EQ(d.equations[2], (ItemChange{"main.tex#eq:mod", {K::Modified, hash::blake3_hex("e=f"), hash::blake3_hex("e=F"), {}}}));
  // Neither the label nor the content g=h occurs in the target. With a label that is a definite
  // Removed; an unlabelled equation in the same position is Unknown, as the next test shows.
  EXPECT_EQ(d.equations[3], (ItemChange{"main.tex#eq:gone", {K::Removed, {}, {}, {}}}));
  EXPECT_EQ(d.unknown_count, 0u);
  EXPECT_EQ(d.from_version, "v1");
  EXPECT_EQ(d.to_version, "v2");
}

TEST(EprintDiff, UnlabelledItemsArePairedByContentAndPosition) {
  // The first stays put, the second shifts (text before it grew), the third
  // vanished, and the target has one new equation and one new figure.
  VersionBuilder a("p=q x r=s y t=u [FIG]");
  a.eq("p=q", std::nullopt).eq("r=s", std::nullopt).eq("t=u", std::nullopt).fig("[FIG]", std::nullopt);
  VersionBuilder b("p=q xx r=s y v=w [FIG] [NEW]");
  b.eq("p=q", std::nullopt).eq("r=s", std::nullopt).eq("v=w", std::nullopt).fig("[FIG]", std::nullopt).fig("[NEW]", "fig:new");

  // Unlabelled items are keyed by byte offset: the source offset for those that come from the
  // source, the target offset for added ones. So r=s, which moves from 6 to 7, is reported as @6,
  // while v=w, found only in the target, is @13.
  const auto d = run(a, b);
  ASSERT_EQ(d.equations.size(), 4u);
  EXPECT_EQ(d.equations[0], (ItemChange{"main.tex@0", {K::Unchanged, {}, {}, {}}}));
  EXPECT_EQ(d.equations[1], (ItemChange{"main.tex@6", {K::Moved, {}, {}, {}}}));
  // Without a label nothing tells whether t=u was deleted or rewritten as v=w, so the diff leaves
  // it open and counts it in unknown_count.
  EXPECT_EQ(d.equations[2], (ItemChange{"main.tex@12",
                                        {K::Unknown, {}, {}, "unlabeled equation with no content-hash twin in target"}}));
  EXPECT_EQ(d.equations[3], (ItemChange{"main.tex@13", {K::Added, {}, {}, {}}}));
  ASSERT_EQ(d.figures.size(), 2u);
  EXPECT_EQ(d.figures[0], (ItemChange{"main.tex@16", {K::Moved, {}, {}, {}}}));
  EXPECT_EQ(d.figures[1], (ItemChange{"main.tex#fig:new", {K::Added, {}, {}, {}}}));
  EXPECT_EQ(d.unknown_count, 1u);
}

TEST(EprintDiff, MatchingCornerCases) {
  // A renamed label is found by content; two source items with one label
  // both take the target's; a form feed is not white space.
  VersionBuilder a("k=1 | k=2 | k=3 | f\fg");
  a.eq("k=1", "old").eq("k=2", "dup").eq("k=3", "dup").eq("f\fg", "ff");
  VersionBuilder b("k=1 | k=3 | f g");
  b.eq("k=1", "new").eq("k=3", "dup").eq("f g", "ff");

  // A target item is not used up by a match: both source items labelled "dup" are compared with
  // k=3, so k=2 is Modified and k=3 Unchanged. The latter also moves from offset 12 to 6, which is
  // not reported as Moved because the pairing was by label. The renamed equation keeps its source
  // label as key, and no target item is left over to be Added.
  const auto d = run(a, b);
  ASSERT_EQ(d.equations.size(), 4u);
  EXPECT_EQ(d.equations[0], (ItemChange{"main.tex#old", {K::Unchanged, {}, {}, {}}}));
  EXPECT_EQ(d.equations[1].status.kind, K::Modified);
  EXPECT_EQ(d.equations[2], (ItemChange{"main.tex#dup", {K::Unchanged, {}, {}, {}}}));
  EXPECT_EQ(d.equations[3].status.kind, K::Modified);
}

// Two Unknown numbers are equal whatever their text, and resolved numbers compare as text, so "3"
// and "3.0" differ.
TEST(EprintDiff, NumbersCompareByForm) {
  const EquationNumber unknown_a{EquationNumber::Kind::Unknown, "pos.1"};
  const EquationNumber unknown_b{EquationNumber::Kind::Unknown, "pos.9"};
  const EquationNumber none{EquationNumber::Kind::Unnumbered, {}};
  EXPECT_TRUE(same_number(unknown_a, unknown_b));
  EXPECT_FALSE(same_number(num("3"), none));
  EXPECT_FALSE(same_number(num("3"), num("3.0")));

  VersionBuilder a("z=1");
  a.eq("z=1", "eq:z", num("3"));
  VersionBuilder b("z=1");
  b.eq("z=1", "eq:z", none);
  const auto d = run(a, b);
  ASSERT_EQ(d.equations.size(), 1u);
  // Losing the number counts as a renumbering, with a placeholder for the missing side.
  EXPECT_EQ(d.equations[0].status, (ItemStatus{K::Renumbered, "3", "<unnumbered>", {}}));
  EXPECT_EQ(display(d.equations[0].status), R"(Renumbered { from_number: "3", to_number: "<unnumbered>" })");
  // Quotes and line breaks are escaped; the expected raw string holds a backslash and an n, not a
  // newline.
  EXPECT_EQ(display({K::Unknown, {}, {}, "a \"b\"\n"}), R"(Unknown("a \"b\"\n"))");
  EXPECT_EQ(tagged_number(num("2.1")), R"(Resolved("2.1"))");
}

TEST(EprintDiff, SpansPastTheFileOrMissingFilesFailTheWholeDiff) {
  VersionBuilder a("abc");
  // Pushed directly, because eq() can only produce spans of text that is present.
  a.objects.equations.push_back({num("1"), "main.tex", "equation", std::nullopt, 1, 3});  // ends at the end: fine
  VersionBuilder b("abc");
  b.objects.equations.push_back({num("1"), "main.tex", "equation", std::nullopt, 2, 4});
  auto d = diff_eprint_versions(a.version("v1"), b.version("v2"));
  ASSERT_FALSE(d.has_value());
  // One bad span in the target is enough to fail the diff, although the source side is valid. The
  // end offset is exclusive: 3 is allowed in a file of 3 bytes, 4 is not.
  EXPECT_EQ(d.error().message(), "offset 2..4 out of bounds for " + (b.dir.path() / "main.tex").string() + " (len=3)");

  VersionBuilder c("abc");
  // Figures are read from disk as well, so a missing figure file fails the diff in the same way.
  c.objects.figures.push_back({"gone.tex", std::nullopt, std::nullopt, 0, 1});
  auto e = diff_eprint_versions(a.version("v1"), c.version("v2"));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind, EprintDiffError::Kind::Io);
  EXPECT_EQ(e.error().message(), "io reading " + (c.dir.path() / "gone.tex").string() + ": No such file or directory");

  auto empty = diff_eprint_versions(EprintVersion{"v1", a.dir.path(), {}}, EprintVersion{"v2", a.dir.path(), {}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->equations.empty());
  EXPECT_EQ(empty->unknown_count, 0u);
}

// Runs of space, tab, CR and LF become one space and are dropped at both ends, so text made of
// nothing else becomes empty. Form feed and the UTF-8 no-break space (c2 a0) stay as they are.
TEST(EprintDiff, NormalisationFoldsOnlyFourWhiteSpaceBytes) {
  EXPECT_EQ(normalize_white_space(" \t a \r\n b  "), "a b");
  EXPECT_EQ(normalize_white_space("a\fb\xc2\xa0"), "a\fb\xc2\xa0");
  EXPECT_EQ(normalize_white_space("   "), "");
}

TEST(EprintDiff, ObjectsFromARealExtraction) {
  TempDir dir;
  dir.write("main.tex",
            "\\begin{equation}a=b\\label{eq:one}\\end{equation}\n"
            "\\begin{equation*}c=d\\end{equation*}\n"
            "\\begin{figure}\\caption{Cap}\\label{fig:x}\\end{figure}\n");
  auto bundle = latex_bridge::extract_latex_objects(dir.path(), "main.tex", eprint_extraction_limits());
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  // The conversion keeps the bundle's digest, the labels and the source order. The starred
  // equation comes out as Unnumbered and is not left out.
  const auto o = objects_from_bundle(*bundle);
  EXPECT_EQ(o.digest, bundle->digest);
  ASSERT_EQ(o.equations.size(), 2u);
  EXPECT_EQ(o.equations[0].number, num("1"));
  EXPECT_EQ(o.equations[0].label, std::optional<std::string>("eq:one"));
  EXPECT_EQ(o.equations[1].number.kind, EquationNumber::Kind::Unnumbered);
  ASSERT_EQ(o.figures.size(), 1u);
  EXPECT_EQ(o.figures[0].label, std::optional<std::string>("fig:x"));
}

}  // namespace
}  // namespace tamrow::eprint_diff
