#pragma once
// Whole numbers given as settings (environment variables, header values):
// one reading rule, so that every setting accepts and refuses the same texts.

#include "base/result.hpp"

#include <cstdint>
#include <string>
#include <optional>
#include <string_view>

namespace tamrow::setting {

struct UnsignedRules {
  bool allow_plus = true;    // one leading "+" is taken
  bool trim_blanks = false;  // white space at both ends is dropped first
};

// The value of `text` when, after the rules above, it is one or more ASCII
// digits and nothing else, and fits 64 bits; none otherwise ("", "+", "-1",
// "1e3", "0x10", " 5" without trimming, "18446744073709551616").
std::optional<std::uint64_t> parse_unsigned(std::string_view text, UnsignedRules rules = {});

// Unsigned decimal digits with an optional leading "+", nothing else (no
// blanks, no "-"), at most `max`, for a number users type into files and
// options, with the failure worded as agents already match on it:
// "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type".
Result<std::uint64_t, std::string> parse_unsigned_decimal(std::string_view text, std::uint64_t max);

}  // namespace tamrow::setting
