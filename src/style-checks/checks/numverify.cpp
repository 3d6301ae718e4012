// \numverify{...}{script}{...} marks: well formed, naming a script that
// exists, with a sibling ".assert" file holding the expected values.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

namespace tamrow::style {
namespace {

// Checks LaTeX lines for \numverify marks and reports those that are malformed, point to a script
// that is not on disk, or lack an expected-values file beside the script. Each line goes through
// one lambda in judge_file, which skips comments and macro definitions, splits the text after the
// mark into groups, then resolves the middle group against the project root. The first failure
// ends the work on that line, so a line yields at most one finding.
constexpr std::string_view kNumverifyName = "numverify";

std::size_t skip_white_space(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    auto d = text::decode_next(s, pos);
    if (!d.valid || !text::is_white_space(d.cp)) break;
    pos += d.length;
  }
  return pos;
}

// Exactly three brace groups, each with nested braces counted, all on the
// line; nothing when the line does not hold them.
std::optional<std::vector<std::string_view>> three_groups(std::string_view s) {
  std::vector<std::string_view> groups;
  std::size_t pos = 0;
  while (groups.size() < 3) {
    pos = skip_white_space(s, pos);
    if (pos >= s.size() || s[pos] != '{') return std::nullopt;
    // The opening brace at pos is already counted, so depth reaches 0 exactly at its partner: in
    // "{b{c}}" it runs 1, 2, 1, 0 and the group is "b{c}".
    std::size_t depth = 1;
    std::size_t j = pos + 1;
    for (; j < s.size(); ++j) {
      if (s[j] == '{') ++depth;
      else if (s[j] == '}' && --depth == 0) break;
    }
    // Reaching the end without a break means the group never closed.
    if (j >= s.size()) return std::nullopt;
    groups.push_back(s.substr(pos + 1, j - pos - 1));
    pos = j + 1;
  }
  return groups;
}

// fit.py -> fit.py.assert; fit or fit. -> fit.assert.
Path sibling_assert_path(const Path& script) {
  std::string name = script.filename().native();
  if (name.empty()) return Path(script.native() + ".assert");
  auto dot = name.rfind('.');
  // A dot at index 0 marks a hidden file, not an extension: ".fit" gives ".fit.assert".
  if (dot != std::string::npos && dot != 0) {
    std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext.empty() || !text::is_valid_utf8(ext)) name.erase(dot);
  }
  return script.parent_path() / (name + ".assert");
}

// A definition names the mark without using it: in "\newcommand{\numverify}[3]" the next character
// is "}", which would be reported as malformed.
bool is_macro_definition(std::string_view line) {
  auto t = text::trim_start(line);
  for (std::string_view d :
       {"\\newcommand", "\\renewcommand", "\\providecommand", "\\DeclareRobustCommand", "\\def"})
    if (t.substr(0, d.size()) == d) return true;
  return false;
}

class NumVerify final : public StyleCheck {
 public:
  std::string_view name() const override { return kNumverifyName; }

  CheckScope scope() const override { return CheckScope::EachFile; }
  // The verdict on a line depends on that line and the disk, with no state carried between lines.
  bool cut_safe() const override { return true; }

  // Scripts are named relative to the project, so each file is judged
  // with the project root at hand.
  void judge_file(const Path& project_root, const SourceText& source,
                  FindingSink& out) const override {
    constexpr std::string_view kMarker = "\\numverify";
    const Lines& lines = source.lines;
    auto judge = [&](std::size_t i) {
      auto line = lines[i];
      if (is_comment_line(line) || is_macro_definition(line)) return;
      auto at = line.find(kMarker);
      if (at == std::string_view::npos) return;
      auto n = line_number(i);
      auto groups = three_groups(line.substr(at + kMarker.size()));
      if (!groups) {
        out.add(n, "malformed \\numverify (expected three brace groups)");
        return;
      }
      std::string_view script_text = (*groups)[1];
      Path script = project_root / Path(std::string(script_text));
      if (!fs::path_exists(script)) {
        out.add(n, fmt::format("\\numverify references missing script: {}", script_text));
        return;
      }
      Path sibling = sibling_assert_path(script);
      if (!fs::path_exists(sibling))
        out.add(n,
            fmt::format("\\numverify has no sibling .assert file (drift cannot be detected): {}",
                        sibling.string()),
            StyleSeverity::Warn);
    };
    // The table supplies the indices of lines to judge; without one every line is tried, and judge
    // drops those lacking the mark.
    if (source.table != nullptr) {
      source.table->each_line_holding(kMarker, false, judge);
      return;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) judge(i);
  }
};

}  // namespace

StyleCheckPtr make_numverify() { return std::make_shared<NumVerify>(); }

}  // namespace tamrow::style
