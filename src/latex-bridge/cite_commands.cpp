/*
 * Finds the LaTeX citation commands of a text and reads the keys they cite. The path runs from a
 * copy of the text with its comments blanked, through one pass that records where each brace and
 * bracket group ends, to a walk over the backslashes that tries to read a citation at each. The
 * blanked copy is as long as the text, so every offset found in it holds in the original too. Keys
 * are therefore cut from the original by the spans of the command, and comments inside a key list
 * are dropped at that point. The group table must be built from the same string the commands are
 * read from.
 */
#include "latex-bridge/cite_commands.hpp"

#include "base/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>

namespace tamrow::latex_bridge {
namespace {

// natbib, biblatex and LaTeX's own, with the capitalised forms that begin a
// sentence. Every one takes an optional star.
constexpr std::array<std::string_view, 60> kCitationCommands = {
    // LaTeX and natbib
    "cite", "Cite", "nocite", "citet", "Citet", "citep", "Citep", "citealt", "Citealt", "citealp", "Citealp",
    "citeauthor", "Citeauthor", "citefullauthor", "Citefullauthor", "citeyear", "citeyearpar", "citenum",
    // biblatex
    "parencite", "Parencite", "footcite", "Footcite", "footcitetext", "Footcitetext", "textcite", "Textcite",
    "smartcite", "Smartcite", "supercite", "autocite", "Autocite", "citetitle", "Citetitle", "citedate",
    "citeurl", "fullcite", "footfullcite", "notecite", "Notecite", "pnotecite", "Pnotecite", "fnotecite",
    "Fnotecite",
    // biblatex's multi-citation forms: [pre][post]{keys} repeated
    "cites", "Cites", "parencites", "Parencites", "footcites", "Footcites", "footcitetexts", "Footcitetexts",
    "smartcites", "Smartcites", "textcites", "Textcites", "supercites", "autocites", "Autocites",
    // capitalised year and date forms of biblatex
    "Citeyear", "Citedate"};

// Names without their star. A name here must also stand in kCitationCommands, since
// read_citation_command tests that list first and consults this one only to decide whether to go
// on after the first key list.
constexpr std::array<std::string_view, 15> kMultiCitations = {
    "cites",     "Cites",     "parencites", "Parencites", "footcites", "Footcites", "footcitetexts", "Footcitetexts",
    "smartcites", "Smartcites", "textcites", "Textcites", "supercites", "autocites", "Autocites"};

// Also held without the star, which is_textual_citation removes before it compares.
constexpr std::array<std::string_view, 20> kTextualCitations = {
    "citet",     "Citet",    "citealt",    "Citealt",   "citeauthor", "Citeauthor", "citefullauthor",
    "Citefullauthor", "textcite", "Textcite", "textcites", "Textcites", "fullcite",  "citetitle",
    "Citetitle", "citeyear", "Citeyear",   "citedate",  "Citedate",   "citeurl"};

bool command_is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Past the blanks at `p`: spaces, tabs, carriage returns and at most one
// line feed (a blank line ends the command).
std::size_t skip_command_blanks(std::string_view s, std::size_t p) {
  bool line_feed = false;
  while (p < s.size()) {
    const char c = s[p];
    if (c == '\n') {
      // A second line feed is left unconsumed: for "\n  \n{" the answer is 3, so the caller finds
      // a line feed there and no group.
      if (line_feed) break;
      line_feed = true;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      break;
    }
    ++p;
  }
  return p;
}

// Whether the line feed at `p` ends a paragraph: blanks, then another line feed.
bool command_blank_line_at(std::string_view s, std::size_t p) {
  for (std::size_t k = p + 1; k < s.size(); ++k) {
    if (s[k] == '\n') return true;
    if (s[k] != ' ' && s[k] != '\t' && s[k] != '\r') return false;
  }
  // Blanks that run to the end of the text do not count as a blank line.
  return false;
}

// The first byte at or after `i` that the groups are made of (a backslash,
// a brace, a bracket, a line feed), or s.size(). Most bytes of a source are
// none of them: sixteen are tested at a time.
std::size_t next_group_byte(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\'), open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
  const __m128i open_bracket = _mm_set1_epi8('['), close_bracket = _mm_set1_epi8(']'), feed = _mm_set1_epi8('\n');
  // The bound keeps each unaligned 16-byte load inside the text; fewer than 16 remaining bytes go
  // to the plain loop below.
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, open)), _mm_cmpeq_epi8(v, close)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, open_bracket), _mm_cmpeq_epi8(v, close_bracket)),
                     _mm_cmpeq_epi8(v, feed)));
    // Bit k of the mask stands for byte k of the block, so the lowest set bit is the earliest hit:
    // hits at bytes 5 and 9 give 0x220, whose trailing zero count is 5.
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  // An `i` already past the end falls through to s.size(). TexGroups relies on this when a text
  // ends in a backslash and its skip steps beyond the last byte.
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' || c == '{' || c == '}' || c == '[' || c == ']' || c == '\n') return i;
  }
  return s.size();
}

}  // namespace

