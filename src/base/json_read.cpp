/*
 * Decodes JSON into typed values by having a source drive a visitor. TextSource reads straight
 * from the text, while TreeSource replays a value already buffered as nodes. The read functions
 * wrap their target in a visitor and call the source method that says which containers are
 * acceptable; a visitor accepts a kind of value by overriding its method and refuses the others
 * through the defaults. Tagged enums are buffered first, because the tag may follow the members
 * that depend on it. Errors made by visitors carry no position, and the text source adds one as
 * they pass through.
 */
#include "base/json_read.hpp"

#include "base/json_source.hpp"
#include "base/text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tamrow::json {

// ---- messages --------------------------------------------------------------

namespace {

// Characters a Rust string literal shows as \u{..}: controls, separators
// other than the plain space, format, private-use, unassigned code points.
bool needs_debug_escape(std::uint32_t cp, bool first) {
  // The plain space belongs to the space separators refused below, so it has to be let through
  // first.
  if (cp == ' ') return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      break;
  }
  // A combining mark at the very start would attach itself to the opening quote when shown, so it
  // is escaped there and left alone further on.
  return first && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
}

// Callers deal with an empty list before coming here. Three names give "one of `a`, `b`, `c`",
// while two give "`a` or `b`".
std::string join_names(const std::vector<std::string>& names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

// Returns true when it wrote an escape. On false `out` is untouched and the caller must write the
// character itself. Only the quote passed in is escaped, so the other kind of quote stays as it
// is.
bool append_debug_escape(std::string& out, char32_t c, char32_t quote) {
  switch (c) {
    case U'\t': out += "\\t"; return true;
    case U'\r': out += "\\r"; return true;
    case U'\n': out += "\\n"; return true;
    case U'\\': out += "\\\\"; return true;
    case 0: out += "\\0"; return true;
    default: break;
  }
  if (c != quote) return false;
  out += '\\';
  text::append_utf8(out, c);
  return true;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  bool first = true;
  for (std::size_t i = 0; i < s.size();) {
    const text::Decoded d = text::decode_next(s, i);
    const std::uint32_t cp = d.cp;
    const std::size_t n = d.length;
    if (!d.valid) {  // not UTF-8: show the byte rather than guess
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Moves on by a single byte, so that valid text right after a bad byte is still decoded and
      // shown.
      ++i;
      first = false;
      continue;
    }
    if (!append_debug_escape(out, cp)) {
      if (needs_debug_escape(cp, first))
        out += fmt::format("\\u{{{:x}}}", cp);
      else
        out.append(s, i, n);
    }
    i += n;
    first = false;
  }
  out += '"';
  return out;
}

std::string Unexpected::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", b ? "true" : "false");
    case Kind::Unsigned: return fmt::format("integer `{}`", u);
    case Kind::Signed: return fmt::format("integer `{}`", i);
    case Kind::Float: return fmt::format("floating point `{}`", format_f64(f));
    case Kind::Str: return "string " + debug_quoted(s);
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
    case Kind::UnitVariant: return "unit variant";
  }
  return "value";
}

// Leaves `line` at 0, which marks the error as having no position. TextSource::fixed relies on
// that to know it may fill one in.
JsonError custom_error(std::string text) {
  JsonError e;
  e.category = JsonError::Category::Data;
  e.text = std::move(text);
  return e;
}
// For a value of the wrong kind. Reading 5 as a boolean gives "invalid type: integer `5`, expected
// a boolean".
JsonError invalid_type(const Unexpected& found, std::string_view expected) {
  return custom_error(fmt::format("invalid type: {}, expected {}", found.describe(), expected));
}
// For a value of the right kind but outside what is accepted, such as 300 read with a maximum of
// 255 and the name "u8": "invalid value: integer `300`, expected u8".
JsonError invalid_value(const Unexpected& found, std::string_view expected) {
  return custom_error(fmt::format("invalid value: {}, expected {}", found.describe(), expected));
}
JsonError invalid_length(std::size_t len, std::string_view expected) {
  return custom_error(fmt::format("invalid length {}, expected {}", len, expected));
}
JsonError missing_field(std::string_view name) { return custom_error(fmt::format("missing field `{}`", name)); }
JsonError duplicate_field(std::string_view name) { return custom_error(fmt::format("duplicate field `{}`", name)); }
JsonError unknown_field(std::string_view name, const std::vector<std::string>& expected) {
  if (expected.empty()) return custom_error(fmt::format("unknown field `{}`, there are no fields", name));
  return custom_error(fmt::format("unknown field `{}`, expected {}", name, join_names(expected)));
}
JsonError unknown_variant(std::string_view name, const std::vector<std::string>& expected) {
  if (expected.empty()) return custom_error(fmt::format("unknown variant `{}`, there are no variants", name));
  return custom_error(fmt::format("unknown variant `{}`, expected {}", name, join_names(expected)));
}

// ---- Visitor defaults ------------------------------------------------------

namespace {
// Sets the kind only. For a kind that carries a value, the caller must fill the matching member
// before describe reads it.
Unexpected found(Unexpected::Kind k) {
  Unexpected u;
  u.kind = k;
  return u;
}
}  // namespace

// The defaults refuse whatever they are given, naming both the value found and the visitor's
// expecting(). A visitor therefore overrides only the kinds it accepts.
JStatus Visitor::visit_null() { return jfail(invalid_type(found(Unexpected::Kind::Null), expecting())); }
JStatus Visitor::visit_bool(bool v) {
  auto u = found(Unexpected::Kind::Bool);
  u.b = v;
  return jfail(invalid_type(u, expecting()));
}
JStatus Visitor::visit_u64(std::uint64_t v) {
  auto u = found(Unexpected::Kind::Unsigned);
  u.u = v;
  return jfail(invalid_type(u, expecting()));
}
JStatus Visitor::visit_i64(std::int64_t v) {
  auto u = found(Unexpected::Kind::Signed);
  u.i = v;
  return jfail(invalid_type(u, expecting()));
}
JStatus Visitor::visit_f64(double v) {
  auto u = found(Unexpected::Kind::Float);
  u.f = v;
  return jfail(invalid_type(u, expecting()));
}
JStatus Visitor::visit_str(std::string_view v) {
  auto u = found(Unexpected::Kind::Str);
  u.s = std::string(v);
  return jfail(invalid_type(u, expecting()));
}
JStatus Visitor::visit_seq(SeqAccess&) { return jfail(invalid_type(found(Unexpected::Kind::Seq), expecting())); }
JStatus Visitor::visit_map(MapAccess&) { return jfail(invalid_type(found(Unexpected::Kind::Map), expecting())); }

// ---- visitors shared by the sources ----------------------------------------

