/*
 * Turns a JSON value into one fixed text by walking it depth first and appending to a single
 * output string. append_canonical_json picks the form by value type and calls itself for array
 * elements; objects go through append_object, which sorts the members and calls back for their
 * values. Keys and string values share one escaping routine, and floats get their own layout from
 * canonical_float.
 */
#include "hypergraph-core/canonical.hpp"

#include "base/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tamrow::hypergraph {

namespace {

void append_object(std::string& out, const nlohmann::json& value) {
  // The in-memory map already orders its keys by byte, but sorting here
  // keeps the text canonical whatever container the value came from.
  std::vector<const nlohmann::json::object_t::value_type*> members;
  // Pointers are sorted instead of members, so no key or subtree is copied. They stay valid
  // because value is not changed meanwhile.
  members.reserve(value.size());
  for (const auto& member : value.get_ref<const nlohmann::json::object_t&>()) {
    members.push_back(&member);
  }
  // string_view compares chars as unsigned bytes, so "Z" (5a) precedes "a" (61), and both precede
  // "é" (c3 a9), independent of locale.
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  out.push_back('{');
  bool first = true;
  for (const auto* member : members) {
    if (!first) out.push_back(',');
    first = false;
    append_canonical_string(out, member->first);
    out.push_back(':');
    append_canonical_json(out, member->second);
  }
  out.push_back('}');
}

}  // namespace

void append_canonical_string(std::string& out, std::string_view text) {
  // The canonical form of a string is the JSON writer's: the quote, the
  // backslash and the controls escaped (lower-case hex), all else as it is.
  tamrow::json::append_quoted(out, text);
}

std::string canonical_float(double value) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  // signbit also catches negative zero, which a test for value < 0 would miss, so -0.0 gives
  // "-0.0".
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0.0) return out + "0.0";

  // Shortest round-trip digits in scientific form, "d.ddde±XX".
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back to the same
  // double. That is at most 17 digits plus point and exponent, well within the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // atoi needs a terminated string, hence the copy; it takes the sign and leading zeros, so "-06"
  // gives -6.
  const int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  const int n = static_cast<int>(digits.size());

  if (exp >= -5 && exp <= 15) {
    // A whole number: 1500 has digits "15" and exp 3, so two zeros are added, giving "1500.0". The
    // ".0" keeps it distinct from the integer 1500.
    if (exp >= n - 1) {
      out += digits;
      out.append(static_cast<size_t>(exp - n + 1), '0');
      out += ".0";
    } else if (exp >= 0) {
      // The point falls inside the digits: 12.5 has digits "125" and exp 1, giving "12" and "5".
      out += digits.substr(0, static_cast<size_t>(exp + 1));
      out.push_back('.');
      out += digits.substr(static_cast<size_t>(exp + 1));
    } else {
      // For 0.0025 the digits are "25" and exp is -3, so two zeros follow the point.
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
    return out;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  // The exponent is written without padding: 1.5e-7, not 1.5e-07.
  out += std::to_string(std::abs(exp));
  return out;
}

void append_canonical_json(std::string& out, const nlohmann::json& value) {
  using value_t = nlohmann::json::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      break;
    case value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    // Kept apart from the signed case because values above the int64 maximum fit only in uint64.
    case value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case value_t::number_float:
      out += canonical_float(value.get<double>());
      break;
    case value_t::string:
      append_canonical_string(out, value.get_ref<const std::string&>());
      break;
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append_canonical_json(out, element);
      }
      out.push_back(']');
      break;
    }
    case value_t::object:
      append_object(out, value);
      break;
    case value_t::binary:
      // Binary values never come out of JSON text; write the bytes as an
      // array of numbers so the output stays valid JSON.
      out.push_back('[');
      for (size_t i = 0; i < value.get_binary().size(); ++i) {
        if (i) out.push_back(',');
        out += std::to_string(value.get_binary()[i]);
      }
      out.push_back(']');
      break;
  }
}

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  append_canonical_json(out, value);
  return out;
}

}  // namespace tamrow::hypergraph
