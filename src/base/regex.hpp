#pragma once
// Regular expressions (PCRE2, Perl syntax) on UTF-8 text.
//
// A Regex is compiled once and then shared: copies are cheap and a Regex may
// be used from many threads at once, because all per-match state lives in
// the call. Matching is always Unicode-aware: \w, \d, \s, \b and POSIX
// classes follow Unicode properties, "." is one character, and ill-formed
// bytes in a subject simply never match instead of being an error.
//
// Offsets are byte offsets into the subject. Empty matches follow one rule
// everywhere (find_all, replace_all, split): an empty match that begins where
// the previous match ended is skipped, and the search moves on by one
// character, never into the middle of one.

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrow::regex {

enum class Flag : std::uint32_t {
  none = 0,
  caseless = 1u << 0,        // (?i)
  multiline = 1u << 1,       // (?m): ^ and $ at line starts and ends
  dotall = 1u << 2,          // (?s): "." also matches a newline
  extended = 1u << 3,        // (?x): white space and # comments in the pattern ignored
  dollar_endonly = 1u << 4,  // $ matches only at the very end, not before a final newline
};
constexpr Flag operator|(Flag a, Flag b) {
  return static_cast<Flag>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr bool has(Flag set, Flag f) {
  return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(f)) != 0;
}

// Bounds on the work one match attempt may do, for patterns that come from
// users. 0 keeps the library default (ten million steps; generous depth).
struct Limits {
  std::uint32_t match = 0;  // backtracking steps
  std::uint32_t depth = 0;  // nested backtracking depth (interpreter only)
};

struct CompileError {
  std::string message;  // the library's text, e.g. "missing closing parenthesis"
  std::size_t offset = 0;  // byte offset in the pattern where it was noticed
  // "<message> at offset <offset>"
  Error to_error() const;
};

struct MatchError {
  // True when a limit stopped the search: the subject may or may not match.
  bool limit_exceeded = false;
  std::string message;  // e.g. "match limit exceeded"
  Error to_error() const { return Error(message); }
};

template <class T>
using MatchResult = Result<T, MatchError>;

// A half-open byte range of the subject.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

using NameTable = std::vector<std::pair<std::string, std::size_t>>;

// One match: group 0 is the whole match; a group that did not take part is
// nullopt. Holds a view of the subject, which must outlive it.
class Match {
 public:
  Match(std::string_view subject, std::vector<std::optional<Span>> groups,
        std::shared_ptr<const NameTable> names)
      : subject_(subject), groups_(std::move(groups)), names_(std::move(names)) {}

  Span span() const { return *groups_[0]; }
  std::string_view str() const { return text(0).value_or(std::string_view{}); }
  std::size_t group_count() const { return groups_.size(); }  // including group 0

  std::optional<Span> group(std::size_t i) const {
    return i < groups_.size() ? groups_[i] : std::nullopt;
  }
  std::optional<Span> group(std::string_view name) const;
  std::optional<std::string_view> text(std::size_t i) const;
  std::optional<std::string_view> text(std::string_view name) const;

 private:
  std::string_view subject_;
  std::vector<std::optional<Span>> groups_;
  std::shared_ptr<const NameTable> names_;
};

class Regex {
 public:
  static Result<Regex, CompileError> compile(std::string_view pattern, Flag flags = Flag::none,
                                             Limits limits = {});

  const std::string& pattern() const;
  // Number of capture groups, not counting group 0.
  std::size_t capture_count() const;
  // Group names with their numbers, sorted by name.
  const NameTable& group_names() const;

  MatchResult<bool> is_match(std::string_view subject) const;
  // The leftmost match, or nullopt.
  MatchResult<std::optional<Match>> find(std::string_view subject) const;
  // All non-overlapping matches, left to right.
  MatchResult<std::vector<Match>> find_all(std::string_view subject) const;
  // The same matches handed to `fn` one at a time, none of them kept: a
  // subject of millions of matches costs one. `fn` may use other patterns.
  // How many matches there were.
  MatchResult<std::size_t> each_match(std::string_view subject,
                                      const std::function<void(Match)>& fn) const;

  // Replaces every match with `replacement`, in which
  //   $N or ${N}          is group N (decimal; $0 the whole match),
  //   $name or ${name}    is the named group (name: letters, digits, '_'),
  //   $$                  is a literal '$'.
  // "$name" takes the longest run of name characters, so write "${1}a" for
  // group 1 followed by "a". A group that does not exist or did not take
  // part expands to nothing; a '$' that starts none of these stays as is.
  MatchResult<std::string> replace_all(std::string_view subject,
                                       std::string_view replacement) const;

  // The pieces of `subject` between matches, including empty ones (a
  // separator at either end gives an empty first or last piece). An empty
  // subject gives one empty piece.
  MatchResult<std::vector<std::string_view>> split(std::string_view subject) const;

  struct Compiled;  // opaque; shared by copies

 private:
  explicit Regex(std::shared_ptr<const Compiled> c) : c_(std::move(c)) {}
  std::shared_ptr<const Compiled> c_;
};

}  // namespace tamrow::regex
