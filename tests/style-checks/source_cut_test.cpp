// A large source judged in pieces: where it may be cut, and that the rules
// find in the pieces exactly what they find in the source whole.
#include "style-checks/source_cut.hpp"

#include "style-checks/engine.hpp"
#include "style-checks/checks/checks.hpp"
#include "style-checks/registry.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

namespace tamrow::style {
namespace {

using testing::Project;

// The findings as lines of text, which a failure shows readably.
std::vector<std::string> shown(const FindingTable& table) {
  std::vector<std::string> out;
  for (const auto& f : to_findings(table))
    out.push_back(f.check + ":" + (f.line ? std::to_string(*f.line) : "-") + ": " + f.message);
  return out;
}

std::vector<std::size_t> starts_of(const std::string& text, std::size_t piece_bytes) {
  const Lines lines = source_lines(text);
  const LineTable table(text, lines);
  return cut_source(lines, table, piece_bytes);
}

// With pieces of one byte every blank line where a cut may stand is one; the
// answer is the first line (from 0) of each piece after the first.
TEST(SourceCut, CutsOnlyAtBlankLinesOutsideEnvironmentsDisplaysAndBlocks) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t piece_bytes;
    std::vector<std::size_t> starts;
  };
  const Case cases[] = {
      {"paragraphs", "a\n\nb\n\nc\n", 1, {2, 4}},
      {"an environment's blank line", "\\begin{proof}\na\n\nb\n\\end{proof}\n\nc\n", 1, {6}},
      {"nested environments",
       "\\begin{theorem}\n\\begin{itemize}\n\\item a\n\n\\end{itemize}\n\nb\n\\end{theorem}\n\nc\n", 1, {9}},
      {"an environment opened and closed on one line", "\\begin{x}a\\end{x}\n\nb\n", 1, {2}},
      {"a display between brackets", "a \\[ x\n\ny \\]\n\nz\n", 1, {4}},
      {"a display between dollars", "$$\nx\n\ny\n$$\n", 1, {}},
      {"the document's body is prose", "\\begin{document}\na\n\nb\n\\end{document}\n", 1, {3}},
      {"a display environment", "\\begin{equation}\nx\n\ny\n\\end{equation}\n\nz\n", 1, {6}},
      {"verbatim", "\\begin{verbatim}\n\\end{itemize}\n\n\\end{verbatim}\n\nc\n", 1, {5}},
      {"a comment environment", "\\begin{comment}\n\n\\end{comment}\n\nx\n", 1, {4}},
      {"a marker in a comment opens nothing", "% \\begin{proof}\n\na\n\nb\n", 1, {2, 4}},
      {"comment lines are not blank", "a\n%\n% x\nb\n", 1, {}},
      {"pieces of at least the size asked", "aaaa\n\nbbbb\n\ncccc\n\ndd\n", 8, {4}},
      {"a source smaller than a piece", "a\n\nb\n\nc\n", 1000, {}},
      {"an environment never closed", "\\begin{proof}\na\n\nb\n\nc\n", 1, {}},
      {"a brace group", "a {\n\nb}\n\nc\n", 1, {4}},
      {"an escaped brace and a closing brace alone", "a \\{\n\nb }\n\nc\n", 1, {2, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(starts_of(c.text, c.piece_bytes), c.starts) << c.name;
}

// A manuscript whose rules carry what they read across blank lines: a claim
// before the first heading, a permission for a sketch given long before the
// sketch, a document body that ends before the file does, a paragraph that
// goes on past a display, proofs, figures, statements, verbatim blocks and
// displays with blank lines inside, and words every line rule flags.
std::string manuscript() {
  std::string t =
      "\\claim{early} This claim comes before any heading.\n"
      "\n"
      "A lone sentence of the preamble is no paragraph of the paper.\n"
      "\n"
      "\\begin{document}\n"
      "\\sketchpermitted{the detail is routine}\n"
      "\n";
  const std::string block =
      "\\section{Part}\n"
      "\n"
      "\\claim{later} A claim inside a section, in a piece of its own.\n"
      "\n"
      "One sentence alone stands here --- with a dash.\n"
      "\n"
      "The map is not linear. It is affine, and we say \"so\" here.\n"
      "A second sentence follows, as shown.~\\cite{key}\n"
      "\n"
      "The operator is defined as:\n"
      "\n"
      "\\[ T x = y \\]\n"
      "where the sum is finite. This makes two sentences.\n"
      "\n"
      "\\begin{theorem}\n"
      "For a suitable constant the bound holds.\n"
      "\n"
      "It is smooth enough for some reason.\n"
      "\\end{theorem}\n"
      "\n"
      "\\begin{proof}\n"
      "Step 1: it is easy to see.\n"
      "\n"
      "Step 2. The rest is obvious.\n"
      "\\end{proof}\n"
      "\\proofsketch\n"
      "\n"
      "\\begin{figure}\n"
      "\\includegraphics{drawing.png}\n"
      "\n"
      "\\end{figure}\n"
      "\n"
      "\\begin{verbatim}\n"
      "Not judged --- \"kept\".\n"
      "\n"
      "\\end{verbatim}\n"
      "\n"
      "\\begin{equation}\n"
      "a --- b\n"
      "\n"
      "\\end{equation}\n"
      "\n"
      "To be honest, a concrete example. We give it in a Q-tensor frame.\n"
      "\n"
      "\\novel{first} A new result. \\novel{second} Another one.\n"
      "\n";
  for (int i = 0; i < 6; ++i) t += block;
  t +=
      "\\reaffirm{second}\n"
      "\n"
      "\\end{document}\n"
      "\n"
      "After the body a lone sentence is no paragraph of the paper.\n";
  return t;
}

TEST(SourceCut, ALargeSourceInPiecesFindsWhatItFindsWhole) {
  const std::string text = manuscript();
  ASSERT_GT(starts_of(text, 64).size(), 20u);  // the source is cut, across every construct
  Project p;
  p.tex("sec.tex", text);
  const auto rules = all_style_checks();
  std::vector<const StyleCheck*> checks;
  for (const auto& r : rules) checks.push_back(r.get());
  // Every \novel is old enough to be reported unless reaffirmed, so that
  // the notes of the manuscript rule have findings to show.
  const auto novel = make_novel_reaffirm(0, [] { return std::int64_t{4'000'000'000}; });
  checks.push_back(novel.get());
  const auto uncut = check_style(checks, p.root(), 1, 0, {}, nullptr, 0);
  const auto whole = shown(uncut);
  std::map<std::string, std::size_t> per_rule;
  for (const auto& f : to_findings(uncut)) ++per_rule[f.check];
  // What the fixture is for: each rule that carries context has findings
  // to lose or to gain when cut wrongly.
  for (const char* rule : {"orphan_claim", "orphan_paragraph", "proof_sketches", "proof_steps", "rigour_banned",
                           "figure_handdrawn", "rhetorical_inversion", "em_dashes", "quote_style",
                           "citation_before_period", "honest_forbidden", "concrete_forbidden"})
    EXPECT_GT(per_rule[rule], 0u) << rule;
  EXPECT_EQ(per_rule["orphan_claim"], 1u);
  EXPECT_EQ(per_rule["novel_reaffirm"], 1u);
  for (const auto& f : whole) EXPECT_EQ(f.find("preamble"), std::string::npos) << f;
  for (const std::size_t piece_bytes : {1, 64, 700}) {
    for (const std::size_t workers : {1, 4}) {
      const auto cut = shown(check_style(checks, p.root(), workers, 0, {}, nullptr, piece_bytes));
      EXPECT_EQ(cut, whole) << "pieces of " << piece_bytes << " bytes on " << workers << " workers";
    }
  }
}

// The caller's visitor hears a cut source piece by piece, each piece once
// with its number, each ending outside every brace group.
TEST(SourceCut, TheVisitorHearsACutSourceInOrderOutsideBraceGroups) {
  const std::string text = "a\n\nb {\n\nc}\n\n\\{ d\n\ne\n";
  Project p;
  p.tex("sec.tex", text);
  const auto rules = all_style_checks();
  std::vector<const StyleCheck*> checks;
  for (const auto& r : rules) checks.push_back(r.get());
  for (const std::size_t workers : {1, 4}) {
    std::mutex mutex;
    std::map<std::size_t, std::string> by_piece;
    std::size_t calls = 0;
    (void)check_style(
        checks, p.root(), workers, 0,
        [&](std::size_t, std::size_t piece, const Path&, std::string_view t) {
          std::lock_guard lock(mutex);
          ++calls;
          by_piece[piece] = std::string(t);
        },
        nullptr, 1);
    std::vector<std::string> heard;
    for (const auto& [piece, t] : by_piece) heard.push_back(t);
    EXPECT_EQ(calls, heard.size());
    const std::vector<std::string> pieces{"a\n\n", "b {\n\nc}\n\n", "\\{ d\n\n", "e\n"};
    EXPECT_EQ(heard, pieces) << workers << " workers";
  }
}

// A rule that must read its source whole and gives no reading in pieces:
// it names the source's last line, which a piece does not know.
class LastLine final : public StyleCheck {
 public:
  std::string_view name() const override { return "last_line"; }
  CheckScope scope() const override { return CheckScope::EachFile; }
  void judge_file(const Path&, const SourceText& s, FindingSink& out) const override {
    out.add(line_number(s.lines.size() - 1), "the last line");
  }
};

TEST(SourceCut, ARuleThatCannotReadPiecesReadsALargeSourceWhole) {
  Project p;
  p.tex("sec.tex", manuscript());
  const auto rules = all_style_checks();
  std::vector<const StyleCheck*> checks;
  for (const auto& r : rules) checks.push_back(r.get());
  const LastLine last;
  checks.push_back(&last);
  const auto whole = shown(check_style(checks, p.root(), 1, 0, {}, nullptr, 0));
  for (const std::size_t workers : {1, 4})
    EXPECT_EQ(shown(check_style(checks, p.root(), workers, 0, {}, nullptr, 64)), whole) << workers << " workers";
}

// A large source is checked whole before any piece of it is handed on: one
// that is not UTF-8 only past its first pieces is passed over, no piece
// heard and no finding kept; one whose characters straddle the reads of that check is
// read.
TEST(SourceCut, ALargeSourceIsCheckedWholeBeforeItsPiecesAreHeard) {
  const auto rules = all_style_checks();
  std::vector<const StyleCheck*> checks;
  for (const auto& r : rules) checks.push_back(r.get());
  // Lines a rule flags, past the first read of the check (a MiB).
  std::string lines;
  while (lines.size() < (std::size_t{1} << 20) + 4096) lines += "To be honest --- it is so.\n\n";
  struct Case {
    const char* name;
    std::string tail;  // at the first read's end
    bool read;
  };
  const Case cases[] = {
      {"a stray byte", "\xC3 x\n", false},
      {"a sequence cut short", "\xF0\x9D\x94\n", false},
      {"two bytes across the first read", "\xC3\xA9 x\n", true},
      {"four bytes across the first read", "\xF0\x9D\x94\xB8 x\n", true},
  };
  for (const auto& c : cases) {
    for (std::size_t before = 1; before <= 3; ++before) {
      Project p;
      // The tail's first byte `before` bytes short of the read's end.
      std::string text = lines.substr(0, (std::size_t{1} << 20) - before - 1) + "\n" + c.tail + lines;
      const auto path = p.tex("sec.tex", text);
      std::vector<SkippedSource> skipped;
      std::mutex mutex;
      std::size_t heard = 0;
      const auto found = check_style(
          checks, p.root(), 2, 0,
          [&](std::size_t, std::size_t, const Path&, std::string_view) {
            std::lock_guard lock(mutex);
            ++heard;
          },
          &skipped, 1 << 16);
      if (c.read) {
        EXPECT_TRUE(skipped.empty()) << c.name;
        EXPECT_GT(heard, 1u) << c.name;
        EXPECT_GT(found.size(), 0u) << c.name;
      } else {
        EXPECT_EQ(skipped, (std::vector<SkippedSource>{{path, "not valid UTF-8"}})) << c.name;
        EXPECT_EQ(heard, 0u) << c.name;
        EXPECT_EQ(found.size(), 0u) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace tamrow::style
