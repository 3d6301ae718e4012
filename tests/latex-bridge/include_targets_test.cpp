/*
 * Checks for_each_include_target against hand-written cases, against the group depth limit and
 * against a second reading of the same text. The helper targets gathers what the function under
 * test reports, while token_walk derives the same list from tokenize_latex by recursing into
 * groups. Both yield pairs of target and depth in the order they are met, so plain vector equality
 * also catches wrong order and repeats.
 */
#include "latex-bridge/bundle.hpp"
#include "latex-bridge/latex_extract/tokens.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tamrow::latex_bridge {
namespace {

using Found = std::vector<std::pair<std::string, std::uint64_t>>;

// Copies each reported target into the result, so the list does not depend on how long the
// callback's string lives.
Found targets(std::string_view text) {
  Found out;
  for_each_include_target(text, [&](const std::string& t, std::uint64_t depth) { out.emplace_back(t, depth); });
  return out;
}

// What the tokens of the text say: a command token "input" or "include"
// followed at once by a group token, at every depth of groups.
void token_walk(std::string_view text, std::uint64_t depth, Found& out) {
  // Depth 0 is the text itself, and a group at exactly max_depth is still read. This check also
  // bounds the recursion.
  if (depth > ExtractionLimits{}.max_depth) return;
  const auto tokens = tokenize_latex(text);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    // The kind is tested before the text is dereferenced, because some tokens, such as the math
    // delimiters, carry no text.
    const bool include = t.kind == LatexTokenKind::Command && (*t.text == "input" || *t.text == "include");
    if (include && i + 1 < tokens.size() && tokens[i + 1].kind == LatexTokenKind::Group) {
      out.emplace_back(*tokens[i + 1].text, depth);
      // Steps over the target so that it is not walked as an ordinary group: \input{\input{a}}
      // gives one target at depth 0 and no second one at depth 1.
      ++i;
    } else if (t.kind == LatexTokenKind::Group) {
      token_walk(*t.text, depth + 1, out);
    }
  }
}

struct Case {
  const char* name;
  std::string text;
  Found want;
};

TEST(IncludeTargets, FoundAsTheTokensShowThem) {
  const std::vector<Case> cases = {
      {"plain and nested", "\\input{a} {x \\include{b} {\\input{c}}}", {{"a", 0}, {"b", 1}, {"c", 2}}},
      {"commented at the top", "% \\input{a}\n\\input{b}", {{"b", 0}}},
      {"comment without end", "\\input{a}% \\input{b}", {{"a", 0}}},
      // Inside a group a `%` does not hide a brace from the group's match,
      // but the group's own content is read again with comments.
      {"comment inside group", "{ % }\n\\input{a} }", {{"a", 0}}},
      {"space before the group", "\\input {a}\\input\n{b}", {}},
      {"longer names", "\\inputx{a}\\includegraphics{b}\\Input{c}", {}},
      {"environment names are not groups", "\\begin{\\input{a}}\\end{\\input{b}}", {}},
      {"unclosed environment name", "\\begin{\\input{a}", {{"a", 0}}},
      {"unbalanced brace is text", "{ \\input{a}", {{"a", 0}}},
      {"unclosed target", "\\input{a", {}},
      {"escaped braces", "\\input{a\\}b} \\{ \\input{c}", {{"a\\}b", 0}, {"c", 0}}},
      {"target is not searched", "\\input{\\input{a}}", {{"\\input{a}", 0}}},
      {"display math delimiters", "\\[\\input{a}\\]", {{"a", 0}}},
      {"backslash before a multibyte character", "\\\xc3\xa9{\\input{a}}", {{"a", 1}}},
      {"double backslash", "\\\\input{a}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(targets(c.text), c.want) << c.name;
}

TEST(IncludeTargets, GroupsDeeperThanTheLimitAreNotRead) {
  const std::uint64_t limit = ExtractionLimits{}.max_depth;
  // For depth 2 this builds {{\input{x}}}, whose target is reported at depth 2: the braces around
  // x itself add nothing.
  auto nested = [](std::uint64_t depth) {
    return std::string(depth, '{') + "\\input{x}" + std::string(depth, '}');
  };
  EXPECT_EQ(targets(nested(limit)), (Found{{"x", limit}}));
  EXPECT_EQ(targets(nested(limit + 1)), Found{});
}

// Random texts built from the pieces where the two readings could part:
// they must agree on every one.
TEST(IncludeTargets, AgreeWithTheTokensOnRandomTexts) {
  // Some pieces open a brace without closing it, and a lone backslash joins with the piece after
  // it, so "\" followed by "\input" reads as a double backslash and plain text.
  const std::vector<std::string> pieces = {
      "\\input",  "\\include", "{",        "}",      "%",     "\n",    "\\",    "\\begin{", "\\end{",
      "\\[",      "\\]",       "$$",       "a",      " ",     "\\x",   "\\{",   "\\}",     "\xc3\xa9",
      "\\input{", "{t}",       "\\\\",     "\\%",    "\r\n",
  };
  // The fixed seed makes a failing text come back on the next run with the same standard library.
  std::mt19937 rng(87);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (std::size_t n = length(rng); n > 0; --n) text += pieces[pick(rng)];
    Found want;
    token_walk(text, 0, want);
    ASSERT_EQ(targets(text), want) << "text: " << text;
  }
}

}  // namespace
}  // namespace tamrow::latex_bridge