namespace detail {

// The elements have to be walked even though they are thrown away: a text source reaches the
// closing bracket only by reading past them.
JStatus IgnoreVisitor::visit_seq(SeqAccess& seq) {
  return for_each_element(seq, [](Source& e) { return e.skip(); });
}
JStatus IgnoreVisitor::visit_map(MapAccess& map) {
  return for_each_member(map, [](const std::string&, Source& v) { return v.skip(); });
}

// Builds the node tree depth first, with a new visitor for each element whose finished node is
// moved into the parent. How deep this recursion goes is bounded by the source, not here.
JStatus ContentVisitor::visit_seq(SeqAccess& seq) {
  out.type = Node::Type::Arr;
  return for_each_element(seq, [this](Source& e) -> JStatus {
    ContentVisitor inner;
    if (auto r = e.any(inner); !r) return r;
    out.items.push_back(std::move(inner.out));
    return {};
  });
}
JStatus ContentVisitor::visit_map(MapAccess& map) {
  out.type = Node::Type::Obj;
  return for_each_member(map, [this](const std::string& key, Source& v) -> JStatus {
    ContentVisitor inner;
    if (auto r = v.any(inner); !r) return r;
    // Members are kept in input order and repeated keys are kept too, so a record read later from
    // this tree can still report a duplicate field.
    out.members.push_back(NodeMember{key, std::move(inner.out)});
    return {};
  });
}

// A variant name read as an identifier: a string, matched against names.
struct IdentVisitor final : Visitor {
  // Held by reference: the list must outlive the visitor.
  const std::vector<std::string>& names;
  // Means something only after visit_str has succeeded; it also reads 0 before any name has been
  // matched.
  std::size_t index = 0;
  explicit IdentVisitor(const std::vector<std::string>& n) : names(n) {}
  std::string expecting() const override { return "variant identifier"; }
  JStatus visit_str(std::string_view v) override {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == v) {
        index = i;
        return {};
      }
    return jfail(unknown_variant(v, names));
  }
};

struct UnitVisitor final : Visitor {
  std::string expecting() const override { return "unit"; }
  // Null is the only value accepted; the rest fall to the refusing defaults.
  JStatus visit_null() override { return {}; }
};

}  // namespace detail

using detail::ContentVisitor;
using detail::IgnoreVisitor;
using detail::Node;
using detail::NodeMember;

// ---- the text source -------------------------------------------------------
// Positions follow the convention of the JSON readers our peers use: an error
// found while looking at a byte reports that byte's column; an error found
// after consuming input reports the column of the last consumed byte; a
// value that is refused after being read reports where the reading stopped.

namespace {

// The counter starts here and the container that brings it to 0 is refused, so 127 nested levels
// are accepted and the 128th fails.
constexpr int kMaxDepth = 128;

// One object plays source, list access and object access, all on the same cursor. The Source
// returned by next() or value() is this object itself, so a visitor must read each element to its
// end before asking for the next one.
class TextSource final : public Source, SeqAccess, MapAccess {
 public:
  explicit TextSource(std::string_view text, PositionalRecords positional = PositionalRecords::Strict)
      : s_(text), positional_(positional) {}
  PositionalRecords positional_records() const override { return positional_; }

  // The two flags say whether a list or an object may reach the visitor. Scalars are passed on
  // whatever the flags are, and the visitor decides about them. A record allows both, since it may
  // also be written as an array of its fields.
  JStatus any(Visitor& v) override { return deserialize(v, true, true); }
  JStatus scalar(Visitor& v) override { return deserialize(v, false, false); }
  JStatus seq(Visitor& v) override { return deserialize(v, true, false); }
  JStatus map(Visitor& v) override { return deserialize(v, false, true); }
  JStatus record(Visitor& v) override { return deserialize(v, true, true); }
  JStatus skip() override {
    // A skipped value is parsed in full, so malformed text inside an ignored member is still an
    // error.
    IgnoreVisitor v;
    return deserialize(v, true, true);
  }

  JResult<bool> take_null() override {
    // Answers false without consuming more than blanks, so the caller can go on to read the value.
    // Once an `n` is seen the choice is made, and anything but `null` is an error.
    if (ws() != 'n') return false;
    ++i_;
    if (auto r = ident("ull"); !r) return jfail(r.error());
    return true;
  }

  JStatus enumeration(EnumVisitor& v) override;

  // Only whitespace may follow the value.
  JStatus end() {
    // ws() gives -1 at the end of the text, so any byte value here is something left over.
    if (ws() >= 0) return jfail(peek_err(JsonError::Category::Syntax, "trailing characters"));
    return {};
  }

  // SeqAccess
  JResult<Source*> next() override {
    auto c = next_item(']', "a list");
    if (!c) return jfail(c.error());
    // A null pointer means the list is finished. The `]` is left in place for end_seq.
    if (!*c) return nullptr;
    return static_cast<Source*>(this);
  }

  // MapAccess
  JResult<bool> next_key(std::string& key) override {
    auto c = next_item('}', "an object");
    if (!c) return jfail(c.error());
    if (!*c) return false;
    // The quote is checked here because str() expects it to be consumed already.
    if (**c != '"') return jfail(peek_err(JsonError::Category::Syntax, "key must be a string"));
    ++i_;
    if (auto r = str(); !r) return jfail(r.error());
    // Copied out because reading the member's value may overwrite scratch_.
    key = scratch_;
    return true;
  }
  JResult<Source*> value() override {
    // The colon is consumed here, so value() must be called once after each successful next_key.
    if (auto r = colon(); !r) return jfail(r.error());
    return static_cast<Source*>(this);
  }

 private:
  // The first byte of the next item of the list or object that `close`
  // ends, past the `,` that parts it from the one before; none at `close`.
  // `group` names the container for an input that ends inside it.
  JResult<std::optional<int>> next_item(char close, std::string_view group) {
    int c = ws();
    if (c == close) return std::nullopt;
    // A comma counts as a separator only after the first item. In "[,1]" it is returned as the
    // item's first byte, and reading the item then fails with "expected value".
    if (c == ',' && !first_.back()) {
      ++i_;
      c = ws();
    } else if (c >= 0) {
      // The first item needs no comma before it; the flag is cleared so that later ones do.
      if (first_.back())
        first_.back() = false;
      else
        return jfail(peek_err(JsonError::Category::Syntax, fmt::format("expected `,` or `{}`", close)));
    } else {
      return jfail(peek_err(JsonError::Category::Eof, fmt::format("EOF while parsing {}", group)));
    }
    // Reached with the closing bracket only after a comma, as in "[1,]"; an empty container
    // returned at the top.
    if (c == close) return jfail(peek_err(JsonError::Category::Syntax, "trailing comma"));
    if (c < 0) return jfail(peek_err(JsonError::Category::Eof, "EOF while parsing a value"));
    return c;
  }

  // -- positions
  JsonError at(std::size_t index, JsonError e) const {
    // Counts lines from the start of the text on each call. That is linear work, but it is done
    // only when an error is built, so normal reading keeps no line counter.
    std::size_t line = 1, col = 0;
    for (std::size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    e.line = line;
    e.column = col;
    return e;
  }
  static JsonError make(JsonError::Category c, std::string text) {
    JsonError e;
    e.category = c;
    e.text = std::move(text);
    return e;
  }
  // After the consumed input.
  JsonError err(JsonError::Category c, std::string text) const { return at(i_, make(c, std::move(text))); }
  // At the byte being looked at.
  JsonError peek_err(JsonError::Category c, std::string text) const {
    return at(std::min(s_.size(), i_ + 1), make(c, std::move(text)));
  }
  // Keeps a position that is already there, so an error found deep inside is not moved to the
  // outer value while it travels up.
  JsonError fixed(JsonError e) const { return e.has_position() ? std::move(e) : at(i_, std::move(e)); }

  // The cast keeps bytes from 0x80 up positive, so they cannot be mistaken for the -1 that marks
  // the end.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    return peek();
  }

