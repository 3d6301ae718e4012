/*
 * Turns a tree of TOML values into document text. to_toml starts emit_table at the root, which
 * recurses through nested tables and arrays of tables while all calls share one output string and
 * one key path. Each call writes a table's plain lines before descending, because a line after a
 * header would belong to that header's table. Values go through format_value_inline, which
 * recurses through format_array for nested arrays, while strings, keys, floats and dates have
 * their own formatters.
 */
#include "base/toml_write.hpp"

#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

namespace tamrow::toml {

// The check comes first because the bytes go into the value unchanged; quoting and escaping wait
// until format_string writes it.
Res<Value> path_value(std::string_view path_bytes) {
  if (!text::is_valid_utf8(path_bytes)) return fail("path contains invalid UTF-8 characters");
  return Value(std::string(path_bytes));
}

std::string format_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  const double magnitude = std::fabs(d);
  // Zero needs its own test: it lies below 1e-7 yet has a short plain form.
  if (magnitude == 0 || (magnitude >= 1e-7 && magnitude < 1e21)) return shortest_decimal(d);
  // Beyond that range the plain form runs to hundreds of digits (1e300,
  // 5e-324), more than a reader takes; the shortest digits with an exponent
  // are both shorter and read back to the same value.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return shortest_decimal(d);
  std::string out(buf, end);  // "1e+300", "5e-324", "1.5e-08"
  // The exponent is rewritten without its plus sign and leading zeros: "1e+300" becomes "1e300",
  // "1.5e-08" becomes "1.5e-8" and "5e-324" stays. The index `digits` marks the first exponent
  // digit, past a minus sign if there is one, and the loop stops with at least one digit left.
  const auto e = out.find('e');
  std::size_t digits = e + 1;
  if (out[digits] == '+') {
    out.erase(digits, 1);
  } else if (out[digits] == '-') {
    ++digits;
  }
  while (digits + 1 < out.size() && out[digits] == '0') out.erase(digits, 1);
  return out;
}

namespace {

// Takes an unsigned char so that the bytes of multi-byte UTF-8 characters, 0x80 and up, do not
// compare as negative and count as controls.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// TOML's escapes, not JSON's (json::append_quoted): a tab stays as it is,
// DEL is escaped, and a line feed stays as it is in a multi-line string.
void append_escaped(std::string& out, unsigned char c, bool keep_newline) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += keep_newline ? "\n" : "\\n"; return;
    default: break;
  }
  if (is_control(c)) {
    out += fmt::format("\\u{:04x}", c);
  } else {
    out += static_cast<char>(c);
  }
}

std::string format_date(const Date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::string format_time(const Time& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its scale: 1500000 ns
    // is "001500000", then ".0015" once trailing zeros go.
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

std::string format_datetime(const DateTime& dt) {
  std::string out;
  if (dt.date) out += format_date(*dt.date);
  if (dt.date && dt.time) out += 'T';
  if (dt.time) out += format_time(*dt.time);
  // An offset is written only beside both a date and a time; with either one absent it is dropped.
  if (dt.date && dt.time && dt.offset_minutes) {
    int m = *dt.offset_minutes;
    if (m == 0) {
      out += 'Z';
    } else {
      // The sign is taken before the division because the hour part can be zero: -30 minutes gives
      // "-00:30", and -330 gives "-05:30".
      char sign = m < 0 ? '-' : '+';
      m = std::abs(m);
      out += fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60);
    }
  }
  return out;
}

// A single element that is not a table makes the whole array a plain value, written inline. An
// empty array also counts as plain, since with no elements there would be no header to show that
// the key exists.
bool is_table_array(const Value& v) {
  if (!v.is_array() || v.as_array().empty()) return false;
  for (const auto& e : v.as_array())
    if (!e.is_table()) return false;
  return true;
}

// Written under a header of its own rather than as a "key = value" line.
bool is_section(const Value& v) { return v.is_table() || is_table_array(v); }

// Only emit_table asks for the multi-line form, for an array directly under a key. Elements go
// through format_value_inline, which passes false, so inner arrays stay on one line.
std::string format_array(const Array& a, bool multiline) {
  if (a.empty()) return "[]";
  if (a.size() == 1 || !multiline) {
    std::string out = "[";
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out += ", ";
      out += format_value_inline(a[i]);
    }
    return out + "]";
  }
  std::string out = "[\n";
  for (const auto& e : a) out += "    " + format_value_inline(e) + ",\n";
  return out + "]";
}

