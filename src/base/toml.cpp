/*
 * Turns the toml++ parse result into the program's own tree, and words the errors that point back
 * into the text. A parse copies the text into a shared string, runs the library on it and converts
 * the nodes recursively, taking spans along; a syntax error becomes a ReadError holding the same
 * shared string. Rendering later cuts the offending line out of that string and draws carets under
 * it, so positions and text must belong together. Library names are written with a leading `::`
 * because this namespace is itself called toml.
 */
#include "base/toml.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

namespace tamrow::toml {

// ---------------------------------------------------------------------------
// Tree

Table& Table::set(std::string key, Value value) {
  // A replaced member keeps its place and its key_span. A new one gets an unknown key_span, so
  // readers that want to point at the key fall back to the span of the enclosing value.
  for (auto& m : members_) {
    if (m.key == key) {
      m.value = std::move(value);
      return *this;
    }
  }
  members_.push_back(Member{std::move(key), Span{}, std::move(value)});
  return *this;
}

Table& Table::append(std::string key, Value value, Span key_span) {
  members_.push_back(Member{std::move(key), key_span, std::move(value)});
  return *this;
}

// A linear scan that returns the first match, so of a key repeated through append() the later
// members are not found here. The pointer goes into the member vector and is invalid once set() or
// append() makes that vector grow.
const Value* Table::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

Value* Table::find(std::string_view key) {
  for (auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

// Order counts: members are compared pairwise by index, so a=1, b=2 differs from b=2, a=1. Key
// spans are left out, as value spans are in Value's comparison, so a parsed table can equal a
// built one.
bool operator==(const Table& a, const Table& b) {
  if (a.members_.size() != b.members_.size()) return false;
  for (std::size_t i = 0; i < a.members_.size(); ++i) {
    if (a.members_[i].key != b.members_[i].key || !(a.members_[i].value == b.members_[i].value))
      return false;
  }
  return true;
}

Res<Value> Value::from_u64(std::uint64_t u) {
  // The check must come before the cast: 9223372036854775808 would otherwise turn into a negative
  // integer.
  if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail("out-of-range value for u64 type");
  return Value(static_cast<std::int64_t>(u));
}

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::String: return "string";
    case Kind::Integer: return "integer";
    case Kind::Float: return "float";
    case Kind::Boolean: return "boolean";
    case Kind::DateTime: return "datetime";
    case Kind::Array: return "array";
    case Kind::Table: return "table";
  }
  // Reached only if `k` holds something other than a listed enumerator.
  return "value";
}

std::string shortest_decimal(double finite) {
  // Fixed notation without a precision gives the shortest round-trip digits.
  char buf[400];
  // 400 bytes are enough for any finite double: the largest has 309 digits before the point, and
  // the tiniest need a little over 320 characters because of their leading zeros.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, finite, std::chars_format::fixed);
  std::string out = ec == std::errc() ? std::string(buf, end) : fmt::format("{}", finite);
  // Integral values come out without a point, for example "1" or "-0"; the suffix makes them "1.0"
  // and "-0.0", so that they read back as TOML floats and not as integers.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// ---------------------------------------------------------------------------
// Error report

ReadError& ReadError::in_key(std::string key) & {
  // Inserting at the front puts the outermost key first, because errors travel from the inside
  // out: adding "c", then "b", then "a" gives a, b, c.
  keys.insert(keys.begin(), std::move(key));
  return *this;
}

ReadError&& ReadError::in_key(std::string key) && {
  // The overload for temporaries returns an rvalue, so a reader can add a key and move the error
  // on in a single return expression.
  keys.insert(keys.begin(), std::move(key));
  return std::move(*this);
}

namespace {

// Code points in a UTF-8 text (continuation bytes are not counted).
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view nth_line(std::string_view text, std::uint32_t line) {
  std::size_t start = 0;
  // Skips line - 1 line feeds, so 0 and 1 both give the first line. A line past the end of the
  // text gives an empty view.
  for (std::uint32_t i = 1; i < line; ++i) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  auto end = text.find('\n', start);
  auto content = text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
  // With CRLF line ends the carriage return would otherwise be printed in the excerpt and counted
  // as a character.
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  return content;
}

std::string render_heading(std::string_view text, Pos pos, std::size_t span_chars, bool excerpt) {
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", pos.line, pos.column);
  if (!excerpt) return out;
  auto content = nth_line(text, pos.line);
  std::string line_no = std::to_string(pos.line);
  // One blank wider than the line number, so the bars of the marker rows stand under the bar of
  // the "3 | " row.
  std::string gutter(line_no.size() + 1, ' ');
  // Columns are 1-based; a column of 0 is treated as 1 so that the unsigned subtraction cannot
  // wrap.
  std::size_t col0 = pos.column > 0 ? pos.column - 1 : 0;
  std::size_t chars = count_chars(content);
  // The marker may stand one place past the end of the line (an error at the
  // end of the text), but never runs further.
  std::size_t width = std::min(span_chars, chars > col0 ? chars - col0 : 0);
  if (width == 0) width = 1;
  out += gutter + "|\n";
  out += fmt::format("{} | {}\n", line_no, content);
  // The extra blank matches the one printed between the bar and the text in the excerpt row.
  out += gutter + "|" + std::string(col0 + 1, ' ') + std::string(width, '^') + "\n";
  return out;
}

}  // namespace

std::string render_position(std::string_view text, Pos pos, std::size_t span_chars,
                            std::string_view message) {
  return render_heading(text, pos, span_chars, true) + std::string(message) + "\n";
}

std::string ReadError::render(bool excerpt) const {
  // Both a position and the text are needed for the heading. Lacking either, the key path is the
  // only hint at the place, as in "in `a.b`".
  if (!span.known() || !source) {
    std::string out = message + "\n";
    if (!keys.empty()) {
      std::string path;
      for (const auto& k : keys) {
        if (!path.empty()) path += '.';
        path += k;
      }
      out += fmt::format("in `{}`\n", path);
    }
    return out;
  }
  // Columns can be subtracted only within one line. A wider span is cut to the line by
  // render_heading, and an empty one still gets a caret.
  std::size_t width;
  if (span.end.line == span.begin.line && span.end.column > span.begin.column) {
    width = span.end.column - span.begin.column;
  } else if (span.end.line > span.begin.line) {
    width = std::numeric_limits<std::size_t>::max();  // to the end of the first line
  } else {
    width = 1;
  }
  return render_heading(*source, span.begin, width, excerpt) + message + "\n";
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

Span span_of(const ::toml::source_region& r) {
  return Span{Pos{r.begin.line, r.begin.column}, Pos{r.end.line, r.end.column}};
}

bool pos_less(const ::toml::source_position& a, const ::toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// Declared ahead because tables and arrays nest: convert() and convert_table() call each other.
Value convert(const ::toml::node& n);

Table convert_table(const ::toml::table& t) {
  // Pointers are enough for sorting, since `t` outlives this call and is not modified; values are
  // converted only afterwards, in their final order.
  std::vector<std::pair<const ::toml::key*, const ::toml::node*>> items;
  items.reserve(t.size());
  for (auto&& [k, v] : t) items.emplace_back(&k, &v);
  // The library keeps keys sorted by name; the document order is the order
  // of the keys' first appearance.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return pos_less(a.first->source().begin, b.first->source().begin);
  });
  Table out;
  // append() rather than set(): the library's table already has unique keys, so no search is
  // needed, and set() would lose the key's span.
  for (const auto& [k, v] : items) out.append(std::string(k->str()), convert(*v), span_of(k->source()));
  return out;
}

DateTime convert_datetime(const ::toml::node& n) {
  auto conv_date = [](const ::toml::date& d) {
    return Date{static_cast<std::int32_t>(d.year), d.month, d.day};
  };
  auto conv_time = [](const ::toml::time& t) { return Time{t.hour, t.minute, t.second, t.nanosecond}; };
  DateTime dt;
  // Each as_ call gives null unless the node has that exact type, so one branch runs and the parts
  // it doesn't fill stay empty. That absence is how a local date, local time or local date-time is
  // told from an offset one.
  if (auto d = n.as_date()) {
    dt.date = conv_date(d->get());
  } else if (auto t = n.as_time()) {
    dt.time = conv_time(t->get());
  } else if (auto x = n.as_date_time()) {
    const auto& v = x->get();
    dt.date = conv_date(v.date);
    dt.time = conv_time(v.time);
    if (v.offset) dt.offset_minutes = v.offset->minutes;
  }
  return dt;
}

Value convert(const ::toml::node& n) {
  Value v;
  switch (n.type()) {
    case ::toml::node_type::table: v = Value(convert_table(*n.as_table())); break;
    case ::toml::node_type::array: {
      Array a;
      for (const auto& e : *n.as_array()) a.push_back(convert(e));
      v = Value(std::move(a));
      break;
    }
    case ::toml::node_type::string: v = Value(std::string(n.as_string()->get())); break;
    case ::toml::node_type::integer: v = Value(n.as_integer()->get()); break;
    case ::toml::node_type::floating_point: v = Value(n.as_floating_point()->get()); break;
    case ::toml::node_type::boolean: v = Value(n.as_boolean()->get()); break;
    case ::toml::node_type::date:
    case ::toml::node_type::time:
    case ::toml::node_type::date_time: v = Value(convert_datetime(n)); break;
    case ::toml::node_type::none: break;
  }
  // Must follow the switch, because assigning a whole Value to `v` also overwrites its span.
  v.span = span_of(n.source());
  return v;
}

}  // namespace

Read<Document> parse(std::string_view text) {
  // The parser skips a byte-order mark without counting it; dropping it here
  // keeps the excerpt's columns in step with the reported ones.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Parsing runs on this copy, which the document or the error then shares, so an error can still
  // be rendered after the caller's text is gone.
  auto source = std::make_shared<const std::string>(text);
  try {
    ::toml::table root = ::toml::parse(*source);
    Document doc{source, convert(root)};
    return doc;
  } catch (const ::toml::parse_error& e) {
    ReadError err;
    err.message = std::string(e.description());
    auto s = span_of(e.source());
    // Reduced to its starting point, so a syntax error is marked with a single caret whatever
    // region the library reports.
    err.span = Span{s.begin, s.begin};
    err.source = source;
    return tl::unexpected(std::move(err));
  }
}

}  // namespace tamrow::toml
