// Paragraphs of body prose that consist of a single sentence.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"
#include "style-checks/includes.hpp"

#include "base/text.hpp"
#include "latex-bridge/sentences.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <iterator>
#include <set>

namespace tamrow::style {
namespace {

constexpr std::string_view kOrphanParagraphName = "orphan_paragraph";

// The environments whose bodies are text of the paragraph they stand in.
// Every other environment, whether LaTeX, a package or the project defines
// it, holds no prose of the paragraph around it: a display, a float, a
// statement, a box of a style file the project does not even ship.
constexpr std::array<std::string_view, 10> kTextEnvs = {
    "document", "quote",      "quotation", "verse",   "center",
    "flushleft", "flushright", "minipage",  "abstract", "frame"};

// The passed-over environments whose contents are not text of the paragraph
// at all: floats, tables, pictures, code. Sentences may end inside the
// others (displays, lists, statements), and then the paragraph that holds
// one is not a single sentence.
constexpr std::array<std::string_view, 35> kNonProseEnvs = {
    "figure",   "figure*",   "table",     "table*",      "subfigure",     "tikzpicture",
    "tikzcd",   "verbatim",  "lstlisting", "tabular",    "tabular*",      "tabularx",
    "array",    "algorithm", "algorithm*", "algorithmic", "minted",       "Verbatim",
    "BVerbatim", "alltt",    "comment",   "longtable",   "longtable*",    "sidewaystable",
    "sidewaysfigure", "wrapfigure", "wraptable", "subtable", "thebibliography", "pgfpicture",
    "axis",     "forest",    "tcolorbox", "tabulary",    "tblr"};

constexpr std::array<std::string_view, 10> kBoundaryCommands = {
    "\\chapter", "\\section",     "\\subsection", "\\subsubsection", "\\part",
    "\\appendix", "\\frontmatter", "\\mainmatter", "\\backmatter",    "\\bibliography"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// Whether the body of the environment is passed over by the paragraphs:
// every environment but the text ones, the lists included (they are read
// as a block of the paragraph that holds them).
bool passed_over(std::string_view env) {
  return !one_of(kTextEnvs, env);
}

bool paragraph_is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_ascii_byte(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Whether `needle` occurs in a whole file's text: memmem skips ahead faster
// than a search that stops at every backslash of a LaTeX source.
bool text_holds(std::string_view text, std::string_view needle) {
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

// The first position at or after `from` that holds `a`, `b` or `c`, or
// s.size(). Eight bytes are tested at a time: a byte of a word equals `a`
// exactly when the word xor `a` repeated has a zero byte, which the borrow
// trick shows.
std::size_t next_of_three(std::string_view s, std::size_t from, char a, char b, char c) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  const std::uint64_t wa = kOnes * static_cast<unsigned char>(a);
  const std::uint64_t wb = kOnes * static_cast<unsigned char>(b);
  const std::uint64_t wc = kOnes * static_cast<unsigned char>(c);
  std::size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const std::uint64_t xa = w ^ wa, xb = w ^ wb, xc = w ^ wc;
    if ((((xa - kOnes) & ~xa) | ((xb - kOnes) & ~xb) | ((xc - kOnes) & ~xc)) & kHighs) break;
  }
  while (i < s.size() && s[i] != a && s[i] != b && s[i] != c) ++i;
  return i;
}

std::size_t next_of_two(std::string_view s, std::size_t from, char a, char b) {
  return next_of_three(s, from, a, b, b);
}

// A set of bytes, looked up by table.
struct ByteSet {
  std::array<bool, 256> in{};
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) in[static_cast<unsigned char>(c)] = true;
  }
  bool operator()(char c) const { return in[static_cast<unsigned char>(c)]; }
  // The first position at or after `from` that holds a byte of the set, or
  // s.size().
  std::size_t next(std::string_view s, std::size_t from) const {
    while (from < s.size() && !in[static_cast<unsigned char>(s[from])]) ++from;
    return from;
  }
};

// Whether the character of `s` that begins at `at` is one the pattern
// `pattern` (anchored at it) matches: the exact Unicode answer for the rare
// byte past ASCII.
bool unicode_class_at(const regex::Regex& pattern, std::string_view s, std::size_t at) {
  return first_match(pattern, s.substr(at)).has_value();
}

// A word character of the patterns' \w (letters, digits, underscore, in
// Unicode) begins at `at`.
bool word_char_at(std::string_view s, std::size_t at) {
  static const regex::Regex kWordChar = compile_fixed("^\\w");
  const char c = s[at];
  if (is_ascii_byte(c)) return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  return unicode_class_at(kWordChar, s, at);
}

// An empty line or a sectioning command ends a paragraph. A line holding
// only a comment does not: TeX reads past it as if it were not there.
bool is_boundary(std::string_view trimmed) {
  if (trimmed.empty()) return true;
  if (trimmed.front() != '\\') return false;  // every boundary command begins with one
  if (trimmed.size() < 2) return false;
  for (auto cmd : kBoundaryCommands) {
    if (cmd[1] != trimmed[1] || trimmed.substr(0, cmd.size()) != cmd) continue;
    if (trimmed.size() == cmd.size() || !paragraph_is_ascii_letter(trimmed[cmd.size()])) return true;
  }
  return false;
}

bool paragraph_file_left_out(const Path& file) {
  auto name = detail::file_name_of(file);
  if (!text::is_valid_utf8(name)) return false;
  return name == "version.tex" || name == "preface.tex" || name == "preamble.tex" ||
         name.rfind("main", 0) == 0;
}

// `\[` or `\]` at `at` (pointing at the backslash before the bracket) is a
// display delimiter only when that backslash is not itself escaped: `\\[2pt]`
// is a line break with extra space.
bool unescaped_at(std::string_view s, std::size_t at) {
  std::size_t run = 0;
  for (std::size_t k = at + 1; k > 0 && s[k - 1] == '\\'; --k) ++run;
  return run % 2 == 1;
}

// The end of the group `{...}` whose '{' is at `open`, when it holds no
// other brace; npos otherwise.
std::size_t flat_group_end(std::string_view s, std::size_t open) {
  if (open >= s.size() || s[open] != '{') return std::string_view::npos;
  const auto close = next_of_two(s, open + 1, '{', '}');
  if (close == s.size() || s[close] != '}') return std::string_view::npos;
  return close + 1;
}

// The end of the run of ASCII letters and '@' from `from` (a command's name).
std::size_t command_name_end(std::string_view s, std::size_t from) {
  while (from < s.size() && (paragraph_is_ascii_letter(s[from]) || s[from] == '@')) ++from;
  return from;
}

// \begin{name} or \end{name}, the name of ASCII letters and '*'.
struct EnvMark {
  std::size_t begin = 0, end = 0;
  bool opens = false;
  std::string_view name;
};

std::optional<EnvMark> env_mark_at(std::string_view s, std::size_t at) {
  const auto rest = s.substr(at + 1);
  std::size_t k = 0;
  bool opens = false;
  if (rest.starts_with("begin{")) {
    opens = true;
    k = at + 7;
  } else if (rest.starts_with("end{")) {
    k = at + 5;
  } else {
    return std::nullopt;
  }
  const auto start = k;
  while (k < s.size() && (paragraph_is_ascii_letter(s[k]) || s[k] == '*')) ++k;
  if (k == start || k >= s.size() || s[k] != '}') return std::nullopt;
  return EnvMark{at, k + 1, opens, s.substr(start, k - start)};
}

std::optional<EnvMark> next_env_mark(std::string_view s, std::size_t from) {
  for (auto at = s.find('\\', from); at != std::string_view::npos; at = s.find('\\', at + 1))
    if (auto m = env_mark_at(s, at)) return m;
  return std::nullopt;
}

// The length of the layout noise of a display that begins with the
// backslash at `at`: an environment marker, a label, tag or reference, a
// spacing or sizing command, a short space, a line break with its optional
// length. 0 when none begins there.
std::size_t display_noise_at(std::string_view s, std::size_t at) {
  const auto rest = s.substr(at + 1);
  if (rest.empty()) return 0;
  // Each name is compared only when its first letter is the next byte.
  const char lead = rest.front();
  for (std::string_view name : {"begin", "end"})
    if (name.front() == lead && rest.starts_with(name))
      if (auto end = flat_group_end(s, at + 1 + name.size()); end != std::string_view::npos)
        return end - at;
  for (std::string_view name : {"label", "tag", "tag*", "eqref", "ref"})
    if (name.front() == lead && rest.starts_with(name))
      if (auto end = flat_group_end(s, at + 1 + name.size()); end != std::string_view::npos)
        return end - at;
  for (std::string_view name : {"nonumber", "notag", "qedhere", "quad", "qquad", "hfill",
                                "displaystyle", "right", "big", "Big", "bigg", "Bigg"}) {
    if (name.front() != lead || !rest.starts_with(name)) continue;
    const auto after = at + 1 + name.size();
    if (after == s.size() || !word_char_at(s, after)) return 1 + name.size();
  }
  switch (lead) {
    case ',': case ';': case ':': case '!': case ' ':
      return 2;
    case '\\': {
      if (rest.size() > 1 && rest[1] == '[')
        if (auto close = s.find(']', at + 3); close != std::string_view::npos)
          return close + 1 - at;
      return 2;
    }
    default:
      return 0;
  }
}

// Whether the contents of a display, list or statement end with a
// sentence's full stop (or ! or ?), after labels, tags, spacing, alignment
// marks and the markers of inner environments. `scratch` is a buffer lent
// by the caller.
bool display_ends_sentence(std::string_view math, std::string& scratch) {
  static constexpr ByteSet kSpecial("&{}~\\");
  std::string& r = scratch;
  r.clear();
  for (std::size_t i = 0; i < math.size();) {
    const auto k = kSpecial.next(math, i);
    r.append(math.substr(i, k - i));
    if (k == math.size()) break;
    if (math[k] != '\\') {
      r.push_back(' ');
      i = k + 1;
    } else if (const auto len = display_noise_at(math, k); len != 0) {
      r.push_back(' ');
      i = k + len;
    } else {
      r.push_back('\\');
      i = k + 1;
    }
  }
  const auto t = text::trim(r);
  return !t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == '?');
}

