/*
 * Turns the text of one compound selector into a Selector and tests elements against it. Parsing
 * is a single left-to-right pass over one index, and the first thing outside the grammar ends it
 * with a message. Matching treats the parsed parts as conditions that must all hold, asks the
 * element's view for attributes by name, and stops at the first failure. Tag and attribute names
 * are lowered while parsing because matching compares them exactly; ids, classes and values keep
 * their case.
 */
#include "cite/web/web_selector.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tamrow::cite::web {

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The whitespace-separated words of an attribute value contain `word`.
bool has_word(std::string_view value, std::string_view word) {
  // An empty word matches nothing, so [a~=""] fails even on an element that has the attribute.
  if (word.empty()) return false;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && is_space(value[i])) ++i;
    std::size_t j = i;
    while (j < value.size() && !is_space(value[j])) ++j;
    // Whole words are compared: "note" is found in "main note" but not in "footnote". When blanks
    // end the value, j equals i and there is no word to compare.
    if (j > i && value.substr(i, j - i) == word) return true;
    i = j;
  }
  return false;
}

}  // namespace

Result<Selector, std::string> parse_selector(std::string_view text) {
  Selector s;
  std::size_t i = 0;
  // Takes the longest run of name characters and leaves i just after it. The result may be empty:
  // that is fine for the tag, but an error after '.', '#' or '['.
  auto read_name = [&]() -> std::string {
    std::size_t start = i;
    while (i < text.size() && name_char(text[i])) ++i;
    return std::string(text.substr(start, i - start));
  };
  s.tag = lower(read_name());
  while (i < text.size()) {
    // Stepping past the marker here lets each branch start at its own name. In `div.note#top`,
    // "div" is already read, '.' adds the class "note" and '#' sets the id "top"; a second '#'
    // would replace that id.
    const char c = text[i++];
    if (c == '.' || c == '#') {
      std::string name = read_name();
      if (name.empty()) return tl::unexpected(fmt::format("empty name after '{}' in selector `{}`", c, text));
      if (c == '.')
        s.classes.push_back(std::move(name));
      else
        s.id = std::move(name);
    } else if (c == '[') {
      AttributeTest t;
      t.name = lower(read_name());
      if (t.name.empty()) return tl::unexpected(fmt::format("empty attribute name in selector `{}`", text));
      if (i < text.size() && text[i] == ']') {
        ++i;
        s.attributes.push_back(std::move(t));
        continue;
      }
      if (i < text.size() && text[i] == '~') {
        t.op = AttributeTest::Op::Includes;
        ++i;
      } else {
        t.op = AttributeTest::Op::Equals;
      }
      if (i >= text.size() || text[i] != '=') return tl::unexpected(fmt::format("expected '=' in selector `{}`", text));
      ++i;
      if (i >= text.size() || (text[i] != '"' && text[i] != '\''))
        return tl::unexpected(fmt::format("expected a quoted value in selector `{}`", text));
      const char quote = text[i++];
      // The value runs to the next quote of the same kind, with no escapes, so it may hold ']' or
      // the other quote.
      const std::size_t close = text.find(quote, i);
      if (close == std::string_view::npos) return tl::unexpected(fmt::format("unclosed quote in selector `{}`", text));
      t.value = std::string(text.substr(i, close - i));
      i = close + 1;
      if (i >= text.size() || text[i] != ']') return tl::unexpected(fmt::format("expected ']' in selector `{}`", text));
      ++i;
      s.attributes.push_back(std::move(t));
    } else {
      return tl::unexpected(fmt::format("unsupported character '{}' in selector `{}`", c, text));
    }
  }
  // Each marker above adds a part or returns an error, so this is reached by empty text, whose
  // Selector would match every element.
  if (s.tag.empty() && !s.id && s.classes.empty() && s.attributes.empty())
    return tl::unexpected(fmt::format("empty selector `{}`", text));
  return s;
}

bool matches(const Selector& s, const ElementView& e) {
  if (!s.tag.empty() && s.tag != e.tag) return false;
  if (s.id) {
    auto id = e.attribute("id");
    if (!id || *id != *s.id) return false;
  }
  if (!s.classes.empty()) {
    auto cls = e.attribute("class");
    if (!cls) return false;
    for (const auto& c : s.classes)
      if (!has_word(*cls, c)) return false;
  }
  for (const auto& t : s.attributes) {
    auto v = e.attribute(t.name);
    if (!v) return false;
    // Exists passes on presence alone; the other two also test the value.
    if (t.op == AttributeTest::Op::Equals && *v != t.value) return false;
    if (t.op == AttributeTest::Op::Includes && !has_word(*v, t.value)) return false;
  }
  return true;
}

}  // namespace tamrow::cite::web
