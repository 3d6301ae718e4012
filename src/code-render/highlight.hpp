#pragma once
// Syntax colours of Rust source: the Rust grammar's highlight query run over
// the parsed text, each capture given the foreground the base16-ocean.dark
// theme uses for the matching scope.

#include "base/result.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::code_render {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The theme's default foreground and background.
inline constexpr Rgb kForeground{0xc0, 0xc5, 0xce};
inline constexpr Rgb kBackground{0x2b, 0x30, 0x3b};

// The theme's colour for a capture name of the highlight query ("keyword",
// "string", "function.method", ...): the name's scope as a Rust grammar
// would give it, coloured by the theme's rule; names the theme has no rule
// for take the default foreground.
Rgb capture_colour(std::string_view capture);

// One colour per byte of `source`. Where captures nest, the innermost wins;
// on one node, the earliest pattern of the query. The error says what
// failed (the parse, or a broken built-in query).
Result<std::vector<Rgb>, std::string> highlight_rust(std::string_view source);

}  // namespace tamrow::code_render