// The prose of one line: most lines are one piece, kept as a view of the
// line; a second piece copies both into the buffer, kept from line to line.
class LineProse {
 public:
  void clear() {
    view_ = {};
    copied_ = false;
  }
  void append(std::string_view piece) {
    if (!copied_) {
      if (view_.empty()) {
        view_ = piece;
        return;
      }
      buffer_.assign(view_);
      copied_ = true;
    }
    buffer_.append(piece);
  }
  std::string_view text() const { return copied_ ? std::string_view(buffer_) : view_; }

 private:
  std::string_view view_;
  std::string buffer_;
  bool copied_ = false;
};

struct Paragraph {
  std::string_view text;
  std::uint32_t first_line = 0;
  // A sentence of the paragraph ends inside a display: the prose around
  // the display is not a paragraph of its own.
  bool sentence_in_display = false;
};

// Cuts a file into paragraphs of prose, each handed to `emit` as soon as it
// ends. Each line is read token by token so that the prose before a display
// or an environment on its line stays in the paragraph, and the mathematics
// inside it does not.
template <class Emit>
void cut_paragraphs(std::string_view text, const Lines& lines, Emit&& emit) {
  std::int32_t depth = 0;          // open skipped environments
  bool outer_is_math = false;      // sentences may end in the outermost open environment
  enum class Display { None, Bracket, Dollars } display = Display::None;
  std::string math;                // the mathematics of the open display
  std::string scratch;             // lent to display_ends_sentence
  bool open = false;
  // The prose lines of the open paragraph, joined by line feeds as they come.
  std::string joined;
  bool joined_any = false;
  LineProse prose;  // the prose of the current line
  std::uint32_t open_first = 0;
  bool sentence_in_display = false;
  bool pending_display_sentence = false;  // a display ended a sentence before any prose
  // A sentence that a display interrupts goes on after it ("the mask is
  // defined as:" + equation + "where ..."): the display opened while the
  // sentence before it was open, and `continues` while nothing but blank
  // lines has followed a display that did not end it.
  bool opened_in_sentence = false;
  bool continues = false;

  auto close = [&] {
    if (!open) return;
    if (auto t = text::trim(joined); !t.empty())
      emit(Paragraph{t, open_first, sentence_in_display});
    joined.clear();
    joined_any = false;
    open = false;
    sentence_in_display = false;
  };
  auto display_closed = [&] {
    const bool ends = display_ends_sentence(math, scratch);
    if (ends) {
      if (open) sentence_in_display = true;
      else pending_display_sentence = true;
    }
    continues = !ends && opened_in_sentence;
    math.clear();
  };

  // In a main document only the body between \begin{document} and
  // \end{document} is prose; the preamble holds definitions.
  std::size_t first = 0, last = lines.size();
  if (text_holds(text, "{document}")) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto code = strip_tex_comment(lines[i]);
      if (contains(code, "\\begin{document}")) first = i + 1;
      if (contains(code, "\\end{document}")) {
        last = i;
        break;
      }
    }
  }
  if (first > last) first = last;

  // The code of the next line after `i` that holds something besides blanks
  // and a comment, trimmed; empty when none does.
  auto next_code = [&](std::size_t i) -> std::string_view {
    for (std::size_t k = i + 1; k < last; ++k)
      if (const auto code = text::trim(strip_tex_comment(lines[k])); !code.empty()) return code;
    return {};
  };
  // Whether a line's code begins with a display, a list or a statement.
  auto opens_display = [&](std::string_view code) {
    if (code.starts_with("\\[") || code.starts_with("$$")) return true;
    if (code.empty() || code.front() != '\\') return false;
    const auto m = env_mark_at(code, 0);
    return m && m->opens && passed_over(m->name) && !one_of(kNonProseEnvs, m->name);
  };
  // A blank line that does not end the open paragraph: one between a
  // sentence ending in a colon and the display it introduces, or one
  // between a display and the words that go on with its sentence.
  auto blank_inside_sentence = [&](std::size_t i) {
    if (!open) return false;
    if (!continues) {
      const auto t = text::trim(joined);
      if (t.empty() || t.back() != ':') return false;
    }
    const auto next = next_code(i);
    if (next.empty()) return false;
    if (continues) return next.front() >= 'a' && next.front() <= 'z';
    return opens_display(next);
  };

  for (std::size_t i = first; i < last; ++i) {
    const std::string_view raw = lines[i];
    const auto trimmed = text::trim(raw);
    if (!trimmed.empty() && trimmed.front() == '%') continue;  // a comment line joins nothing
    const std::string_view code = strip_tex_comment(raw);

    // Split the line into prose (outside every block) and mathematics.
    prose.clear();
    bool line_prose = false;  // words of the line outside every block
    std::size_t pos = 0;
    while (pos < code.size()) {
      if (display != Display::None) {
        std::size_t end = std::string_view::npos;
        if (display == Display::Bracket) {
          for (auto at = code.find("\\]", pos); at != std::string_view::npos;
               at = code.find("\\]", at + 1))
            if (unescaped_at(code, at)) {
              end = at;
              break;
            }
        } else {
          end = code.find("$$", pos);
        }
        if (end == std::string_view::npos) {
          math.append(code.substr(pos));
          math.push_back('\n');
          pos = code.size();
          break;
        }
        math.append(code.substr(pos, end - pos));
        display = Display::None;
        display_closed();
        pos = end + 2;
        continue;
      }
      if (depth > 0) {
        const auto m = next_env_mark(code, pos);
        if (!m) {
          if (outer_is_math) math.append(code.substr(pos)).push_back('\n');
          pos = code.size();
          break;
        }
        if (outer_is_math) math.append(code.substr(pos, m->begin - pos));
        if (passed_over(m->name)) {
          if (m->opens) {
            ++depth;
          } else if (--depth == 0) {
            if (outer_is_math) display_closed();
          }
        }
        pos = m->end;
        continue;
      }
      // Outside every block: the next opener is a skipped environment's
      // \begin, an unescaped \[ or $$, whichever comes first.
      enum class Opener { None, Env, Bracket, Dollars } kind = Opener::None;
      std::size_t next = code.size(), after = code.size();
      const auto rest = code.substr(pos);
      for (std::size_t k = next_of_two(rest, 0, '\\', '$'); k < rest.size();
           k = next_of_two(rest, k + 1, '\\', '$')) {
        const char c = rest[k];
        if (c == '$') {
          if (k + 1 < rest.size() && rest[k + 1] == '$') {
            kind = Opener::Dollars;
            next = pos + k;
            after = next + 2;
            break;
          }
        } else if (c == '\\') {
          if (auto m = env_mark_at(rest, k); m && m->opens && passed_over(m->name)) {
            depth = 1;
            outer_is_math = !one_of(kNonProseEnvs, m->name);
            kind = Opener::Env;
            next = pos + k;
            after = pos + m->end;
            break;
          }
          if (k + 1 < rest.size() && rest[k + 1] == '[' && unescaped_at(rest, k)) {
            kind = Opener::Bracket;
            next = pos + k;
            after = next + 2;
            break;
          }
        }
      }
      const auto piece = code.substr(pos, next - pos);
      prose.append(piece);
      line_prose = line_prose || !text::trim(piece).empty();
      pos = after;
      if (kind == Opener::None) break;
      {
        auto before = text::trim(prose.text());
        if (before.empty() && open) before = text::trim(joined);
        opened_in_sentence =
            !before.empty() && before.back() != '.' && before.back() != '!' && before.back() != '?';
      }
      math.clear();
      if (kind == Opener::Bracket) display = Display::Bracket;
      if (kind == Opener::Dollars) display = Display::Dollars;
    }

    // A blank line inside a list, a statement or a display (between two
    // items, say) does not end the paragraph that holds the block.
    if (trimmed.empty() && (depth > 0 || display != Display::None)) continue;
    if (trimmed.empty() && blank_inside_sentence(i)) continue;
    if (line_prose) continues = false;
    if (is_boundary(trimmed)) {
      continues = false;
      close();
      pending_display_sentence = false;
      continue;
    }
    if (text::trim(prose.text()).empty()) continue;
    if (!open) {
      open = true;
      open_first = line_number(i);
      sentence_in_display = pending_display_sentence;
      pending_display_sentence = false;
    }
    if (joined_any) joined.push_back('\n');
    joined.append(prose.text());
    joined_any = true;
  }
  close();
}

