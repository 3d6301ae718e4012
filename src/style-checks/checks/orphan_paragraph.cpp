// Paragraphs of body prose that consist of a single sentence.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace tamrow::style {
namespace {

constexpr std::string_view kName = "orphan_paragraph";

// Environments whose contents never belong to a paragraph of prose.
constexpr std::array<std::string_view, 42> kSkipEnvs = {
    "abstract",  "equation",     "equation*",  "align",      "align*",     "gather",
    "gather*",   "multline",     "multline*",  "eqnarray",   "eqnarray*",  "displaymath",
    "math",      "split",        "itemize",    "enumerate",  "description", "theorem",
    "lemma",     "proposition",  "corollary",  "conjecture", "definition", "example",
    "assumption", "remark",      "notation",   "proof",      "researchtarget", "figure",
    "figure*",   "table",        "table*",     "subfigure",  "tikzpicture", "tikzcd",
    "verbatim",  "lstlisting",   "tabular",    "tabular*",   "tabularx",   "array"};

constexpr std::array<std::string_view, 10> kBoundaryCommands = {
    "\\chapter", "\\section",     "\\subsection", "\\subsubsection", "\\part",
    "\\appendix", "\\frontmatter", "\\mainmatter", "\\backmatter",    "\\bibliography"};

bool is_skip_env(std::string_view env) {
  return std::find(kSkipEnvs.begin(), kSkipEnvs.end(), env) != kSkipEnvs.end();
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_boundary(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.front() == '%') return true;
  for (auto cmd : kBoundaryCommands) {
    if (trimmed.substr(0, cmd.size()) != cmd) continue;
    if (trimmed.size() == cmd.size() || !is_ascii_letter(trimmed[cmd.size()])) return true;
  }
  return false;
}

bool file_left_out(const Path& file) {
  auto name = detail::file_name_of(file);
  if (!text::is_valid_utf8(name)) return false;
  return name == "version.tex" || name == "preface.tex" || name == "preamble.tex" ||
         name.rfind("main", 0) == 0;
}

struct Paragraph {
  std::string text;
  std::uint32_t first_line = 0;
};

std::vector<Paragraph> cut_paragraphs(std::string_view text) {
  static const regex::Regex kBegin = compile_fixed("\\\\begin\\{([a-zA-Z*]+)\\}");
  static const regex::Regex kEnd = compile_fixed("\\\\end\\{([a-zA-Z*]+)\\}");
  std::vector<Paragraph> out;
  std::int32_t depth = 0;
  bool in_display = false;
  bool open = false;
  std::vector<std::string_view> lines_of_open;
  std::uint32_t open_first = 0;

  auto close = [&] {
    if (!open) return;
    std::string joined;
    for (std::size_t k = 0; k < lines_of_open.size(); ++k) {
      if (k > 0) joined.push_back('\n');
      joined.append(lines_of_open[k]);
    }
    auto t = text::trim(joined);
    if (!t.empty()) out.push_back(Paragraph{std::string(t), open_first});
    lines_of_open.clear();
    open = false;
  };

  auto lines = source_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto line = lines[i];
    auto trimmed = text::trim(line);
    if (contains(line, "\\begin{")) {
      for (const auto& m : all_matches(kBegin, line))
        if (is_skip_env(group_text(m, 1))) ++depth;
    }
    if (contains(line, "\\end{")) {
      for (const auto& m : all_matches(kEnd, line))
        if (is_skip_env(group_text(m, 1)) && depth > 0) --depth;
    }
    in_display = (in_display || contains(line, "\\[")) && !contains(line, "\\]");
    if (is_boundary(trimmed)) {
      close();
      continue;
    }
    if (depth > 0 || in_display) continue;
    if (!open) {
      open = true;
      open_first = line_number(i);
    }
    lines_of_open.push_back(line);
  }
  close();
  return out;
}

bool exempt_opening(std::string_view paragraph) {
  static const regex::Regex kExempt = compile_fixed(
      "^\\s*(\\\\claim\\b|\\\\tamrowthm\\b|\\\\novel\\b|\\\\numverify\\b|"
      "\\\\noindent\\\\textit\\{[^{}]*[Ss]keleton|\\\\noindent\\\\textit\\{[^{}]*[Pp]laceholder|"
      "\\\\addcontentsline\\b|\\\\frontmatter\\b|\\\\mainmatter\\b|\\\\backmatter\\b|\\\\end\\{|"
      "\\\\bibitem\\b)");
  return first_match(kExempt, paragraph).has_value();
}

std::size_t sentence_count(std::string_view paragraph) {
  static const regex::Regex kHeading = compile_fixed("^\\\\paragraph\\{[^{}]*\\}\\s*");
  static const regex::Regex kComment = compile_fixed("%[^\\n]*");
  static const regex::Regex kInlineMath = compile_fixed("\\\\\\(.*?\\\\\\)|\\$[^$]*\\$");
  static const regex::Regex kCommandWithArg =
      compile_fixed("\\\\[a-zA-Z@]+\\*?(?:\\[[^\\]]*\\])?\\{[^{}]*\\}");
  static const regex::Regex kCommandName = compile_fixed("\\\\[a-zA-Z@]+\\*?");
  static const regex::Regex kAbbreviation = compile_fixed(
      "((?:^|[\\s,;:\\(])(?:e\\.g|i\\.e|cf|vs|etc|Mr|Ms|Dr|al|viz|resp|approx|eq|ch|sec|Fig|Eq|"
      "Sec|Ch|Prof|St|Jr|Sr|Tab|App|Vol|No))\\.");

  std::string r(paragraph);
  if (auto m = first_match(kHeading, r)) r.erase(m->span().begin, m->span().end - m->span().begin);
  r = replace_all(kComment, r, "");
  r = replace_all(kInlineMath, r, "X");
  r = replace_all(kCommandWithArg, r, "X");
  r = replace_all(kCommandName, r, "");
  std::erase_if(r, [](char c) { return c == '{' || c == '}'; });
  r = replace_all(kAbbreviation, r, "${1}_");
  return static_cast<std::size_t>(
      std::count_if(r.begin(), r.end(), [](char c) { return c == '.' || c == '!' || c == '?'; }));
}

// The first 14 words of the paragraph, split at runs of Unicode white space.
std::string excerpt_of(std::string_view paragraph) {
  auto words = text::split_white_space(paragraph);
  if (words.size() > 14) words.resize(14);
  return fmt::format("{}", fmt::join(words, " "));
}

class OrphanParagraph final : public detail::TexFileCheck {
 public:
  std::string_view name() const override { return kName; }

 protected:
  void scan(const Path& file, std::string_view text,
            std::vector<StyleFinding>& out) const override {
    if (file_left_out(file)) return;
    for (const auto& p : cut_paragraphs(text)) {
      if (exempt_opening(p.text)) continue;
      if (sentence_count(p.text) != 1) continue;
      out.push_back(detail::finding(
          kName, file, p.first_line,
          fmt::format("single-sentence paragraph (orphan): \"{}...\"; elaborate to >= 2 "
                      "sentences or merge with adjacent paragraph",
                      excerpt_of(p.text))));
    }
  }
};

}  // namespace

StyleCheckPtr make_orphan_paragraph() { return std::make_shared<OrphanParagraph>(); }

}  // namespace tamrow::style
