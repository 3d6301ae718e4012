#include "style-checks/prose.hpp"

#include "latex-bridge/cite_commands.hpp"
#include "style-checks/includes.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <utility>

namespace tamrow::style {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Position just past the brace group opening at `open` (nested groups
// counted, escaped braces skipped); the end of the line when it does not
// close there.
std::size_t past_group(std::string_view s, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == '{') ++depth;
    else if (s[i] == '}' && --depth == 0) return i + 1;
  }
  return s.size();
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// Commands whose argument runs from a delimiter to its next occurrence.
constexpr std::array<std::string_view, 2> kInlineVerbatim = {"verb", "lstinline"};

// Commands whose first braced arguments (this many) are code, a link
// target, a file, package or class name, or a key: never prose. Their
// optional arguments go with them.
constexpr std::array<std::pair<std::string_view, int>, 34> kKeptArguments = {{
    {"texttt", 1},          {"url", 1},           {"nolinkurl", 1},        {"path", 1},
    {"href", 1},            {"hyperref", 0},      {"label", 1},            {"ref", 1},
    {"eqref", 1},           {"pageref", 1},       {"autoref", 1},          {"nameref", 1},
    {"vref", 1},            {"cref", 1},          {"Cref", 1},             {"labelcref", 1},
    {"includegraphics", 1}, {"input", 1},         {"include", 1},          {"includeonly", 1},
    {"InputIfFileExists", 1}, {"subfile", 1},     {"bibliography", 1},     {"bibliographystyle", 1},
    {"addbibresource", 1},  {"usepackage", 1},    {"RequirePackage", 1},   {"documentclass", 1},
    {"includepdf", 1},      {"lstinputlisting", 1}, {"graphicspath", 1},   {"inputminted", 2},
    {"import", 2},          {"subimport", 2},
}};

// How many braced arguments of the command `name` are kept, or -1 when
// only its name is.
int kept_arguments(std::string_view name) {
  for (const auto& [n, args] : kKeptArguments)
    if (n == name) return args;
  // Every citation command (\cite, \citep*, \Textcite, \footcite, ...).
  if (latex_bridge::is_citation_command(name)) return 1;
  return -1;
}

// The end of the inline code that begins with the command name ending at
// `q` (\verb|...|, \verb*|...|, \lstinline[style]{...}).
std::size_t inline_code_end(std::string_view line, std::size_t q) {
  if (q < line.size() && line[q] == '*') ++q;
  if (q < line.size() && line[q] == '[') {
    const auto close = line.find(']', q);
    if (close == std::string_view::npos) return line.size();
    q = close + 1;
  }
  if (q >= line.size()) return line.size();
  if (line[q] == '{') return past_group(line, q);
  const auto close = line.find(line[q], q + 1);
  return close == std::string_view::npos ? line.size() : close + 1;
}

// The end of a command's kept arguments: a star, optional arguments in
// square brackets and `args` braced ones, with blanks between. Stops
// early (after what was read) when an argument is missing.
std::size_t arguments_end(std::string_view line, std::size_t q, int args) {
  if (q < line.size() && line[q] == '*') ++q;
  for (std::size_t p = skip_blanks(line, q); p < line.size() && line[p] == '[';
       p = skip_blanks(line, q)) {
    const auto close = line.find(']', p);
    if (close == std::string_view::npos) return line.size();
    q = close + 1;
  }
  for (int k = 0; k < args; ++k) {
    const auto open = skip_blanks(line, q);
    if (open >= line.size() || line[open] != '{') break;
    q = past_group(line, open);
  }
  return q;
}

}  // namespace

