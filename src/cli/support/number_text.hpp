#pragma once
// Decimal number texts as users type them into files and options, with the
// failure wording agents already match on ("invalid digit found in string").

#include "base/result.hpp"
#include "base/setting.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrow::cli::support {

// Unsigned decimal digits with an optional leading "+" (base/setting.hpp).
using setting::parse_unsigned_decimal;

// A decimal floating-point number ("1", "-0.5", "+2e3", "inf", "NaN").
// Errors: "cannot parse float from empty string", "invalid float literal".
Result<double, std::string> parse_float_text(std::string_view text);

}  // namespace tamrow::cli::support
