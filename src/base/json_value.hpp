#pragma once
// JSON values: parsing text into nlohmann-json values with the strict reader
// of base/json_read.hpp, reading typed records out of parsed values, and
// small builders. Include this only where the full value type is needed; it
// pulls in <nlohmann/json.hpp>.

#include "base/json.hpp"
#include "base/json_read.hpp"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tamrow::json {

// Parses one JSON document; only whitespace may follow it. Objects keep the
// order of their keys in the text; of repeated keys the last value wins (in
// the place of the first). Integers stay exact in the u64 and i64 ranges
// (non-negative ones are stored unsigned); other numbers become doubles.
JResult<ordered_json> parse(std::string_view text);
// The same, with objects in byte order of their keys.
JResult<json> parse_sorted(std::string_view text);

// Reads any value into a JSON value (a field holding free-form JSON).
JStatus read_value(Source& s, ordered_json& out);
JStatus read_value(Source& s, json& out);

// Runs `body` on a source over a parsed value: errors carry no position.
JStatus decode_value(const ordered_json& v, const std::function<JStatus(Source&)>& body);
JStatus decode_value(const json& v, const std::function<JStatus(Source&)>& body);

template <>
struct Decode<ordered_json> {
  static JStatus read(Source& s, ordered_json& out) { return read_value(s, out); }
};
template <>
struct Decode<json> {
  static JStatus read(Source& s, json& out) { return read_value(s, out); }
};
template <>
struct Encode<ordered_json> {
  static void write(Writer& w, const ordered_json& v) { write_to(w, v); }
};
template <>
struct Encode<json> {
  static void write(Writer& w, const json& v) { write_to(w, v); }
};

// Reads a T from a parsed value (e.g. a request already parsed as JSON).
template <class T, class J>
  requires std::is_same_v<J, json> || std::is_same_v<J, ordered_json>
JResult<T> from_value(const J& v) {
  T out{};
  auto r = decode_value(v, [&out](Source& s) { return Decode<T>::read(s, out); });
  if (!r) return jfail(std::move(r.error()));
  return out;
}

// The value a T writes, members in its declared order.
template <class T>
ordered_json to_value(const T& v) {
  auto parsed = parse(to_text(v));
  return parsed ? std::move(*parsed) : ordered_json();
}

// An object with members in the order given (an initializer list of pairs
// would otherwise be ambiguous between an object and an array of arrays).
ordered_json object(std::initializer_list<std::pair<std::string, ordered_json>> members);
// An empty array.
ordered_json array();

}  // namespace tamrow::json