std::vector<LineSpan> non_prose_spans(std::string_view code) {
  std::vector<LineSpan> out;
  for (auto at = code.find('\\'); at != std::string_view::npos; at = code.find('\\', at)) {
    std::size_t q = at + 1;
    while (q < code.size() && is_ascii_letter(code[q])) ++q;
    std::size_t end = q;
    if (q == at + 1) {
      // An escaped character (\%, \", \\, \-) is never a quote, a comment
      // or part of a dash.
      end = std::min(code.size(), at + 2);
    } else {
      const auto name = code.substr(at + 1, q - at - 1);
      if (std::find(kInlineVerbatim.begin(), kInlineVerbatim.end(), name) != kInlineVerbatim.end())
        end = inline_code_end(code, q);
      else if (const int args = kept_arguments(name); args >= 0)
        end = arguments_end(code, q, args);
    }
    if (!out.empty() && out.back().end == at) out.back().end = end;
    else out.push_back({at, end});
    at = end;
  }
  return out;
}

std::vector<LineSpan> non_prose_spans(std::string_view code, const std::vector<LineSpan>& more) {
  auto own = non_prose_spans(code);
  if (more.empty()) return own;
  std::vector<LineSpan> all;
  all.reserve(own.size() + more.size());
  std::merge(own.begin(), own.end(), more.begin(), more.end(), std::back_inserter(all),
             [](const LineSpan& a, const LineSpan& b) { return a.begin < b.begin; });
  std::vector<LineSpan> out;
  out.reserve(all.size());
  for (const auto& s : all) {
    if (!out.empty() && s.begin <= out.back().end) out.back().end = std::max(out.back().end, s.end);
    else out.push_back(s);
  }
  return out;
}

bool is_blank_line(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; });
}

namespace {

// The environments whose bodies TeX sets in math mode (amsmath, the kernel
// and breqn), each with its starred form.
constexpr std::array<std::string_view, 26> kMathEnvironments = {
    "equation", "equation*", "align",       "align*",       "alignat",  "alignat*", "flalign",
    "flalign*", "gather",    "gather*",     "multline",     "multline*", "eqnarray", "eqnarray*",
    "math",     "displaymath", "xalignat",  "xalignat*",    "xxalignat", "dmath",   "dmath*",
    "dgroup",   "dgroup*",   "darray",      "darray*",      "IEEEeqnarray"};

std::optional<std::string_view> math_environment(std::string_view name) {
  for (auto m : kMathEnvironments)
    if (m == name) return m;
  return std::nullopt;
}

// The name in braces after \begin or \end (`q` is just past the command
// name) and the position past its closing brace, when it closes on the line.
std::optional<std::pair<std::string_view, std::size_t>> environment_name(std::string_view code, std::size_t q) {
  const auto open = skip_blanks(code, q);
  if (open >= code.size() || code[open] != '{') return std::nullopt;
  const auto close = code.find('}', open);
  if (close == std::string_view::npos) return std::nullopt;
  return std::pair{code.substr(open + 1, close - open - 1), close + 1};
}

}  // namespace

void MathTracker::end_paragraph() {
  mode_ = Mode::None;
  environment_ = {};
  depth_ = 0;
}

