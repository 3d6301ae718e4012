#pragma once
// The lines of a source: cutting a text into numbered lines once, and the
// facts of every line (comment, verbatim, past ASCII, environment markers)
// that many rules ask for, found once for all of them.

#include "style-checks/finding_table.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::style {

// The lines of one text, as source_lines cuts them.
using Lines = std::vector<std::string_view>;

// What many rules ask of every line of one source, found once for all of
// them: which lines are comment lines, which lines the verbatim habit skips
// (a BlockSkipper over kBeginVerbatim and kEndVerbatim), which hold a byte
// outside ASCII, and where each line starts, so that a rule can search the
// whole text for a word at once and learn which lines hold it instead of
// searching every line on its own.
class LineTable {
 public:
  static constexpr std::uint8_t kComment = 1;    // is_comment_line
  static constexpr std::uint8_t kVerbatim = 2;   // skipped by the verbatim habit
  static constexpr std::uint8_t kNonAscii = 4;   // a byte of 0x80 or more

  // `lines` must be source_lines(text) (views into `text`); the table reads
  // them, so they outlive it.
  LineTable(std::string_view text, const Lines& lines) { assign(text, lines); }
  LineTable() = default;
  // The facts of another text, in the memory of the last one: a worker that
  // keeps one table for all its files touches no new memory after its
  // largest file.
  void assign(std::string_view text, const Lines& lines);
  // The facts of lines [first, first + lines.size()) of the text of
  // `whole`, where `text` and `lines` are those lines (views into the same
  // memory): what assign would find for them when the verbatim habit is
  // outside every block at line `first`, without searching them again.
  void assign_slice(const LineTable& whole, std::size_t first, std::string_view text, const Lines& lines);

  std::size_t size() const { return flags_.size(); }
  std::uint8_t flags(std::size_t line) const { return flags_[line]; }
  bool has(std::size_t line, std::uint8_t flag) const { return (flags_[line] & flag) != 0; }
  // Neither a comment line nor skipped as verbatim: the lines most rules read.
  bool plain(std::size_t line) const { return (flags_[line] & (kComment | kVerbatim)) == 0; }

  // Each "\\begin{" and "\\end{" of the text, in order: its line, which of
  // the two it is, and the rest of its line after the brace (so that
  // "\\begin{proof}" is there when `after` starts with "proof}").
  struct Environment {
    std::size_t line = 0;
    bool ends = false;
    std::string_view after;
  };
  const std::vector<Environment>& environments() const { return environments_; }
  // ORs `begin_bit` into marks[i] for each line i holding "\\begin{<name>}"
  // and `end_bit` for each holding "\\end{<name>}".
  void mark_environment(std::string_view name, std::uint8_t begin_bit, std::uint8_t end_bit,
                        std::vector<std::uint8_t>& marks) const {
    for (const auto& e : environments_)
      if (is_of(e, name)) marks[e.line] |= e.ends ? end_bit : begin_bit;
  }
  // ORs `bit` into marks[i] for each line i the block habit (BlockSkipper)
  // skips over these environments: a line that begins one opens a block,
  // else a line that ends one closes it, and both are skipped with every
  // line between.
  void mark_blocks(std::initializer_list<std::string_view> blocks, std::uint8_t bit,
                   std::vector<std::uint8_t>& marks) const;

  // Line i with its ASCII letters in lower case (the same bytes otherwise).
  // The view is the calling thread's and holds until its next call: a whole
  // lowered copy of a large text would be one more text's worth of memory
  // for the few rules that ask, a line at a time.
  std::string_view lowered(std::size_t line) const;

  // Calls fn(i) once for each line i that holds `needle` (which holds no line
  // break), in ascending order. Folded: ASCII letters compared without case,
  // `needle` given in lower case (contains_folded on each line).
  template <class Fn>
  void each_line_holding(std::string_view needle, bool folded, Fn&& fn) const {
    std::size_t from = 0;
    std::size_t line = 0;
    while (true) {
      const std::size_t at = folded ? find_folded_from(text_, needle, from) : find_from(text_, needle, from);
      if (at == std::string_view::npos) return;
      line = line_at(at, line);
      if (at + needle.size() <= end(line)) fn(line);
      // One call per line: the search goes on at the next line.
      if (line + 1 >= size()) return;
      from = start(line + 1);
    }
  }
  // ORs `bit` into marks[i] for each line i that holds `needle`; marks has
  // one entry per line.
  void mark(std::string_view needle, bool folded, std::uint8_t bit,
            std::vector<std::uint8_t>& marks) const {
    each_line_holding(needle, folded, [&](std::size_t i) { marks[i] |= bit; });
  }

 private:
  static std::size_t find_from(std::string_view hay, std::string_view needle, std::size_t from);
  // The same with ASCII letters compared without case, `needle` in lower case.
  static std::size_t find_folded_from(std::string_view hay, std::string_view needle, std::size_t from);
  // Whether the marker is of environment `name` ("\\begin{name}").
  static bool is_of(const Environment& e, std::string_view name) {
    return e.after.size() > name.size() && e.after[name.size()] == '}' &&
           e.after.substr(0, name.size()) == name;
  }
  static std::size_t next_non_ascii(std::string_view text, std::size_t from);
  // The line holding byte `at`, searching from line `hint` on.
  std::size_t line_at(std::size_t at, std::size_t hint) const;

  // Where line i begins in the text, and where it ends (a dropped '\r'
  // left out): read from the lines themselves, which hold both, rather
  // than kept again at 16 bytes a line.
  std::size_t start(std::size_t i) const {
    return static_cast<std::size_t>((*lines_)[i].data() - text_.data());
  }
  std::size_t end(std::size_t i) const { return start(i) + (*lines_)[i].size(); }

  std::string_view text_;
  const Lines* lines_ = nullptr;
  std::vector<std::uint8_t> flags_;
  std::vector<Environment> environments_;
};

// The text cut at line feeds (a carriage return before the feed dropped
// with it); a final line feed does not start an empty line.
std::vector<std::string_view> source_lines(std::string_view text);
// The same cut into `lines`, in the memory it already holds.
void cut_lines(std::string_view text, std::vector<std::string_view>& lines);
// The same on up to `threads` threads, each cutting a stretch of at least a
// megabyte.
void cut_lines(std::string_view text, std::vector<std::string_view>& lines, std::size_t threads);

// 1-based line numbers are kept in 32 bits; larger counts saturate.
std::uint32_t line_number(std::size_t zero_based_index);

// First character that is not Unicode white space is '%'.
bool is_comment_line(std::string_view line);

}  // namespace tamrow::style
