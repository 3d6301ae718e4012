// Verdicts and their evidence for the three roads.
#include "fidelity/scoring.hpp"

#include <gtest/gtest.h>

namespace tamrow::fidelity {
namespace {

using eprint_diff::ItemChange;
using eprint_diff::ItemStatus;
using SK = ItemStatus::Kind;
using VK = Verdict::Kind;

const Occurrence kOcc{"key", "paper.tex", "cite", 12};
time::ManualClock clock_at(time::UtcTime{1700000000, 0});

Resolution arxiv(std::optional<std::uint32_t> v) { return {"key", "2301.00001", v, std::nullopt}; }

// The latest version's extraction: a labelled equation, an unlabelled one and a labelled figure,
// so that the item counts and the label list differ. The digest is all a, against all b in
// diff_with, which tells apart the sources a hash could be taken from.
eprint_diff::LatexObjects latest() {
  eprint_diff::LatexObjects o;
  o.digest = std::string(64, 'a');
  o.equations.push_back({{eprint_diff::EquationNumber::Kind::Resolved, "1"}, "m.tex", "equation", "eq:a", 0, 1});
  o.equations.push_back({{eprint_diff::EquationNumber::Kind::Unnumbered, {}}, "m.tex", "equation", std::nullopt, 1, 2});
  o.figures.push_back({"m.tex", "fig:b", std::nullopt, 2, 3});
  return o;
}

eprint_diff::EprintDiff diff_with(std::vector<SK> eqs, std::vector<SK> figs) {
  eprint_diff::EprintDiff d;
  d.from_version = "v1";
  d.to_version = "v3";
  d.to_source_digest = std::string(64, 'b');
  for (auto k : eqs) d.equations.push_back({"m.tex@0", {k, {}, {}, {}}});
  for (auto k : figs) d.figures.push_back({"m.tex@0", {k, {}, {}, {}}});
  return d;
}

TEST(ScoreArxiv, VersionAndDiffTable) {
  const auto objs = latest();
  // Renumbered, Moved and Unchanged items do not count as drift, so a diff made of them alone can
  // still end in Stable.
  const auto moved_only = diff_with({SK::Renumbered, SK::Moved, SK::Unchanged}, {});
  const auto fig_mod = diff_with({SK::Unknown, SK::Unknown, SK::Unknown}, {SK::Modified});
  struct Case {
    const char* name;
    std::optional<std::uint32_t> cited, latest_v;
    const eprint_diff::LatexObjects* objects;
    const eprint_diff::EprintDiff* diff;
    VK kind;
    std::string reason;
    std::size_t evidence;
  };
  // The last number is how many evidence rows are due: one for the bib entry, and a second when a
  // diff is passed, even if the verdict is Unknown. Drift needs no latest objects, since the diff
  // alone shows the change. A pin equal to the latest version is Stable without a diff.
  const std::vector<Case> cases = {
      {"pinned latest", 2, 2, &objs, nullptr, VK::Stable, "", 1},
      {"only moves", 1, 3, &objs, &moved_only, VK::Stable, "", 2},
      {"figure modified", 1, 3, &objs, &fig_mod, VK::Drifted, "", 2},
      {"drift without objects", 1, 3, nullptr, &fig_mod, VK::Drifted, "", 2},
      {"no diff run", 1, 3, &objs, nullptr, VK::Resolvable, "cited v1 vs latest v3: diff not run", 1},
      {"latest unknown", 1, std::nullopt, &objs, nullptr, VK::Resolvable, "cited v1 but latest version unknown", 1},
      {"no pin", std::nullopt, 3, &objs, nullptr, VK::Resolvable, "no version pin in bib (latest is v3)", 1},
      {"nothing known", std::nullopt, std::nullopt, &objs, nullptr, VK::Resolvable, "no version pin in bib; latest unknown", 1},
      {"no objects", std::nullopt, std::nullopt, nullptr, nullptr, VK::Unknown, "could not fetch latest version's extraction", 1},
      // A diff without counted changes says stable, but with no latest
      // objects there is nothing to stand behind it.
      {"quiet diff, no objects", 1, 3, nullptr, &moved_only, VK::Unknown, "could not fetch latest version's extraction", 2},
  };
  for (const auto& c : cases) {
    const auto s = score_arxiv(kOcc, arxiv(c.cited), c.objects, c.latest_v, c.diff, clock_at);
    EXPECT_EQ(s.verdict.kind, c.kind) << c.name;
    EXPECT_EQ(s.verdict.reason, c.reason) << c.name;
    // Fatal, because the lines below index into the evidence; a wrong count ends the whole test,
    // not just this row.
    ASSERT_EQ(s.evidence.size(), c.evidence) << c.name;
    EXPECT_EQ(s.evidence[0].source, "bib:eprint=2301.00001") << c.name;
    // The bib row's hash is taken over the citation key, although its source text shows the arXiv
    // id.
    EXPECT_EQ(s.evidence[0].content_blake3, short_blake3_hex("key")) << c.name;
    if (c.evidence == 2) {
      EXPECT_EQ(s.evidence[1].source, "diff:from=v1,to=v3") << c.name;
      // The diff row is hashed over to_source_digest, the 64 b characters, not over the digest of
      // the latest objects.
      EXPECT_EQ(s.evidence[1].content_blake3, short_blake3_hex(std::string(64, 'b'))) << c.name;
    }
  }
  const auto stable = score_arxiv(kOcc, arxiv(2), &objs, 2, nullptr, clock_at);
  // Scope lists the labels present, eq:a and fig:b, then 2 equations and 1 figure; the unlabelled
  // equation is counted but adds no label.
  EXPECT_EQ(stable.verdict.scope, (ScopeCounts{{"eq:a", "fig:b"}, 2, 1}));
  EXPECT_EQ(stable.verdict.cited_version, 2u);
  const auto drifted = score_arxiv(kOcc, arxiv(1), &objs, 3, &fig_mod, clock_at);
  // The three equations of unknown status are tallied apart from the modified figure. The whole
  // struct is compared, so the other counts must keep their defaults.
  DriftCounts want;
  want.figures_modified = 1;
  want.unknown_items = 3;
  EXPECT_EQ(drifted.verdict.drift, want);
  EXPECT_EQ(drifted.verdict.latest_version, 3u);

  // Without an arXiv id no evidence is recorded, even with objects and a latest version at hand,
  // but the occurrence's line and macro are still carried over.
  const auto none = score_arxiv(kOcc, Resolution{"key", std::nullopt, std::nullopt, std::nullopt}, &objs, 2, nullptr);
  EXPECT_EQ(none.verdict.reason, "bib entry has no arxiv identifier (v0.1 is arxiv-only)");
  EXPECT_TRUE(none.evidence.empty());
  EXPECT_EQ(none.line, 12u);
  EXPECT_EQ(none.macro_name, "cite");
}

TEST(ScoreLegal, OutcomeTable) {
  const Resolution ecli{"key", std::nullopt, std::nullopt, LegalIdentifier{cite::EcliCitation{"EU", "C", 2014, "317"}}};
  const Resolution bare{"key", std::nullopt, std::nullopt, std::nullopt};
  FoundRecord rec{"https://x/doc", "Case name", "0123456789abcdef", time::UtcTime{5, 0}, "checked"};
  using O = LegalLookupOutcome::Kind;

  auto s = score_legal(kOcc, ecli, {O::EurlexFound, rec, {}, {}}, clock_at);
  EXPECT_EQ(s.verdict.kind, VK::LegalVerified);
  EXPECT_EQ(s.verdict.source_kind, LegalSourceKind::EuCaseLaw);
  ASSERT_EQ(s.evidence.size(), 2u);
  // The bib row comes from the resolution's legal identifier and the second row from the record,
  // whose hash is passed on as it stands.
  EXPECT_EQ(s.evidence[0].source, "bib:legal=EuCaseLaw");
  EXPECT_EQ(s.evidence[1].source, "eurlex:https://x/doc");
  EXPECT_EQ(s.evidence[1].content_blake3, "0123456789abcdef");

  // With no legal identifier in the resolution there is no bib row, and the verdict falls back to
  // EuRegulation and "(unknown)".
  s = score_legal(kOcc, bare, {O::EurlexNotFound, {}, {}, {}}, clock_at);
  EXPECT_EQ(s.verdict.kind, VK::LegalNotFound);
  EXPECT_EQ(s.verdict.source_kind, LegalSourceKind::EuRegulation);
  EXPECT_EQ(s.verdict.identifier, "(unknown)");
  EXPECT_TRUE(s.evidence.empty());

  // The hudoc row comes first here because bare adds no bib row. The record's note is appended in
  // parentheses, unlike in the eurlex source above, and the application number is turned into the
  // canonical name.
  s = score_legal(kOcc, bare, {O::HudocFound, {"https://h", "12345/67", "ab", {}, "name matched"}, {}, {}}, clock_at);
  EXPECT_EQ(s.verdict.canonical_name, "App. no. 12345/67");
  EXPECT_EQ(s.evidence[0].source, "hudoc:https://h (name matched)");

  s = score_legal(kOcc, bare, {O::CourtFailed, {}, "transport: refused", {}}, clock_at);
  EXPECT_EQ(s.verdict.kind, VK::LegalUnknown);
  EXPECT_EQ(s.verdict.reason, "transport: refused");

  s = score_legal(kOcc, bare, {O::Unsupported, {}, "v0.2 has no US Code backend yet", LegalSourceKind::UsStatute}, clock_at);
  EXPECT_EQ(s.verdict.kind, VK::LegalUnknown);
  EXPECT_EQ(s.verdict.source_kind, LegalSourceKind::UsStatute);

  s = score_legal(kOcc, bare, {O::Malformed, {}, "no entry", {}}, clock_at);
  EXPECT_EQ(s.verdict.kind, VK::LegalMalformed);
}

TEST(ScoreArticle, TitleLabelIsCutOnACharacterBoundary) {
  // The two-byte character takes bytes 64 and 65, so a cut after 64 bytes would leave half of it;
  // the label stops after the 63 a characters. The verdict keeps the full 101-byte title.
  const std::string title = std::string(63, 'a') + "\xc3\xa9" + std::string(36, 'b');
  auto s = score_article(kOcc, "key", title, {ArticleLookupOutcome::Kind::NotFound, {}, {}, {}, {}, {}, {}}, clock_at);
  EXPECT_EQ(s.evidence[0].source, "bib:title=" + std::string(63, 'a'));
  EXPECT_EQ(s.verdict.kind, VK::ArticleNotFound);
  EXPECT_EQ(s.verdict.title, title);

  ArticleLookupOutcome found{ArticleLookupOutcome::Kind::Found, "10.1/x", "T", "fedcba9876543210", "J", {}, {}};
  s = score_article(kOcc, "key", "T", found, clock_at);
  EXPECT_EQ(s.verdict.kind, VK::ArticleVerified);
  ASSERT_EQ(s.evidence.size(), 2u);
  EXPECT_EQ(s.evidence[1].source, "crossref:doi:10.1/x");
  EXPECT_EQ(s.verdict.container, std::optional<std::string>("J"));

  s = score_article(kOcc, "key", "T", {ArticleLookupOutcome::Kind::Failed, {}, {}, {}, {}, {}, "status 500"}, clock_at);
  EXPECT_EQ(s.verdict.kind, VK::ArticleUnknown);
  EXPECT_EQ(s.verdict.reason, "status 500");
}

TEST(LegalIdentifierText, EachVariant) {
  EXPECT_EQ(legal_identifier_text(cite::BluebookCitation{"Roe v. Wade", 410, "U.S.", 113, 1973}), "410 U.S. 113 (1973)");
  EXPECT_EQ(legal_identifier_text(cite::CelexCode{"3", 2016, "R", "0679"}), "CELEX:32016R0679");
  // The year is left out here, though the Bluebook text above shows its year.
  EXPECT_EQ(legal_identifier_text(cite::FederalRegisterCite{81, 12345, 2016}), "81 FR 12345");
  EXPECT_EQ(legal_identifier_text(cite::USCodeCite{42, "1983"}), "42 U.S.C. \u00a7 1983");
  EXPECT_EQ(legal_identifier_text(cite::HudocCitation{"12345/67", std::nullopt, std::nullopt}), "App. no. 12345/67");
  // The year is added in parentheses when there is one; without it nothing is appended.
  EXPECT_EQ(legal_identifier_text(cite::HudocCitation{"12345/67", std::nullopt, 2010}), "App. no. 12345/67 (2010)");
}

}  // namespace
}  // namespace tamrow::fidelity
