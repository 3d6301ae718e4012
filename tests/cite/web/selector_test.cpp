// The selector matcher the page reader relies on.

#include "cite/web/web_selector.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tamrow::cite::web {
namespace {

// The view copies nothing: the lookup holds a reference to the map and returns views into its
// strings. The map and the tag must therefore outlive the returned view.
ElementView element(std::string_view tag, const std::map<std::string, std::string>& attrs) {
  return ElementView{tag, [&attrs](std::string_view name) -> std::optional<std::string_view> {
                       auto it = attrs.find(std::string(name));
                       // An absent attribute is reported apart from an empty one, which a test for
                       // mere existence depends on.
                       if (it == attrs.end()) return std::nullopt;
                       return std::string_view(it->second);
                     }};
}

// The tag is lowered, classes and attribute tests keep their written order, and either kind of
// quote is accepted. An existence test carries an empty value.
TEST(Selector, ParsesCompoundSelectorsAndRefusesTheRest) {
  auto s = parse_selector(R"(META.a.b#x[property="og:title"][rel~='author'][content])");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->tag, "meta");
  EXPECT_EQ(s->id, "x");
  EXPECT_EQ(s->classes, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(s->attributes.size(), 3u);
  EXPECT_EQ(s->attributes[0], (AttributeTest{"property", AttributeTest::Op::Equals, "og:title"}));
  EXPECT_EQ(s->attributes[1], (AttributeTest{"rel", AttributeTest::Op::Includes, "author"}));
  EXPECT_EQ(s->attributes[2], (AttributeTest{"content", AttributeTest::Op::Exists, ""}));

  // Combinators, pseudo-classes, the bare star, unquoted values and unfinished parts are errors,
  // so a selector is never applied in part.
  for (const char* bad : {"", "div p", "div > p", "a:hover", "div.", "[x=\"1\"", "[x=1]", "[=\"v\"]", "*"})
    EXPECT_FALSE(parse_selector(bad).has_value()) << bad;
}

// Classes and rel values are split at white space, tabs included, and compared as whole words:
// "entry-contents" does not satisfy "entry-content". Ids and attribute values are compared with
// case. An equality test fails on an element without the attribute.
TEST(Selector, Matching) {
  struct Case {
    const char* selector;
    const char* tag;
    std::map<std::string, std::string> attrs;
    bool expected;
  };
  const Case cases[] = {
      {"div.entry-content", "div", {{"class", " post  entry-content\tx"}}, true},
      {"div.entry-content", "div", {{"class", "entry-contents"}}, false},
      {"div.entry-content", "section", {{"class", "entry-content"}}, false},
      {"div#comments", "div", {{"id", "comments"}}, true},
      {"div#comments", "div", {{"id", "Comments"}}, false},
      {"a[rel~=\"author\"]", "a", {{"rel", "external author"}}, true},
      {"a[rel~=\"author\"]", "a", {{"rel", "authors"}}, false},
      {"meta[name=\"author\"]", "meta", {{"name", "author"}}, true},
      {"meta[name=\"author\"]", "meta", {{"name", "Author"}}, false},
      {"meta[name=\"author\"]", "meta", {}, false},
      {"article", "article", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.selector) + " on " + c.tag);
    auto s = parse_selector(c.selector);
    // The selector is dereferenced next, which is only defined when parsing succeeded.
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(matches(*s, element(c.tag, c.attrs)), c.expected);
  }
}

}  // namespace
}  // namespace tamrow::cite::web