bool exempt_opening(std::string_view paragraph) {
  static const regex::Regex kExempt = compile_fixed(
      "^\\s*(\\\\claim\\b|\\\\tamrowthm\\b|\\\\novel\\b|\\\\numverify\\b|"
      "\\\\noindent\\\\textit\\{[^{}]*[Ss]keleton|\\\\noindent\\\\textit\\{[^{}]*[Pp]laceholder|"
      "\\\\addcontentsline\\b|\\\\frontmatter\\b|\\\\mainmatter\\b|\\\\backmatter\\b|\\\\end\\{|"
      "\\\\bibitem\\b|"
      // Set-up, wherever a file of it lies: definitions, packages, styles
      // and the title block.
      "\\\\(?:(?:re)?newcommand|providecommand|DeclareRobustCommand|def|let|(?:re)?newenvironment|"
      "newtheorem|theoremstyle|DeclareMathOperator|usepackage|RequirePackage|usetikzlibrary|"
      "tikzset|tikzstyle|pgfplotsset|definecolor|colorlet|setlength|hypersetup|graphicspath|"
      "author|title|date|affil|address|email|keywords)(?![a-zA-Z]))");
  // The paragraph comes trimmed: unless it begins with a backslash or a byte
  // past ASCII (white space the trim may not know), no opening can match.
  if (paragraph.empty() || (paragraph.front() != '\\' && is_ascii_byte(paragraph.front())))
    return false;
  return first_match(kExempt, paragraph).has_value();
}

