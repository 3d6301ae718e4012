#pragma once
// The citation commands of LaTeX, natbib and biblatex, and the one reader
// of a citation command that every scan of a source uses: the citation
// contexts, the key scan, the cleaning of a citing sentence, the sentence
// markers of claim extraction and the style rules.
//
// A command is a backslash, a name of the table (the whole run of ASCII
// letters after the backslash, so `\citeauthor` is never `\cite` and
// `\citex` is nothing), an optional `*`, up to two optional arguments in
// square brackets and the braced key list; the multi-citation forms of
// biblatex (`\cites`, `\textcites`, ...) repeat the optional arguments and
// the key list. Blanks may stand between the parts, one line break among
// them, never a blank line.
//
// Reading is linear in the text however it is written: the groups of a
// text are matched once, in one pass (TexGroups), and a command is read by
// looking its groups up there, never by scanning to the end of the text for
// each backslash.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::latex_bridge {

// The names of the table, without backslash or star.
std::span<const std::string_view> citation_command_names();
// Whether `name` (without backslash or star) names a citation command.
bool is_citation_command(std::string_view name);

// The text with every comment (an unescaped `%` to the end of its line)
// turned into spaces; line feeds and every offset stay.
std::string blank_tex_comments(std::string_view text);

// Whether the citation command `name` (its star allowed) names the cited
// work in the running text (`\textcite{k} shows`, `\citet`, `\citeauthor`)
// rather than adding a reference to a sentence (`\cite`, `\citep`,
// `\footcite`): such a citation may begin a sentence.
bool is_textual_citation(std::string_view name);

// The brace groups and the optional arguments of a text (comments already
// blanked, see blank_tex_comments), matched in one pass. Escaped braces
// and brackets (`\{`, `\]`) are text. An optional argument `[...]` ends at
// the first `]` of its own brace level; a `}` that closes the level around
// it, a blank line or the end of the text leaves it open.
class TexGroups {
 public:
  explicit TexGroups(std::string_view code);
  // Just past the `}` matching the `{` at `open`; npos when it never closes
  // (or `open` holds no `{`).
  std::size_t brace_end(std::size_t open) const;
  // Just past the `]` ending the optional argument that opens at `open`;
  // npos when it never ends (or `open` holds no `[`).
  std::size_t bracket_end(std::size_t open) const;

 private:
  // Callers mostly ask about the groups in text order, so each lookup first
  // tries the entry after the last one found (`hint`), then searches; so a
  // TexGroups is read by one thread at a time.
  //
  // Offsets are held in 32 bits, half the memory for a text of nothing but
  // braces: no file the program reads comes near 4 GiB, and in a text that
  // does the groups past that point are simply never matched.
  using Offset = std::uint32_t;
  static constexpr Offset kOpen = UINT32_MAX;  // an end not found
  static std::size_t lookup(const std::vector<Offset>& opens, const std::vector<Offset>& ends, std::size_t at,
                            std::size_t& hint);
  std::vector<Offset> brace_open_, brace_end_;
  std::vector<Offset> bracket_open_, bracket_end_;
  mutable std::size_t brace_hint_ = 0, bracket_hint_ = 0;
};

// A half-open byte range of the text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

struct CitationCommand {
  std::string_view name;  // without backslash, with its star (`citet*`)
  std::size_t start = 0;  // the backslash
  std::size_t end = 0;    // just past the closing brace of the last key list
  std::vector<Span> key_lists;  // inside the braces, one per list
};

// The citation command whose backslash is at `at` in `code` (a text read
// through blank_tex_comments, whose groups are `groups`), or none.
std::optional<CitationCommand> read_citation_command(std::string_view code, const TexGroups& groups,
                                                     std::size_t at);

// Whether a citation command begins with the backslash at `at`: its name,
// then a star, a `[` or a `{`. For a line read on its own, where the key
// list may close on a later line.
bool citation_command_at(std::string_view code, std::size_t at);

// The keys of one key list of `text` (the raw text: a `%` comment inside
// the list is dropped with its line feed, as TeX drops it): split at
// commas, trimmed, empty keys left out. A key written twice is listed twice.
std::vector<std::string> citation_keys(std::string_view text, Span list);

// The keys of every list of a command, in order.
std::vector<std::string> citation_keys(std::string_view text, const CitationCommand& command);

// The same keys handed to `take` one at a time, each a view that holds
// until `take` returns, so that a list of a hundred thousand keys is read
// without a string made for each.
void for_each_citation_key(std::string_view text, Span list, const std::function<void(std::string_view)>& take);
void for_each_citation_key(std::string_view text, const CitationCommand& command,
                           const std::function<void(std::string_view)>& take);

// Every citation command of `text` (comments are no text), in order.
std::vector<CitationCommand> find_citation_commands(std::string_view text);

// The same commands handed to `take` one at a time, as they are read, so
// that a sentence of a quarter of a million citations holds none of them
// in a list.
void for_each_citation_command(std::string_view text, const std::function<void(const CitationCommand&)>& take);

}  // namespace tamrow::latex_bridge
