#pragma once
// The one TOML emitter. Writers build a toml::Table in declaration order and
// get back the document text in the fixed layout all our files share:
//
//   * within a table, plain values first (scalars, arrays of scalars, an
//     empty array), each "key = value"; then nested tables depth first, each
//     under a "[a.b]" header, and arrays of tables as one "[[a.b]]" block per
//     element; every header is preceded by an empty line (except at the very
//     top of the document); a table holding only tables gets no header;
//   * arrays of two or more elements: one element per line, indented by four
//     blanks and followed by a comma, the closing bracket on its own line;
//     zero or one element stay on one line; arrays inside arrays and tables
//     inside arrays are written inline;
//   * strings: a basic "..." string when the text needs no escape; a literal
//     '...' string when it holds quotes or backslashes on one line; a
//     multi-line """...""" string when it holds line breaks; escapes only
//     where no other form can hold the text;
//   * floats: shortest round-trip decimal with ".0" on integral values,
//     `nan` (never -nan), `inf`, `-inf`;
//   * keys bare when they consist of A-Z a-z 0-9 _ -, quoted otherwise.

#include "base/toml.hpp"

#include <string>
#include <string_view>

namespace tamrow::toml {

// The document text of a root table.
std::string to_toml(const Table& root);

// One value in its inline form ("1.0", "\"x\"", "[1, 2]", "{ a = 1 }").
std::string format_value_inline(const Value& v);

// The float form used in documents.
std::string format_float(double d);

// A key, bare or quoted.
std::string format_key(std::string_view key);

// A string value in the form the layout picks for it.
std::string format_string(std::string_view s);

// A path as a string value; fails with "path contains invalid UTF-8
// characters" when the bytes are not UTF-8.
Res<Value> path_value(std::string_view path_bytes);

}  // namespace tamrow::toml
