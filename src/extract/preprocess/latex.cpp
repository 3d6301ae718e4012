#include "extract/preprocess/latex.hpp"

#include <algorithm>
#include <array>

namespace tamrow::extract {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Environments whose whole body is no sentence: displayed mathematics,
// tables, pictures and code.
constexpr std::array<std::string_view, 31> kBlankedBodies = {
    "equation",  "equation*",   "align",      "align*",      "gather",   "gather*",
    "multline",  "multline*",   "eqnarray",   "eqnarray*",   "displaymath", "flalign",
    "flalign*",  "alignat",     "alignat*",   "dmath",       "dmath*",   "math",
    "tabular",   "tabular*",    "tabularx",   "array",       "tikzpicture", "tikzcd",
    "verbatim",  "Verbatim",    "lstlisting", "minted",      "algorithmic", "comment",
    "thebibliography"};

constexpr std::array<std::string_view, 7> kHeadings = {
    "part", "chapter", "section", "subsection", "subsubsection", "paragraph", "subparagraph"};

// Commands that are no words of a sentence, blanked with their arguments
// (at most this many groups, optional ones included): labels, inputs,
// set-up and spacing. Those marked `ends` also end the sentence before
// them: set-up and page layout stand between sentences, a label or a
// space inside one.
struct Blanked {
  std::string_view name;
  int groups;
  bool ends;
};
constexpr std::array<Blanked, 27> kBlankedCommands = {{
    {"label", 1, false},          {"noindent", 0, false},        {"medskip", 0, false},
    {"smallskip", 0, false},      {"bigskip", 0, false},         {"vspace", 1, false},
    {"hspace", 1, false},         {"input", 1, true},            {"include", 1, true},
    {"newcommand", 4, true},      {"renewcommand", 4, true},     {"providecommand", 4, true},
    {"DeclareMathOperator", 2, true}, {"newtheorem", 4, true},   {"theoremstyle", 1, true},
    {"usepackage", 2, true},      {"RequirePackage", 2, true},   {"documentclass", 2, true},
    {"bibliography", 1, true},    {"bibliographystyle", 1, true}, {"maketitle", 0, true},
    {"tableofcontents", 0, true}, {"clearpage", 0, true},        {"newpage", 0, true},
    {"appendix", 0, true},        {"numberwithin", 2, true},     {"usetikzlibrary", 1, true},
}};

class Viewer {
 public:
  explicit Viewer(std::string_view source) : src_(source) { view_.text.assign(source); }

  LatexView run() {
    blank_comments();
    blank_outside_document();
    scan();
    auto& b = view_.breaks;
    std::sort(b.begin(), b.end());
    b.erase(std::unique(b.begin(), b.end()), b.end());
    return std::move(view_);
  }

 private:
  void blank(std::size_t from, std::size_t to) {
    to = std::min(to, view_.text.size());
    for (std::size_t i = from; i < to; ++i)
      if (view_.text[i] != '\n') view_.text[i] = ' ';
  }
  void cut(std::size_t from, std::size_t to) {
    view_.breaks.push_back(from);
    blank(from, to);
    view_.breaks.push_back(std::min(to, view_.text.size()));
  }

  // From each line's first unescaped '%' to its end.
  void blank_comments() {
    const std::string_view s = src_;
    for (std::size_t at = s.find('%'); at != std::string_view::npos; at = s.find('%', at + 1)) {
      std::size_t run = 0;
      while (run < at && s[at - 1 - run] == '\\') ++run;
      if (run % 2 == 1) continue;
      std::size_t end = s.find('\n', at);
      if (end == std::string_view::npos) end = s.size();
      blank(at, end);
      at = end;
      if (at >= s.size()) break;
    }
  }

  // A main file's preamble holds set-up, not text; nothing after
  // \end{document} is read by TeX.
  void blank_outside_document() {
    const std::string_view v = view_.text;
    constexpr std::string_view kBegin = "\\begin{document}", kEnd = "\\end{document}";
    if (const auto b = v.find(kBegin); b != std::string_view::npos) blank(0, b + kBegin.size());
    if (const auto e = std::string_view(view_.text).find(kEnd); e != std::string_view::npos)
      blank(e, view_.text.size());
  }

