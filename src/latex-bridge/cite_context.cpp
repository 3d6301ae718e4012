#include "latex-bridge/cite_context.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace tamrow::latex_bridge {
namespace {


constexpr std::array<std::string_view, 12> kCiteCommands = {
    "cite",    "citep",    "citet",     "citealt",   "citealp",    "citenum",
    "nocite",  "autocite", "textcite",  "parencite", "citeauthor", "citeyear"};

bool cite_is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::size_t skip_blanks(std::string_view s, std::size_t p) {
  while (p < s.size() && is_blank(s[p])) ++p;
  return p;
}

// Position just past the delimiter closing the one opening at `p`, counting
// nested pairs; npos when it never closes.
std::size_t match_pair(std::string_view s, std::size_t p, char open, char close) {
  int depth = 0;
  for (std::size_t i = p; i < s.size(); ++i) {
    if (s[i] == open) {
      ++depth;
    } else if (s[i] == close && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::vector<std::string> split_keys(std::string_view list) {
  std::vector<std::string> keys;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    auto k = text::trim(list.substr(pos, comma - pos));
    if (!k.empty()) keys.emplace_back(k);
    pos = comma + 1;
  }
  return keys;
}

// Whether a position of a text lies in a comment: past the first unescaped
// `%` of its line, as TeX reads it. Positions are asked in rising order, so
// each line is cut once.
class CommentCut {
 public:
  explicit CommentCut(std::string_view text) : text_(text) {}

  bool in_comment(std::size_t at) {
    if (!cut_ || at > line_end_) {
      const std::size_t before = at == 0 ? std::string_view::npos : text_.rfind('\n', at - 1);
      const std::size_t begin = before == std::string_view::npos ? 0 : before + 1;
      line_end_ = std::min(text_.find('\n', at), text_.size());
      code_end_ = begin + strip_tex_comment(text_.substr(begin, line_end_ - begin)).size();
      cut_ = true;
    }
    return at >= code_end_;
  }
  // Where the line asked about last ends (its line feed, or the text's end).
  std::size_t line_end() const { return line_end_; }

 private:
  std::string_view text_;
  bool cut_ = false;
  std::size_t line_end_ = 0;
  std::size_t code_end_ = 0;
};

struct Heading {
  int level;
  std::size_t offset;
  std::string title;
};

std::vector<Heading> find_headings(std::string_view s) {
  static constexpr std::array<std::pair<std::string_view, int>, 3> kLevels = {
      {{"\\section", 1}, {"\\subsection", 2}, {"\\subsubsection", 3}}};
  std::vector<Heading> out;
  CommentCut comments(s);
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      ++i;
      continue;
    }
    if (comments.in_comment(i)) {
      i = comments.line_end();
      continue;
    }
    std::size_t next = i + 1;
    for (auto [name, level] : kLevels) {
      if (!s.substr(i).starts_with(name)) continue;
      std::size_t p = i + name.size();
      if (p < s.size() && cite_is_ascii_letter(s[p])) continue;
      if (p < s.size() && s[p] == '*') ++p;
      p = skip_blanks(s, p);
      if (p >= s.size() || s[p] != '{') continue;
      std::size_t end = match_pair(s, p, '{', '}');
      if (end == std::string_view::npos) continue;
      out.push_back({level, i, std::string(text::trim(s.substr(p + 1, end - p - 2)))});
      next = end;
      break;
    }
    i = next;
  }
  return out;
}

struct Command {
  std::string_view name;
  std::size_t start;
  std::size_t end;
  std::string_view keys;
};

std::optional<Command> read_context_command(std::string_view s, std::size_t i) {
  for (auto name : kCiteCommands) {
    if (!s.substr(i + 1).starts_with(name)) continue;
    std::size_t p = i + 1 + name.size();
    if (p < s.size() && cite_is_ascii_letter(s[p])) continue;
    p = skip_blanks(s, p);
    if (p < s.size() && s[p] == '[') {
      p = match_pair(s, p, '[', ']');
      if (p == std::string_view::npos) continue;
      p = skip_blanks(s, p);
    }
    if (p >= s.size() || s[p] != '{') continue;
    std::size_t end = match_pair(s, p, '{', '}');
    if (end == std::string_view::npos) continue;
    return Command{name, i, end, s.substr(p + 1, end - p - 2)};
  }
  return std::nullopt;
}

// Key lists may carry a `%` comment at the end of each line.
std::vector<std::string> context_keys(std::string_view list) {
  std::string joined;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= list.size()) {
    std::size_t nl = list.find('\n', pos);
    if (nl == std::string_view::npos) nl = list.size();
    const std::string_view line = strip_tex_comment(list.substr(pos, nl - pos));
    if (!first) joined.push_back(' ');
    joined.append(line);
    first = false;
    pos = nl + 1;
  }
  return split_keys(joined);
}

bool has_alnum(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto dec = text::decode_next(s, i);
    if (text::is_alphanumeric(dec.cp)) return true;
    i += dec.length;
  }
  return false;
}

// The sentences of one paragraph, cut once however many citations it holds.
struct ParagraphSentences {
  std::string_view paragraph;
  std::vector<text::Range> ranges;  // covering the paragraph, in order
};

