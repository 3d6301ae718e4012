// The code query language: every message of the lexer and the parser, the
// four forms, positions in characters, and hostile input.

#include "rust-indexer/code_query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace tamrow::rust_indexer {
namespace {

using P = QueryPredicate;

// The alternative held by want decides the check: a CodeQuery must be equal to the parsed one, a
// string must be the whole error text.
struct ParseCase {
  std::string text;
  std::variant<CodeQuery, std::string> want;  // the query or the message
};

// Positions start at 0 and count characters, not bytes. In the row with é the literal takes 21 to
// 23 and the @ stands at 25, although it is the byte at offset 26. An invalid byte counts as one
// character and is shown as the replacement character.
TEST(CodeQueryLanguage, ParsesOrRefusesWithTheExactMessage) {
  const std::vector<ParseCase> cases = {
      // The four forms.
      {R"(items where kind = "fn")", CodeQuery{ItemsWhere{{{P::Kind::Kind, "fn"}}}}},
      {R"(items where kind="fn")", CodeQuery{ItemsWhere{{{P::Kind::Kind, "fn"}}}}},
      {"items where has_attr \"deprecated\" and references type \"a::B\"\nand kind = \"struct\"",
       CodeQuery{ItemsWhere{{{P::Kind::HasAttr, "deprecated"}, {P::Kind::References, "a::B"}, {P::Kind::Kind, "struct"}}}}},
      {R"(items where has_attr "")", CodeQuery{ItemsWhere{{{P::Kind::HasAttr, ""}}}}},
      {"items where has_attr \"two\nlines and where\"", CodeQuery{ItemsWhere{{{P::Kind::HasAttr, "two\nlines and where"}}}}},
      {R"(impls of trait "std::fmt::Display")", CodeQuery{ImplsOfTrait{"std::fmt::Display"}}},
      {R"(fns whose return type is "Foo")", CodeQuery{FnsReturning{"Foo"}}},
      {R"(items in crate "my-crate" reachable from item "my_crate::run")",
       CodeQuery{ItemsReachable{"my-crate", "my_crate::run"}}},
      {"\u3000items\u00a0where\u2028kind\u0085=\t\"fn\"", CodeQuery{ItemsWhere{{{P::Kind::Kind, "fn"}}}}},
      // Lexical errors, which win over any syntax error.
      {R"(items where kind = 1)", "unexpected character '1' at position 19"},
      {R"(items where kind = "fn" # x)", "unexpected character '#' at position 24"},
      {R"(# items)", "unexpected character '#' at position 0"},
      {R"(items where has_attr "é" @)", "unexpected character '@' at position 25"},
      {R"(items where has_attr "日本語" ?)", "unexpected character '?' at position 27"},
      {"items \\", "unexpected character '\\\\' at position 6"},
      {"items '", "unexpected character '\\'' at position 6"},
      {"items \x01", "unexpected character '\\u{1}' at position 6"},
      {"items é", "unexpected character 'é' at position 6"},
      {"items \xff", "unexpected character '\xef\xbf\xbd' at position 6"},
      {R"(items where kind = "fn)", "unterminated string literal"},
      {R"(items where kind = ")", "unterminated string literal"},
      {R"(items where kind = "a\b" and)", "string escapes are not supported in v0; use a literal string"},
      {R"(fns whose "a\)", "string escapes are not supported in v0; use a literal string"},
      // Syntax errors.
      {"", "empty query"},
      {"  \n\t \r\n ", "empty query"},
      {R"(Items where kind = "fn")", "query must start with 'items', 'impls', or 'fns'; got Ident(\"Items\")"},
      {R"("items")", "query must start with 'items', 'impls', or 'fns'; got StringLit(\"items\")"},
      {"= items", "query must start with 'items', 'impls', or 'fns'; got Eq"},
      {"items", "expected 'where' or 'in' after 'items', got EOF"},
      {"items of", "expected 'where' or 'in' after 'items', got Of"},
      {"items where", "expected predicate, got EOF"},
      {R"(items where kind = "fn" and)", "expected predicate, got EOF"},
      {R"(items where name = "x")", "expected 'kind', 'references', or 'has_attr' predicate, got Ident(\"name\")"},
      {R"(items where kind = "fn" and and)", "expected 'kind', 'references', or 'has_attr' predicate, got And"},
      {R"(items where kind = "fn" or has_attr "x")", "unexpected token Ident(\"or\") after query"},
      {R"(items where kind = "fn" "x")", "unexpected token StringLit(\"x\") after query"},
      {R"(items where kind "fn")", "expected Eq, got StringLit(\"fn\")"},
      {"items where kind", "expected Eq, got EOF"},
      {"items where kind =", "expected string literal, got EOF"},
      {R"(items where references "T")", "expected Type, got StringLit(\"T\")"},
      {R"(items where has_attr deprecated)", "expected string literal, got Ident(\"deprecated\")"},
      {R"(items where has_attr kind)", "expected string literal, got Kind"},
      {"items in crate foo", "expected string literal, got Ident(\"foo\")"},
      {R"(items in "c")", "expected Crate, got StringLit(\"c\")"},
      {R"(items in crate "c" reachable item "x")", "expected From, got Item"},
      {R"(items in crate "c" reachable from item)", "expected string literal, got EOF"},
      {"impls", "expected Of, got EOF"},
      {"impls trait", "expected Of, got Trait"},
      {R"(impls of trait "T" and)", "unexpected token And after query"},
      {R"(fns whose return type "Foo")", "expected Is, got StringLit(\"Foo\")"},
      {"fns whose return is", "expected Type, got Is"},
      {"fns whose return type is", "expected string literal, got EOF"},
      {R"(items where has_attr "a	b
c")", CodeQuery{ItemsWhere{{{P::Kind::HasAttr, "a\tb\nc"}}}}},
      {R"(items where kind = "fn" has_attr "a	b")", "unexpected token HasAttr after query"},
      {R"(items where kind = "x" "a	b")", "unexpected token StringLit(\"a\\tb\") after query"},
      {"items where kind = \"x\" \"\x01\u200b\u00e9\"", "unexpected token StringLit(\"\\u{1}\\u{200b}\u00e9\") after query"},
  };
  for (const auto& c : cases) {
    auto got = read_code_query(c.text);
    // The pointer is null when the row holds a message, which sends it to the branch for refused
    // queries.
    if (const auto* want = std::get_if<CodeQuery>(&c.want)) {
      // The streamed part runs only when the assertion fails, so error() is not called on a result
      // that holds a query.
      ASSERT_TRUE(got.has_value()) << c.text << " -> " << got.error();
      EXPECT_EQ(*got, *want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), std::get<std::string>(c.want)) << c.text;
    }
  }
}