  // Matches the rest of a literal whose first letter is already consumed. Each byte is consumed
  // before it is compared, so the error points at the one that differs: "nulx" fails at column 4.
  JStatus ident(std::string_view rest) {
    for (char c : rest) {
      if (i_ >= s_.size()) return jfail(err(JsonError::Category::Eof, "EOF while parsing a value"));
      if (s_[i_++] != c) return jfail(err(JsonError::Category::Syntax, "expected ident"));
    }
    return {};
  }

  JStatus colon() {
    int c = ws();
    if (c == ':') {
      ++i_;
      return {};
    }
    if (c < 0) return jfail(peek_err(JsonError::Category::Eof, "EOF while parsing an object"));
    return jfail(peek_err(JsonError::Category::Syntax, "expected `:`"));
  }

  // -- strings: the opening quote is consumed; the text lands in scratch_.
  JStatus str();
  JStatus escape();
  JResult<std::uint16_t> hex4();

  // -- numbers
  struct Number {
    // Tells which one of the three members below holds the value.
    enum { U, I, F } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  JResult<Number> number(bool positive, std::size_t start);
  JResult<Number> float_from(std::size_t start, bool positive);

  JStatus deserialize(Visitor& v, bool allow_seq, bool allow_map);
  JStatus end_seq();
  JStatus end_map();

  // A view only: the text must outlive the source.
  std::string_view s_;
  PositionalRecords positional_;
  // Index of the next unread byte; it does not go beyond s_.size().
  std::size_t i_ = 0;
  // Levels still available, counted down on entering a container and up again on leaving it.
  int depth_ = kMaxDepth;
  // The last string or key decoded. It is reused for each one, so a view of it holds only until
  // the next string is read.
  std::string scratch_;
  std::vector<bool> first_;  // one flag per open container
};


// A variant name read through an EnumVisitor.
struct VariantIdent final : Visitor {
  EnumVisitor& ev;
  explicit VariantIdent(EnumVisitor& e) : ev(e) {}
  std::string expecting() const override { return "variant identifier"; }
  JStatus visit_str(std::string_view v) override { return ev.identify(v); }
};

// Used when a variant that needs content was given as a bare name, for example "invalid type: unit
// variant, expected newtype variant".
JStatus unit_variant_refusal(std::string_view wanted) {
  return jfail(invalid_type(found(Unexpected::Kind::UnitVariant), wanted));
}

// Gives access to what follows a variant's name. With content, the cursor stands after the colon
// of {"name": ...}; without, the value was the bare string "name" and there is nothing more to
// read.
class TextVariant final : public VariantAccess {
 public:
  TextVariant(Source& src, bool has_content) : src_(src), has_content_(has_content) {}
  JStatus unit() override {
    if (!has_content_) return {};
    detail::UnitVisitor u;
    // A unit variant written in the object form may carry only null, as in {"name": null}.
    return src_.scalar(u);
  }
  JStatus newtype(const std::function<JStatus(Source&)>& read) override {
    if (!has_content_) return unit_variant_refusal("newtype variant");
    return read(src_);
  }
  JStatus struct_variant(Visitor& v) override {
    if (!has_content_) return unit_variant_refusal("struct variant");
    return src_.record(v);
  }

