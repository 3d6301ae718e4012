/*
 * Reads a small text query language in two passes: the text is cut into tokens, then a parser
 * walks them from left to right, picks the query form from the first token and never steps back.
 * The parsing functions share one cursor, held in Parser, and each continues where the one before
 * stopped. The first error ends the reading and is returned as text, with tokens in their display
 * form. Unknown words pass the first pass as identifiers; the parser refuses them, since no query
 * form accepts one.
 */
#include "rust-indexer/code_query.hpp"

#include "base/json_read.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace tamrow::rust_indexer {

namespace {

using K = QueryTokenKind;

// Indexed by the numeric value of QueryTokenKind, so the order here must be that of the
// enumerators. A new kind needs its name at the matching place, or error messages would name the
// wrong token.
constexpr std::array<std::string_view, 22> kKindNames = {
    "Items", "Where", "And", "Kind", "References", "Type", "HasAttr", "In", "Crate", "Reachable", "From",
    "Item",  "Impls", "Of",  "Trait", "Fns",       "Whose", "Return", "Is", "Eq",   "StringLit", "Ident"};

struct Keyword {
  std::string_view word;
  QueryTokenKind kind;
};
// Matched exactly, case included: "Items" is an identifier. Eq, StringLit and Ident are missing
// because they have no word of their own.
constexpr std::array<Keyword, 19> kKeywords = {{
    {"items", K::Items},     {"where", K::Where},         {"and", K::And},     {"kind", K::Kind},
    {"references", K::References}, {"type", K::Type},     {"has_attr", K::HasAttr}, {"in", K::In},
    {"crate", K::Crate},     {"reachable", K::Reachable}, {"from", K::From},   {"item", K::Item},
    {"impls", K::Impls},     {"of", K::Of},               {"trait", K::Trait}, {"fns", K::Fns},
    {"whose", K::Whose},     {"return", K::Return},       {"is", K::Is},
}};

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ident_char(char32_t c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// Characters a terminal would not show as themselves: controls, separators
// other than the plain space, and the invisible format characters.
bool is_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return true;
  if (c == 0xad || c == 0x61c || c == 0x180e || c == 0xfeff) return true;
  if ((c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f)) return true;
  if (c >= 0xfff9 && c <= 0xfffb) return true;
  if ((c >= 0xe000 && c <= 0xf8ff) || c >= 0xf0000) return true;  // private use
  return false;
}

// One character as it appears between the quotes of a display form. What
// prints is measured by is_unprintable above, not by json::debug_quoted's
// Unicode categories, so display forms stay as they were.
void append_escaped(std::string& out, char32_t c, char quote) {
  // A true result means the character has already been written, so nothing more may be appended
  // for it.
  if (tamrow::json::append_debug_escape(out, c, static_cast<char32_t>(quote))) return;
  if (is_unprintable(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    return;
  }
  text::append_utf8(out, c);
}

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const text::Decoded d = text::decode_next(s, i);
    append_escaped(out, d.cp, '"');
    i += d.length;
  }
  out += '"';
  return out;
}

std::string quoted_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out += '\'';
  return out;
}

// Leaves the text empty, which suits the kinds whose text operator== ignores.
QueryToken fixed(QueryTokenKind k) { return QueryToken{k, {}}; }

// The parser's state: the tokens and the index of the next one.
struct Parser {
  // Only a view: the tokens must outlive the parser.
  std::span<const QueryToken> tokens;
  std::size_t pos = 0;

  bool at_end() const { return pos >= tokens.size(); }
  // Has no bounds check; callers test at_end() first.
  const QueryToken& peek() const { return tokens[pos]; }
};

// The cursor moves past the token even when it is the wrong one. That works because callers give
// up on an error and never try another reading from the same place.
Result<void, std::string> expect_query_token(Parser& p, QueryTokenKind kind) {
  const QueryToken want = fixed(kind);
  if (p.at_end()) return tl::unexpected(fmt::format("expected {}, got EOF", display_query_token(want)));
  const QueryToken& got = p.tokens[p.pos++];
  if (!(got == want))
    return tl::unexpected(fmt::format("expected {}, got {}", display_query_token(want), display_query_token(got)));
  return {};
}

Result<std::string, std::string> expect_query_string(Parser& p) {
  if (p.at_end()) return tl::unexpected(std::string("expected string literal, got EOF"));
  const QueryToken& got = p.tokens[p.pos++];
  if (got.kind != K::StringLit)
    return tl::unexpected(fmt::format("expected string literal, got {}", display_query_token(got)));
  return got.text;
}