// What inline mathematics and a command with its argument become in the
// reduced text: something, but no letter, so a paragraph of layout alone
// (`\noindent\rule{\textwidth}{0.4pt}`, `\vspace{1em}`) has no word.
constexpr char kPlaceholder = '\x1A';

// The reduced text of a paragraph, in which its sentences are counted:
// inline mathematics and commands with their argument become a placeholder, other
// command names and braces go, and a full stop after an abbreviation ends
// no sentence. Each step reads the result of the one before, as separate
// passes, because a step may join what the previous one left (`\a\b{x}`
// leaves `\aX`, itself a command name). A step runs only when the text
// holds a byte every change of it needs; until one runs, the reduced text
// is the paragraph itself.
struct Reducer {
  std::string_view reduced;
  std::string buffers[2];
  int spare = 0;  // the buffer the next step writes

  std::string& out() {
    auto& b = buffers[spare];
    b.clear();
    return b;
  }
  void done() {
    reduced = buffers[spare];
    spare ^= 1;
  }

  // `$...$` (across lines) or `\(...\)` (within one line) becomes the placeholder.
  void inline_math() {
    const std::string_view s = reduced;
    std::string& next = out();
    for (std::size_t i = 0; i < s.size();) {
      const auto k = next_of_two(s, i, '$', '\\');
      next.append(s.substr(i, k - i));
      if (k == s.size()) break;
      i = k;
      std::size_t end = std::string_view::npos;
      if (s[i] == '\\') {
        if (i + 1 < s.size() && s[i + 1] == '(') {
          const auto close = s.find("\\)", i + 2);
          if (close != std::string_view::npos &&
              s.substr(i + 2, close - (i + 2)).find('\n') == std::string_view::npos)
            end = close + 2;
        }
      } else if (const auto close = s.find('$', i + 1); close != std::string_view::npos) {
        end = close + 1;
      }
      if (end != std::string_view::npos) {
        next.push_back(kPlaceholder);
        i = end;
      } else {
        next.push_back(s[i]);
        ++i;
      }
    }
    done();
  }

