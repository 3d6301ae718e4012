#include "latex-bridge/cite_context.hpp"

#include "base/text.hpp"
#include "latex-bridge/cite_commands.hpp"
#include "latex-bridge/sentences.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace tamrow::latex_bridge {
namespace {


bool cite_is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::size_t skip_blanks(std::string_view s, std::size_t p) {
  while (p < s.size() && is_blank(s[p])) ++p;
  return p;
}

struct Heading {
  int level;
  std::size_t offset;
  std::string title;
};

// The headings of `s`, a text read through blank_tex_comments whose groups
// are `groups`.
std::vector<Heading> find_headings(std::string_view s, const TexGroups& groups) {
  static constexpr std::array<std::pair<std::string_view, int>, 3> kLevels = {
      {{"\\section", 1}, {"\\subsection", 2}, {"\\subsubsection", 3}}};
  std::vector<Heading> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      ++i;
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
      std::size_t end = groups.brace_end(p);
      if (end == std::string_view::npos) continue;
      out.push_back({level, i, std::string(text::trim(s.substr(p + 1, end - p - 2)))});
      next = end;
      break;
    }
    i = next;
  }
  return out;
}

bool has_alnum(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto dec = text::decode_next(s, i);
    if (text::is_alphanumeric(dec.cp)) return true;
    i += dec.length;
  }
  return false;
}

// The sentences of one paragraph, cut once however many citations it holds;
// what each piece stands for is judged on its first citation and kept, so
// that a piece of a million bytes with a citation at each step is read once.
struct ParagraphSentences {
  std::string_view paragraph;
  std::vector<SentenceRange> ranges;  // in order, trimmed
  std::vector<std::optional<std::string_view>> judged;  // by range: the sentence it gives
  std::optional<std::string_view> whole;                 // the trimmed paragraph

  ParagraphSentences() = default;
  explicit ParagraphSentences(std::string_view p)
      : paragraph(p), ranges(latex_paragraph_sentences(p)), judged(ranges.size()) {}

  std::string_view trimmed_paragraph() {
    if (!whole) whole = text::trim(paragraph);
    return *whole;
  }

  // The trimmed sentence around `offset`; the whole trimmed paragraph when
  // the piece holding it has no letter or digit.
  std::string_view sentence_of(std::size_t offset) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), offset,
                               [](std::size_t o, const SentenceRange& r) { return o < r.end; });
    if (it == ranges.end() || it->begin > offset) return trimmed_paragraph();
    auto& judgement = judged[static_cast<std::size_t>(it - ranges.begin())];
    if (!judgement) {
      const std::string_view piece = paragraph.substr(it->begin, it->end - it->begin);
      judgement = has_alnum(piece) ? text::trim(piece) : trimmed_paragraph();
    }
    return *judgement;
  }
};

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

std::vector<CitationSite> extract_citation_sites(std::string_view text) {
  std::vector<CitationSite> out;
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
  // A command or a heading in a comment is none: TeX never reads it.
  const std::string code = blank_tex_comments(text);
  const TexGroups groups(code);
  const auto headings = find_headings(code, groups);

  // Citations come in text order, so the paragraph and the headings before
  // each one are found by moving forward, never by searching from the
  // start: a paragraph with thousands of citations is read once.
  std::size_t next_paragraph = 0;
  std::optional<std::size_t> current;  // index into paragraphs
  ParagraphSentences cut;
  std::size_t next_heading = 0;
  std::array<std::optional<std::string>, 3> slots;
  std::vector<std::string> section_path;

  for (std::size_t i = code.find('\\'); i != std::string::npos; i = code.find('\\', i)) {
    auto cmd = read_citation_command(code, groups, i);
    if (!cmd) {
      i += i + 1 < code.size() && code[i + 1] == '\\' ? 2 : 1;
      continue;
    }
    i = cmd->end;
    auto keys = citation_keys(text, *cmd);
    if (keys.empty()) continue;

    CitationSite site;
    site.keys = std::move(keys);
    site.command = std::string(cmd->name);
    site.start = cmd->start;
    site.end = cmd->end;
    while (next_paragraph < paragraphs.size() && paragraphs[next_paragraph].first <= cmd->start)
      current = next_paragraph++;
    if (current) {
      const auto& [offset, paragraph] = paragraphs[*current];
      if (cut.paragraph.data() != paragraph.data() || cut.paragraph.size() != paragraph.size())
        cut = ParagraphSentences(paragraph);
      site.context.paragraph = paragraph;
      site.context.sentence = cut.sentence_of(cmd->start - offset);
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
    site.context.section_path = section_path;
    out.push_back(std::move(site));
  }
  return out;
}

std::vector<CiteContext> extract_cite_contexts(std::string_view text, std::string_view file) {
  std::vector<CiteContext> out;
  for (auto& site : extract_citation_sites(text))
    for (auto& k : site.keys) out.push_back({std::move(k), std::string(file), site.context, site.command, site.start, site.end});
  return out;
}

std::vector<CiteKeyUse> scan_cite_keys(std::string_view text, std::string_view file) {
  // The text as the scan reads it: comments and macro definitions blanked,
  // every offset kept. A definition runs from its line to the line of the
  // brace that closes the first group it opens at depth one (`\newcommand{\x}`
  // is one line, a `\def\x{...}` body all of its lines); one that never
  // closes runs to the end.
  std::string code = blank_tex_comments(text);
  auto line_end = [&](std::size_t from) { return std::min(code.find('\n', from), code.size()); };
  for (std::size_t begin = 0; begin < code.size();) {
    std::size_t end = line_end(begin);
    if (!opens_definition(text::trim(std::string_view(code).substr(begin, end - begin)))) {
      begin = end + 1;
      continue;
    }
    int depth = 0;
    std::size_t stop = code.size();
    for (std::size_t k = begin; k < code.size(); ++k) {
      const char c = code[k];
      if (c == '\\') {
        ++k;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && depth > 0 && --depth == 0) {
        stop = line_end(k);
        break;
      }
    }
    for (std::size_t k = begin; k < stop; ++k)
      if (code[k] != '\n') code[k] = ' ';
    begin = stop + 1;
  }

  const TexGroups groups(code);
  std::vector<CiteKeyUse> out;
  std::size_t line = 1, counted = 0;  // the line of offset `counted`
  for (std::size_t i = code.find('\\'); i != std::string::npos; i = code.find('\\', i)) {
    auto cmd = read_citation_command(code, groups, i);
    if (!cmd) {
      i += i + 1 < code.size() && code[i + 1] == '\\' ? 2 : 1;
      continue;
    }
    line += static_cast<std::size_t>(std::count(code.begin() + static_cast<std::ptrdiff_t>(counted),
                                                code.begin() + static_cast<std::ptrdiff_t>(cmd->start), '\n'));
    counted = cmd->start;
    const auto number = static_cast<std::uint32_t>(std::min<std::size_t>(line, std::numeric_limits<std::uint32_t>::max()));
    for (auto& key : citation_keys(text, *cmd)) out.push_back({std::move(key), std::string(file), std::string(cmd->name), number});
    i = cmd->end;
  }
  return out;
}

}  // namespace tamrow::latex_bridge
