// Segmentation: lines, paragraphs, sentence boundaries on manuscript prose,
// the file form and its reader, output names, and the atomic file writes.
#include "base/hash.hpp"
#include "extract/files.hpp"
#include "extract/preprocess/segment.hpp"
#include "extract/white_space.hpp"
#include "ocr/dropped_line.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace tamrow::extract {
namespace {

using testing::TempDir;

// Reduces a document to its sentence texts in order, so that tests can compare boundaries and
// joined white space without spelling out ids and offsets.
std::vector<std::string> texts(const SegmentedDoc& d) {
  std::vector<std::string> out;
  for (const auto& s : d.sentences) out.push_back(s.text);
  return out;
}

TEST(Segment, OffsetsAndAbbreviations) {
  const std::string text = "Dr. Smith arrived. He left!\nNo. 5 is here.";
  const auto doc = segment_document(text, "in.md");
  ASSERT_EQ(doc.sentences.size(), 3u);
  // Start is inclusive and end exclusive, both counted in the source. The first text has 18
  // characters and covers 0 to 18; the space at 18 belongs to no sentence, so the next starts at
  // 19. The newline at 27 is skipped the same way, and 28 plus 14 characters gives 42.
  const Sentence expected[] = {{0, "Dr. Smith arrived.", 0, 18, false},
                               {1, "He left!", 19, 27, false},
                               {2, "No. 5 is here.", 28, 42, false}};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(doc.sentences[i], expected[i]) << i;
  // Slice and text can be equal here because no sentence crosses a line break. One joined from two
  // lines has a newline in its slice and a space in its text.
  for (const auto& s : doc.sentences) EXPECT_EQ(text.substr(s.start, s.end - s.start), s.text);
}

// Boundaries in the kind of prose a manuscript holds. A full stop ends a
// sentence only before white space and then an uppercase letter, a digit, a
// quotation mark or an opening parenthesis, and never after a listed
// abbreviation.
TEST(Segment, ManuscriptParagraphs) {
  struct Case {
    const char* name;
    std::string paragraph;
    std::vector<std::string> sentences;
  };
  // Several rows turn on what follows the full stop. In 0.05 it is a digit, in r = 1. the closing
  // dollar sign and in (see above.) a bracket, so there is no white space and no boundary. Before
  // \cite there is a space, but a backslash opens no sentence. In the ellipsis only the third stop
  // has white space and a capital after it. The row with dr. splits because the abbreviations are
  // matched by case.
  const Case cases[] = {
      {"e.g. and i.e. are abbreviations",
       "Transformers dominate, e.g. GLUE and SuperGLUE. Smaller models, i.e. Distilled ones, lag.",
       {"Transformers dominate, e.g. GLUE and SuperGLUE.", "Smaller models, i.e. Distilled ones, lag."}},
      {"inline math keeps its full stops",
       "The error falls to $\\epsilon = 0.05$ after $10^{3.5}$ steps. The rate $r = 1.$ holds.",
       {"The error falls to $\\epsilon = 0.05$ after $10^{3.5}$ steps.", "The rate $r = 1.$ holds."}},
      {"a citation after the full stop stays with its sentence",
       "Prior work reports similar rates. \\cite{smith2020} We follow it.",
       {"Prior work reports similar rates. \\cite{smith2020} We follow it."}},
      {"a citation glued to the full stop",
       "Prior work agrees.\\citep{a,b} Later work disagrees.",
       {"Prior work agrees.\\citep{a,b} Later work disagrees."}},
      {"Fig, Sec and Eq are abbreviations; a digit may open a sentence",
       "As shown in Fig. 3 the loss falls. See Sec. 4.2 for details. It ends. 3 days later.",
       {"As shown in Fig. 3 the loss falls.", "See Sec. 4.2 for details.", "It ends.", "3 days later."}},
      {"Eq. before a parenthesis ends no sentence", "This follows from Eq. (2) directly.",
       {"This follows from Eq. (2) directly."}},
      {"U.S. before a capital, a lower-case letter or a digit",
       "Troops in the U.S. Army. Troops in the U.S. the Army. It ended. then it began. It ended. 3 days later.",
       {"Troops in the U.S. Army.", "Troops in the U.S. the Army.", "It ended. then it began.", "It ended.",
        "3 days later."}},
      {"p. before a digit, dr. is case-sensitive", "See p. 5. See dr. Who.",
       {"See p. 5.", "See dr.", "Who."}},
      {"closing brackets and quotes", "It ended (see above.) Then it began. He said \"stop.\" It stopped.",
       {"It ended (see above.) Then it began.", "He said \"stop.\" It stopped."}},
      {"ellipsis", "Wait... What?", {"Wait...", "What?"}},
      {"curly quotes and non-ASCII capitals open sentences",
       "It rained. \u201CWhy?\u201D she asked. \u00C9tienne left.",
       {"It rained.", "\u201CWhy?\u201D she asked.", "\u00C9tienne left."}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(segment_document(c.paragraph, "p")), c.sentences) << c.name;
}

TEST(Segment, LinesJoinIntoParagraphs) {
  const auto doc = segment_document("The cat\nsat.\n\nA dog   barked\ttwice.\n", "p");
  ASSERT_EQ(texts(doc), (std::vector<std::string>{"The cat sat.", "A dog barked twice."}));
  // The span measures the source, where the newline takes one byte: 7 + 1 + 4 = 12.
  EXPECT_EQ(doc.sentences[0].end - doc.sentences[0].start, std::string("The cat\nsat.").size());
  EXPECT_TRUE(doc.dropped.empty());  // blank lines are never listed
}

// A dropped line cuts a paragraph as a blank line does: the page marker parts the two halves, so
// the first becomes a sentence although it has no full stop. The last line holds committee and a
// colon too, but does not begin with them, and stays prose.
TEST(Segment, BoilerplateLinesAreDroppedAndSplitParagraphs) {
  const std::string text =
      "Committee: Security Council\n"
      "The first half\n"
      "<!-- page 3 -->\n"
      "the second half.\n"
      "+5 pts\n"
      "Total points: 40\n"
      "Question 2\n"
      "3.5 / 5 pts\n"
      "2 days, 3 hours late\n"
      "  Student  \n"
      "The committee: it met.\n";
  const auto doc = segment_document(text, "p");
  using R = ocr::DropReason;
  // Line numbers count from 0 over all source lines, kept ones included, which is why 1, 3 and 10
  // are absent. The text is the line as it stood: Student is recognised despite its padding, and
  // the padding is recorded.
  const std::vector<ocr::DroppedLine> dropped = {
      {0, R::MetadataHeader, "Committee: Security Council"}, {2, R::PageMarker, "<!-- page 3 -->"},
      {4, R::RubricNoise, "+5 pts"},       {5, R::RubricNoise, "Total points: 40"},
      {6, R::RubricNoise, "Question 2"},   {7, R::RubricNoise, "3.5 / 5 pts"},
      {8, R::RubricNoise, "2 days, 3 hours late"}, {9, R::RubricNoise, "  Student  "},
  };
  EXPECT_EQ(doc.dropped, dropped);
  EXPECT_EQ(texts(doc), (std::vector<std::string>{"The first half", "the second half.", "The committee: it met."}));
}

TEST(Segment, CrlfGivesTheSameSentencesWithOffsetsCountingCarriageReturns) {
  const auto lf = segment_document("One here.\nTwo there.\n\nThree.\nQuestion 4\n", "p");
  const auto crlf = segment_document("One here.\r\nTwo there.\r\n\r\nThree.\r\nQuestion 4\r\n", "p");
  EXPECT_EQ(texts(lf), texts(crlf));
  ASSERT_EQ(crlf.dropped.size(), 1u);
  EXPECT_EQ(crlf.dropped[0].text, "Question 4");
  EXPECT_EQ(crlf.sentences[1].start, 11u);
  // The first line takes 9 + 2 bytes, the second 10 + 2 and the blank one 2, which makes 25.
  // Offsets counted after taking out the carriage returns would give 22 and no longer point into
  // the file.
  EXPECT_EQ(crlf.sentences[2].start, 25u);
}

// Without sentences nothing is fed to the segmentation hash, so these blank inputs share one
// value. The source hash is taken of the raw text and still tells them apart.
TEST(Segment, EmptyDocumentsAndTheHashOfNothing) {
  const std::string empty_hash = hash::blake3_hex("");
  for (const std::string t : {"", "\n\n  \n", " \t"}) {
    const auto doc = segment_document(t, "p");
    EXPECT_TRUE(doc.sentences.empty());
    EXPECT_TRUE(doc.dropped.empty());
    EXPECT_EQ(doc.segmentation_hash, empty_hash);
    EXPECT_EQ(doc.source_hash, hash::blake3_hex(t));
  }
}

TEST(Segment, SegmentationHashCoversIdsTextsAndOffsets) {
  // One sentence "Hi." at 0..3: id, text, start, end, 0xFF.
  std::string input("\0\0\0\0Hi.", 7);
  // The length is passed because a constructor given only the pointer would stop at the first zero
  // byte and append nothing.
  input += std::string("\0\0\0\0\0\0\0\0", 8);
  // The end offset 3 takes eight bytes, lowest first; another width or byte order would change the
  // hash.
  input += std::string("\3\0\0\0\0\0\0\0", 8);
  // One closing byte makes the record 4 + 3 + 8 + 8 + 1 = 24 bytes long. 0xFF never occurs in
  // valid UTF-8 text.
  input += '\xFF';
  EXPECT_EQ(segment_document("Hi.", "p").segmentation_hash, hash::blake3_hex(input));
  // Only the offsets differ: the hash changes, the placeholder flag does not enter it.
  EXPECT_NE(segment_document(" Hi.", "p").segmentation_hash, segment_document("Hi.", "p").segmentation_hash);
}

// Normalising turns each run of Unicode white space into one space and strips both ends. The
// segmenter's boundary rule is narrower, as the last check shows: a wide space follows the full
// stop and there is still one sentence. Using one set for both would break one of these checks.
TEST(Segment, WhiteSpaceIsUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {" a \t b\n", "a b"},
      {"\u00A0a\u2003\u2003b\u3000", "a b"},       // no-break and wide spaces are white space
      {"a\u200Bb \u0085c", "a\u200Bb c"},           // zero width space is not; NEL is
      {"\x1F a \xFF b", "\x1F a \xFF b"},           // unit separator and a stray byte are words
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(normalise_white_space(in), out) << in;
    EXPECT_EQ(normalise_white_space(std::string(trim_white_space(in))), out) << in;
  }
  EXPECT_EQ(trim_white_space("\u2003 x y\u00A0\n"), "x y");
  EXPECT_EQ(segment_document("One\u00A0two.\u2003Three.", "p").sentences.size(), 1u);  // ASCII white space only splits
}

// Square brackets alone make no placeholder: a single lower-case word or a row of digits leaves
// the flag false.
TEST(Segment, Placeholders) {
  EXPECT_TRUE(segment_document("Fill in [Country name] here.", "p").sentences[0].has_placeholder);
  EXPECT_FALSE(segment_document("See [abc] here.", "p").sentences[0].has_placeholder);
  EXPECT_FALSE(segment_document("See [1 2 3 4] here.", "p").sentences[0].has_placeholder);
}

// The mark's three bytes stay in the text and the sentence starts at 0. Removing them before
// segmentation would move the offsets by 3 against the file on disk.
TEST(Segment, ByteOrderMarkBelongsToTheFirstLine) {
  const auto doc = segment_document("\xEF\xBB\xBFHello there.", "p");
  ASSERT_EQ(doc.sentences.size(), 1u);
  EXPECT_EQ(doc.sentences[0].start, 0u);
  EXPECT_EQ(doc.sentences[0].text, "\xEF\xBB\xBFHello there.");
}

TEST(Segment, DocumentStem) {
  // Only the last extension goes, so paper.tar.md keeps paper.tar, and the leading dot of .notes
  // begins a name, not an extension. A trailing slash or a final dot component is passed over, so
  // a/b/. gives b. Where no name is left, as for / or a/.., the answer is out, so the stem is not
  // empty.
  const std::pair<const char*, const char*> cases[] = {
      {"", "out"},          {"/", "out"},          {".", "out"},           {"a/..", "out"},
      {"notes", "notes"},   {"paper.md", "paper"}, {"paper.tar.md", "paper.tar"}, {".notes", ".notes"},
      {"foo.", "foo"},      {"dir/x.segments.json", "x.segments"}, {"dir/sub/", "sub"}, {"a/b/.", "b"},
      {"./paper.md", "paper"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(document_stem(in), out) << in;
  // A byte that is not valid UTF-8 becomes U+FFFD, encoded as EF BF BD, so the stem is valid text
  // even when the path is not.
  EXPECT_EQ(document_stem("\xFF.md"), "\xEF\xBF\xBD");
}

// A LaTeX source: comments, the preamble, headings, item marks and
// displays are in no sentence, and each ends the sentence before it. A
// comment line inside a paragraph ends nothing.
TEST(Segment, LatexSourcesKeepOnlySentences) {
  const std::string text =
      "\\documentclass{article}\n\\usepackage{amsmath} Preamble words.\n\\begin{document}\n"
      "\\section{Introduction}\n"
      "We study tubes. % a note. Not a sentence.\n"
      "% A whole comment line. Also not one.\n"
      "A claim that\n% aside\ncontinues here.\n"
      "\\begin{itemize}\n\\item First point holds\n\\item[(b)] Second point holds\n\\end{itemize}\n"
      "The mask is defined as\n\\begin{equation}\nM = 1. Not prose.\n\\end{equation}\n"
      "where $M$ is the mask. So \\[ x = y. \\] it is 50\\% done.\n"
      "\\subsection*{A heading. With stops.}\\label{sec:a.b} Text after it.\n"
      "\\newcommand{\\R}[1][x]{\\mathbb{R}^{#1}}\n\\input{sections/more}\n\\medskip\n"
      "\\end{document}\nTrailing words.\n";
  const auto doc = segment_latex_document(text, "p.tex");
  // The display inside a line cuts it in two: So stands alone without a full stop, and the words
  // after the display begin a sentence in lower case. The escaped percent sign in 50\% starts no
  // comment, or the rest of that line would be lost. Text that follows a heading on its own line
  // is kept.
  EXPECT_EQ(texts(doc), (std::vector<std::string>{"We study tubes.", "A claim that continues here.",
                                                  "First point holds", "Second point holds",
                                                  "The mask is defined as", "where $M$ is the mask.", "So",
                                                  "it is 50\\% done.", "Text after it."}));
  // Offsets point into the source.
  ASSERT_GE(doc.sentences.size(), 2u);
  EXPECT_EQ(text.substr(doc.sentences[0].start, doc.sentences[0].end - doc.sentences[0].start), "We study tubes.");
  // Only the beginning is compared, since the source span still holds the aside comment that the
  // sentence text leaves out.
  EXPECT_EQ(text.substr(doc.sentences[1].start, 12), "A claim that");
  EXPECT_TRUE(doc.dropped.empty());
  // A file named .tex is segmented as LaTeX; the same text as Markdown is not.
  TempDir dir;
  const auto file = dir.write("paper.tex", text);
  auto r = run_segment(file, dir / "out");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->sentences, doc.sentences.size());
  // Without the LaTeX rules the same text gives another number of sentences, so the equality above
  // shows which segmenter run_segment chose.
  EXPECT_NE(segment_document(text, "p.md").sentences.size(), doc.sentences.size());
}

TEST(SegmentFile, RenderedLayout) {
  const auto doc = segment_document("Say \"hi\".\tThen go.\n<!-- page 1 -->\n", "in.md");
  // Both hashes are copied from the document, so this fixes the layout and key order but not the
  // hash values. Escaping the quotes does not affect the offsets: the first sentence covers 0 to
  // 9, the tab is at 9, and the second covers 10 to 18.
  const std::string expected =
      "{\n"
      "  \"schema\": 1,\n"
      "  \"source_path\": \"in.md\",\n"
      "  \"source_hash\": \"" + doc.source_hash + "\",\n"
      "  \"segmentation_hash\": \"" + doc.segmentation_hash + "\",\n"
      "  \"sentences\": [\n"
      "    {\n"
      "      \"id\": 0,\n"
      "      \"text\": \"Say \\\"hi\\\".\",\n"
      "      \"start\": 0,\n"
      "      \"end\": 9,\n"
      "      \"has_placeholder\": false\n"
      "    },\n"
      "    {\n"
      "      \"id\": 1,\n"
      "      \"text\": \"Then go.\",\n"
      "      \"start\": 10,\n"
      "      \"end\": 18,\n"
      "      \"has_placeholder\": false\n"
      "    }\n"
      "  ],\n"
      "  \"dropped\": [\n"
      "    {\n"
      "      \"line_no\": 1,\n"
      "      \"reason\": \"page_marker\",\n"
      "      \"text\": \"<!-- page 1 -->\"\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(render_segmented_doc(doc), expected);
  EXPECT_NE(render_segmented_doc(segment_document("", "e")).find("\"sentences\": [],\n  \"dropped\": []\n}"),
            std::string::npos);
  auto back = parse_segmented_doc(expected);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, doc);
}

TEST(SegmentFile, ReaderIsLenientInOrderAndStrictInContent) {
  const std::string sentence_ok = R"({"text":"A.","id":0,"start":0,"end":2,"has_placeholder":false,"note":1})";
  // Wraps two lists, given as JSON text, in an otherwise complete document, so that a row below
  // can spoil one spot alone. The unknown key extra is in each document it builds.
  auto doc = [&](const std::string& sentences, const std::string& dropped = "[]") {
    return R"({"schema":1,"source_path":"p","source_hash":"h","segmentation_hash":"g","extra":true,"sentences":)" +
           sentences + R"(,"dropped":)" + dropped + "}";
  };
  EXPECT_TRUE(parse_segmented_doc(doc("[" + sentence_ok + "]")).has_value());
  // A record may also be an array, read by position: id, text, start, end, has_placeholder.
  EXPECT_TRUE(parse_segmented_doc(doc(R"([[0,"A.",0,2,false]])")).has_value());
  EXPECT_TRUE(parse_segmented_doc(doc("[]", R"([{"text":"x","reason":"blank","line_no":0}])")).has_value());

  struct Bad {
    std::string text;
    std::string message_start;
  };
  // An array must have all its elements, a known key may appear only once, and reasons match by
  // case. Numbers must fit their type: -1 is a valid JSON integer but no u32. The last row is a
  // complete document followed by x, which must fail rather than be read up to the closing brace.
  const Bad bad[] = {
      {doc(R"([{"id":0,"text":"A.","start":0,"end":2}])"), "missing field `has_placeholder`"},
      {doc(R"([[0,"A.",0,2]])"), "invalid length 4, expected struct Sentence with 5 elements"},
      {R"([1,"p","h"])", "invalid length 3, expected struct SegmentedDoc with 6 elements"},
      {doc("[]", R"([{"line_no":0,"reason":"Blank","text":"x"}])"),
       "unknown variant `Blank`, expected one of `blank`, `page_marker`, `metadata_header`, `rubric_noise`"},
      {doc("[]", R"([{"line_no":0,"line_no":1,"reason":"blank","text":"x"}])"), "duplicate field `line_no`"},
      {doc("[]", R"([{"line_no":-1,"reason":"blank","text":"x"}])"), "invalid value: integer `-1`, expected u32"},
      {doc("[]", R"([{"line_no":0,"reason":"blank"}])"), "missing field `text`"},
      {doc("[]") + " x", "trailing characters"},
  };
  for (const auto& b : bad) {
    auto r = parse_segmented_doc(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_TRUE(r.error().message().starts_with(b.message_start)) << r.error().message();
    EXPECT_TRUE(r.error().has_position()) << r.error().message();
  }
}

TEST(DroppedLines, ReadStraightFromText) {
  auto empty = ocr::read_dropped_lines("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto some = ocr::read_dropped_lines(R"([{"text":"T","reason":"rubric_noise","line_no":7,"note":"n"},
                                          {"line_no":0,"reason":"blank","text":""}])");
  ASSERT_TRUE(some.has_value()) << some.error().message();
  EXPECT_EQ(*some, (std::vector<ocr::DroppedLine>{{7, ocr::DropReason::RubricNoise, "T"},
                                                  {0, ocr::DropReason::Blank, ""}}));
  auto frac = ocr::read_dropped_lines(R"([{"line_no":1.5,"reason":"blank","text":""}])");
  ASSERT_FALSE(frac.has_value());
  EXPECT_TRUE(frac.error().message().starts_with("invalid type: floating point `1.5`, expected u32"))
      << frac.error().message();
  auto text = ocr::read_dropped_lines(R"([{"line_no":1,"reason":"blank","text":3}])");
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().message().starts_with("invalid type: integer `3`, expected a string"))
      << text.error().message();
}

TEST(SegmentCommand, WritesTheFileAndReRunsByteIdentically) {
  TempDir dir;
  const auto file = dir.write("paper.tar.md", "First claim here. Second one [Name here].\n\nStudent\n");
  auto r = run_segment(file, dir / "out/deeper");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Neither out nor deeper exists beforehand, so the command creates both. The file name is the
  // document stem, paper.tar, plus .segments.json.
  EXPECT_EQ(r->out_path, (dir / "out/deeper/paper.tar.segments.json").string());
  EXPECT_EQ(r->sentences, 2u);
  EXPECT_EQ(r->placeholders, 1u);
  EXPECT_EQ(r->dropped, 1u);
  const std::string first = dir.read("out/deeper/paper.tar.segments.json");
  ASSERT_TRUE(run_segment(file, dir / "out/deeper").has_value());
  // Equal bytes after a second run mean that nothing in the file depends on the time or on what
  // was there before.
  EXPECT_EQ(dir.read("out/deeper/paper.tar.segments.json"), first);
  auto back = read_segmented_doc(dir / "out/deeper/paper.tar.segments.json");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->source_path, file.string());
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out/deeper"), {}), 1);
}

TEST(SegmentCommand, Failures) {
  TempDir dir;
  auto missing = run_segment(dir / "nope.md", dir / "out");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "reading " + (dir / "nope.md").string() + ": No such file or directory");
  // E9 opens a three-byte sequence in UTF-8, but the full stop after it is no continuation byte,
  // so the text is refused, not repaired.
  const auto bad = dir.write("bad.md", "caf\xE9.");
  auto not_utf8 = run_segment(bad, dir / "out");
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().message(), "reading " + bad.string() + ": stream did not contain valid UTF-8");
  // OUT names a regular file: fails at creating the directory, nothing written.
  const auto ok = dir.write("ok.md", "Fine here.");
  dir.write("taken", "x");
  auto taken = run_segment(ok, dir / "taken");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(dir.read("taken"), "x");
  auto seg = read_segmented_doc(dir / "none.segments.json");
  ASSERT_FALSE(seg.has_value());
  EXPECT_TRUE(seg.error().message().starts_with("reading segments " + (dir / "none.segments.json").string() + ": "));
}

}  // namespace
}  // namespace tamrow::extract
