/*
 * Answers the small text questions that judge a line: plain and ASCII case-blind searches, a
 * skipper that tracks marked blocks from line to line, and thin wrappers over the regex engine.
 * The skipper builds a shift table for each marker once, then searches with it on every call, so
 * lines must reach it in file order. The regex wrappers turn an engine error into an ordinary
 * result, such as no match or unchanged text, so callers cannot tell the two apart. Only a pattern
 * that fails to compile stops the process.
 */
#include "style-checks/text_match.hpp"

#include "base/text.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tamrow::style {

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

bool contains_folded(std::string_view hay, std::string_view lower_needle) {
  // Must come before front(), which is undefined on an empty view.
  if (lower_needle.empty()) return true;
  if (hay.size() < lower_needle.size()) return false;
  const char first = lower_needle.front();
  // Only the first byte is folded here, as a cheap filter; the rest of the needle is compared as
  // given, so a capital in it never matches.
  const char first_upper = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 32) : first;
  for (std::size_t i = 0; i + lower_needle.size() <= hay.size(); ++i) {
    if (hay[i] != first && hay[i] != first_upper) continue;
    std::size_t k = 1;
    while (k < lower_needle.size() && text::ascii_lower(hay[i + k]) == lower_needle[k]) ++k;
    if (k == lower_needle.size()) return true;
  }
  return false;
}

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (contains(hay, n)) return true;
  return false;
}

BlockSkipper::BlockSkipper(std::initializer_list<std::string_view> begins,
                           std::initializer_list<std::string_view> ends) {
  for (auto b : begins) begins_.push_back(marker(b));
  for (auto e : ends) ends_.push_back(marker(e));
}

// Keeps a view, not a copy, so the marker's characters must outlive the skipper.
BlockSkipper::Marker BlockSkipper::marker(std::string_view text) {
  Marker m;
  m.text = text;
  if (text.empty() || text.size() > 255) return m;
  m.shift.fill(static_cast<std::uint8_t>(text.size()));
  // Later occurrences overwrite earlier ones, leaving the smallest shift. In the 14-byte
  // \end{verbatim}, 'e' at 1 and 6 ends with 14 - 1 - 6 = 7, while a byte not in it moves 14. The
  // last byte is left out, as its shift would be 0 and the search would never advance.
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    m.shift[static_cast<unsigned char>(text[i])] = static_cast<std::uint8_t>(text.size() - 1 - i);
  return m;
}

// Whether `line` holds the marker: compares at the marker's last byte and
// moves on by the table, so most of a line is never looked at.
bool BlockSkipper::found(const Marker& m, std::string_view line) {
  const std::size_t size = m.text.size();
  // Lengths a one-byte shift cannot hold have no table, so they take the plain search; an empty
  // marker is found in every line.
  if (size == 0 || size > 255) return contains(line, m.text);
  if (line.size() < size) return false;
  const char last = m.text.back();
  for (std::size_t at = 0; at + size <= line.size();) {
    const char c = line[at + size - 1];
    if (c == last && std::memcmp(line.data() + at, m.text.data(), size - 1) == 0) return true;
    at += m.shift[static_cast<unsigned char>(c)];
  }
  return false;
}

bool BlockSkipper::skip(std::string_view line) {
  // Begin markers go first, so a line holding both a begin and an end leaves the block open.
  for (const auto& b : begins_) {
    if (found(b, line)) {
      in_block_ = true;
      return true;
    }
  }
  for (const auto& e : ends_) {
    if (found(e, line)) {
      in_block_ = false;
      return true;
    }
  }
  return in_block_;
}

regex::Regex compile_fixed(std::string_view pattern, std::string_view failure_message) {
  auto re = regex::Regex::compile(pattern);
  if (!re) {
    std::string msg = failure_message.empty() ? re.error().to_error().message()
                                              : std::string(failure_message);
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::abort();
  }
  // Reached only with a compiled pattern, since abort() does not return.
  return std::move(*re);
}

std::optional<regex::Match> first_match(const regex::Regex& re, std::string_view subject) {
  auto m = re.find(subject);
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::vector<regex::Match> all_matches(const regex::Regex& re, std::string_view subject) {
  auto m = re.find_all(subject);
  // An error drops the whole list, whereas each_match has already handed over what it found.
  if (!m) return {};
  return std::move(*m);
}

void each_match(const regex::Regex& re, std::string_view subject,
                const std::function<void(const regex::Match&)>& fn) {
  (void)re.each_match(subject, [&](regex::Match m) { fn(m); });
}

std::string replace_all(const regex::Regex& re, std::string_view subject,
                        std::string_view replacement) {
  auto r = re.replace_all(subject, replacement);
  if (!r) return std::string(subject);
  return std::move(*r);
}

std::string_view group_text(const regex::Match& m, std::size_t i) {
  return m.text(i).value_or(std::string_view{});
}


}  // namespace tamrow::style
