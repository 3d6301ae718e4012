#include "latex-bridge/sentences.hpp"

#include "base/text.hpp"
#include "latex-bridge/cite_commands.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

namespace tamrow::latex_bridge {
namespace {

// The abbreviations of general prose, of references to the parts of a
// paper (theorems, figures, sections, equations) and of citations.
constexpr std::array<std::string_view, 95> kAbbreviations = {
    // general prose
    "U.S", "U.N", "U.K", "U.S.A", "E.U", "Dr", "Mr", "Mrs", "Ms", "St", "No", "Nos", "Res", "Art", "Gen", "Rep",
    "Sen", "Gov", "Co", "Inc", "Ltd", "etc", "e.g", "i.e", "E.g", "I.e", "vs", "cf", "Cf", "viz", "resp", "approx",
    "ca", "para", "pp", "p", "Vol", "vol", "Vols", "Op", "H.E", "Hon", "Amb", "Prof", "Pres", "Sr", "Jr", "Sra",
    "Mme", "Messrs", "al", "w.r.t", "Ph.D",
    // parts of a paper
    "Thm", "Thms", "Cor", "Cors", "Lem", "Lems", "Prop", "Props", "Def", "Defs", "Defn", "Conj", "Rem", "Ex",
    "Exs", "Eq", "Eqs", "Eqn", "Eqns", "eq", "eqs", "Fig", "Figs", "fig", "figs", "Sec", "Secs", "Sect", "Sects",
    "sec", "Ch", "Chs", "Chap", "ch", "Tab", "Tabs", "App", "Apps", "Alg", "Ref", "Refs", "ref"};

bool is_ascii_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool sentence_is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0; }

// Whether a LaTeX command at `pos` (its backslash) may begin a sentence:
// one that puts words into it, not a reference, label or note attached to
// the sentence before.
bool command_opens_sentence(std::string_view p, std::size_t pos) {
  std::size_t q = pos + 1;
  while (q < p.size() && sentence_is_letter(p[q])) ++q;
  const std::string_view name = p.substr(pos + 1, q - pos - 1);
  if (name.empty()) return false;
  if (is_citation_command(name)) return is_textual_citation(name);
  static constexpr std::array<std::string_view, 7> kAttached = {"footnote", "footnotemark", "label", "ref",
                                                                "eqref",    "cref",         "index"};
  return std::find(kAttached.begin(), kAttached.end(), name) == kAttached.end();
}

// Whether the character at `pos` may open a sentence.
bool opens_sentence(std::string_view p, std::size_t pos, SentenceSource source) {
  const auto c = static_cast<unsigned char>(p[pos]);
  if (c < 0x80) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '"' || c == '(') return true;
    if (source != SentenceSource::latex) return false;
    if (c == '\\') return command_opens_sentence(p, pos);
    return c == '$' || c == '`' || c == '{';
  }
  const auto d = text::decode_next(p, pos);
  if (!d.valid) return false;
  return d.cp == U'\u2018' || d.cp == U'\u201C' || is_uppercase(d.cp);
}