 private:
  Source& src_;
  bool has_content_;
};

// Reads one value and hands it to the matching visit method. The first byte after any blanks
// decides the kind. Syntax errors carry their position already; refusals by the visitor get theirs
// on the way out, which is after the value for scalars.
JStatus TextSource::deserialize(Visitor& v, bool allow_seq, bool allow_map) {
  using C = JsonError::Category;
  const int c = ws();
  if (c < 0) return jfail(peek_err(C::Eof, "EOF while parsing a value"));
  JStatus r;
  switch (c) {
    case '[':
    case '{': {
      const bool obj = c == '{';
      // The refusal comes before the bracket is consumed, so the reported column is that of the
      // byte before it: 0 for a list at the start of a line.
      if (obj ? !allow_map : !allow_seq)
        return jfail(fixed(invalid_type(found(obj ? Unexpected::Kind::Map : Unexpected::Kind::Seq), v.expecting())));
      if (--depth_ == 0) return jfail(peek_err(C::Syntax, "recursion limit exceeded"));
      ++i_;
      // Opens the state that next_item uses for this container. It must be popped before the
      // closing bracket is handled, so that the enclosing container's flag is on top again.
      first_.push_back(true);
      r = obj ? v.visit_map(*this) : v.visit_seq(*this);
      first_.pop_back();
      ++depth_;
      // The closing bracket is looked for even after a failure, so that the
      // failure is reported where the reader stopped.
      JStatus e = obj ? end_map() : end_seq();
      // The visitor's failure wins over one from the closing bracket, which is usually just a
      // consequence of stopping early.
      if (!r) return jfail(fixed(std::move(r.error())));
      return e;
    }
    case 'n':
      ++i_;
      if (auto e = ident("ull"); !e) return e;
      r = v.visit_null();
      break;
    case 't':
      ++i_;
      if (auto e = ident("rue"); !e) return e;
      r = v.visit_bool(true);
      break;
    case 'f':
      ++i_;
      if (auto e = ident("alse"); !e) return e;
      r = v.visit_bool(false);
      break;
    case '"':
      ++i_;
      if (auto e = str(); !e) return e;
      // The visitor gets a view into scratch_ and must copy whatever it wants to keep.
      r = v.visit_str(scratch_);
      break;
    default: {
      if (c != '-' && (c < '0' || c > '9')) return jfail(peek_err(C::Syntax, "expected value"));
      // Taken before the minus sign is skipped, because float_from parses the text again with its
      // sign.
      const std::size_t start = i_;
      if (c == '-') ++i_;
      auto n = number(c != '-', start);
      if (!n) return jfail(n.error());
      switch (n->kind) {
        case Number::U: r = v.visit_u64(n->u); break;
        case Number::I: r = v.visit_i64(n->i); break;
        case Number::F: r = v.visit_f64(n->f); break;
      }
    }
  }
  // The value has been consumed by now, so an out-of-range 300 at the start of the text is
  // reported at column 3.
  if (!r) return jfail(fixed(std::move(r.error())));
  return r;
}

// Also catches visitors that stop before the list is finished. When "[1,2,3]" is read as two
// elements, the cursor stands at the second comma; it is passed and "trailing characters" is
// reported at the 3, column 6.
JStatus TextSource::end_seq() {
  using C = JsonError::Category;
  const int c = ws();
  if (c == ']') {
    ++i_;
    return {};
  }
  if (c == ',') {
    ++i_;
    if (ws() == ']') return jfail(peek_err(C::Syntax, "trailing comma"));
    return jfail(peek_err(C::Syntax, "trailing characters"));
  }
  if (c < 0) return jfail(peek_err(C::Eof, "EOF while parsing a list"));
  return jfail(peek_err(C::Syntax, "trailing characters"));
}

// A visitor that read until next_key said false leaves the cursor at `}`, the successful case. The
// other branches give a message for an object abandoned midway or left unclosed.
JStatus TextSource::end_map() {
  using C = JsonError::Category;
  const int c = ws();
  if (c == '}') {
    ++i_;
    return {};
  }
  if (c == ',') return jfail(peek_err(C::Syntax, "trailing comma"));
  if (c < 0) return jfail(peek_err(C::Eof, "EOF while parsing an object"));
  return jfail(peek_err(C::Syntax, "trailing characters"));
}

// Takes a variant either as "name" or as an object with the single member {"name": content}. In
// both forms the visitor's identify runs first and its content second, so it knows the variant
// before it meets the data.
JStatus TextSource::enumeration(EnumVisitor& v) {
  using C = JsonError::Category;
  const int c = ws();
  VariantIdent ident_visitor(v);
  if (c == '{') {
    // The wrapping object counts as a nesting level although it does not pass through deserialize;
    // otherwise nested enums could recurse without limit.
    if (--depth_ == 0) return jfail(peek_err(C::Syntax, "recursion limit exceeded"));
    ++i_;
    // The key is read as an ordinary scalar, so a key that is not a string is refused by the
    // visitor with "variant identifier" as the expected thing.
    if (auto r = scalar(ident_visitor); !r) return r;
    if (auto r = colon(); !r) return r;
    TextVariant access(*this, true);
    auto r = v.content(access);
    ++depth_;
    if (!r) return r;
    const int e = ws();
    // The object has to end right after the content. A comma introducing a second member is
    // therefore an error.
    if (e == '}') {
      ++i_;
      return {};
    }
    if (e < 0) return jfail(err(C::Eof, "EOF while parsing an object"));
    return jfail(err(C::Syntax, "expected value"));
  }
  if (c == '"') {
    if (auto r = scalar(ident_visitor); !r) return r;
    TextVariant access(*this, false);
    return v.content(access);
  }
  if (c < 0) return jfail(peek_err(C::Eof, "EOF while parsing a value"));
  return jfail(peek_err(C::Syntax, "expected value"));
}

// Alternates between copying runs of plain bytes and decoding escapes until the closing quote.
JStatus TextSource::str() {
  using C = JsonError::Category;
  scratch_.clear();
  for (;;) {
    if (i_ >= s_.size()) return jfail(err(C::Eof, "EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      // UTF-8 is checked once over the decoded text rather than byte by byte, so a bad sequence is
      // reported at the closing quote and not where it occurs.
      if (!text::is_valid_utf8(scratch_)) return jfail(err(C::Syntax, "invalid unicode code point"));
      return {};
    }
    if (c == '\\') {
      ++i_;
      if (auto r = escape(); !r) return r;
      continue;
    }
    if (c < 0x20) {
      // Consumed first so that the reported column is that of the control character itself.
      ++i_;
      return jfail(err(C::Syntax, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // The byte at the cursor has passed the tests above, so the run holds at least one byte and
    // the outer loop makes progress.
    std::size_t j = i_;
    while (j < s_.size() && s_[j] != '"' && s_[j] != '\\' && static_cast<unsigned char>(s_[j]) >= 0x20) ++j;
    scratch_.append(s_, i_, j - i_);
    i_ = j;
  }
}

JResult<std::uint16_t> TextSource::hex4() {
  using C = JsonError::Category;
  if (s_.size() - i_ < 4) {
    // Moves to the end so that the error gives the position where the text ran out.
    i_ = s_.size();
    return jfail(err(C::Eof, "EOF while parsing a string"));
  }
  std::uint16_t v = 0;
  // A bad digit is only noted. The four characters are consumed before the error is raised, so its
  // column is that of the last one.
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const char h = s_[i_ + static_cast<std::size_t>(k)];
    int d = -1;
    if (h >= '0' && h <= '9') d = h - '0';
    else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
    else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
    if (d < 0) ok = false;
    // The first digit ends up highest: 00e9 gives 0x00e9.
    v = static_cast<std::uint16_t>((v << 4) | (d < 0 ? 0 : d));
  }
  i_ += 4;
  if (!ok) return jfail(err(C::Syntax, "invalid escape"));
  return v;
}

JStatus TextSource::escape() {
  using C = JsonError::Category;
  if (i_ >= s_.size()) return jfail(err(C::Eof, "EOF while parsing a string"));
  const char c = s_[i_++];
  switch (c) {
    case '"': scratch_.push_back('"'); return {};
    case '\\': scratch_.push_back('\\'); return {};
    case '/': scratch_.push_back('/'); return {};
    case 'b': scratch_.push_back('\b'); return {};
    case 'f': scratch_.push_back('\f'); return {};
    case 'n': scratch_.push_back('\n'); return {};
    case 'r': scratch_.push_back('\r'); return {};
    case 't': scratch_.push_back('\t'); return {};
    case 'u': break;
    default: return jfail(err(C::Syntax, "invalid escape"));
  }
  auto n = hex4();
  if (!n) return jfail(n.error());
  // A trailing surrogate cannot come first, so it is refused before the test for plain code
  // points.
  if (*n >= 0xDC00 && *n <= 0xDFFF) return jfail(err(C::Syntax, "lone leading surrogate in hex escape"));
  if (*n < 0xD800 || *n > 0xDBFF) {
    text::append_utf8(scratch_, *n);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char want : {'\\', 'u'}) {
    if (i_ >= s_.size()) return jfail(err(C::Eof, "EOF while parsing a string"));
    if (s_[i_++] != want) return jfail(err(C::Syntax, "unexpected end of hex escape"));
  }
  auto n2 = hex4();
  if (!n2) return jfail(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return jfail(err(C::Syntax, "lone leading surrogate in hex escape"));
  text::append_utf8(scratch_, ((static_cast<std::uint32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000);
  return {};
}

// Checks the number's grammar and builds the integer value in the same pass. A minus sign has been
// consumed by the caller, and `start` is the index of the number's first byte, sign included. A
// fraction, an exponent or too many digits turn the result into a float.
JResult<TextSource::Number> TextSource::number(bool positive, std::size_t start) {
  using C = JsonError::Category;
  auto digit = [this] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
  if (i_ >= s_.size()) return jfail(err(C::Eof, "EOF while parsing a value"));
  const char first = s_[i_++];
  std::uint64_t sig = 0;
  bool is_float = false;
  if (first == '0') {
    // Leading zeros are not allowed, so "01" is refused while "0" and "0.1" go on.
    if (digit()) return jfail(peek_err(C::Syntax, "invalid number"));
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<std::uint64_t>(first - '0');
    while (digit()) {
      const auto d = static_cast<std::uint64_t>(s_[i_] - '0');
      // Tests whether sig * 10 + d would still fit without computing it. For 18446744073709551615
      // the last step compares 1844674407370955161 with the same number and goes on; with a final
      // 6 the right side drops to ...160 and the value becomes a float.
      if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        // Too long for 64 bits: the value becomes a float.
        is_float = true;
        while (digit()) ++i_;
        break;
      }
      sig = sig * 10 + d;
      ++i_;
    }
  } else {
    return jfail(err(C::Syntax, "invalid number"));
  }
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    // At least one digit must follow the point: "1." ends too early and "1.x" is an invalid
    // number.
    if (!digit()) {
      if (i_ >= s_.size()) return jfail(peek_err(C::Eof, "EOF while parsing a value"));
      return jfail(peek_err(C::Syntax, "invalid number"));
    }
    while (digit()) ++i_;
    is_float = true;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= s_.size()) return jfail(err(C::Eof, "EOF while parsing a value"));
    const char e = s_[i_++];
    if (e < '0' || e > '9') return jfail(err(C::Syntax, "invalid number"));
    while (digit()) ++i_;
    is_float = true;
  }
  Number n{};
  // `sig` is dropped here, as it lacks the fraction and exponent and may have stopped midway; the
  // text is parsed afresh.
  if (is_float) return float_from(start, positive);
  if (positive) {
    n.kind = Number::U;
    n.u = sig;
  } else if (sig == 0 || sig > (std::uint64_t{1} << 63)) {
    // "-0" and integers below the i64 range read as floats.
    n.kind = Number::F;
    n.f = -static_cast<double>(sig);
  } else {
    n.kind = Number::I;
    // The subtraction is done unsigned, where wrapping is defined. It yields -5 for 5, and it also
    // handles 2^63, whose negative fits in 64 bits although the positive value does not.
    n.i = static_cast<std::int64_t>(0 - sig);
  }
  return n;
}

// The caller has checked the grammar, so the whole range from `start` to the cursor is one number
// and only its size can still be a problem.
JResult<TextSource::Number> TextSource::float_from(std::size_t start, bool positive) {
  const std::string_view text = s_.substr(start, i_ - start);
  Number n{};
  n.kind = Number::F;
  auto res = std::from_chars(text.data(), text.data() + text.size(), n.f);
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow (an error) from underflow (zero or a subnormal).
    const std::string copy(text);
    // from_chars reports both cases with the same code, and strtod tells them apart: 1e400 becomes
    // infinity and is refused, 1e-400 becomes 0 and is accepted. The copy supplies the terminating
    // zero strtod needs.
    n.f = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(n.f)) return jfail(err(JsonError::Category::Syntax, "number out of range"));
  }
  // Keeps the sign on a zero result, so "-0.0" reads as negative zero.
  if (n.f == 0 && !positive) n.f = -0.0;
  return n;
}

}  // namespace

// `body` must read exactly one value; after it succeeds, anything but blanks up to the end of the
// text is an error.
JStatus decode_text(std::string_view text, const std::function<JStatus(Source&)>& body) {
  TextSource src(text);
  if (auto r = body(src); !r) return r;
  return src.end();
}

// Unlike decode_text, this does not look at what follows the value, so text after it goes
// unnoticed.
JStatus decode_text_first(std::string_view text, const std::function<JStatus(Source&)>& body,
                          PositionalRecords positional) {
  TextSource src(text, positional);
  return body(src);
}

// ---- the tree source -------------------------------------------------------

namespace detail {
namespace {

// Turns a buffered node back into the description a visitor would have made from the live value,
// so refusals read the same from either source. Containers give only their kind, not their
// contents.
Unexpected unexpected_of(const Node& n) {
  Unexpected u;
  switch (n.type) {
    case Node::Type::Null: u.kind = Unexpected::Kind::Null; break;
    case Node::Type::Bool: u.kind = Unexpected::Kind::Bool, u.b = n.b; break;
    case Node::Type::U64: u.kind = Unexpected::Kind::Unsigned, u.u = n.u; break;
    case Node::Type::I64: u.kind = Unexpected::Kind::Signed, u.i = n.i; break;
    case Node::Type::F64: u.kind = Unexpected::Kind::Float, u.f = n.f; break;
    case Node::Type::Str: u.kind = Unexpected::Kind::Str, u.s = n.s; break;
    case Node::Type::Arr: u.kind = Unexpected::Kind::Seq; break;
    case Node::Type::Obj: u.kind = Unexpected::Kind::Map; break;
  }
  return u;
}

// Gives "1 element in sequence" or "2 elements in map".
std::string count_text(std::size_t n, std::string_view what) {
  return fmt::format("{} {}{} in {}", n, "element", n == 1 ? "" : "s", what);
}

// Reads one node of a buffered tree through the same interface as the text. It neither owns nor
// changes the node, which must outlive it, and its errors carry no position.
class TreeSource final : public Source {
 public:
  TreeSource(const Node* n, TreeMode mode) : n_(n), mode_(mode) {}

