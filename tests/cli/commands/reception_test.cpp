// The human summary of `tamrow reception lookup`, byte for byte.
#include "cli/commands/reception.hpp"

#include "daemon/reception/record.hpp"

#include <gtest/gtest.h>

namespace tamrow::cli::commands {
namespace {

namespace rc = daemon::reception;

// Builds a citation from just the parts these tests vary. The kind is fixed to "arxiv", yet the
// listing prints the id exactly as passed, so the ids in the tests spell out their own "arxiv/"
// prefix.
rc::Citation citation(rc::ReceptionFunction f, std::string id, std::string sentence) {
  rc::Citation c;
  c.citing_id = std::move(id);
  c.citing_kind = "arxiv";
  c.context.sentence = std::move(sentence);
  c.classification.function = f;
  return c;
}

// Base record with an empty citation list; each test overwrites what it needs. The first total,
// 42, is the heading's citation count and does not follow the length of the list. The classifier
// values are tiers 1, 2 and 3 in that order, although the summary prints tier 3 before tier 2.
rc::ReceptionBlob record() {
  rc::ReceptionBlob b;
  b.subject = {"arxiv", "2412.14740v2", std::nullopt, {}};
  b.as_of = "2025-03-01T00:00:00Z";
  b.ingest_run = "ingest-7";
  b.corpus_snapshot = "snap-3";
  b.classifier = {"a", "b", "c"};
  b.totals = {42, 3, 2, 1, 1};
  return b;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ReceptionSummary, PrintsTheTemplatesInOrder) {
  auto b = record();
  // The three lengths sit around a cut at 100 characters, counted as code points and not bytes.
  // The 100 x's fit exactly; e60 is 120 bytes but only 60 characters, so it stays whole; k101 is
  // one character too long and loses its last one to an ellipsis.
  const std::string x100 = repeat("x", 100);
  const std::string e60 = repeat("\xC3\xA9", 60);     // é, two bytes each
  const std::string k101 = repeat("\xE6\xBC\xA2", 101);  // 漢, three bytes each
  // Seven citations against a display limit of five, so the last line must read "2 more" (7 - 5),
  // worked out from this list and not from the total of 42.
  b.citations = {
      citation(rc::ReceptionFunction::Supporting, "arxiv/2501.00001", x100),
      citation(rc::ReceptionFunction::Contrasting, "arxiv/2501.00002", x100 + "y"),
      citation(rc::ReceptionFunction::Extends, "arxiv/2501.00003", e60),
      citation(rc::ReceptionFunction::Background, "arxiv/2501.00004", k101),
      citation(rc::ReceptionFunction::Mentioning, "arxiv/2501.00005", "Short."),
      citation(rc::ReceptionFunction::Supporting, "arxiv/2501.00006", "Not shown."),
      citation(rc::ReceptionFunction::Supporting, "arxiv/2501.00007", "Not shown."),
  };
  // Function names are right-aligned to 11 columns, the length of "contrasting", in the extracts,
  // but padded on the right in the distribution. An "extends" citation is listed although the
  // distribution has no line for it.
  EXPECT_EQ(reception_summary(b, false),
            "Reception 2412.14740v2 (42 citations)\n"
            "  as of:    2025-03-01T00:00:00Z\n"
            "  ingest:   ingest-7\n"
            "  corpus:   snap-3\n"
            "  classifier: tier1=a tier3=c tier2=b\n"
            "\n"
            "Function distribution\n"
            "  supporting   3\n"
            "  mentioning   2\n"
            "  contrasting  1\n"
            "  background   1\n"
            "\n"
            "Citing extracts (showing first 5)\n"
            "  - [ supporting] arxiv/2501.00001 \"" + x100 + "\"\n"
            "  - [contrasting] arxiv/2501.00002 \"" + x100 + "\xE2\x80\xA6\"\n"
            "  - [    extends] arxiv/2501.00003 \"" + e60 + "\"\n"
            "  - [ background] arxiv/2501.00004 \"" + repeat("\xE6\xBC\xA2", 100) + "\xE2\x80\xA6\"\n"
            "  - [ mentioning] arxiv/2501.00005 \"Short.\"\n"
            "  ... and 2 more\n");
}

TEST(ReceptionSummary, NoCitationsAndNoHigherTiers) {
  auto b = record();
  // An absent tier drops out with its label and its leading space, so the line ends directly after
  // tier1.
  b.classifier = {"rules", std::nullopt, std::nullopt};
  const std::string out = reception_summary(b, false);
  EXPECT_NE(out.find("  classifier: tier1=rules\n\n"), std::string::npos) << out;
  // With no citations the heading still appears, showing 0, and no "... and N more" line follows
  // it.
  EXPECT_TRUE(out.ends_with("\nCiting extracts (showing first 0)\n")) << out;

  b.classifier = {"rules", std::nullopt, "llm"};
  EXPECT_NE(reception_summary(b, false).find("  classifier: tier1=rules tier3=llm\n"), std::string::npos);
}

TEST(ReceptionSummary, TextFromTheServiceCannotDriveTheTerminal) {
  auto b = record();
  b.subject.id = "evil\x1b[2J";
  b.as_of = "today\rX";
  b.classifier.tier1 = "t\xC2\x9B" "1";  // U+009B, a C1 control introducer
  b.citations = {citation(rc::ReceptionFunction::Supporting, "id\x07", "line one\nline two")};
  const std::string out = reception_summary(b, false);
  EXPECT_NE(out.find("Reception evil\\u{1b}[2J (42 citations)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  as of:    today\\rX\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tier1=t\\u{9b}1 "), std::string::npos) << out;
  EXPECT_NE(out.find("  - [ supporting] id\\u{7} \"line one\\nline two\"\n"), std::string::npos) << out;
}

// Bold marks headings, bold cyan the subject and dim the citing ids. Each span is reset before the
// plain text that follows, so counts, labels and sentences carry no colour.
TEST(ReceptionSummary, ColourMarksHeadingsTheSubjectAndCitingIds) {
  auto b = record();
  b.citations = {citation(rc::ReceptionFunction::Supporting, "arxiv/2501.00001", "S.")};
  const std::string out = reception_summary(b, true);
  EXPECT_TRUE(out.starts_with("\x1b[1mReception\x1b[0m \x1b[1;36m2412.14740v2\x1b[0m (42 citations)\n")) << out;
  EXPECT_NE(out.find("\n\x1b[1mFunction distribution\x1b[0m\n"), std::string::npos);
  EXPECT_NE(out.find("\n\x1b[1mCiting extracts\x1b[0m (showing first 1)\n"), std::string::npos);
  EXPECT_NE(out.find("  - [ supporting] \x1b[2marxiv/2501.00001\x1b[0m \"S.\"\n"), std::string::npos);
}

}  // namespace
}  // namespace tamrow::cli::commands
