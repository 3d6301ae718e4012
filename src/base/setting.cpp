#include "base/setting.hpp"

#include "base/text.hpp"

#include <limits>

namespace tamrow::setting {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, UnsignedRules rules) {
  if (rules.trim_blanks) text = text::trim(text);
  if (rules.allow_plus && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace tamrow::setting