  // `\name*[opt]{arg}` (the star and the option optional, the argument
  // without inner braces) becomes the placeholder.
  void commands_with_argument() {
    const std::string_view s = reduced;
    std::string& next = out();
    std::size_t copied = 0;
    for (auto at = s.find('\\'); at != std::string_view::npos; at = s.find('\\', at + 1)) {
      auto k = command_name_end(s, at + 1);
      if (k == at + 1) continue;
      if (k < s.size() && s[k] == '*') ++k;
      if (k < s.size() && s[k] == '[') {
        const auto close = s.find(']', k + 1);
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != '{')
          continue;
        k = close + 1;
      }
      const auto end = flat_group_end(s, k);
      if (end == std::string_view::npos) continue;
      next.append(s.substr(copied, at - copied));
      next.push_back(kPlaceholder);
      copied = end;
      at = end - 1;
    }
    next.append(s.substr(copied));
    done();
  }

  // `\name` and `\name*` go, and so do all braces.
  void command_names_and_braces() {
    const std::string_view s = reduced;
    std::string& next = out();
    for (std::size_t i = 0; i < s.size();) {
      const auto k = next_of_three(s, i, '{', '}', '\\');
      next.append(s.substr(i, k - i));
      if (k == s.size()) break;
      i = k;
      if (s[i] != '\\') {
        ++i;
        continue;
      }
      auto end = command_name_end(s, i + 1);
      if (end == i + 1) {
        next.push_back('\\');
        ++i;
        continue;
      }
      if (end < s.size() && s[end] == '*') ++end;
      i = end;
    }
    done();
  }

  // Whether the full stop at `at` follows a known abbreviation (the one
  // list of the sentence reader) that starts the text or follows white
  // space, ',', ';', ':' or '('. The abbreviation is the run of letters
  // before the stop, with the inner stops of "e.g" or "U.S"; no delimiter
  // is a letter or a stop, so each full stop can be judged on its own.
  static bool after_abbreviation(std::string_view s, std::size_t at) {
    auto start = at;
    while (start > 0 && (paragraph_is_ascii_letter(s[start - 1]) ||
                         (s[start - 1] == '.' && start >= 2 && start < at &&
                          paragraph_is_ascii_letter(s[start - 2]))))
      --start;
    const auto word = s.substr(start, at - start);
    if (word.empty() || !latex_bridge::is_sentence_abbreviation(word)) return false;
    return start == 0 || delimiter_before(s, start);
  }

  static bool delimiter_before(std::string_view s, std::size_t end) {
    static const regex::Regex kSpace = compile_fixed("^\\s");
    const char c = s[end - 1];
    if (is_ascii_byte(c)) return text::is_ascii_white_space(c) || c == ',' || c == ';' || c == ':' || c == '(';
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return unicode_class_at(kSpace, s, start);
  }
};

