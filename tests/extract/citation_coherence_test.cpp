// The two writer checks: citation markers against the document's own
// reference apparatus, and stated counts against the lists after them.
#include "extract/citation.hpp"
#include "extract/coherence.hpp"
#include "extract/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tamrow::extract {
namespace {

using testing::TempDir;

TEST(Apparatus, FromTheDocumentText) {
  // The heading matches despite its two hash marks and the colon. Entries are the non-empty lines
  // up to the next heading, so "More." under the appendix is not one.
  const auto a = find_reference_apparatus(
      "Intro [2].\n\n## References:\n1. Smith, J. (2020). Title.\n\n2. Doe, A. (2019). Other.\n# Appendix\nMore.\n");
  EXPECT_TRUE(a.present);
  EXPECT_EQ(a.entries, (std::vector<std::string>{"1. Smith, J. (2020). Title.", "2. Doe, A. (2019). Other."}));
  // Numbers in brackets count from 1: "[2]" is the second entry, and both "[3]" and "[0]" fall
  // outside the list of two.
  EXPECT_EQ(resolve_citation("[2]", a).entry, "2. Doe, A. (2019). Other.");
  EXPECT_FALSE(resolve_citation("[3]", a).internal);
  EXPECT_FALSE(resolve_citation("[0]", a).internal);

  // A heading needs no hash mark, and case and outer spaces are ignored, but the title must fill
  // the line, which rules out "References and notes".
  EXPECT_TRUE(find_reference_apparatus("text\n  WORKS CITED  \nA. B.\n").present);
  EXPECT_FALSE(find_reference_apparatus("References and notes\nA. B.\n").present);
  const auto empty = find_reference_apparatus("Bibliography\n# Next\nA.\n");
  EXPECT_TRUE(empty.present);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_FALSE(resolve_citation("[1]", empty).internal);
}

TEST(Apparatus, FromBibliographyFiles) {
  // Each entry becomes its key, a colon and its fields, with the line break and indent folded to
  // one space. "@misc nothing" has no brace and yields no entry.
  const auto bib = parse_bibliography_source("@article{knuth84, author = {Knuth},\n  title = {TAOCP}}\n@misc nothing\n");
  EXPECT_EQ(bib.entries, std::vector<std::string>{"knuth84: author = {Knuth}, title = {TAOCP}"});
  // The optional label in square brackets is skipped and the key comes from the braces.
  const auto bbl =
      parse_bibliography_source("\\begin{thebibliography}{9}\n\\bibitem[Knuth(1984)]{knuth84} D. Knuth. \\end{thebibliography}");
  EXPECT_EQ(bbl.entries, std::vector<std::string>{"knuth84: D. Knuth."});
  const auto open = parse_bibliography_source("@book{k, title = {Open}");
  EXPECT_EQ(open.entries, std::vector<std::string>{"k: title = {Open"});
  EXPECT_FALSE(parse_bibliography_source("no entries here").present);
}

TEST(Markers, FoundAndResolved) {
  EXPECT_EQ(find_citation_markers("As \\citep[p. 4]{knuth84} and (Smith and Jones, 2020) show [3]."),
            (std::vector<std::string>{"knuth84", "Smith and Jones, 2020", "[3]"}));
  // One \cite command can give the same text twice. The list is not free of duplicates, so its
  // length is not the number of commands.
  EXPECT_EQ(find_citation_markers("Recalling \\cite{A/RES/70/1} today."),
            (std::vector<std::string>{"A/RES/70/1", "A/RES/70/1"}));
  Apparatus a{true, {"Smith, J., et al. 2020. Title.", "Smith, Jones and Lee 2020.", "KNUTH84: D. Knuth."}};
  // The first entry lacks Jones, so the search moves on. In the next check both of the Smith
  // entries hold Smith and 2020, and the first is returned.
  EXPECT_EQ(resolve_citation("Smith and Jones, 2020", a).entry, "Smith, Jones and Lee 2020.");
  EXPECT_EQ(resolve_citation("Smith et al., 2020", a).entry, "Smith, J., et al. 2020. Title.");
  EXPECT_EQ(resolve_citation("\\emph{knuth84}", a).entry, "KNUTH84: D. Knuth.");
  EXPECT_FALSE(resolve_citation("a,b", a).internal);  // no token of two bytes
  // Each key of a command is a marker of its own, and a key names its
  // entry of a bibliography file exactly, one letter long or not.
  EXPECT_EQ(find_citation_markers("Known \\cite{a, b,c} and \\nocite{*}."),
            (std::vector<std::string>{"a", "b", "c"}));
  // "@misc{c,}" has no fields but is still an entry. Matching by words needs a token of at least
  // two bytes, so one-letter keys depend on the exact key match.
  Apparatus bib = parse_bibliography_source("@article{a, title={X}}\n@book{b, title={Y}}\n@misc{c,}\n");
  for (const char* key : {"a", "b", "c"}) EXPECT_TRUE(resolve_citation(key, bib).internal) << key;
  EXPECT_EQ(resolve_citation("b", bib).entry, "b: title={Y}");
  EXPECT_FALSE(resolve_citation("d", bib).internal);
  EXPECT_FALSE(resolve_citation("smith2021", a).internal);
  EXPECT_FALSE(resolve_citation("[1]", Apparatus{}).internal);  // no apparatus: external
}

TEST(CitationsCommand, UsesTheSourceDocumentOrTheSentences) {
  TempDir dir;
  const std::string doc_text = "Prior work [1] and \\cite{doe19} agree [4].\n\n## References\n\nSmith 2020.\n\nDoe 2019 (doe19).\n";
  const auto src = dir.write("paper.md", doc_text);
  auto seg = segment_document(doc_text, src.string());
  ASSERT_TRUE(write_output_file(dir / "paper.segments.json", render_segmented_doc(seg)).has_value());
  auto r = run_citations(dir / "paper.segments.json", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->apparatus_present);
  EXPECT_EQ(r->entries, 2u);
  EXPECT_EQ(r->citations, 3u);
  // "[1]" is the first entry and doe19 occurs in the second; "[4]" is past the end of the two and
  // stays external.
  EXPECT_EQ(r->internal, 2u);
  EXPECT_EQ(r->external, 1u);
  // The key of a command comes before bracketed numbers here, so doe19 is first although "[1]"
  // stands earlier in the text.
  EXPECT_EQ(r->findings[0].citation, "doe19");
  EXPECT_EQ(r->findings[0].entry, "Doe 2019 (doe19).");
  EXPECT_EQ(r->findings[2].citation, "[4]");
  EXPECT_EQ(r->findings[2].obligation, "external");

  // The recorded source is gone and nothing of that name lies beside the
  // segmentation: the sentences themselves are searched.
  seg.source_path = (dir / "gone/elsewhere.md").string();
  ASSERT_TRUE(write_output_file(dir / "moved.segments.json", render_segmented_doc(seg)).has_value());
  auto joined = run_citations(dir / "moved.segments.json", std::nullopt);
  ASSERT_TRUE(joined.has_value());
  // A heading must fill a line to be recognised, so the sentences have to be joined with line
  // breaks around it.
  EXPECT_TRUE(joined->apparatus_present);

  auto bib = run_citations(dir / "paper.segments.json", dir / "refs.bib");
  ASSERT_FALSE(bib.has_value());
  EXPECT_EQ(bib.error().message(), "reading " + (dir / "refs.bib").string() + ": No such file or directory");
  dir.write("refs.bib", "@article{doe19, author = {Doe}}\n");
  auto with_bib = run_citations(dir / "paper.segments.json", dir / "refs.bib");
  ASSERT_TRUE(with_bib.has_value());
  // Given a bibliography file, the document's own two entries are replaced, not extended.
  EXPECT_EQ(with_bib->entries, 1u);
  EXPECT_EQ(with_bib->internal, 2u);  // "[1]" is the file's first entry, "doe19" its key
}

TEST(Coherence, CountMismatches) {
  struct Case {
    const char* text;
    std::vector<CountMismatch> found;
  };
  // Expected values are the stated number, the listed number, the number as written and the
  // snippet. Commas, "and" and "&" separate items but "or" does not: "A, B or C" is 2 items
  // against four. A list of fewer than two items is ignored, which is why "A or B" passes. In
  // "3.5" the digit after the point is read as a number of its own.
  const Case cases[] = {
      {"We had three goals: growth, equity and peace.", {}},
      {"The two goals are growth, equity and peace.",
       {{2, 3, "two", "two goals are growth, equity and peace"}}},
      {"There are 4 factors: cost, speed, and scale.", {{4, 3, "4", "4 factors: cost, speed, and scale"}}},
      {"The two options are A or B.", {}},
      {"Four options are A, B or C.", {{4, 2, "Four", "Four options are A, B or C"}}},
      {"Five members include Smith, Jones; others declined.", {}},
      {"The 3 reasons, which the committee discussed at length over many sessions, are cost and time.", {}},
      {"We compared 2 methods: A and B.", {}},
      {"We compared 2 methods.", {}},
      {"Version 3.5 has two parts: x & y & z.",
       {{5, 3, "5", "5 has two parts: x & y & z"}, {2, 3, "two", "two parts: x & y & z"}}},
      {"Our two software packs Alpha, Beta and Gamma.", {{2, 3, "two", "two software packs Alpha, Beta and Gamma"}}},
      {"Three steps: mix\nbake, and serve.", {}},  // the list ends at the line feed: one item
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_count_mismatches(c.text), c.found) << c.text;
  // The comma and the "and" after it form one break, so no empty item is counted between them.
  EXPECT_EQ(count_list_items("a, b, and c"), 3u);
  EXPECT_EQ(count_list_items("x & y and z, w"), 4u);
  // Pieces with no letter or digit are not items, which leaves "ok".
  EXPECT_EQ(count_list_items(" , - , ok"), 1u);
}

}  // namespace
}  // namespace tamrow::extract