// The start of the character that ends just before `pos`.
std::size_t previous_char_start(std::string_view s, std::size_t pos) {
  std::size_t i = pos - 1;
  while (i > 0 && pos - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

bool white_space_before(std::string_view s, std::size_t pos, std::size_t& start) {
  start = previous_char_start(s, pos);
  const auto d = text::decode_next(s, start);
  return d.valid && start + d.length == pos && text::is_white_space(d.cp);
}

// The word before the full stop at `dot`: the last white-space-separated
// piece of the text before it, its trailing full stops removed; in LaTeX
// also the brackets, braces and quotes that open it ("(cf", "{e.g").
std::string_view word_before(std::string_view p, std::size_t dot, SentenceSource source) {
  std::size_t end = dot;
  std::size_t start = 0;
  while (end > 0 && white_space_before(p, end, start)) end = start;
  std::size_t begin = end;
  while (begin > 0 && !white_space_before(p, begin, start)) begin = previous_char_start(p, begin);
  std::string_view word = p.substr(begin, end - begin);
  while (!word.empty() && word.back() == '.') word.remove_suffix(1);
  if (source == SentenceSource::latex)
    while (!word.empty() && std::string_view("([{`'\"").find(word.front()) != std::string_view::npos)
      word.remove_prefix(1);
  return word;
}

}  // namespace

std::span<const std::string_view> sentence_abbreviations() { return kAbbreviations; }

bool is_sentence_abbreviation(std::string_view word) {
  return std::find(kAbbreviations.begin(), kAbbreviations.end(), word) != kAbbreviations.end();
}

std::vector<SentenceRange> split_sentences(std::string_view p, SentenceSource source) {
  std::vector<SentenceRange> out;
  const std::size_t n = p.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    const char c = p[i];
    if (c != '.' && c != '!' && c != '?') {
      ++i;
      continue;
    }
    // In LaTeX the groups that close right after the stop (`\emph{done.}`)
    // end with its sentence.
    std::size_t after = i + 1;
    if (source == SentenceSource::latex)
      while (after < n && p[after] == '}') ++after;
    if (after == n) {
      out.push_back({start, n});
      return out;
    }
    if (!is_ascii_space(static_cast<unsigned char>(p[after]))) {
      ++i;
      continue;
    }
    std::size_t j = after;
    while (j < n && is_ascii_space(static_cast<unsigned char>(p[j]))) ++j;
    bool boundary = j == n || opens_sentence(p, j, source);
    if (boundary && c == '.' && is_sentence_abbreviation(word_before(p, i, source))) boundary = false;
    if (!boundary) {
      i = j;  // the blanks after it end no sentence either
      continue;
    }
    out.push_back({start, after});
    start = j;
    i = j;
  }
  out.push_back({start, n});
  return out;
}

namespace {

bool view_is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether a line (leading blanks aside) opens with a command that stands
// apart from the prose around it: a heading, an item, an environment's
// edge, an input, the bibliography or a page break. Any other command
// (`\emph`, a citation, the paper's own `\gaia`) is a word of its line.
bool opens_structure(std::string_view line) {
  static constexpr std::array<std::string_view, 24> kStructure = {
      "part",      "chapter",    "section",        "subsection",       "subsubsection", "paragraph",
      "subparagraph", "item",    "begin",          "end",              "input",         "include",
      "bibliography", "bibliographystyle", "printbibliography", "maketitle", "tableofcontents", "appendix",
      "newpage",   "clearpage",  "pagebreak",      "bibitem",          "caption",       "centering"};
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos || line[start] != '\\') return false;
  std::size_t end = start + 1;
  while (end < line.size() && view_is_letter(line[end])) ++end;
  const std::string_view name = line.substr(start + 1, end - start - 1);
  return std::find(kStructure.begin(), kStructure.end(), name) != kStructure.end();
}

}  // namespace