// Whether a line (leading spaces aside) opens with a command that stands
// apart from the prose around it (a heading, an item, an environment's
// edge, an \input, a \bibliography): any command but a citation and the
// few that run inside a sentence (emphasis, references, footnotes, urls).
bool opens_structure(std::string_view line) {
  static constexpr std::array<std::string_view, 22> kInline = {
      "emph", "textbf", "textit", "texttt", "textsc", "textrm", "textsf", "textup",
      "underline", "ref", "eqref", "cref", "Cref", "autoref", "pageref", "url",
      "href", "footnote", "ensuremath", "mbox", "LaTeX", "TeX"};
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos || line[start] != '\\') return false;
  std::size_t end = start + 1;
  while (end < line.size() && cite_is_ascii_letter(line[end])) ++end;
  const std::string_view name = line.substr(start + 1, end - start - 1);
  if (name.empty()) return false;
  if (name.find("cite") != std::string_view::npos) return false;
  return std::find(kInline.begin(), kInline.end(), name) == kInline.end();
}

// What the sentence segmenter reads in place of a paragraph of LaTeX, as
// long as the paragraph byte for byte so that its ranges hold for both: a
// line break inside a paragraph is a space to TeX and ends no sentence
// (papers are mostly wrapped by hand), unless a line on either side of it
// opens with a command that stands apart from the prose; a control symbol
// such as `\!` or `\.`, and a full stop, question or exclamation mark
// inside math ($...$, \(...\), \[...\]), ends none either.
std::string sentence_view(std::string_view paragraph) {
  std::string out(paragraph);
  bool math = false;
  auto is_end = [](char c) { return c == '.' || c == '!' || c == '?'; };
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '\n') {
      const std::size_t next = i + 1;
      const std::size_t next_end = std::min(paragraph.find('\n', next), paragraph.size());
      const bool apart = opens_structure(paragraph.substr(line_start, i - line_start)) ||
                         opens_structure(paragraph.substr(next, next_end - next));
      if (!apart) {
        out[i] = ' ';
        if (i > 0 && out[i - 1] == '\r') out[i - 1] = ' ';
      }
      line_start = next;
    } else if (c == '\\' && i + 1 < out.size()) {
      const char next = out[i + 1];
      if (next == '\n' || next == '\r') continue;  // the line's end is judged above
      if (next == '(' || next == '[') math = true;
      if (next == ')' || next == ']') math = false;
      if (is_end(next)) out[i] = out[i + 1] = ' ';
      ++i;
    } else if (c == '$') {
      if (i + 1 < out.size() && out[i + 1] == '$') ++i;
      math = !math;
    } else if (math && is_end(c)) {
      out[i] = ' ';
    }
  }
  return out;
}

// The trimmed sentence around `offset`; the whole trimmed paragraph when the
// piece holding it has no letter or digit.
std::string_view sentence_of(const ParagraphSentences& p, std::size_t offset) {
  auto it = std::upper_bound(p.ranges.begin(), p.ranges.end(), offset,
                             [](std::size_t o, const text::Range& r) { return o < r.end; });
  if (it != p.ranges.end() && it->begin <= offset) {
    std::string_view piece = it->of(p.paragraph);
    if (has_alnum(piece)) return text::trim(piece);
  }
  return text::trim(p.paragraph);
}

// Whether a line (comment stripped, trimmed) begins a macro definition.
// The command's whole name counts: `\defword{x}` or `\definecolor` is a
// use of another command, and the citations after it are the paper's.
bool opens_definition(std::string_view code) {
  static constexpr std::array<std::string_view, 5> kDefinitions = {
      "\\newcommand", "\\renewcommand", "\\providecommand", "\\DeclareRobustCommand", "\\def"};
  for (auto d : kDefinitions) {
    if (!code.starts_with(d)) continue;
    if (code.size() == d.size() || !cite_is_ascii_letter(code[d.size()])) return true;
  }
  return false;
}

}  // namespace

std::string_view strip_tex_comment(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '%') continue;
    std::size_t slashes = 0;
    while (slashes < i && line[i - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return line.substr(0, i);
  }
  return line;
}

