#include "cli/errors/debug.hpp"

#include "base/json_read.hpp"

#include <fmt/format.h>

namespace tamrow::cli::errors::debug {

namespace {
// Moves a nested multi-line rendering one level (four spaces) deeper.
std::string indent(std::string_view s) {
  std::string out = "    ";
  for (char c : s) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

// Whole units plus the remainder as a fraction with trailing zeros cut.
std::string with_fraction(std::uint64_t whole, std::uint64_t rem, std::uint64_t per_unit, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (rem != 0) {
    std::string frac = fmt::format("{:0{}}", rem, std::to_string(per_unit - 1).size());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += unit;
  return out;
}
}  // namespace

// The short escapes are the shared debug quote's; what else is escaped is
// judged here byte by byte: the ASCII controls and DEL only. Unlike
// json::debug_quoted, which decodes the text, escapes code points that do
// not print and shows bytes that are not UTF-8 as \x.., every byte from 0x80
// up is copied as it stands.
std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (json::append_debug_escape(out, byte)) continue;
    if (byte < 0x20 || byte == 0x7f)
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(byte));
    else
      out += c;
  }
  return out + "\"";
}

std::string duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1000000000) return with_fraction(ns / 1000000000, ns % 1000000000, 1000000000, "s");
  if (ns >= 1000000) return with_fraction(ns / 1000000, ns % 1000000, 1000000, "ms");
  if (ns >= 1000) return with_fraction(ns / 1000, ns % 1000, 1000, "µs");
  return std::to_string(ns) + "ns";
}

namespace {
std::string delimited(std::string_view open, std::string_view close, const std::vector<std::string>& items,
                      bool pretty) {
  std::string out(open);
  if (pretty && !items.empty()) {
    out += '\n';
    for (const auto& i : items) out += indent(i) + ",\n";
  } else {
    for (std::size_t k = 0; k < items.size(); ++k) out += (k ? ", " : "") + items[k];
  }
  return out + std::string(close);
}
}  // namespace

std::string tuple(std::string_view name, const std::vector<std::string>& items, bool pretty) {
  return std::string(name) + delimited("(", ")", items, pretty);
}

std::string list(const std::vector<std::string>& items, bool pretty) { return delimited("[", "]", items, pretty); }

std::string Struct::str(bool pretty) const {
  if (fields_.empty()) return name_;
  std::string out = name_;
  if (pretty) {
    out += " {\n";
    for (const auto& [n, v] : fields_) out += indent(n + ": " + v) + ",\n";
    return out + "}";
  }
  out += " { ";
  for (std::size_t k = 0; k < fields_.size(); ++k) out += (k ? ", " : "") + fields_[k].first + ": " + fields_[k].second;
  return out + " }";
}

}  // namespace tamrow::cli::errors::debug