// Stops at the first mismatch, so the error names the earliest token that breaks the expected
// order.
Result<void, std::string> expect_all(Parser& p, std::initializer_list<QueryTokenKind> kinds) {
  for (QueryTokenKind k : kinds)
    if (auto ok = expect_query_token(p, k); !ok) return ok;
  return {};
}

// Reads one of three forms: kind = "x", references type "x" or has_attr "x". The switch takes only
// the words before the string; the string itself is read once, after it, for all three.
Result<QueryPredicate, std::string> parse_query_predicate(Parser& p) {
  if (p.at_end()) return tl::unexpected(std::string("expected predicate, got EOF"));
  QueryPredicate out;
  switch (p.peek().kind) {
    case K::Kind:
      ++p.pos;
      if (auto ok = expect_query_token(p, K::Eq); !ok) return tl::unexpected(ok.error());
      out.kind = QueryPredicate::Kind::Kind;
      break;
    case K::References:
      ++p.pos;
      if (auto ok = expect_query_token(p, K::Type); !ok) return tl::unexpected(ok.error());
      out.kind = QueryPredicate::Kind::References;
      break;
    case K::HasAttr:
      ++p.pos;
      out.kind = QueryPredicate::Kind::HasAttr;
      break;
    default:
      return tl::unexpected(fmt::format("expected 'kind', 'references', or 'has_attr' predicate, got {}",
                                        display_query_token(p.peek())));
  }
  auto text = expect_query_string(p);
  if (!text) return tl::unexpected(text.error());
  out.text = std::move(*text);
  return out;
}

// Called with "items" already consumed. The next token decides between a list of predicates and
// the fixed phrase in crate "a" reachable from item "b".
Result<CodeQuery, std::string> parse_items(Parser& p) {
  if (p.at_end()) return tl::unexpected(std::string("expected 'where' or 'in' after 'items', got EOF"));
  const QueryToken& second = p.tokens[p.pos++];
  if (second.kind == K::Where) {
    ItemsWhere q;
    while (true) {
      auto pred = parse_query_predicate(p);
      if (!pred) return tl::unexpected(pred.error());
      q.predicates.push_back(std::move(*pred));
      // Any token but "and" ends the list and stays unread, for parse_code_query to refuse as left
      // over. After an "and" another predicate is required, so a query ending in "and" fails with
      // "expected predicate, got EOF".
      if (p.at_end() || p.peek().kind != K::And) break;
      ++p.pos;
    }
    return q;
  }
  if (second.kind == K::In) {
    ItemsReachable q;
    if (auto ok = expect_query_token(p, K::Crate); !ok) return tl::unexpected(ok.error());
    auto crate = expect_query_string(p);
    if (!crate) return tl::unexpected(crate.error());
    if (auto ok = expect_all(p, {K::Reachable, K::From, K::Item}); !ok) return tl::unexpected(ok.error());
    auto item = expect_query_string(p);
    if (!item) return tl::unexpected(item.error());
    q.crate_name = std::move(*crate);
    q.item_path = std::move(*item);
    return q;
  }
  return tl::unexpected(
      fmt::format("expected 'where' or 'in' after 'items', got {}", display_query_token(second)));
}

}  // namespace

// Text counts only for string literals and identifiers; for other kinds the kind alone decides,
// which is what expect_query_token relies on.
bool QueryToken::operator==(const QueryToken& other) const {
  if (kind != other.kind) return false;
  return (kind != K::StringLit && kind != K::Ident) || text == other.text;
}

// A string literal x is shown as StringLit("x"), while a keyword or the equals sign is shown by
// its kind name alone.
std::string display_query_token(const QueryToken& token) {
  const std::string_view name = kKindNames[static_cast<std::size_t>(token.kind)];
  if (token.kind == K::StringLit || token.kind == K::Ident) return fmt::format("{}({})", name, quoted_text(token.text));
  return std::string(name);
}

