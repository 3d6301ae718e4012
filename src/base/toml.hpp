#pragma once
// The TOML document model every configuration, entry and state file goes
// through. Parsing keeps each key's and value's source position and visits
// keys in document order (the parser library's own tables are unordered), so
// readers report the first problem as a person reading the file would meet it.
// The same tree, built in declaration order by writers, feeds the emitter in
// base/toml_write.hpp. The typed record readers live in base/toml_read.hpp.
//
// The parser library stays behind this header: nothing here includes it.

#include "base/result.hpp"

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamrow::toml {

// A place in the source text: 1-based line and column, the column counted in
// characters (code points). Line 0 means "not from a parsed text".
struct Pos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Pos&, const Pos&) = default;
};

// From `begin` up to, not including, `end`.
struct Span {
  Pos begin;
  Pos end;
  bool known() const { return begin.line != 0; }
  friend bool operator==(const Span&, const Span&) = default;
};

struct Date {
  std::int32_t year = 0;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  friend bool operator==(const Date&, const Date&) = default;
};

struct Time {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

// A native TOML date-time: an offset date-time, a local date-time, a local
// date or a local time, depending on which parts are present.
struct DateTime {
  std::optional<Date> date;
  std::optional<Time> time;
  std::optional<std::int16_t> offset_minutes;  // only with date and time; 0 is written "Z"
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

enum class Kind { String, Integer, Float, Boolean, DateTime, Array, Table };

class Value;
struct Member;
using Array = std::vector<Value>;

// A table keeps its members in order: document order when parsed,
// insertion order when built by a writer.
class Table {
 public:
  // The special members are defaulted below Member: defining them here would
  // need the vector's element type complete.
  Table();
  ~Table();
  Table(const Table&);
  Table(Table&&) noexcept;
  Table& operator=(const Table&);
  Table& operator=(Table&&) noexcept;

  // Appends `key`, or replaces the value of an existing member in place.
  Table& set(std::string key, Value value);
  // Sets `key` only when the optional holds a value: writers leave absent
  // optional fields out of the document.
  template <class T>
  Table& set_opt(std::string key, const std::optional<T>& value);
  // Appends without looking for an existing member. Only for building trees
  // that must hold a repeated key (a reader's duplicate-field check).
  Table& append(std::string key, Value value, Span key_span = {});

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  // Defined below Member: a vector's size needs its element type complete.
  std::size_t size() const;
  bool empty() const;

  friend bool operator==(const Table&, const Table&);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value() : data_(std::string()) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  // Every integer type that fits a TOML integer; 64-bit unsigned values go
  // through from_u64, which refuses what no TOML integer can hold.
  template <std::integral I>
    requires(!std::same_as<I, bool> && (std::is_signed_v<I> || sizeof(I) < 8))
  Value(I i) : data_(static_cast<std::int64_t>(i)) {}
  Value(double d) : data_(d) {}
  Value(bool b) : data_(b) {}
  Value(DateTime dt) : data_(std::move(dt)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Table t) : data_(std::move(t)) {}

  // Fails with "out-of-range value for u64 type" above 9223372036854775807.
  static Res<Value> from_u64(std::uint64_t u);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_integer() const { return kind() == Kind::Integer; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_boolean() const { return kind() == Kind::Boolean; }
  bool is_datetime() const { return kind() == Kind::DateTime; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_table() const { return kind() == Kind::Table; }

  // Accessors; calling the wrong one is a programming error (std::get throws).
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::int64_t as_integer() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  bool as_boolean() const { return std::get<bool>(data_); }
  const DateTime& as_datetime() const { return std::get<DateTime>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Table& as_table() const { return std::get<Table>(data_); }
  Table& as_table() { return std::get<Table>(data_); }

  // Where the value stands in the parsed text; unknown for built values.
  Span span;

  // Compares content only, not positions.
  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  std::variant<std::string, std::int64_t, double, bool, DateTime, Array, Table> data_;
};

struct Member {
  std::string key;
  Span key_span;
  Value value;
};

inline Table::Table() = default;
inline Table::~Table() = default;
inline Table::Table(const Table&) = default;
inline Table::Table(Table&&) noexcept = default;
inline Table& Table::operator=(const Table&) = default;
inline Table& Table::operator=(Table&&) noexcept = default;
inline std::size_t Table::size() const { return members_.size(); }
inline bool Table::empty() const { return members_.empty(); }

template <class T>
Table& Table::set_opt(std::string key, const std::optional<T>& value) {
  if (value) set(std::move(key), Value(*value));
  return *this;
}

// A failure to parse a document or to read a record from it. `message` is
// the cause ("missing field `key`"); `span` locates the offending value;
// `keys` is the dotted path of the key, outermost first, used when there is
// no position. `source` is the document text, attached by parse() and
// read_document() so the error can show the offending line.
struct ReadError {
  std::string message;
  Span span;
  std::vector<std::string> keys;
  std::shared_ptr<const std::string> source;

  // Prepends a key to the path (readers call it on the way out).
  ReadError& in_key(std::string key) &;
  ReadError&& in_key(std::string key) &&;

  // The reader's report:
  //   TOML parse error at line 3, column 8
  //     |
  //   3 | year = "x"
  //     |        ^^^
  //   invalid type: string "x", expected u32
  // ending in a line feed; without a position, the message followed by
  // "in `a.b`". With excerpt=false the offending line is left out (files
  // holding credentials must not echo their content into messages).
  std::string render(bool excerpt = true) const;

  // As a plain error carrying the rendered text.
  tamrow::Error to_error(bool excerpt = true) const { return tamrow::Error(render(excerpt)); }
};

template <class T>
using Read = Result<T, ReadError>;

// The report layout for any position and message, for callers that locate
// problems in TOML text by other means. `column` is 1-based in characters;
// `span_chars` the width of the marker (at least one caret is drawn, and
// the marker never runs past the end of the line).
std::string render_position(std::string_view text, Pos pos, std::size_t span_chars,
                            std::string_view message);

struct Document {
  std::shared_ptr<const std::string> text;
  Value root;  // always a table
};

// Parses a whole TOML document (a leading byte-order mark is skipped). A
// syntax error comes back with its position and the parser's description.
Read<Document> parse(std::string_view text);

// Parses `text` and hands the root table to `reader`; any error, of either
// step, leaves with the document text attached for rendering.
template <class F>
auto read_document(std::string_view text, F&& reader) -> decltype(reader(std::declval<const Value&>())) {
  auto doc = parse(text);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  auto r = reader(doc->root);
  if (!r) r.error().source = doc->text;
  return r;
}

std::string_view kind_name(Kind k);

// A finite double as the shortest decimal text that reads back to the same
// value, in plain notation (never an exponent), with ".0" added to integral
// values: 0.0, -0.0, 1.0, 0.1, 100000000000000000000.0, 0.0000001.
std::string shortest_decimal(double finite);

}  // namespace tamrow::toml

template <>
struct fmt::formatter<tamrow::toml::ReadError> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const tamrow::toml::ReadError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.render(), ctx);
  }
};
