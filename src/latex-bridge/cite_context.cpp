#include "latex-bridge/cite_context.hpp"

#include "base/text.hpp"
#include "latex-bridge/cite_commands.hpp"
#include "latex-bridge/sentences.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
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
  CitationStrings::Id title;  // interned in the scan's strings
};

// The headings of `s`, a text read through blank_tex_comments whose groups
// are `groups`, their titles interned in `strings`.
std::vector<Heading> find_headings(std::string_view s, const TexGroups& groups, CitationStrings& strings) {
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
      out.push_back({level, i, strings.intern(text::trim(s.substr(p + 1, end - p - 2)))});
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

std::string_view key_at(const CitationStrings& strings, std::uint32_t at) { return strings.key(at); }

std::string_view CitationKeys::operator[](std::size_t i) const { return strings_->key(first_ + static_cast<std::uint32_t>(i)); }

std::vector<std::string> CitationKeys::strings() const { return {begin(), end()}; }

bool operator==(const CitationKeys& a, const CitationKeys& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool operator==(const CitationKeys& a, const std::vector<std::string>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

CitationStrings::CitationStrings() { paths_.push_back({kNone, kNone, kNone}); }

CitationStrings::Id CitationStrings::add_key(std::string_view key) {
  const auto id = static_cast<Id>(key_spans_.size());
  key_spans_.emplace_back(static_cast<Id>(key_text_.size()), static_cast<Id>(key.size()));
  key_text_.append(key);
  return id;
}

CitationStrings::Id CitationStrings::intern(std::string_view name) {
  if (auto it = name_ids_.find(name); it != name_ids_.end()) return it->second;
  const auto id = static_cast<Id>(names_.size());
  names_.emplace_back(name);
  name_ids_.emplace(std::string(name), id);
  return id;
}

CitationStrings::Id CitationStrings::add_path(std::span<const Id> titles) {
  std::array<Id, 3> path{kNone, kNone, kNone};
  std::copy_n(titles.begin(), std::min<std::size_t>(titles.size(), path.size()), path.begin());
  // Paths change only at headings and come in text order: the last one
  // is the one most often asked for again.
  if (paths_.back() == path) return static_cast<Id>(paths_.size() - 1);
  if (path == paths_.front()) return 0;
  paths_.push_back(path);
  return static_cast<Id>(paths_.size() - 1);
}

SectionPath CitationStrings::section_path(Id path) const {
  SectionPath out;
  for (Id title : paths_[path])
    if (title != kNone) out.push_back(names_[title]);
  return out;
}

CitationSite CitationSites::operator[](std::size_t i) const {
  const Record& r = list_[i];
  CitationSite site;
  site.keys = strings_.keys(r.first_key, r.key_count);
  site.context.sentence = text_.substr(r.sentence_begin, r.sentence_end - r.sentence_begin);
  site.context.paragraph = text_.substr(r.paragraph_begin, r.paragraph_end - r.paragraph_begin);
  site.context.section_path = strings_.section_path(r.section);
  site.command = strings_.name(r.command);
  site.start = r.start;
  site.end = r.end;
  return site;
}

CitationSites extract_citation_sites(std::string_view text) {
  CitationSites out;
  out.text_ = text;
  // Every offset kept is 32-bit; a text longer than that is read as far.
  const std::string_view s = text.substr(0, std::min<std::size_t>(text.size(), UINT32_MAX));
  auto offset = [](std::size_t at) { return static_cast<std::uint32_t>(at); };
  // Paragraphs: pieces between "\n\n" separators, each with its offset.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> paragraphs;  // (begin, end)
  for (std::size_t pos = 0;;) {
    std::size_t sep = s.find("\n\n", pos);
    if (sep == std::string_view::npos) {
      if (pos < s.size()) paragraphs.emplace_back(offset(pos), offset(s.size()));
      break;
    }
    paragraphs.emplace_back(offset(pos), offset(sep));
    pos = sep + 2;
  }
  // A command or a heading in a comment is none: TeX never reads it.
  const std::string code = blank_tex_comments(s);
  const TexGroups groups(code);
  CitationStrings& strings = out.strings_;
  const auto headings = find_headings(code, groups, strings);

  // Citations come in text order, so the paragraph and the headings before
  // each one are found by moving forward, never by searching from the
  // start: a paragraph with thousands of citations is read once.
  std::size_t next_paragraph = 0;
  std::optional<std::size_t> current;  // index into paragraphs
  ParagraphSentences cut;
  std::size_t next_heading = 0;
  std::array<std::optional<CitationStrings::Id>, 3> slots;
  CitationStrings::Id section = 0;
  // The command names, each interned once.
  std::map<std::string_view, CitationStrings::Id> commands;

  for (std::size_t i = code.find('\\'); i != std::string::npos; i = code.find('\\', i)) {
    auto cmd = read_citation_command(code, groups, i);
    if (!cmd) {
      i += i + 1 < code.size() && code[i + 1] == '\\' ? 2 : 1;
      continue;
    }
    i = cmd->end;
    const CitationStrings::Id first_key = strings.key_count();
    for_each_citation_key(s, *cmd, [&](std::string_view key) { strings.add_key(key); });
    if (strings.key_count() == first_key) continue;

    CitationSites::Record site;
    site.first_key = first_key;
    site.key_count = strings.key_count() - first_key;
    auto [name, added] = commands.try_emplace(cmd->name, 0);
    if (added) name->second = strings.intern(cmd->name);
    site.command = name->second;
    site.start = offset(cmd->start);
    site.end = offset(cmd->end);
    while (next_paragraph < paragraphs.size() && paragraphs[next_paragraph].first <= cmd->start)
      current = next_paragraph++;
    if (current) {
      const auto [begin, end] = paragraphs[*current];
      const std::string_view paragraph = s.substr(begin, end - begin);
      if (cut.paragraph.data() != paragraph.data() || cut.paragraph.size() != paragraph.size())
        cut = ParagraphSentences(paragraph);
      const std::string_view sentence = cut.sentence_of(cmd->start - begin);
      site.paragraph_begin = begin;
      site.paragraph_end = end;
      if (!sentence.empty()) {
        site.sentence_begin = offset(static_cast<std::size_t>(sentence.data() - s.data()));
        site.sentence_end = site.sentence_begin + offset(sentence.size());
      }
    }
    bool moved = false;
    for (; next_heading < headings.size() && headings[next_heading].offset < cmd->start; ++next_heading) {
      const auto& h = headings[next_heading];
      slots[h.level - 1] = h.title;
      for (int d = h.level; d < 3; ++d) slots[d].reset();
      moved = true;
    }
    if (moved) {
      std::array<CitationStrings::Id, 3> path{};
      std::size_t n = 0;
      for (const auto& slot : slots)
        if (slot) path[n++] = *slot;
      section = strings.add_path(std::span(path.data(), n));
    }
    site.section = section;
    out.list_.push_back(site);
  }
  return out;
}

std::vector<CiteContext> extract_cite_contexts(std::string_view text, std::string_view file) {
  std::vector<CiteContext> out;
  const CitationSites sites = extract_citation_sites(text);
  for (const CitationSite site : sites) {
    const Context context{site.context.sentence, site.context.paragraph, site.context.section_path.strings()};
    for (std::string_view k : site.keys)
      out.push_back({std::string(k), std::string(file), context, std::string(site.command), site.start, site.end});
  }
  return out;
}

void for_each_cite_key(std::string_view text, const CiteKeySink& each) {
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
    for_each_citation_key(text, *cmd, [&](std::string_view key) { each(key, cmd->name, number); });
    i = cmd->end;
  }
}

std::vector<CiteKeyUse> scan_cite_keys(std::string_view text, std::string_view file) {
  std::vector<CiteKeyUse> out;
  for_each_cite_key(text, [&](std::string_view key, std::string_view command, std::uint32_t line) {
    out.push_back({std::string(key), std::string(file), std::string(command), line});
  });
  return out;
}

}  // namespace tamrow::latex_bridge
