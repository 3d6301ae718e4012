#include "style-checks/checks/paragraphs/reading.hpp"

#include "style-checks/checks/paragraphs/scan.hpp"
#include "style-checks/includes.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace tamrow::style::paragraphs {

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

// `\[` or `\]` at `at` (pointing at the backslash before the bracket) is a
// display delimiter only when that backslash is not itself escaped: `\\[2pt]`
// is a line break with extra space.
bool unescaped_at(std::string_view s, std::size_t at) {
  std::size_t run = 0;
  for (std::size_t k = at + 1; k > 0 && s[k - 1] == '\\'; --k) ++run;
  return run % 2 == 1;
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


struct ParagraphReader::State {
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
  // Blank lines read while the paragraph may go on past them: whether they
  // end it is known at the next line of code, which may lie in a later run
  // of lines.
  bool blank_undecided = false;

  void close(const Emit& emit) {
    if (!open) return;
    if (auto t = text::trim(joined); !t.empty()) emit(Paragraph{t, open_first, sentence_in_display});
    joined.clear();
    joined_any = false;
    open = false;
    sentence_in_display = false;
  }
  void display_closed() {
    const bool ends = display_ends_sentence(math, scratch);
    if (ends) {
      if (open) sentence_in_display = true;
      else pending_display_sentence = true;
    }
    continues = !ends && opened_in_sentence;
    math.clear();
  }
  // A blank line or a sectioning command.
  void boundary(const Emit& emit) {
    continues = false;
    close(emit);
    pending_display_sentence = false;
  }
  // Whether a line's code begins with a display, a list or a statement.
  static bool opens_display(std::string_view code) {
    if (code.starts_with("\\[") || code.starts_with("$$")) return true;
    if (code.empty() || code.front() != '\\') return false;
    const auto m = env_mark_at(code, 0);
    return m && m->opens && passed_over(m->name) && !one_of(kNonProseEnvs, m->name);
  }
  // Whether a blank line may not end the open paragraph: one between a
  // sentence ending in a colon and the display it introduces, or one
  // between a display and the words that go on with its sentence. Which of
  // them it is, the next line of code tells (blank_ends).
  bool blank_may_go_on() const {
    if (!open) return false;
    if (continues) return true;
    const auto t = text::trim(joined);
    return !t.empty() && t.back() == ':';
  }
  // Whether the blank lines before the line of code `next` (trimmed; empty
  // when the prose ends first) end the paragraph.
  bool blank_ends(std::string_view next) const {
    if (next.empty()) return true;
    if (continues) return !(next.front() >= 'a' && next.front() <= 'z');
    return !opens_display(next);
  }

  void line(std::string_view raw, std::size_t index, const Emit& emit);
};

void ParagraphReader::State::line(std::string_view raw, std::size_t index, const Emit& emit) {
  const auto trimmed = text::trim(raw);
  if (!trimmed.empty() && trimmed.front() == '%') return;  // a comment line joins nothing
  const std::string_view code = strip_tex_comment(raw);
  if (blank_undecided && !trimmed.empty()) {
    blank_undecided = false;
    if (blank_ends(text::trim(code))) boundary(emit);
  }

  // Split the line into prose (outside every block) and mathematics.
  prose.clear();
  bool line_prose = false;  // words of the line outside every block
  std::size_t pos = 0;
  while (pos < code.size()) {
    if (display != Display::None) {
      std::size_t end = std::string_view::npos;
      if (display == Display::Bracket) {
        for (auto at = code.find("\\]", pos); at != std::string_view::npos; at = code.find("\\]", at + 1))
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
    for (std::size_t k = next_of_two(rest, 0, '\\', '$'); k < rest.size(); k = next_of_two(rest, k + 1, '\\', '$')) {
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
      opened_in_sentence = !before.empty() && before.back() != '.' && before.back() != '!' && before.back() != '?';
    }
    math.clear();
    if (kind == Opener::Bracket) display = Display::Bracket;
    if (kind == Opener::Dollars) display = Display::Dollars;
  }

  // A blank line inside a list, a statement or a display (between two
  // items, say) does not end the paragraph that holds the block.
  if (trimmed.empty() && (depth > 0 || display != Display::None)) return;
  if (trimmed.empty() && blank_may_go_on()) {
    blank_undecided = true;
    return;
  }
  if (line_prose) continues = false;
  if (is_boundary(trimmed)) {
    boundary(emit);
    return;
  }
  if (text::trim(prose.text()).empty()) return;
  if (!open) {
    open = true;
    open_first = line_number(index);
    sentence_in_display = pending_display_sentence;
    pending_display_sentence = false;
  }
  if (joined_any) joined.push_back('\n');
  joined.append(prose.text());
  joined_any = true;
}

ParagraphReader::ParagraphReader(Emit emit, std::function<void()> restart)
    : emit_(std::move(emit)), restart_(std::move(restart)), state_(std::make_unique<State>()) {}

ParagraphReader::~ParagraphReader() = default;

void ParagraphReader::read(const Lines& lines, std::size_t first) {
  if (ended_) return;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view raw = lines[i];
    // In a main document only the body between \begin{document} and
    // \end{document} is prose; the preamble holds definitions. Most lines
    // hold no "{document}" at all.
    if (raw.find("{document}") != std::string_view::npos) {
      const auto code = strip_tex_comment(raw);
      const bool begins = contains(code, "\\begin{document}"), ends = contains(code, "\\end{document}");
      if (begins) {
        *state_ = State{};
        restart_();
      }
      if (ends) {
        ended_ = true;
        break;
      }
      if (begins) continue;
    }
    state_->line(raw, first + i, emit_);
  }
  if (ended_) state_->close(emit_);
}

void ParagraphReader::finish() {
  if (ended_) return;
  ended_ = true;
  state_->close(emit_);
}

}  // namespace tamrow::style::paragraphs