  JStatus any(Visitor& v) override { return deserialize(v, true, true); }
  JStatus scalar(Visitor& v) override { return deserialize(v, false, false); }
  JStatus seq(Visitor& v) override { return deserialize(v, true, false); }
  JStatus map(Visitor& v) override { return deserialize(v, false, true); }
  JStatus record(Visitor& v) override { return deserialize(v, true, true); }
  // Nothing to do: the parent moved past this node when it handed it out.
  JStatus skip() override { return {}; }
  JResult<bool> take_null() override { return n_->type == Node::Type::Null; }
  JStatus enumeration(EnumVisitor& v) override;

 private:
  // Hands out one child source at a time and owns it. The next call replaces the child, so a
  // pointer from an earlier call must not be used after that.
  class Seq final : public SeqAccess {
   public:
    Seq(const std::vector<Node>& items, TreeMode mode) : items_(items), mode_(mode) {}
    JResult<Source*> next() override {
      if (pos_ >= items_.size()) return nullptr;
      child_ = std::make_unique<TreeSource>(&items_[pos_++], mode_);
      return static_cast<Source*>(child_.get());
    }
    // Readable from outside so that deserialize can tell how many elements the visitor took.
    std::size_t pos_ = 0;

   private:
    const std::vector<Node>& items_;
    TreeMode mode_;
    std::unique_ptr<TreeSource> child_;
  };
  class Map final : public MapAccess {
   public:
    Map(const std::vector<NodeMember>& members, TreeMode mode) : members_(members), mode_(mode) {}
    JResult<bool> next_key(std::string& key) override {
      if (pos_ >= members_.size()) return false;
      key = members_[pos_++].key;
      return true;
    }
    JResult<Source*> value() override {
      // next_key has already advanced the index, so the current member is the one before it.
      // Calling this ahead of a successful next_key would reach outside the list.
      child_ = std::make_unique<TreeSource>(&members_[pos_ - 1].value, mode_);
      return static_cast<Source*>(child_.get());
    }
    std::size_t pos_ = 0;

   private:
    const std::vector<NodeMember>& members_;
    TreeMode mode_;
    std::unique_ptr<TreeSource> child_;
  };

