#include "cli/support/number_text.hpp"

#include "base/text.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace tamrow::cli::support {

namespace {

// Digits with at most one ".", at least one digit, then an optional exponent.
bool is_decimal_literal(std::string_view s) {
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

Result<double, std::string> parse_float_text(std::string_view text) {
  if (text.empty()) return tl::unexpected(std::string("cannot parse float from empty string"));
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  double value = 0;
  if (text::ascii_iequals(body, "inf") || text::ascii_iequals(body, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (text::ascii_iequals(body, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (is_decimal_literal(body)) {
    // strtod reads exactly the validated literal; locale decimal points do
    // not matter because the programs never change LC_NUMERIC.
    const std::string copy(body);
    value = std::strtod(copy.c_str(), nullptr);
  } else {
    return tl::unexpected(std::string("invalid float literal"));
  }
  return negative ? -value : value;
}

}  // namespace tamrow::cli::support