void MathTracker::next_line(std::string_view line, std::vector<LineSpan>& out) {
  if (is_blank_line(line)) {
    end_paragraph();
    return;
  }
  const std::string_view code = strip_tex_comment(line);
  std::size_t opened = 0;  // where the math open now begins on this line
  auto open = [&](Mode m, std::size_t at) {
    mode_ = m;
    opened = at;
  };
  auto close = [&](std::size_t end) {
    if (end > opened) out.push_back({opened, end});
    mode_ = Mode::None;
  };
  for (std::size_t i = code.find_first_of("$\\"); i != std::string_view::npos;
       i = code.find_first_of("$\\", i)) {
    if (code[i] == '$') {
      const bool twice = i + 1 < code.size() && code[i + 1] == '$';
      if (mode_ == Mode::None) {
        open(twice ? Mode::DoubleDollar : Mode::Dollar, i);
        i += twice ? 2 : 1;
      } else if (mode_ == Mode::Dollar) {
        close(i + 1);
        i += 1;
      } else if (mode_ == Mode::DoubleDollar && twice) {
        close(i + 2);
        i += 2;
      } else {
        ++i;  // inside display math only \text{$x$} holds one
      }
      continue;
    }
    if (i + 1 >= code.size()) break;
    const char next = code[i + 1];
    if (!is_ascii_letter(next)) {
      // \( and \[ open math, \) and \] close it; any other escaped
      // character (\$, \\, \%) is text, so "\\[2pt]" opens nothing.
      if (mode_ == Mode::None && (next == '(' || next == '[')) open(next == '(' ? Mode::Paren : Mode::Bracket, i);
      else if ((mode_ == Mode::Paren && next == ')') || (mode_ == Mode::Bracket && next == ']')) close(i + 2);
      i += 2;
      continue;
    }
    std::size_t q = i + 1;
    while (q < code.size() && is_ascii_letter(code[q])) ++q;
    const auto name = code.substr(i + 1, q - i - 1);
    if (name == "begin" || name == "end") {
      const auto env = environment_name(code, q);
      if (!env) {
        i = q;
        continue;
      }
      const bool begins = name == "begin";
      if (mode_ == Mode::None && begins) {
        if (auto m = math_environment(env->first)) {
          open(Mode::Environment, i);
          environment_ = *m;
          depth_ = 1;
        }
      } else if (mode_ == Mode::Environment && env->first == environment_) {
        if (begins) ++depth_;
        else if (--depth_ == 0) close(env->second);
      }
      i = env->second;
      continue;
    }
    if (mode_ == Mode::None) {
      // Inline code, link targets, file names and keys hold no math.
      if (std::find(kInlineVerbatim.begin(), kInlineVerbatim.end(), name) != kInlineVerbatim.end()) {
        i = inline_code_end(code, q);
        continue;
      }
      if (const int args = kept_arguments(name); args >= 0) {
        i = arguments_end(code, q, args);
        continue;
      }
    }
    i = q;
  }
  if (mode_ != Mode::None && code.size() > opened) out.push_back({opened, code.size()});
}

const std::vector<LineSpan>& MathLines::of(std::size_t i) {
  const auto given = [&](std::size_t k) { return (marks_[k] & skip_) == 0; };
  if (i > next_) {
    // Math never runs past a blank line: the lines before the last one
    // ahead of line i need not be read.
    std::size_t from = next_;
    for (std::size_t k = i; k > next_; --k) {
      if (given(k - 1) && is_blank_line(lines_[k - 1])) {
        tracker_.end_paragraph();
        from = k;
        break;
      }
    }
    for (std::size_t k = from; k < i; ++k) {
      if (!given(k)) continue;
      spans_.clear();
      tracker_.next_line(lines_[k], spans_);
    }
  }
  spans_.clear();
  if (given(i)) tracker_.next_line(lines_[i], spans_);
  next_ = i + 1;
  return spans_;
}

void mark_protected_lines(const Lines& lines, const LineTable& table, std::uint8_t bit,
                          std::vector<std::uint8_t>& marks) {
  const auto& envs = table.environments();
  auto protected_name = [](std::string_view after) {
    for (auto name : kProtectedBlocks)
      if (after.size() > name.size() && after[name.size()] == '}' && after.starts_with(name)) return true;
    return false;
  };
  bool inside = false;
  std::size_t opened = 0;  // the line that opened the block we are inside
  for (std::size_t k = 0; k < envs.size();) {
    const std::size_t line = envs[k].line;
    // Outside a block only the markers before the line's comment count.
    const std::size_t code_end = inside ? lines[line].size() : strip_tex_comment(lines[line]).size();
    bool begins = false, ends = false;
    for (; k < envs.size() && envs[k].line == line; ++k) {
      const auto& e = envs[k];
      const std::size_t marker = e.ends ? 5 : 7;  // "\end{" or "\begin{"
      const auto at = static_cast<std::size_t>(e.after.data() - lines[line].data()) - marker;
      if (at < code_end && protected_name(e.after)) (e.ends ? ends : begins) = true;
    }
    if (begins) {
      if (!inside) opened = line;
      inside = true;
    } else if (ends) {
      for (std::size_t i = inside ? opened : line; i <= line; ++i) marks[i] |= bit;
      inside = false;
    }
  }
  if (inside)
    for (std::size_t i = opened; i < marks.size(); ++i) marks[i] |= bit;
}

}  // namespace tamrow::style