std::span<const std::string_view> citation_command_names() { return kCitationCommands; }

// The match is exact and case-sensitive, and a trailing star makes it fail, so callers pass the
// bare name.
bool is_citation_command(std::string_view name) {
  // Every name holds "cite" or "Cite"; most names of a source hold neither.
  if (name.size() < 4) return false;
  return std::find(kCitationCommands.begin(), kCitationCommands.end(), name) != kCitationCommands.end();
}

bool is_textual_citation(std::string_view name) {
  if (name.ends_with('*')) name.remove_suffix(1);
  return std::find(kTextualCitations.begin(), kTextualCitations.end(), name) != kTextualCitations.end();
}

// Overwrites comments with spaces instead of removing them, which keeps the length and every
// offset. The line feed ending a comment stays.
std::string blank_tex_comments(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\\') {
      // In `\\%` the second backslash is the one skipped, so the percent sign after it does start
      // a comment.
      ++i;  // an escaped character, `\%` among them
    } else if (out[i] == '%') {
      for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
    }
  }
  return out;
}

// One pass with two stacks. Groups are appended in the order they open, so both lists of openings
// ascend, as the binary search in lookup needs. Each end starts as kOpen and is overwritten when
// the group closes; a group that never closes keeps it.
TexGroups::TexGroups(std::string_view text) {
  // Offsets must stay below kOpen, which doubles as the mark of an unclosed group. Groups beyond
  // that length are not recorded, and lookup answers npos for them.
  const std::string_view s = text.substr(0, std::min<std::size_t>(text.size(), kOpen));
  // Sized once: a text of a million braces is never copied while it grows.
  const auto braces_in = static_cast<std::size_t>(std::count(s.begin(), s.end(), '{'));
  const auto brackets_in = static_cast<std::size_t>(std::count(s.begin(), s.end(), '['));
  brace_open_.reserve(braces_in);
  brace_end_.reserve(braces_in);
  bracket_open_.reserve(brackets_in);
  bracket_end_.reserve(brackets_in);
  std::vector<Offset> braces;  // indices of the open `{`, innermost last
  braces.reserve(braces_in);
  // Open optional arguments: (index, brace depth at its `[`), depths rising
  // towards the back.
  std::vector<std::pair<Offset, Offset>> brackets;
  for (std::size_t i = next_group_byte(s, 0); i < s.size(); i = next_group_byte(s, i + 1)) {
    const auto at = static_cast<Offset>(i);
    switch (s[i]) {
      case '\\':
        // Steps over the escaped character, so `\{` or `\]` neither opens nor closes a group.
        ++i;
        break;
      case '{':
        braces.push_back(static_cast<Offset>(brace_open_.size()));
        brace_open_.push_back(at);
        brace_end_.push_back(kOpen);
        break;
      case '}':
        // The optional arguments open inside the group stay open for good.
        while (!brackets.empty() && brackets.back().second == braces.size()) brackets.pop_back();
        if (!braces.empty()) {
          // Ends are stored one past the closing character. A `}` with no open brace changes no
          // brace entry.
          brace_end_[braces.back()] = at + 1;
          braces.pop_back();
        }
        break;
      case '[':
        // The depth keeps a `]` inside braces from closing an outer argument. In "[a{]}b]" the `]`
        // at 3 is at depth 1 and is ignored, while the one at 6 is at depth 0 and gives the end 7.
        brackets.emplace_back(static_cast<Offset>(bracket_open_.size()), static_cast<Offset>(braces.size()));
        bracket_open_.push_back(at);
        bracket_end_.push_back(kOpen);
        break;
      case ']':
        // The first `]` closes every bracket open at its depth, not just the innermost: in "[a[b]"
        // both openings, 0 and 2, get the end 5.
        while (!brackets.empty() && brackets.back().second == braces.size()) {
          bracket_end_[brackets.back().first] = at + 1;
          brackets.pop_back();
        }
        break;
      case '\n':
        // A blank line abandons the open optional arguments, whose ends stay kOpen. Open braces
        // carry on across it.
        if (command_blank_line_at(s, i)) brackets.clear();
        break;
      default:
        break;
    }
  }
}