  JStatus deserialize(Visitor& v, bool allow_seq, bool allow_map) {
    switch (n_->type) {
      case Node::Type::Null: return v.visit_null();
      case Node::Type::Bool: return v.visit_bool(n_->b);
      case Node::Type::U64: return v.visit_u64(n_->u);
      case Node::Type::I64: return v.visit_i64(n_->i);
      case Node::Type::F64: return v.visit_f64(n_->f);
      case Node::Type::Str: return v.visit_str(n_->s);
      case Node::Type::Arr: {
        if (!allow_seq) return jfail(invalid_type(unexpected_of(*n_), v.expecting()));
        Seq acc(n_->items, mode_);
        if (auto r = v.visit_seq(acc); !r) return r;
        const std::size_t len = n_->items.size();
        // A visitor that stops early is an error here as in the text source, with wording chosen
        // by the mode. Two elements taken out of three give "invalid length 3, expected fewer
        // elements in array" in Value mode and "... expected 2 elements in sequence" otherwise.
        if (acc.pos_ < len)
          return jfail(invalid_length(
              len, mode_ == TreeMode::Value ? "fewer elements in array" : count_text(acc.pos_, "sequence")));
        return {};
      }
      case Node::Type::Obj: {
        if (!allow_map) return jfail(invalid_type(unexpected_of(*n_), v.expecting()));
        Map acc(n_->members, mode_);
        if (auto r = v.visit_map(acc); !r) return r;
        const std::size_t len = n_->members.size();
        if (acc.pos_ < len)
          return jfail(
              invalid_length(len, mode_ == TreeMode::Value ? "fewer elements in map" : count_text(acc.pos_, "map")));
        return {};
      }
    }
    return {};
  }

  const Node* n_;
  TreeMode mode_;
};

// Null content stands for a variant given as a bare string. That differs from a content node of
// type Null, which comes from {"name": null} and which unit() accepts as well.
class TreeVariant final : public VariantAccess {
 public:
  TreeVariant(const Node* content, TreeMode mode) : content_(content), mode_(mode) {}
  JStatus unit() override {
    if (content_ == nullptr) return {};
    UnitVisitor u;
    return TreeSource(content_, mode_).scalar(u);
  }
  JStatus newtype(const std::function<JStatus(Source&)>& read) override {
    if (content_ == nullptr) return unit_variant_refusal("newtype variant");
    TreeSource src(content_, mode_);
    return read(src);
  }
  JStatus struct_variant(Visitor& v) override {
    if (content_ == nullptr) return unit_variant_refusal("struct variant");
    // An array of positional fields is accepted only in Content mode; in Value mode the content
    // must be an object.
    const bool fits = content_->type == Node::Type::Obj ||
                      (mode_ == TreeMode::Content && content_->type == Node::Type::Arr);
    if (!fits) return jfail(invalid_type(unexpected_of(*content_), "struct variant"));
    return TreeSource(content_, mode_).record(v);
  }