// The limit counts characters, not bytes, and is checked before any token is made.
Result<std::vector<QueryToken>, std::string> tokenize_code_query(std::string_view text) {
  if (const std::size_t chars = text::count_chars(text); chars > kMaxCodeQueryChars)
    return tl::unexpected(
        fmt::format("query is too long ({} characters; the limit is {})", chars, kMaxCodeQueryChars));
  std::vector<QueryToken> tokens;
  std::size_t byte = 0;
  // Kept apart from `byte` because errors report characters: in "é" ? the question mark is at byte
  // 5 but at position 4.
  std::size_t index = 0;  // of the character at `byte`
  auto next = [&]() {
    const text::Decoded d = text::decode_next(text, byte);
    byte += d.length;
    ++index;
    return d.cp;
  };
  while (byte < text.size()) {
    const std::size_t start_byte = byte;
    const std::size_t start_index = index;
    const char32_t c = next();
    if (text::is_white_space(c)) continue;
    if (c == '"') {
      // Byte offset just after the opening quote. With `end` at the closing quote the substring
      // leaves out both, and "" gives a literal with empty text.
      const std::size_t content = byte;
      std::optional<std::size_t> end;
      while (byte < text.size()) {
        const std::size_t here = byte;
        const char32_t s = next();
        // A backslash is refused anywhere in a literal, so a literal can hold neither a backslash
        // nor a double quote.
        if (s == '\\') return tl::unexpected(std::string("string escapes are not supported in v0; use a literal string"));
        if (s == '"') {
          end = here;
          break;
        }
      }
      if (!end) return tl::unexpected(std::string("unterminated string literal"));
      tokens.push_back(QueryToken{K::StringLit, std::string(text.substr(content, *end - content))});
      continue;
    }
    if (c == '=') {
      tokens.push_back(fixed(K::Eq));
      continue;
    }
    // A word runs as far as it can before the keyword lookup, so "items_x" is one identifier, and
    // kind="fn" needs no spaces. Digits may follow but not start a word. A letter outside ASCII
    // ends the word and is then refused: "café" fails at position 3.
    if (is_ascii_letter(c) || c == '_') {
      // Identifier characters are ASCII, one byte each.
      while (byte < text.size() && is_ident_char(static_cast<unsigned char>(text[byte]))) {
        ++byte;
        ++index;
      }
      const std::string_view word = text.substr(start_byte, byte - start_byte);
      std::optional<QueryTokenKind> keyword;
      for (const Keyword& k : kKeywords)
        if (k.word == word) keyword = k.kind;
      tokens.push_back(keyword ? fixed(*keyword) : QueryToken{K::Ident, std::string(word)});
      continue;
    }
    // Uses the saved index, since next() has already moved past the character.
    return tl::unexpected(fmt::format("unexpected character {} at position {}", quoted_char(c), start_index));
  }
  return tokens;
}

Result<CodeQuery, std::string> parse_code_query(std::span<const QueryToken> tokens) {
  Parser p{tokens, 0};
  if (p.at_end()) return tl::unexpected(std::string("empty query"));
  const QueryToken& first = p.tokens[p.pos++];
  // Starts as a default query; each case that reaches its break has replaced it.
  Result<CodeQuery, std::string> query;
  switch (first.kind) {
    case K::Items:
      query = parse_items(p);
      break;
    case K::Impls: {
      if (auto ok = expect_all(p, {K::Of, K::Trait}); !ok) return tl::unexpected(ok.error());
      auto path = expect_query_string(p);
      if (!path) return tl::unexpected(path.error());
      query = ImplsOfTrait{std::move(*path)};
      break;
    }
    case K::Fns: {
      if (auto ok = expect_all(p, {K::Whose, K::Return, K::Type, K::Is}); !ok) return tl::unexpected(ok.error());
      auto path = expect_query_string(p);
      if (!path) return tl::unexpected(path.error());
      query = FnsReturning{std::move(*path)};
      break;
    }
    default:
      return tl::unexpected(
          fmt::format("query must start with 'items', 'impls', or 'fns'; got {}", display_query_token(first)));
  }
  // Only parse_items can leave an error here; the other cases return theirs at once.
  if (!query) return query;
  // The whole input must be used: a second string after a complete query is an error, not ignored.
  if (!p.at_end()) return tl::unexpected(fmt::format("unexpected token {} after query", display_query_token(p.peek())));
  return query;
}

// The parser only views `tokens`, so the vector is kept in a local until parsing is done.
Result<CodeQuery, std::string> read_code_query(std::string_view text) {
  auto tokens = tokenize_code_query(text);
  if (!tokens) return tl::unexpected(std::move(tokens.error()));
  return parse_code_query(*tokens);
}

}  // namespace tamrow::rust_indexer
