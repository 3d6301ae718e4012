#pragma once
// Decimal number texts as users type them into files and options, with the
// failure wording agents already match on ("invalid digit found in string").

#include "base/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrow::cli::support {

// Unsigned decimal digits with an optional leading "+", nothing else (no
// blanks, no "-"). Errors: "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type".
Result<std::uint64_t, std::string> parse_unsigned_decimal(std::string_view text, std::uint64_t max);

// A decimal floating-point number ("1", "-0.5", "+2e3", "inf", "NaN").
// Errors: "cannot parse float from empty string", "invalid float literal".
Result<double, std::string> parse_float_text(std::string_view text);

}  // namespace tamrow::cli::support