  // Position just past the group that opens at `open` ('{' or '['), nested
  // groups counted; the end of the text when it never closes.
  std::size_t past_group(std::size_t open) const {
    const std::string_view v = view_.text;
    const char o = v[open], c = o == '{' ? '}' : ']';
    std::size_t depth = 0;
    for (std::size_t i = open; i < v.size(); ++i) {
      if (v[i] == '\\') {
        ++i;
        continue;
      }
      if (v[i] == o) ++depth;
      else if (v[i] == c && --depth == 0) return i + 1;
    }
    return v.size();
  }

  std::size_t skip_blanks(std::size_t i) const {
    const std::string_view v = view_.text;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\n' || v[i] == '\r')) ++i;
    return i;
  }

  void scan() {
    const std::string_view v = view_.text;  // the buffer's size never changes
    for (std::size_t at = v.find('\\'); at != std::string_view::npos; at = v.find('\\', at)) {
      if (at + 1 >= v.size()) break;
      const char next = v[at + 1];
      if (next == '[') {
        const auto close = v.find("\\]", at + 2);
        const auto end = close == std::string_view::npos ? v.size() : close + 2;
        cut(at, end);
        at = end;
        continue;
      }
      if (!is_ascii_letter(next)) {
        at += 2;  // an escaped character or a line break
        continue;
      }
      std::size_t q = at + 1;
      while (q < v.size() && is_ascii_letter(v[q])) ++q;
      const std::string_view name = v.substr(at + 1, q - at - 1);
      if (name == "begin" || name == "end") {
        at = environment(at, q, name == "begin");
      } else if (name == "item") {
        std::size_t end = q;
        if (const auto o = skip_blanks(q); o < v.size() && v[o] == '[') end = past_group(o);
        cut(at, end);
        at = end;
      } else if (std::find(kHeadings.begin(), kHeadings.end(), name) != kHeadings.end()) {
        std::size_t end = q;
        if (end < v.size() && v[end] == '*') ++end;
        if (const auto o = skip_blanks(end); o < v.size() && v[o] == '[') end = past_group(o);
        if (const auto o = skip_blanks(end); o < v.size() && v[o] == '{') end = past_group(o);
        cut(at, end);
        at = end;
      } else if (const auto* b = blanked_command(name)) {
        std::size_t end = q;
        if (end < v.size() && v[end] == '*') ++end;
        for (int g = 0; g < b->groups; ++g) {
          // An argument may start on the next line, never past a blank one.
          auto o = end;
          while (o < v.size() && (v[o] == ' ' || v[o] == '\t')) ++o;
          if (o < v.size() && v[o] == '\n') ++o;
          while (o < v.size() && (v[o] == ' ' || v[o] == '\t' || v[o] == '\r')) ++o;
          if (o >= v.size() || (v[o] != '{' && v[o] != '[')) break;
          end = past_group(o);
        }
        if (b->ends) cut(at, end);
        else blank(at, end);
        at = end;
      } else {
        at = q;
      }
    }
    // $$ ... $$ displays.
    for (std::size_t at = v.find("$$"); at != std::string_view::npos; at = v.find("$$", at)) {
      if (at > 0 && v[at - 1] == '\\') {
        at += 2;
        continue;
      }
      const auto close = v.find("$$", at + 2);
      const auto end = close == std::string_view::npos ? v.size() : close + 2;
      cut(at, end);
      at = end;
    }
  }

  static const Blanked* blanked_command(std::string_view name) {
    for (const auto& b : kBlankedCommands)
      if (b.name == name) return &b;
    return nullptr;
  }

  // A marker at `at` whose command name ends at `q`; returns where the scan
  // goes on.
  std::size_t environment(std::size_t at, std::size_t q, bool begins) {
    const std::string_view v = view_.text;
    if (q >= v.size() || v[q] != '{') return q;
    const auto close = v.find('}', q);
    if (close == std::string_view::npos) return q;
    const std::string_view name = v.substr(q + 1, close - q - 1);
    std::size_t end = close + 1;
    if (begins && std::find(kBlankedBodies.begin(), kBlankedBodies.end(), name) != kBlankedBodies.end()) {
      const std::string marker = "\\end{" + std::string(name) + "}";
      const auto stop = v.find(marker, end);
      end = stop == std::string_view::npos ? v.size() : stop + marker.size();
    }
    cut(at, end);
    return end;
  }

  std::string_view src_;
  LatexView view_;
};

}  // namespace

LatexView latex_sentence_view(std::string_view source) { return Viewer(source).run(); }

}  // namespace tamrow::extract
