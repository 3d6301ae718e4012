#pragma once
// The JSON layer: one error type, one number layout and one writer for every
// piece of JSON the programs emit. Values live in nlohmann-json (see
// base/json_value.hpp); typed records are read through base/json_read.hpp.
//
// The wire forms are fixed by what our peers and agents already parse:
// compact or 2-space pretty layout, only `"`, `\` and control characters
// escaped (lower-case \u00xx), non-ASCII written as is, non-finite floats as
// null, and floats in the shortest round-trip form laid out as
// `1.0`, `66.66666666666666`, `1e20`, `1e-7`.

#include "base/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::json {

using nlohmann::json;          // objects keep keys in byte order
using nlohmann::ordered_json;  // objects keep keys in insertion order

// A failure to parse or to decode JSON. `line` is 0 when the error arose
// away from any text (decoding an already parsed value); otherwise line and
// column say where the reader stood: 1-based line, column counted in bytes
// from the start of the line (0 before the first byte of a line).
struct JsonError {
  enum class Category {
    Syntax,  // the text is not JSON
    Eof,     // the text ended inside a value
    Data,    // well-formed JSON that does not fit the expected type
  };
  Category category = Category::Data;
  std::string text;  // the message without position
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // "text" or "text at line L column C".
  std::string message() const;
};

template <class T>
using JResult = Result<T, JsonError>;
using JStatus = Result<void, JsonError>;

inline tl::unexpected<JsonError> jfail(JsonError e) {
  return tl::unexpected<JsonError>(std::move(e));
}

// The error as a plain base::Error carrying message().
Error to_error(const JsonError& e);

// ---- numbers and strings ---------------------------------------------------

// Shortest text that reads back to the same double: "0.0", "-0.0", "1.0",
// "0.1", "66.66666666666666", "1e16", "1.2345678901234568e17", "1e-7",
// "5e-324". Non-finite values give "null".
std::string format_f64(double v);
// Shortest text that reads back to the same float: "0.9", "1e13", "3.4028235e38".
std::string format_f32(float v);
// Appends `s` as a quoted JSON string.
void append_quoted(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// ---- the streaming writer --------------------------------------------------

enum class Style {
  Compact,  // no blanks at all: {"a":[1,2]}
  Pretty,   // 2-space indent, ": " after keys, empty containers as [] and {}
};

// Writes one JSON document member by member into a string, for records that
// are written in their declared order without building a value first.
// Misuse (a value where a key is due, unbalanced ends) is a programming
// error and stops the process.
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact);
  // Receives the text gathered so far; the writer empties the string after.
  using Spill = std::function<void(std::string_view)>;
  // A writer that hands its text on in pieces of about `piece` bytes as it
  // goes, so a long document is never held whole: each time a key or value
  // is about to be written and `out` holds `piece` bytes or more, `spill`
  // gets them. What is left at the end stays in `out` for the caller.
  Writer(std::string& out, Style style, std::size_t piece, Spill spill);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& boolean(bool b);
  Writer& integer(std::int64_t v);
  Writer& unsigned_integer(std::uint64_t v);
  Writer& number(double v);        // f64 layout; NaN/inf as null
  Writer& number_f32(float v);     // shortest as f32: 0.9f -> 0.9
  Writer& string(std::string_view s);
  // A value that is JSON text already, in the compact form (a compact writer
  // only): `next` appends the next piece of it to its argument and says
  // whether there was one, so a long value passes through in pieces.
  Writer& raw_value(const std::function<bool(std::string&)>& next);

  // Convenience for `key(k)` followed by the value.
  Writer& member_null(std::string_view k) { return key(k).null(); }

  // True when every opened container was closed and one value was written.
  bool complete() const { return stack_.empty() && wrote_root_; }
  Style style() const { return style_; }

 private:
  void before_value();
  void open(bool object, char c);
  void close(bool object, char c);
  void newline_indent(std::size_t depth);
  void maybe_spill();

  struct Level {
    bool object;
    bool has_items;
  };
  std::string& out_;
  Style style_;
  std::size_t piece_ = 0;
  Spill spill_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  bool wrote_root_ = false;
};

// Turns JSON text, fed in pieces cut anywhere, into its compact form by
// dropping the blanks between tokens: the pretty form of a document becomes
// exactly the text a compact writer gives for it.
class BlankStripper {
 public:
  void feed(std::string_view piece, std::string& out);

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

// Writes one document with `write` and hands its text to `out` in pieces of
// about 64 KiB as it grows, never holding it whole; after the first failure
// of `out` nothing more is passed, and that failure is the answer.
Status write_in_pieces(Style style, const std::function<Status(std::string_view)>& out,
                       const std::function<void(Writer&)>& write);

// ---- values ------------------------------------------------------------------

// Writes a whole value. `json` objects come out in byte order of their keys,
// `ordered_json` objects in insertion order.
std::string write(const json& v, Style style = Style::Compact);
std::string write(const ordered_json& v, Style style = Style::Compact);
void write_to(Writer& w, const json& v);
void write_to(Writer& w, const ordered_json& v);
// One NDJSON line: the compact form followed by "\n".
std::string ndjson_line(const json& v);
std::string ndjson_line(const ordered_json& v);

}  // namespace tamrow::json