 private:
  const Node* content_;
  TreeMode mode_;
};

JStatus TreeSource::enumeration(EnumVisitor& v) {
  if (n_->type == Node::Type::Obj) {
    // The one key is the variant's name, so an empty object is refused just like one with two
    // members.
    if (n_->members.size() != 1)
      return jfail(invalid_value(unexpected_of(*n_), "map with a single key"));
    if (auto r = v.identify(n_->members[0].key); !r) return r;
    TreeVariant access(&n_->members[0].value, mode_);
    return v.content(access);
  }
  if (n_->type == Node::Type::Str) {
    if (auto r = v.identify(n_->s); !r) return r;
    TreeVariant access(nullptr, mode_);
    return v.content(access);
  }
  return jfail(invalid_type(unexpected_of(*n_), "string or map"));
}

}  // namespace

// The returned source keeps a pointer to `node`, so the node must stay alive and in place while
// the source is used.
std::unique_ptr<Source> tree_source(const Node& node, TreeMode mode) {
  return std::make_unique<TreeSource>(&node, mode);
}

}  // namespace detail

// ---- primitive decoders ----------------------------------------------------

namespace {

// `name` serves as the expected thing in both kinds of refusal. `out` is written only when the
// value fits.
struct UnsignedVisitor final : Visitor {
  std::uint64_t& out;
  std::uint64_t max;
  std::string_view name;
  UnsignedVisitor(std::uint64_t& o, std::uint64_t m, std::string_view n) : out(o), max(m), name(n) {}
  std::string expecting() const override { return std::string(name); }
  JStatus visit_u64(std::uint64_t v) override {
    if (v > max) {
      auto u = found(Unexpected::Kind::Unsigned);
      u.u = v;
      return jfail(invalid_value(u, name));
    }
    out = v;
    return {};
  }
  JStatus visit_i64(std::int64_t v) override {
    // The sign is tested first, because the cast would turn a negative number into a huge unsigned
    // one.
    if (v < 0 || static_cast<std::uint64_t>(v) > max) {
      auto u = found(Unexpected::Kind::Signed);
      u.i = v;
      return jfail(invalid_value(u, name));
    }
    out = static_cast<std::uint64_t>(v);
    return {};
  }
};

struct SignedVisitor final : Visitor {
  std::int64_t& out;
  std::int64_t min, max;
  std::string_view name;
  SignedVisitor(std::int64_t& o, std::int64_t lo, std::int64_t hi, std::string_view n)
      : out(o), min(lo), max(hi), name(n) {}
  std::string expecting() const override { return std::string(name); }
  JStatus visit_u64(std::uint64_t v) override {
    // Comparing as unsigned is right only for a `max` that is not negative; a negative one would
    // become a very large bound.
    if (v > static_cast<std::uint64_t>(max)) {
      auto u = found(Unexpected::Kind::Unsigned);
      u.u = v;
      return jfail(invalid_value(u, name));
    }
    out = static_cast<std::int64_t>(v);
    return {};
  }
  JStatus visit_i64(std::int64_t v) override {
    if (v < min || v > max) {
      auto u = found(Unexpected::Kind::Signed);
      u.i = v;
      return jfail(invalid_value(u, name));
    }
    out = v;
    return {};
  }
};

// Accepts integers as well, so 1 and 1.0 both read as a float. Integers beyond 2^53 are rounded:
// 9007199254740993 becomes 9007199254740992.
struct FloatVisitor final : Visitor {
  double& out;
  std::string_view name;
  FloatVisitor(double& o, std::string_view n) : out(o), name(n) {}
  std::string expecting() const override { return std::string(name); }
  JStatus visit_u64(std::uint64_t v) override {
    out = static_cast<double>(v);
    return {};
  }
  JStatus visit_i64(std::int64_t v) override {
    out = static_cast<double>(v);
    return {};
  }
  JStatus visit_f64(double v) override {
    out = v;
    return {};
  }
};

struct BoolVisitor final : Visitor {
  bool& out;
  explicit BoolVisitor(bool& o) : out(o) {}
  std::string expecting() const override { return "a boolean"; }
  JStatus visit_bool(bool v) override {
    out = v;
    return {};
  }
};

struct StringVisitor final : Visitor {
  std::string& out;
  std::string_view exp;
  StringVisitor(std::string& o, std::string_view e) : out(o), exp(e) {}
  std::string expecting() const override { return std::string(exp); }
  JStatus visit_str(std::string_view v) override {
    // Copies the text, since the view may point into the source's reused buffer.
    out.assign(v);
    return {};
  }
};

struct SeqVisitor final : Visitor {
  std::string_view exp;
  // A reference to the caller's function, so the visitor must not outlive the call it was made
  // for.
  const std::function<JStatus(Source&)>& each;
  SeqVisitor(std::string_view e, const std::function<JStatus(Source&)>& f) : exp(e), each(f) {}
  std::string expecting() const override { return std::string(exp); }
  JStatus visit_seq(SeqAccess& seq) override { return for_each_element(seq, each); }
};

// Asks for exactly `n` elements. A shorter list fails here with the number found, while a longer
// one is caught by the source when it sees that elements remain.
struct TupleVisitor final : Visitor {
  std::size_t n;
  std::string_view exp;
  const std::function<JStatus(std::size_t, Source&)>& each;
  TupleVisitor(std::size_t count, std::string_view e, const std::function<JStatus(std::size_t, Source&)>& f)
      : n(count), exp(e), each(f) {}
  std::string expecting() const override { return std::string(exp); }
  JStatus visit_seq(SeqAccess& seq) override {
    for (std::size_t i = 0; i < n; ++i) {
      auto e = seq.next();
      if (!e) return jfail(e.error());
      if (*e == nullptr) return jfail(invalid_length(i, exp));
      if (auto r = each(i, **e); !r) return r;
    }
    return {};
  }
};

struct MapVisitor final : Visitor {
  std::string_view exp;
  const std::function<JStatus(const std::string&, Source&)>& each;
  MapVisitor(std::string_view e, const std::function<JStatus(const std::string&, Source&)>& f) : exp(e), each(f) {}
  std::string expecting() const override { return std::string(exp); }
  JStatus visit_map(MapAccess& map) override { return for_each_member(map, each); }
};

}  // namespace

JStatus read_unsigned(Source& s, std::uint64_t& out, std::uint64_t max, std::string_view name) {
  UnsignedVisitor v(out, max, name);
  return s.scalar(v);
}

JStatus read_signed(Source& s, std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view name) {
  SignedVisitor v(out, min, max, name);
  return s.scalar(v);
}

JStatus read_f64(Source& s, double& out) {
  FloatVisitor v(out, "f64");
  return s.scalar(v);
}

JStatus read_f32(Source& s, float& out) {
  double d = 0;
  FloatVisitor v(d, "f32");
  if (auto r = s.scalar(v); !r) return r;
  // Round to the nearest float; beyond the largest float by half a step or
  // more is infinity (a plain cast would be undefined there).
  constexpr double kMax = std::numeric_limits<float>::max();
  // The largest float is 2^128 - 2^104 and the next step would be 2^128, so this is the midpoint,
  // which rounds to infinity. 3.4028235e38 lies above the largest float but below this bound and
  // so becomes the largest float.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  if (std::isfinite(d) && std::fabs(d) > kMax) {
    const float big = std::fabs(d) >= kOverflow ? std::numeric_limits<float>::infinity()
                                                 : std::numeric_limits<float>::max();
    out = d < 0 ? -big : big;
  } else {
    out = static_cast<float>(d);
  }
  return {};
}

JStatus read_bool(Source& s, bool& out) {
  BoolVisitor v(out);
  return s.scalar(v);
}

JStatus read_string(Source& s, std::string& out, std::string_view expecting) {
  StringVisitor v(out, expecting);
  return s.scalar(v);
}

JStatus read_seq(Source& s, std::string_view expecting, const std::function<JStatus(Source&)>& each) {
  SeqVisitor v(expecting, each);
  return s.seq(v);
}

JStatus read_tuple(Source& s, std::size_t n, std::string_view expecting,
                   const std::function<JStatus(std::size_t, Source&)>& each) {
  TupleVisitor v(n, expecting, each);
  return s.seq(v);
}

JStatus read_map(Source& s, std::string_view expecting,
                 const std::function<JStatus(const std::string&, Source&)>& each) {
  MapVisitor v(expecting, each);
  return s.map(v);
}

// Reads an enum whose variants carry no data and returns the position of the name in `names`. Both
// "name" and {"name": null} are accepted, because content() asks only for a unit.
JStatus read_unit_enum(Source& s, const std::vector<std::string>& names, std::size_t& index) {
  struct V final : EnumVisitor {
    const std::vector<std::string>& names;
    std::size_t& index;
    V(const std::vector<std::string>& n, std::size_t& i) : names(n), index(i) {}
    JStatus identify(std::string_view name) override {
      for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) {
          index = i;
          return {};
        }
      return jfail(unknown_variant(name, names));
    }
    JStatus content(VariantAccess& access) override { return access.unit(); }
  } v(names, index);
  return s.enumeration(v);
}

// ---- records -----------------------------------------------------------------

namespace {

// Fills the object behind `obj` field by field, from an object or from an array. The pointer is
// untyped and handed as it is to each field's reader, so it must point to the type that `d`
// describes. A failure leaves the fields read so far in place.
struct RecordVisitor final : Visitor {
  const RecordDesc& d;
  void* obj;
  std::string exp;
  PositionalRecords positional;
  RecordVisitor(const RecordDesc& desc, void* o, std::string_view e, PositionalRecords p = PositionalRecords::Strict)
      : d(desc), obj(o), exp(e), positional(p) {}
  std::string expecting() const override { return exp; }

  JStatus visit_map(MapAccess& map) override {
    const auto& fields = d.fields();
    std::vector<bool> seen(fields.size(), false);
    std::string key;
    for (;;) {
      auto k = map.next_key(key);
      if (!k) return jfail(k.error());
      if (!*k) break;
      // The size of the list stands for "no such field" until a name matches.
      std::size_t idx = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == key) {
          idx = i;
          break;
        }
      if (idx == fields.size()) {
        if (d.denies_unknown()) {
          std::vector<std::string> names;
          for (const auto& f : fields) names.push_back(f.name);
          return jfail(unknown_field(key, names));
        }
        auto v = map.value();
        if (!v) return jfail(v.error());
        // The value of an ignored member still has to be read, or the text source would be left
        // standing in front of it.
        if (auto r = (*v)->skip(); !r) return r;
        continue;
      }
      // Tested before the value is read, so a repeated key cannot overwrite the first value.
      if (seen[idx]) return jfail(duplicate_field(key));
      auto v = map.value();
      if (!v) return jfail(v.error());
      if (auto r = fields[idx].read(**v, obj); !r) return r;
      seen[idx] = true;
    }
    // Runs after the whole object is read, since members may come in any order. The first missing
    // field in declared order is reported; optional ones keep what `obj` already held.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].required) return jfail(missing_field(fields[i].name));
    return {};
  }

