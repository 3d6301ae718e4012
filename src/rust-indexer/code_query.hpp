#pragma once
// The code query language: a small text language for structural questions
// about a workspace's Rust code graph.
//
//   items where kind = "fn" and has_attr "deprecated" and references type "Foo"
//   items in crate "my-crate" reachable from item "my_crate::run"
//   impls of trait "std::fmt::Display"
//   fns whose return type is "Foo"
//
// The whole text is tokenised before parsing, so a lexical error anywhere
// wins over every syntax error. Positions in messages count characters
// (code points), not bytes. Nothing nests, so parsing is one loop without
// recursion; the text is bounded by kMaxCodeQueryChars so that a client
// cannot make the evaluation test an unbounded list of predicates.

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamrow::rust_indexer {

// In the order of their ordinals; messages show the enumerator's name.
enum class QueryTokenKind : std::uint8_t {
  Items, Where, And, Kind, References, Type, HasAttr, In, Crate, Reachable, From, Item,
  Impls, Of, Trait, Fns, Whose, Return, Is, Eq, StringLit, Ident
};

struct QueryToken {
  QueryTokenKind kind = QueryTokenKind::Items;
  std::string text;  // StringLit and Ident only

  // Kinds equal and, for StringLit and Ident, texts equal byte for byte.
  bool operator==(const QueryToken& other) const;
};

// `Where`, `HasAttr`, `Eq`, `StringLit("a b")`, `Ident("foo")`: texts in
// double quotes with \t \r \n \0 \" \\ escaped and other non-printable
// characters as \u{hex}.
std::string display_query_token(const QueryToken& token);

struct QueryPredicate {
  enum class Kind { Kind, References, HasAttr };
  Kind kind = Kind::Kind;
  std::string text;
  bool operator==(const QueryPredicate&) const = default;
};

struct ItemsWhere {
  std::vector<QueryPredicate> predicates;  // one or more, all must hold
  bool operator==(const ItemsWhere&) const = default;
};
struct ItemsReachable {
  std::string crate_name;
  std::string item_path;
  bool operator==(const ItemsReachable&) const = default;
};
struct ImplsOfTrait {
  std::string trait_path;
  bool operator==(const ImplsOfTrait&) const = default;
};
struct FnsReturning {
  std::string type_path;
  bool operator==(const FnsReturning&) const = default;
};
using CodeQuery = std::variant<ItemsWhere, ItemsReachable, ImplsOfTrait, FnsReturning>;

// The longest query text, in characters: far beyond any query a person
// writes, and small enough that its predicates stay cheap to evaluate.
inline constexpr std::size_t kMaxCodeQueryChars = 64 * 1024;

// The tokens of `text`, or the lexer's message ("unexpected character '#'
// at position 24", "unterminated string literal", ...). Bytes that are not
// UTF-8 stand for U+FFFD, which starts no token.
Result<std::vector<QueryToken>, std::string> tokenize_code_query(std::string_view text);

// The query the tokens spell, or the parser's message ("empty query",
// "expected Eq, got StringLit(\"fn\")", ...).
Result<CodeQuery, std::string> parse_code_query(std::span<const QueryToken> tokens);

// Both steps.
Result<CodeQuery, std::string> read_code_query(std::string_view text);

}  // namespace tamrow::rust_indexer