// Layout commands and their lengths ("\vskip 0.3in ]") are no prose: a
// paragraph is judged only when some word of it begins with a letter.
bool has_words(std::string_view reduced) {
  bool found = false;
  text::for_each_word(reduced, [&](std::string_view token) {
    while (!token.empty() && std::string_view("([`'\"").find(token.front()) != std::string_view::npos)
      token.remove_prefix(1);
    if (token.empty()) return true;
    const auto c = static_cast<unsigned char>(token.front());
    found = std::isalpha(c) || c >= 0x80;
    return !found;
  });
  return found;
}

// The number of sentences of a paragraph: the full stops, '!' and '?' of its
// reduced text (left in `r.reduced`), less those after an abbreviation, and
// the words after the last of them when there are any: a sentence that a
// display interrupted ("the mask is defined as:" before an equation) is a
// sentence whether or not a full stop follows the display. A paragraph
// with no terminator at all (a heading, a caption, a fragment) counts none.
std::size_t sentence_count(std::string_view paragraph, Reducer& r) {
  static const regex::Regex kHeading = compile_fixed("^\\\\paragraph\\{[^{}]*\\}\\s*");
  r.reduced = paragraph;
  if (paragraph.starts_with("\\paragraph{"))
    if (auto m = first_match(kHeading, paragraph)) {
      std::string& next = r.out();
      next.append(paragraph.substr(0, m->span().begin)).append(paragraph.substr(m->span().end));
      r.done();
    }
  const bool has_backslash = r.reduced.find('\\') != std::string_view::npos;
  if (has_backslash || r.reduced.find('$') != std::string_view::npos) {
    if (r.reduced.find('$') != std::string_view::npos || contains(r.reduced, "\\(")) r.inline_math();
    if (r.reduced.find('\\') != std::string_view::npos) r.commands_with_argument();
  }
  if (next_of_three(r.reduced, 0, '{', '}', '\\') < r.reduced.size()) r.command_names_and_braces();
  const std::string_view s = r.reduced;
  std::size_t count = 0, last = 0;
  for (auto at = next_of_three(s, 0, '.', '!', '?'); at < s.size();
       at = next_of_three(s, at + 1, '.', '!', '?'))
    if (s[at] != '.' || !Reducer::after_abbreviation(s, at)) {
      ++count;
      last = at;
    }
  if (count > 0 && has_words(s.substr(last + 1))) ++count;
  return count;
}

