#pragma once
// A small CSS selector matcher for the few selectors the page reader needs:
// one compound selector per pattern, a tag name (or none) followed by any
// number of ".class", "#id" and attribute tests ([a], [a="v"], [a~="v"]).
// No combinators, no pseudo-classes. Matching works on gumbo elements but
// the header keeps gumbo out: an element is seen through a small view.

#include "base/result.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::web {

struct AttributeTest {
  enum class Op { Exists, Equals, Includes };  // [a], [a="v"], [a~="v"]
  std::string name;
  Op op = Op::Exists;
  std::string value;
  friend bool operator==(const AttributeTest&, const AttributeTest&) = default;
};

struct Selector {
  std::string tag;  // lower case; empty matches any element
  std::optional<std::string> id;
  std::vector<std::string> classes;
  std::vector<AttributeTest> attributes;
  friend bool operator==(const Selector&, const Selector&) = default;
};

// Refuses anything outside the grammar above with a message naming it.
Result<Selector, std::string> parse_selector(std::string_view text);

// What the matcher asks of an element.
struct ElementView {
  std::string_view tag;  // lower case
  std::function<std::optional<std::string_view>(std::string_view name)> attribute;
};

bool matches(const Selector& s, const ElementView& e);

}  // namespace tamrow::cite::web