  // Elements match the fields by declared order. Surplus elements are not looked at here; the
  // source refuses them once this returns.
  JStatus visit_seq(SeqAccess& seq) override {
    const auto& fields = d.fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto e = seq.next();
      if (!e) return jfail(e.error());
      if (*e == nullptr) {
        // The array may stop early only if none of the remaining fields is required and the source
        // allows it. With three fields and the last two optional, [1] is accepted under
        // TrailingDefaults, but under Strict it is an invalid length 1 with 3 elements expected.
        const bool rest_optional =
            std::none_of(fields.begin() + static_cast<std::ptrdiff_t>(i), fields.end(),
                         [](const FieldDesc& f) { return f.required; });
        if (rest_optional && positional == PositionalRecords::TrailingDefaults) return {};
        return jfail(invalid_length(
            i, fmt::format("{} with {} element{}", exp, fields.size(), fields.size() == 1 ? "" : "s")));
      }
      if (auto r = fields[i].read(**e, obj); !r) return r;
    }
    return {};
  }
};

// A variant without fields: any members are ignored.
struct UnitVariantVisitor final : Visitor {
  std::string exp;
  explicit UnitVariantVisitor(std::string e) : exp(std::move(e)) {}
  std::string expecting() const override { return exp; }
  // Takes no elements, so the source's own check for leftovers lets only an empty array through.
  JStatus visit_seq(SeqAccess&) override { return {}; }
  JStatus visit_map(MapAccess& map) override {
    IgnoreVisitor ignore;
    return ignore.visit_map(map);
  }
};

// Splits a tagged value into the index of its tag and a buffered rest. The tag can stand anywhere
// in an object, so members met before it cannot be decoded yet and are kept as nodes.
struct TaggedVisitor final : Visitor {
  const TaggedDesc& d;
  std::vector<std::string> names;
  // Empty until the tag has been read, which is also how a second tag and a missing one are
  // noticed.
  std::optional<std::size_t> tag;
  Node rest;
  explicit TaggedVisitor(const TaggedDesc& desc) : d(desc) {
    for (const auto& a : d.alts()) names.push_back(a.tag_value);
  }
  std::string expecting() const override { return "internally tagged enum " + d.enum_name(); }

  JStatus read_tag(Source& src) {
    detail::IdentVisitor iv(names);
    if (auto r = src.scalar(iv); !r) return r;
    tag = iv.index;
    return {};
  }

  JStatus visit_map(MapAccess& map) override {
    rest.type = Node::Type::Obj;
    std::string key;
    for (;;) {
      auto k = map.next_key(key);
      if (!k) return jfail(k.error());
      if (!*k) break;
      const bool is_tag = key == d.tag_key();
      if (is_tag && tag) return jfail(duplicate_field(key));
      auto v = map.value();
      if (!v) return jfail(v.error());
      if (is_tag) {
        if (auto r = read_tag(**v); !r) return r;
        continue;
      }
      ContentVisitor cv;
      if (auto r = (*v)->any(cv); !r) return r;
      // The tag itself is not put here, so a record that denies unknown fields does not stumble
      // over it.
      rest.members.push_back(NodeMember{std::string(key), std::move(cv.out)});
    }
    if (!tag) return jfail(missing_field(d.tag_key()));
    return {};
  }

  // In the array form the tag must be the first element, and the others become the variant's
  // fields by position. An empty array is reported as a missing tag.
  JStatus visit_seq(SeqAccess& seq) override {
    rest.type = Node::Type::Arr;
    auto first = seq.next();
    if (!first) return jfail(first.error());
    if (*first == nullptr) return jfail(missing_field(d.tag_key()));
    if (auto r = read_tag(**first); !r) return r;
    return for_each_element(seq, [this](Source& e) -> JStatus {
      ContentVisitor cv;
      if (auto r = e.any(cv); !r) return r;
      rest.items.push_back(std::move(cv.out));
      return {};
    });
  }
};

}  // namespace

JStatus read_record(Source& s, const RecordDesc& d, void* obj, std::string_view expecting) {
  // Whether a short array is acceptable is decided by the source, so the setting follows a decode
  // down to its records without being passed along.
  RecordVisitor v(d, obj, expecting, s.positional_records());
  return s.record(v);
}

// Writes the members only; the caller opens and closes the object, and so can put members of its
// own, such as a tag, beside them. Fields come out in declared order.
void write_record_members(Writer& w, const RecordDesc& d, const void* obj) {
  for (const auto& f : d.fields()) {
    if (f.omit && f.omit(obj)) continue;
    // The field's writer must produce exactly one value after this key, or the Writer stops the
    // process.
    w.key(f.name);
    f.write(w, obj);
  }
}

namespace {

JStatus read_external(Source& s, const TaggedDesc& d, void* variant_obj) {
  struct V final : EnumVisitor {
    const TaggedDesc& d;
    void* obj;
    // Set by identify, which the sources call before content; content dereferences it without a
    // test. It points into the descriptor's list.
    const TaggedAlt* alt = nullptr;
    V(const TaggedDesc& desc, void* o) : d(desc), obj(o) {}
    JStatus identify(std::string_view name) override {
      for (const auto& a : d.alts())
        if (a.tag_value == name) {
          alt = &a;
          return {};
        }
      std::vector<std::string> names;
      for (const auto& a : d.alts()) names.push_back(a.tag_value);
      return jfail(unknown_variant(name, names));
    }
    JStatus content(VariantAccess& access) override {
      // The alternative is created before its data is read, so a failure further down leaves the
      // variant holding a partly filled new alternative.
      void* target = alt->emplace(obj);
      if (alt->record != nullptr) {
        RecordVisitor rv(*alt->record, target, fmt::format("struct variant {}::{}", d.enum_name(), alt->variant_name));
        return access.struct_variant(rv);
      }
      // A record takes precedence over a newtype reader, and an alternative with neither carries
      // no data.
      if (alt->read_newtype)
        return access.newtype([&](Source& src) { return alt->read_newtype(src, target); });
      return access.unit();
    }
  } v(d, variant_obj);
  return s.enumeration(v);
}

}  // namespace

// Externally tagged enums are read directly from the source. For the others the whole value is
// read first and its variant decoded from the buffer: with the tag key "type", {"x":1,"type":"a"}
// becomes the tag "a" and the rest {"x":1}.
JStatus read_tagged(Source& s, const TaggedDesc& d, void* variant_obj) {
  if (d.external()) return read_external(s, d, variant_obj);
  TaggedVisitor tv(d);
  // any() lets both the object and the array form through. Until it succeeds `variant_obj` is
  // untouched, so malformed input or an unknown tag leaves the old value in place.
  if (auto r = s.any(tv); !r) return r;
  // The variant's own members are read from the buffered rest; failures
  // there carry no position of their own.
  const TaggedAlt& a = d.alts()[*tv.tag];
  void* alt = a.emplace(variant_obj);
  // The source points into `tv.rest`, so `tv` has to live until the variant has been read.
  auto src = detail::tree_source(tv.rest, detail::TreeMode::Content);
  if (a.record != nullptr)
    return read_record(*src, *a.record, alt, fmt::format("struct variant {}::{}", d.enum_name(), a.variant_name));
  // A variant wrapping a record: the remaining members are that record's.
  if (a.read_newtype) return a.read_newtype(*src, alt);
  UnitVariantVisitor uv(fmt::format("unit variant {}::{}", d.enum_name(), a.variant_name));
  return src->any(uv);
}

}  // namespace tamrow::json