// Appends the first 14 words of the paragraph, split at runs of Unicode
// white space and joined by single spaces.
void append_excerpt(std::string_view paragraph, std::string& out) {
  int words = 0;
  text::for_each_word(paragraph, [&](std::string_view w) {
    if (words > 0) out.push_back(' ');
    out.append(w);
    return ++words < 14;
  });
}

// Whether the paragraph is nothing but one command and its arguments
// (`\software{astropy, numpy}` of AASTeX, a lone `\footnote{...}`): an
// argument is no paragraph of prose, whatever it holds.
bool command_arguments_only(std::string_view paragraph) {
  if (paragraph.size() < 2 || paragraph.front() != '\\') return false;
  std::size_t at = command_name_end(paragraph, 1);
  if (at == 1) return false;
  if (at < paragraph.size() && paragraph[at] == '*') ++at;
  bool any_group = false;
  while (true) {
    while (at < paragraph.size() && text::is_ascii_white_space(paragraph[at])) ++at;
    if (at == paragraph.size()) return any_group;
    const char open = paragraph[at];
    if (open != '{' && open != '[') return false;
    const char close = open == '{' ? '}' : ']';
    int depth = 0;
    for (; at < paragraph.size(); ++at) {
      const char c = paragraph[at];
      if (c == '\\') {
        ++at;  // an escaped brace or bracket is text
        continue;
      }
      if (c == open) ++depth;
      else if (c == close && --depth == 0) break;
    }
    if (at >= paragraph.size()) return false;  // the group never closes
    ++at;
    any_group = any_group || open == '{';
  }
}

void judge_paragraphs(std::string_view text, const Lines& lines, FindingSink& out) {
  Reducer reducer;
  std::string message;
  cut_paragraphs(text, lines, [&](const Paragraph& p) {
    if (p.sentence_in_display) return;
    if (exempt_opening(p.text)) return;
    if (command_arguments_only(p.text)) return;
    if (sentence_count(p.text, reducer) != 1) return;
    if (!has_words(reducer.reduced)) return;
    message.assign("single-sentence paragraph (orphan): \"");
    append_excerpt(p.text, message);
    message += "...\"; elaborate to >= 2 sentences or merge with adjacent paragraph";
    out.add(p.first_line, message);
  });
}

// Every .tex file below the LaTeX root is judged on its own, as by every
// other rule: a draft the main document does not include is still the
// user's text, and one scope for all rules is what `check` promises.
class OrphanParagraph final : public StyleCheck {
 public:
  std::string_view name() const override { return kOrphanParagraphName; }
  CheckScope scope() const override { return CheckScope::EachFile; }

  void judge_file(const Path&, const SourceText& source, FindingSink& out) const override {
    // Drafts, templates and old versions by their names are not prose of
    // the paper.
    if (paragraph_file_left_out(source.file)) return;
    judge_paragraphs(source.text, source.lines, out);
  }
};

}  // namespace

StyleCheckPtr make_orphan_paragraph() { return std::make_shared<OrphanParagraph>(); }

}  // namespace tamrow::style