std::size_t TexGroups::lookup(const std::vector<Offset>& opens, const std::vector<Offset>& ends, std::size_t at,
                              std::size_t& hint) {
  if (at >= kOpen) return std::string_view::npos;
  const auto want = static_cast<Offset>(at);
  std::size_t k = hint;
  // The hint is the index after the last group found, so queries in text order usually succeed
  // without a search. A wrong hint costs only the binary search, and a failed lookup leaves it as
  // it was.
  if (!(k < opens.size() && opens[k] == want)) {
    const auto it = std::lower_bound(opens.begin(), opens.end(), want);
    if (it == opens.end() || *it != want) return std::string_view::npos;
    k = static_cast<std::size_t>(it - opens.begin());
  }
  hint = k + 1;
  return ends[k] == kOpen ? std::string_view::npos : std::size_t{ends[k]};
}

// Const, yet it moves the hint, so threads sharing one object need their own locking.
std::size_t TexGroups::brace_end(std::size_t open) const { return lookup(brace_open_, brace_end_, open, brace_hint_); }
std::size_t TexGroups::bracket_end(std::size_t open) const {
  return lookup(bracket_open_, bracket_end_, open, bracket_hint_);
}

namespace {

// The name of the command at `at` and where it ends (past its star), when
// it is a citation command.
std::optional<std::pair<std::string_view, std::size_t>> citation_name_at(std::string_view code, std::size_t at) {
  if (at >= code.size() || code[at] != '\\') return std::nullopt;
  // Takes the longest run of letters, so `\citet` is read as that name and never as `\cite`
  // followed by a letter.
  std::size_t q = at + 1;
  while (q < code.size() && command_is_letter(code[q])) ++q;
  if (!is_citation_command(code.substr(at + 1, q - at - 1))) return std::nullopt;
  if (q < code.size() && code[q] == '*') ++q;
  return std::pair{code.substr(at + 1, q - at - 1), q};
}

}  // namespace

// A cheaper test than read_citation_command: it looks only for an opening `[` or `{` and does not
// check that the group closes, so `\cite{a` passes here but is not read as a command there.
bool citation_command_at(std::string_view code, std::size_t at) {
  const auto name = citation_name_at(code, at);
  if (!name) return false;
  const std::size_t p = skip_command_blanks(code, name->second);
  return p < code.size() && (code[p] == '[' || code[p] == '{');
}

