/*
 * Two digit-by-digit readers of unsigned decimals: one answers none on failure, the other says
 * why.
 */
#include "base/setting.hpp"

#include "base/text.hpp"

#include <limits>

namespace tamrow::setting {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, UnsignedRules rules) {
  if (rules.trim_blanks) text = text::trim(text);
  // Trimming comes first, so " +5" can pass; a lone "+" is then caught as empty.
  if (rules.allow_plus && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since the product could wrap: after 1844674407370955161 a 5 still
    // fits, a 6 does not.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<std::uint64_t, std::string> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return tl::unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  // Overflow is only noted, so the scan goes on and a later bad character wins: "999x" with max
  // 100 is an invalid digit.
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (!overflow && value > (max - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return tl::unexpected(std::string("number too large to fit in target type"));
  return value;
}

}  // namespace tamrow::setting
