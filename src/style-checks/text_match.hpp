#pragma once
// The text and pattern helpers the rules share: plain and case-blind
// searches, the block habit that skips verbatim-like blocks, and fixed
// patterns compiled once.

#include "base/regex.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::style {

bool contains(std::string_view hay, std::string_view needle);
bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles);
// `lower_needle` (lower-case ASCII) occurs in `hay` with ASCII letters
// compared without case: the cheap test before a case-blind pattern.
bool contains_folded(std::string_view hay, std::string_view lower_needle);

// The block habit: a begin marker anywhere opens a block (and the line is
// skipped), otherwise an end marker closes it (line skipped), otherwise lines
// inside the block are skipped. One flag for all markers of a rule.
class BlockSkipper {
 public:
  BlockSkipper(std::initializer_list<std::string_view> begins,
               std::initializer_list<std::string_view> ends);
  // True when the line is to be skipped; updates the flag.
  bool skip(std::string_view line);
  void reset() { in_block_ = false; }
  // Whether the lines so far left a block open.
  bool inside() const { return in_block_; }

 private:
  // A marker with its skip table: every line of every file is searched for
  // every marker, and a plain find stops at each backslash of the line.
  struct Marker {
    std::string_view text;
    std::array<std::uint8_t, 256> shift{};
  };
  static Marker marker(std::string_view text);
  static bool found(const Marker& m, std::string_view line);

  std::vector<Marker> begins_;
  std::vector<Marker> ends_;
  bool in_block_ = false;
};

inline constexpr std::string_view kBeginVerbatim = "\\begin{verbatim}";
inline constexpr std::string_view kEndVerbatim = "\\end{verbatim}";

// ---- patterns -----------------------------------------------------------------

// Compiles a pattern that is a fixed text of the program; a failure is a
// programming error and stops the process with `failure_message`, or with
// the compiler's message when none is given. Keep the result in a
// function-local static so it is compiled once and shared by all threads.
regex::Regex compile_fixed(std::string_view pattern, std::string_view failure_message = {});

// The leftmost match, nothing when there is none (or the engine gave up).
std::optional<regex::Match> first_match(const regex::Regex& re, std::string_view subject);
std::vector<regex::Match> all_matches(const regex::Regex& re, std::string_view subject);
// The same matches handed to `fn` one at a time and never kept, so that a
// line of millions of matches holds one (those found before the engine
// gave up, if it did).
void each_match(const regex::Regex& re, std::string_view subject,
                const std::function<void(const regex::Match&)>& fn);
std::string replace_all(const regex::Regex& re, std::string_view subject,
                        std::string_view replacement);

// Group `i` of the match, or empty.
std::string_view group_text(const regex::Match& m, std::size_t i);

}  // namespace tamrow::style