// An empty key comes back from format_key as a pair of quotes, so `out` is empty only before the
// first key and no dot gets lost.
std::string header_path(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& k : path) {
    if (!out.empty()) out += '.';
    out += format_key(k);
  }
  return out;
}

// `path` holds the keys from the root to `t`, and each push is matched by a pop, so the caller
// gets it back unchanged. With a = { b = { x = 1 } }, the table at a holds only sections and
// writes no header, while b writes "[a.b]" and then "x = 1".
void emit_table(std::string& out, const Table& t, std::vector<std::string>& path, bool array_element) {
  bool has_plain = false, has_sections = false;
  for (const auto& m : t.members()) (is_section(m.value) ? has_sections : has_plain) = true;

  // An empty table still gets its header, so that it reads back as present.
  if (!path.empty() && (array_element || has_plain || !has_sections)) {
    if (!out.empty()) out += '\n';
    out += array_element ? "[[" + header_path(path) + "]]\n" : "[" + header_path(path) + "]\n";
  }
  for (const auto& m : t.members()) {
    if (is_section(m.value)) continue;
    out += format_key(m.key);
    out += " = ";
    out += m.value.is_array() ? format_array(m.value.as_array(), true) : format_value_inline(m.value);
    out += '\n';
  }
  // Sections need a second pass over the same members: a plain member may follow a table in the
  // source order but must be written before it.
  for (const auto& m : t.members()) {
    if (!is_section(m.value)) continue;
    path.push_back(m.key);
    if (m.value.is_table()) {
      emit_table(out, m.value.as_table(), path, false);
    } else {
      for (const auto& e : m.value.as_array()) emit_table(out, e.as_table(), path, true);
    }
    path.pop_back();
  }
}

}  // namespace

// Picks the first form that fits. For example, a"b is put in single quotes, while a"b'c needs a
// basic string with the double quote escaped, since a literal string has no escapes and cannot
// hold an apostrophe.
std::string format_string(std::string_view s) {
  bool has_newline = false, has_quote = false, has_apostrophe = false, has_control = false;
  for (unsigned char c : s) {
    if (c == '\n') has_newline = true;
    else if (c == '"' || c == '\\') has_quote = true;
    else if (c == '\'') has_apostrophe = true;
    else if (is_control(c)) has_control = true;
  }
  if (!has_newline && !has_quote && !has_control) return "\"" + std::string(s) + "\"";
  if (!has_newline && !has_control && !has_apostrophe) return "'" + std::string(s) + "'";
  std::string out;
  if (has_newline) {
    // The line break right after the opening quotes is not part of the text.
    out = "\"\"\"\n";
    // Every double quote is escaped here, so a run of three in the text cannot end the string
    // early.
    for (unsigned char c : s) append_escaped(out, c, true);
    return out + "\"\"\"";
  }
  out = "\"";
  for (unsigned char c : s) append_escaped(out, c, false);
  return out + "\"";
}

// An empty key is never bare and comes out as a pair of quotes. Quoted keys keep to one line, so a
// line feed is escaped.
std::string format_key(std::string_view key) {
  bool bare = !key.empty();
  for (unsigned char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      bare = false;
      break;
    }
  }
  if (bare) return std::string(key);
  std::string out = "\"";
  for (unsigned char c : key) append_escaped(out, c, false);
  return out + "\"";
}

std::string format_value_inline(const Value& v) {
  switch (v.kind()) {
    case Kind::String: return format_string(v.as_string());
    case Kind::Integer: return std::to_string(v.as_integer());
    case Kind::Float: return format_float(v.as_float());
    case Kind::Boolean: return v.as_boolean() ? "true" : "false";
    case Kind::DateTime: return format_datetime(v.as_datetime());
    case Kind::Array: return format_array(v.as_array(), false);
    case Kind::Table: {
      const auto& t = v.as_table();
      if (t.empty()) return "{}";
      std::string out = "{ ";
      for (std::size_t i = 0; i < t.size(); ++i) {
        if (i > 0) out += ", ";
        out += format_key(t.members()[i].key) + " = " + format_value_inline(t.members()[i].value);
      }
      return out + " }";
    }
  }
  return {};
}

std::string to_toml(const Table& root) {
  std::string out;
  std::vector<std::string> path;
  emit_table(out, root, path, false);
  return out;
}

}  // namespace tamrow::toml