// Reads up to two optional arguments and a key list, repeating for the multi-citation forms.
// `\cites[1]{a}[2]{b}` at 0 gives the key lists 10 to 11 and 16 to 17, and the end 18.
std::optional<CitationCommand> read_citation_command(std::string_view code, const TexGroups& groups,
                                                     std::size_t at) {
  const auto name = citation_name_at(code, at);
  if (!name) return std::nullopt;
  std::string_view bare = name->first;
  if (bare.ends_with('*')) bare.remove_suffix(1);
  const bool multi = std::find(kMultiCitations.begin(), kMultiCitations.end(), bare) != kMultiCitations.end();

  CitationCommand cmd;
  cmd.name = name->first;
  cmd.start = at;
  std::size_t p = name->second;
  while (true) {
    std::size_t q = skip_command_blanks(code, p);
    for (int optional = 0; optional < 2 && q < code.size() && code[q] == '['; ++optional) {
      const std::size_t e = groups.bracket_end(q);
      // An unclosed `[` leaves `q` on the bracket, so the brace test below fails and reading
      // stops. A third `[` has the same effect.
      if (e == std::string_view::npos) break;
      q = skip_command_blanks(code, e);
    }
    if (q >= code.size() || code[q] != '{') break;
    const std::size_t e = groups.brace_end(q);
    if (e == std::string_view::npos) break;
    cmd.key_lists.push_back({q + 1, e - 1});
    // Moves only after a complete key list, so blanks or a broken group after the last one stay
    // outside the command.
    cmd.end = e;
    p = e;
    if (!multi) break;
  }
  // An empty list such as `\cite{}` still counts, giving a command without keys.
  if (cmd.key_lists.empty()) return std::nullopt;
  return cmd;
}

// Hands over keys in order, trimmed, with empty ones skipped and repeats kept: "a, b,,a" gives a,
// b, a. The view passed to `take` is good only during that call, because the buffer is reused.
void for_each_citation_key(std::string_view text, Span list, const std::function<void(std::string_view)>& take) {
  std::string key;
  auto flush = [&] {
    const auto k = text::trim(key);
    if (!k.empty()) take(k);
    key.clear();
  };
  const std::size_t end = std::min(list.end, text.size());
  for (std::size_t i = list.begin; i < end; ++i) {
    const char c = text[i];
    // An escaped comma or percent sign stays in the key with its backslash instead of splitting it
    // or starting a comment.
    if (c == '\\' && i + 1 < end) {
      key.push_back(c);
      key.push_back(text[++i]);
    } else if (c == '%') {
      while (i < end && text[i] != '\n') ++i;  // the line feed goes with the comment
    } else if (c == ',') {
      flush();
    } else {
      key.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
    }
  }
  flush();
}

void for_each_citation_key(std::string_view text, const CitationCommand& command,
                           const std::function<void(std::string_view)>& take) {
  for (const auto& list : command.key_lists) for_each_citation_key(text, list, take);
}

std::vector<std::string> citation_keys(std::string_view text, Span list) {
  std::vector<std::string> keys;
  for_each_citation_key(text, list, [&](std::string_view k) { keys.emplace_back(k); });
  return keys;
}

std::vector<std::string> citation_keys(std::string_view text, const CitationCommand& command) {
  std::vector<std::string> keys;
  for_each_citation_key(text, command, [&](std::string_view k) { keys.emplace_back(k); });
  return keys;
}

void for_each_citation_command(std::string_view text, const std::function<void(const CitationCommand&)>& take) {
  const std::string code = blank_tex_comments(text);
  const TexGroups groups(code);
  for (std::size_t at = code.find('\\'); at != std::string::npos; at = code.find('\\', at)) {
    if (auto cmd = read_citation_command(code, groups, at)) {
      // The search resumes past the whole command, so a citation nested in another's optional
      // argument is not reported separately.
      at = cmd->end;
      take(*cmd);
    } else {
      // `\\` is a line break, never the start of a command after it.
      at += at + 1 < code.size() && code[at + 1] == '\\' ? 2 : 1;
    }
  }
}

std::vector<CitationCommand> find_citation_commands(std::string_view text) {
  std::vector<CitationCommand> out;
  for_each_citation_command(text, [&](const CitationCommand& cmd) { out.push_back(cmd); });
  return out;
}

}  // namespace tamrow::latex_bridge
