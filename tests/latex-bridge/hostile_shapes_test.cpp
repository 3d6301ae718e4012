// The shapes of source that once cost far more than their size: one
// citation of many keys, many citations in one sentence, and braces nested
// deep that never close. Each is read whole and right; how fast is the
// benchmark's to say (bench/check-citations), not this test's.
#include "latex-bridge/bundle.hpp"
#include "latex-bridge/citations.hpp"
#include "latex-bridge/cite_context.hpp"
#include "latex-bridge/latex_extract/recognizer.hpp"
#include "latex-bridge/latex_extract/tokens.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace tamrow::latex_bridge {
namespace {

using tamrow::testing::TempDir;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(HostileShapes, OneCitationOfManyKeys) {
  constexpr std::size_t kKeys = 60000;
  std::string list;
  for (std::size_t i = 0; i < kKeys; ++i) list += (i ? "," : "") + ("k" + std::to_string(i));
  const std::string text = "We show this \\cite{" + list + "}.\n";

  const auto occ = collect_cite_occurrences(text, "f.tex");
  ASSERT_EQ(occ.size(), 1u);
  ASSERT_EQ(occ[0].keys.size(), kKeys);
  EXPECT_EQ(occ[0].keys.front(), "k0");
  EXPECT_EQ(occ[0].keys.back(), "k" + std::to_string(kKeys - 1));
  EXPECT_EQ(occ[0].sentence, "We show this .");

  const auto sites = extract_citation_sites(text);
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].keys, occ[0].keys);
  EXPECT_EQ(sites[0].context.sentence, text.substr(0, text.size() - 1));

  const auto uses = scan_cite_keys(text, "f.tex");
  ASSERT_EQ(uses.size(), kKeys);
  EXPECT_EQ(uses[kKeys / 2].key, "k" + std::to_string(kKeys / 2));
  EXPECT_EQ(uses.back().line, 1u);
}

TEST(HostileShapes, ManyCitationsInOneSentence) {
  constexpr std::size_t kCites = 50000;
  struct Case {
    const char* name;
    std::string piece;  // one citation and what stands with it
    std::size_t cite_at;  // where the command starts in the piece
  } cases[] = {
      {"citations_alone", "\\cite{x}", 0},
      {"a_word_each", "w \\cite{x} ", 2},
  };
  for (const auto& c : cases) {
    const std::string text = "Intro " + repeat(c.piece, kCites);
    const auto occ = collect_cite_occurrences(text, "f.tex");
    ASSERT_EQ(occ.size(), kCites) << c.name;
    // The cleaned sentence is "Intro" and then a "w" for each citation;
    // each citation carries the part of it around itself, every copy
    // within the sentence's shared budget.
    const std::size_t whole = std::string_view(c.piece).find('w') == 0 ? 5 + 2 * kCites : 5;
    for (std::size_t i = 0; i < kCites; ++i) {
      ASSERT_EQ(occ[i].keys, std::vector<std::string>{"x"}) << c.name << " " << i;
      ASSERT_EQ(occ[i].byte_start, 6 + i * c.piece.size() + c.cite_at) << c.name << " " << i;
      ASSERT_LE(occ[i].sentence.size(), std::min<std::size_t>(whole, 100)) << c.name << " " << i;
    }
    if (whole == 5) {
      EXPECT_EQ(occ.back().sentence, "Intro") << c.name;
    } else {
      EXPECT_EQ(occ.front().sentence.substr(0, 7), "Intro w") << c.name;
      // Far from the start, the part is the citation's own neighbourhood.
      EXPECT_EQ(occ[kCites / 2].sentence.find("Intro"), std::string::npos) << c.name;
      EXPECT_EQ(occ[kCites / 2].sentence.substr(0, 4), "w w ") << c.name;
    }
    const auto uses = scan_cite_keys(text, "f.tex");
    EXPECT_EQ(uses.size(), kCites) << c.name;
  }
}

TEST(HostileShapes, BracesThatNeverClose) {
  constexpr std::size_t kDepth = 400000;
  const std::string open = "See \\cite{x} " + repeat("{", kDepth) + " then \\cite{y}.\n\\input{chap}\n";

  const auto occ = collect_cite_occurrences(open, "f.tex");
  ASSERT_EQ(occ.size(), 2u);
  EXPECT_EQ(occ[0].keys, std::vector<std::string>{"x"});
  EXPECT_EQ(occ[1].keys, std::vector<std::string>{"y"});
  EXPECT_EQ(occ[0].sentence.substr(0, 6), "See {{");
  EXPECT_LE(occ[0].sentence.size(), 2000u);
  EXPECT_EQ(occ[1].sentence.substr(occ[1].sentence.size() - 8), "{ then .");

  // A brace that never closes is text to the tokenizer and to the include
  // walk: what follows it is still read.
  const auto tokens = tokenize_latex(open);
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(tokens.back().kind, LatexTokenKind::Text);
  std::vector<std::string> targets;
  for_each_include_target(open, [&](const std::string& t, std::uint64_t depth) {
    targets.push_back(t + "@" + std::to_string(depth));
  });
  EXPECT_EQ(targets, std::vector<std::string>{"chap@0"});

  // Braces nested deep that do close: an include below the depth a bundle
  // follows is passed over, one above it is found.
  const std::string nested = repeat("{", kDepth) + "\\input{deep}" + repeat("}", kDepth) + "{{\\input{near}}}";
  targets.clear();
  for_each_include_target(nested, [&](const std::string& t, std::uint64_t depth) {
    targets.push_back(t + "@" + std::to_string(depth));
  });
  EXPECT_EQ(targets, std::vector<std::string>{"near@2"});

  // The whole road of a paper: the main, its include, their citations.
  TempDir dir;
  write(dir.path() / "main.tex", open);
  write(dir.path() / "chap.tex", "Later \\citet{z} shows it.\n");
  const auto files = collect_main_citation_files(dir.path() / "main.tex", open);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].occurrences.size(), 2u);
  ASSERT_EQ(files[1].occurrences.size(), 1u);
  EXPECT_EQ(files[1].occurrences[0].keys, std::vector<std::string>{"z"});
  EXPECT_EQ(files[1].occurrences[0].sentence, "Later shows it.");
}

TEST(HostileShapes, DelimitersThatNeverClose) {
  constexpr std::size_t kOpen = 30000;
  struct Case {
    const char* name;
    std::string text;
    std::size_t objects;
    std::size_t issues;
  } cases[] = {
      {"brackets", repeat("\\[ x ", kOpen), 0, kOpen},
      {"environments", repeat("\\begin{equation} x ", kOpen), 0, kOpen},
      {"dollars_then_one_pair", "$$ a $$" + repeat("\\bea x ", kOpen), 1, kOpen},
      // Every environment but the last is closed by the one `\end`, which
      // ends the innermost: one object, the others unmatched.
      {"nested_environments", repeat("\\begin{equation} ", kOpen) + "\\end{equation}", 1, kOpen - 1},
  };
  for (const auto& c : cases) {
    RecognizerState state;
    const auto fx = recognize_latex_objects(state, "f.tex", c.text);
    EXPECT_EQ(fx.math_objects.size(), c.objects) << c.name;
    EXPECT_EQ(fx.issues.size(), c.issues) << c.name;
  }
}

}  // namespace
}  // namespace tamrow::latex_bridge