std::vector<CiteContext> extract_cite_contexts(std::string_view text, std::string_view file) {
  std::vector<CiteContext> out;
  // Paragraphs: pieces between "\n\n" separators, each with its offset.
  std::vector<std::pair<std::size_t, std::string_view>> paragraphs;
  for (std::size_t pos = 0;;) {
    std::size_t sep = text.find("\n\n", pos);
    if (sep == std::string_view::npos) {
      if (pos < text.size()) paragraphs.emplace_back(pos, text.substr(pos));
      break;
    }
    paragraphs.emplace_back(pos, text.substr(pos, sep - pos));
    pos = sep + 2;
  }
  const auto headings = find_headings(text);

  // Citations come in text order, so the paragraph and the headings before
  // each one are found by moving forward, never by searching from the
  // start: a paragraph with thousands of citations is read once.
  std::size_t next_paragraph = 0;
  std::optional<std::size_t> current;  // index into paragraphs
  ParagraphSentences cut;
  std::size_t next_heading = 0;
  std::array<std::optional<std::string>, 3> slots;
  std::vector<std::string> section_path;

  // A command in a comment is no citation: TeX never reads it.
  CommentCut comments(text);
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    if (comments.in_comment(i)) {
      i = comments.line_end();
      continue;
    }
    auto cmd = read_context_command(text, i);
    if (!cmd) {
      ++i;
      continue;
    }
    i = cmd->end;
    auto keys = context_keys(cmd->keys);
    if (keys.empty()) continue;

    Context ctx;
    while (next_paragraph < paragraphs.size() && paragraphs[next_paragraph].first <= cmd->start)
      current = next_paragraph++;
    if (current) {
      const auto& [offset, paragraph] = paragraphs[*current];
      if (cut.paragraph.data() != paragraph.data() || cut.paragraph.size() != paragraph.size())
        cut = ParagraphSentences{paragraph, text::sentences(sentence_view(paragraph))};
      ctx.paragraph = paragraph;
      ctx.sentence = sentence_of(cut, cmd->start - offset);
    }
    bool moved = false;
    for (; next_heading < headings.size() && headings[next_heading].offset < cmd->start; ++next_heading) {
      const auto& h = headings[next_heading];
      slots[h.level - 1] = h.title;
      for (int d = h.level; d < 3; ++d) slots[d].reset();
      moved = true;
    }
    if (moved) {
      section_path.clear();
      for (auto& s : slots)
        if (s) section_path.push_back(*s);
    }
    ctx.section_path = section_path;
    for (auto& k : keys) {
      out.push_back({std::move(k), std::string(file), ctx, std::string(cmd->name), cmd->start, cmd->end});
    }
  }
  return out;
}

std::vector<CiteKeyUse> scan_cite_keys(std::string_view text, std::string_view file) {
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  auto line_number = [](std::size_t idx) {
    return idx + 1 > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                : static_cast<std::uint32_t>(idx + 1);
  };

  std::vector<CiteKeyUse> out;
  std::size_t li = 0;
  std::size_t from = 0;  // where scanning starts in line li: past a key list that ended on it
  while (li < lines.size()) {
    if (from == 0 && opens_definition(text::trim(strip_tex_comment(lines[li])))) {
      // Consume up to the brace that closes the first group opened at depth one.
      int depth = 0;
      std::size_t last = lines.size() - 1;
      bool closed = false;
      for (std::size_t k = li; k < lines.size() && !closed; ++k) {
        for (char c : lines[k]) {
          if (c == '{') {
            ++depth;
          } else if (c == '}' && depth > 0 && --depth == 0) {
            closed = true;
            last = k;
            break;
          }
        }
      }
      li = last + 1;
      continue;
    }

    const std::string_view line = strip_tex_comment(lines[li]);
    // A key list that runs over following lines ends the scan of this line;
    // the scan goes on in the line where it closed, right after its brace.
    std::optional<std::pair<std::size_t, std::size_t>> resume;
    for (std::size_t p = std::min(from, line.size()); p < line.size(); ++p) {
      if (line[p] != '\\') continue;
      std::size_t q = p + 1;
      while (q < line.size() && cite_is_ascii_letter(line[q])) ++q;
      std::string_view name = line.substr(p + 1, q - p - 1);
      bool known = false;
      for (auto c : kCiteCommands) known = known || c == name;
      if (!known) continue;
      std::size_t r = q;
      while (r < line.size()) {
        const auto dec = text::decode_next(line, r);
        if (!text::is_white_space(dec.cp)) break;
        r += dec.length;
      }
      if (r < line.size() && line[r] == '[') {
        std::size_t close = line.find(']', r);
        if (close == std::string_view::npos) continue;
        q = close + 1;
      }
      while (q < line.size() && (line[q] == ' ' || line[q] == '\t')) ++q;
      if (q >= line.size() || line[q] != '{') continue;
      // The key list may run over following lines (comments stripped).
      std::string list;
      int depth = 1;
      bool closed = false;
      std::size_t k = li;
      std::size_t base = q + 1;  // where `cur` starts in its line
      std::string_view cur = line.substr(base);
      std::size_t close_at = 0;
      while (true) {
        for (std::size_t j = 0; j < cur.size(); ++j) {
          const char c = cur[j];
          if (c == '{') {
            ++depth;
          } else if (c == '}' && --depth == 0) {
            closed = true;
            close_at = base + j;
            break;
          }
          list.push_back(c);
        }
        if (closed || ++k >= lines.size()) break;
        base = 0;
        cur = strip_tex_comment(lines[k]);
      }
      if (!closed) continue;
      for (auto& key : split_keys(list)) {
        out.push_back({std::move(key), std::string(file), std::string(name), line_number(li)});
      }
      if (k > li) {
        resume.emplace(k, close_at + 1);
        break;
      }
      p = close_at;
    }
    if (resume) {
      li = resume->first;
      from = resume->second;
    } else {
      ++li;
      from = 0;
    }
  }
  return out;
}

}  // namespace tamrow::latex_bridge
