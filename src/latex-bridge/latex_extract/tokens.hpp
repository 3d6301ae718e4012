#pragma once
// A flat LaTeX tokenizer: commands, top-level brace groups, environment
// delimiters, display-math delimiters, comments and text runs, each with its
// byte span. No macro expansion; the inside of a brace group is one token.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::latex_bridge {

enum class LatexTokenKind {
  Command,
  Group,
  BeginEnvironment,
  EndEnvironment,
  BracketMathOpen,
  BracketMathClose,
  DoubleDollar,
  Comment,
  Text,
};

struct LatexToken {
  LatexTokenKind kind = LatexTokenKind::Text;
  std::size_t start = 0;
  std::size_t end = 0;
  // Absent for BracketMathOpen, BracketMathClose and DoubleDollar.
  std::optional<std::string> text;

  friend bool operator==(const LatexToken&, const LatexToken&) = default;
};

std::vector<LatexToken> tokenize_latex(std::string_view text);

struct BraceGroup {
  std::string content;  // between the outer braces
  std::size_t end = 0;  // just past the closing brace
};

// The group opening at `pos`, when the byte there is `{` and it closes.
// A backslash escapes the byte after it; `%` means nothing inside a group.
std::optional<BraceGroup> match_brace_group(std::string_view text, std::size_t pos);

}  // namespace tamrow::latex_bridge
