#pragma once
// Whole numbers given as settings (environment variables, header values):
// one reading rule, so that every setting accepts and refuses the same texts.

#include <cstdint>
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

}  // namespace tamrow::setting
