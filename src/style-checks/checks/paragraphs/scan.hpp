#pragma once
// Byte-level scanning shared by the reading of paragraphs and the counting
// of their sentences: the next of a few bytes, sets of bytes, command names
// and flat groups.

#include "style-checks/style_check.hpp"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tamrow::style::paragraphs {

inline bool paragraph_is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

inline bool is_ascii_byte(char c) { return static_cast<unsigned char>(c) < 0x80; }

// The first position at or after `from` that holds `a`, `b` or `c`, or
// s.size(). Eight bytes are tested at a time: a byte of a word equals `a`
// exactly when the word xor `a` repeated has a zero byte, which the borrow
// trick shows.
inline std::size_t next_of_three(std::string_view s, std::size_t from, char a, char b, char c) {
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

inline std::size_t next_of_two(std::string_view s, std::size_t from, char a, char b) {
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
inline bool unicode_class_at(const regex::Regex& pattern, std::string_view s, std::size_t at) {
  return first_match(pattern, s.substr(at)).has_value();
}

// A word character of the patterns' \w (letters, digits, underscore, in
// Unicode) begins at `at`.
inline bool word_char_at(std::string_view s, std::size_t at) {
  static const regex::Regex kWordChar = compile_fixed("^\\w");
  const char c = s[at];
  if (is_ascii_byte(c)) return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  return unicode_class_at(kWordChar, s, at);
}

// The end of the group `{...}` whose '{' is at `open`, when it holds no
// other brace; npos otherwise.
inline std::size_t flat_group_end(std::string_view s, std::size_t open) {
  if (open >= s.size() || s[open] != '{') return std::string_view::npos;
  const auto close = next_of_two(s, open + 1, '{', '}');
  if (close == s.size() || s[close] != '}') return std::string_view::npos;
  return close + 1;
}

// The end of the run of ASCII letters and '@' from `from` (a command's name).
inline std::size_t command_name_end(std::string_view s, std::size_t from) {
  while (from < s.size() && (paragraph_is_ascii_letter(s[from]) || s[from] == '@')) ++from;
  return from;
}

}  // namespace tamrow::style::paragraphs