std::string latex_sentence_view(std::string_view paragraph) {
  std::string out = blank_tex_comments(paragraph);
  const std::string_view code = out;  // the comments blanked; its size never changes
  bool math = false;
  auto is_end = [](char c) { return c == '.' || c == '!' || c == '?'; };
  // Where each line opens with structure, judged once per line.
  std::size_t line_start = 0;
  bool line_apart = opens_structure(code.substr(0, std::min(code.find('\n'), code.size())));
  // The last byte of math that is no blank, and the full stop, question or
  // exclamation mark it was when it was one: math that closes on one (a
  // display ending `b. \]`) ends its sentence where the prose goes on with
  // a new one, so the stop is given back and the closing delimiter blanked.
  std::size_t math_tail = std::string::npos;
  char math_stop = 0;
  auto close_math = [&](std::size_t delimiter, std::size_t length) {
    if (math_stop != 0 && math_tail != std::string::npos) {
      out[math_tail] = math_stop;
      for (std::size_t k = delimiter; k < delimiter + length && k < out.size(); ++k) out[k] = ' ';
    }
    math = false;
    math_tail = std::string::npos;
    math_stop = 0;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    const bool closes = math && ((c == '\\' && i + 1 < out.size() && (out[i + 1] == ')' || out[i + 1] == ']')) || c == '$');
    if (math && !closes && !is_ascii_space(static_cast<unsigned char>(c))) {
      math_tail = i;
      math_stop = is_end(c) ? c : 0;
    }
    if (c == '\n') {
      const std::size_t next = i + 1;
      const std::size_t next_end = std::min(code.find('\n', next), code.size());
      const bool next_apart = opens_structure(code.substr(next, next_end - next));
      if (!line_apart && !next_apart) {
        out[i] = ' ';
        if (i > line_start && out[i - 1] == '\r') out[i - 1] = ' ';
      }
      line_start = next;
      line_apart = next_apart;
      // TeX ends no paragraph inside math: a blank line closes a `$` left open.
      if (code.substr(next, next_end - next).find_first_not_of(" \t\r") == std::string_view::npos) math = false;
    } else if (c == '\\' && i + 1 < out.size()) {
      const char next = out[i + 1];
      if (next == '\n' || next == '\r') continue;  // the line's end is judged above
      if (next == '(' || next == '[') {
        math = true;
        math_tail = std::string::npos;
        math_stop = 0;
      }
      if (math && (next == ')' || next == ']')) {
        close_math(i, 2);
        ++i;
        continue;
      }
      if (is_end(next) || next == '{' || next == '}' || next == '~') out[i] = out[i + 1] = ' ';  // text
      if (view_is_letter(next)) {
        while (i + 1 < out.size() && view_is_letter(out[i + 1])) ++i;  // a command's name
        continue;
      }
      ++i;
    } else if (c == '$') {
      const std::size_t length = i + 1 < out.size() && out[i + 1] == '$' ? 2 : 1;
      if (math) {
        close_math(i, length);
      } else {
        math = true;
        math_tail = std::string::npos;
        math_stop = 0;
      }
      i += length - 1;
    } else if (c == '~') {
      out[i] = ' ';
    } else if (math && is_end(c)) {
      out[i] = ' ';
    }
  }
  // A citation command is one word of its sentence: the full stop of its
  // optional argument (`\citep[p.~2]{k}`) ends none.
  for_each_citation_command(paragraph, [&](const CitationCommand& cmd) {
    for (std::size_t k = cmd.start; k < cmd.end; ++k)
      if (is_end(out[k])) out[k] = ' ';
  });
  return out;
}

std::vector<SentenceRange> latex_paragraph_sentences(std::string_view paragraph) {
  const std::string view = latex_sentence_view(paragraph);
  const std::string_view v = view;
  // Ranges are trimmed of blanks and comments, not of the braces the view
  // reads as blanks.
  const std::string code = blank_tex_comments(paragraph);
  std::vector<SentenceRange> out;
  auto add = [&](std::size_t base, std::size_t end) {
    for (const auto& r : split_sentences(v.substr(base, end - base), SentenceSource::latex)) {
      std::size_t b = base + r.begin, e = base + r.end;
      while (b < e && is_ascii_space(static_cast<unsigned char>(code[b]))) ++b;
      while (e > b && is_ascii_space(static_cast<unsigned char>(code[e - 1]))) --e;
      if (b < e) out.push_back({b, e});
    }
  };
  std::size_t from = 0;
  for (std::size_t nl = v.find('\n'); nl != std::string_view::npos; nl = v.find('\n', nl + 1)) {
    add(from, nl);
    from = nl + 1;
  }
  add(from, v.size());
  return out;
}

}  // namespace tamrow::latex_bridge
