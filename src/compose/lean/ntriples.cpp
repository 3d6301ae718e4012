/*
 * Parses N-Triples text into triples, one line at a time. parse_ntriples checks the encoding,
 * splits the lines and skips blank and comment lines; parse_line then asks a LineReader for three
 * terms and the closing dot. The reader's methods share one cursor, so each must leave it just
 * past what it consumed for the next to start correctly. The first bad line fails the whole parse,
 * and the error carries its line number.
 */
#include "compose/lean/ntriples.hpp"

#include "base/text.hpp"

#include <fmt/core.h>

#include <cctype>
#include <optional>

namespace tamrow::compose::lean {
namespace {

class LineReader {
 public:
  // Keeps only a view, so the line's text must outlive the reader; the terms it gives own their
  // strings.
  explicit LineReader(std::string_view line) : s_(line) {}

  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  bool at_end() const { return pos_ >= s_.size(); }
  // The '\0' at the end matches no expected character, so callers can compare without a separate
  // end check.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  Res<Term> term() {
    skip_space();
    switch (peek()) {
      case '<': {
        auto v = iri_ref();
        if (!v) return tl::unexpected(v.error());
        return iri(std::move(*v));
      }
      case '_': return blank_node();
      case '"': return literal_term();
      default: return fail("expected an IRI, a blank node or a literal");
    }
  }

  Status end_of_triple() {
    skip_space();
    if (peek() != '.') return fail("expected '.' at the end of a triple");
    ++pos_;
    skip_space();
    // A comment may follow the dot, but a second triple on the same line is an error.
    if (!at_end() && peek() != '#') return fail("unexpected text after '.'");
    return {};
  }

 private:
  Res<std::string> iri_ref() {
    ++pos_;  // '<'
    std::string out;
    while (true) {
      if (at_end()) return fail("unterminated IRI");
      char c = s_[pos_++];
      if (c == '>') break;
      if (c == '\\') {
        auto cp = unicode_escape();
        if (!cp) return tl::unexpected(cp.error());
        text::append_utf8(out, *cp);
        continue;
      }
      // The unsigned cast matters: where char is signed, UTF-8 bytes above 0x7F would be negative
      // and be refused as control characters.
      if (static_cast<unsigned char>(c) <= 0x20 || c == '<' || c == '"' || c == '{' || c == '}' ||
          c == '|' || c == '^' || c == '`')
        return failf("character {:#04x} not allowed in an IRI", static_cast<unsigned char>(c));
      out += c;
    }
    // Any colon passes as the sign of a scheme: "a:b" is accepted and "a/b" is not.
    if (out.find(':') == std::string::npos) return failf("relative IRI <{}>", out);
    return out;
  }

  Res<Term> blank_node() {
    if (s_.substr(pos_, 2) != "_:") return fail("expected '_:'");
    pos_ += 2;
    // The label stops at a dot unless more label follows it: "_:a.b ." gives "a.b", while "_:a."
    // gives "a" and leaves the dot for end_of_triple.
    std::size_t start = pos_;
    while (!at_end() && peek() != ' ' && peek() != '\t' && peek() != '.') ++pos_;
    // A label may hold dots but not end with one.
    while (pos_ < s_.size() && s_[pos_] == '.' && pos_ + 1 < s_.size() && s_[pos_ + 1] != ' ' &&
           s_[pos_ + 1] != '\t') {
      ++pos_;
      while (!at_end() && peek() != ' ' && peek() != '\t' && peek() != '.') ++pos_;
    }
    if (pos_ == start) return fail("empty blank node label");
    return blank(std::string(s_.substr(start, pos_ - start)));
  }

  Res<char32_t> unicode_escape() {
    if (at_end()) return fail("unterminated escape");
    char kind = s_[pos_++];
    std::size_t digits = kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (digits == 0) return failf("unknown escape \\{}", kind);
    // Checked up front so that the digit loop can index without testing for the end.
    if (pos_ + digits > s_.size()) return fail("short \\u escape");
    char32_t cp = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      char c = s_[pos_++];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return fail("bad hex digit in \\u escape");
      cp = cp * 16 + static_cast<char32_t>(d);
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return failf("escape names no Unicode scalar value (U+{:X})", static_cast<unsigned>(cp));
    return cp;
  }

  Res<Term> literal_term() {
    ++pos_;  // '"'
    std::string lexical;
    while (true) {
      if (at_end()) return fail("unterminated literal");
      char c = s_[pos_++];
      if (c == '"') break;
      if (c == '\\') {
        if (at_end()) return fail("unterminated escape");
        // Looked at but not consumed, because unicode_escape must read the 'u' or 'U' itself.
        char e = s_[pos_];
        const char* simple = nullptr;
        switch (e) {
          case 't': simple = "\t"; break;
          case 'b': simple = "\b"; break;
          case 'n': simple = "\n"; break;
          case 'r': simple = "\r"; break;
          case 'f': simple = "\f"; break;
          case '"': simple = "\""; break;
          case '\'': simple = "'"; break;
          case '\\': simple = "\\"; break;
          default: break;
        }
        if (simple) {
          ++pos_;
          lexical += simple;
          continue;
        }
        auto cp = unicode_escape();
        if (!cp) return tl::unexpected(cp.error());
        text::append_utf8(lexical, *cp);
        continue;
      }
      lexical += c;
    }
    // No space is skipped here: in "a" @en the literal ends as a plain one, and the '@' then fails
    // where the dot is expected.
    if (peek() == '@') {
      ++pos_;
      std::size_t start = pos_;
      while (!at_end() && (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '-')) ++pos_;
      if (pos_ == start) return fail("empty language tag");
      return lang_literal(std::move(lexical), s_.substr(start, pos_ - start));
    }
    // The cursor never passes the end of the line, and substr at exactly the end gives an empty
    // view instead of throwing.
    if (s_.substr(pos_, 2) == "^^") {
      pos_ += 2;
      if (peek() != '<') return fail("expected a datatype IRI after ^^");
      auto dt = iri_ref();
      if (!dt) return tl::unexpected(dt.error());
      return literal(std::move(lexical), *dt);
    }
    return literal(std::move(lexical));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

Res<Triple> parse_line(std::string_view line) {
  LineReader r(line);
  auto s = r.term();
  if (!s) return tl::unexpected(s.error());
  if (s->kind == TermKind::Literal) return fail("a literal cannot be a subject");
  auto p = r.term();
  if (!p) return tl::unexpected(p.error());
  if (p->kind != TermKind::Iri) return fail("a predicate must be an IRI");
  auto o = r.term();
  if (!o) return tl::unexpected(o.error());
  auto end = r.end_of_triple();
  if (!end) return tl::unexpected(end.error());
  return Triple{std::move(*s), std::move(*p), std::move(*o)};
}

}  // namespace

Res<std::vector<Triple>> parse_ntriples(std::string_view text) {
  // Checked once for the whole text, so the reader can copy raw bytes into terms without decoding
  // them.
  if (!text::is_valid_utf8(text)) return fail("N-Triples text is not valid UTF-8");
  std::vector<Triple> out;
  std::size_t line_no = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so the number in an error matches the
    // input, starting from 1.
    ++line_no;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline. Without this test npos + 1 would wrap to 0 and the same
    // text would be parsed forever.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Accepts CRLF line ends; a '\r' left in place would be refused as text after the dot.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    auto t = parse_line(line);
    if (!t) return tl::unexpected(std::move(t.error()).context(fmt::format("line {}", line_no)));
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace tamrow::compose::lean
