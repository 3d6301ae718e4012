#pragma once
// Value kinds of the grammar: checking a command-line word against its
// kind, and reading the checked text back as a number.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "cli/grammar/spec.hpp"

namespace tamrow::cli::grammar {

bool is_valid_utf8(std::string_view s);

// Decimal digits with at most one leading '+'; the error is the reason shown
// after "invalid value '…' for '…': ".
tl::expected<std::uint64_t, std::string> parse_u64(std::string_view s);
tl::expected<std::uint32_t, std::string> parse_u32(std::string_view s);
// Plain or exponent notation with an optional sign, rounded to the nearest
// float. Infinities, NaN and values beyond the float range are refused.
tl::expected<float, std::string> parse_f32(std::string_view s);

// Why `value` is not acceptable for `arg`, or nothing when it is. Empty
// values of path kind and invalid UTF-8 are reported by the parser itself.
std::optional<std::string> value_problem(const Arg& arg, std::string_view value);

}  // namespace tamrow::cli::grammar