// A keyword must match a whole word in exact case. Items, items_ and where2 are therefore plain
// identifiers, and a lone underscore is one too.
TEST(CodeQueryLanguage, KeywordsAreExactAndTokensCompareByText) {
  auto tokens = tokenize_code_query("items Items items_ _ where2 is");
  ASSERT_TRUE(tokens.has_value());
  // Keyword tokens carry an empty text, since their kind says it all; identifiers keep their
  // spelling.
  const std::vector<QueryToken> want = {{QueryTokenKind::Items, ""},  {QueryTokenKind::Ident, "Items"},
                                        {QueryTokenKind::Ident, "items_"}, {QueryTokenKind::Ident, "_"},
                                        {QueryTokenKind::Ident, "where2"}, {QueryTokenKind::Is, ""}};
  EXPECT_EQ(*tokens, want);
  // Equality needs both parts: the same text under another kind differs, and so does the same kind
  // with another text.
  EXPECT_FALSE((QueryToken{QueryTokenKind::Ident, "a"} == QueryToken{QueryTokenKind::StringLit, "a"}));
  EXPECT_FALSE((QueryToken{QueryTokenKind::Ident, "a"} == QueryToken{QueryTokenKind::Ident, "b"}));
}

// Covers the limit from both sides and the cost of long inputs: one character too many, a text
// near the limit made of wide characters, thousands of chained predicates, and runs that fail on
// the first or the last character.
TEST(CodeQueryLanguage, HostileInputIsRefusedOrReadInLinearTime) {
  // Text past the limit is refused before it is read.
  const std::string huge(kMaxCodeQueryChars + 1, ' ');
  auto refused = read_code_query(huge);
  // The text is all spaces, so reading it would give "empty query"; getting the length message
  // instead shows that the limit is checked first.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "query is too long (65537 characters; the limit is 65536)");
  // The limit counts characters: as many three-byte characters pass.
  std::string wide = R"(items where has_attr ")";
  while (wide.size() < 3 * (kMaxCodeQueryChars - 30)) wide += "\u65e5";
  // The loop measures bytes. Starting from 22 it stops after 65499 wide characters, so with this
  // closing quote the query has 65522 characters, under the limit of 65536, but 196520 bytes. A
  // limit on bytes would refuse it.
  wide += '"';
  auto accepted = read_code_query(wide);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();

  // A long chain of predicates parses without recursion.
  std::string chain = R"(items where has_attr "a")";
  while (chain.size() + 24 < kMaxCodeQueryChars) chain += R"( and has_attr "a")";
  // The chain starts at 24 characters and each link adds 17, so the loop stops after 3853 links at
  // 65525 characters, still within the limit.
  auto long_chain = read_code_query(chain);
  ASSERT_TRUE(long_chain.has_value());
  // One predicate from the start and 3853 from the links make 3854. The bound is lower, so small
  // changes to the limit or the link text do not break the test.
  EXPECT_GT(std::get<ItemsWhere>(*long_chain).predicates.size(), 3000u);

  // Bracket-like nesting means nothing to the language: the first stray
  // character is the answer.
  EXPECT_EQ(read_code_query(std::string(1000, '(')).error(), "unexpected character '(' at position 0");
  // An unterminated literal across the whole limit ends the scan once.
  EXPECT_EQ(read_code_query("\"" + std::string(kMaxCodeQueryChars - 1, 'x')).error(), "unterminated string literal");
}

}  // namespace
}  // namespace tamrow::rust_indexer
