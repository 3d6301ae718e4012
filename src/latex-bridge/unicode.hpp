#pragma once
// The few Unicode services the LaTeX readers need: White_Space trimming,
// full lower-casing, character classes and UAX 29 sentence pieces. Kept
// behind this small internal header so the ICU headers stay out of the
// public ones.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrow::latex_bridge::detail {

// Decodes the UTF-8 scalar at `pos`; returns (code point, byte length).
// An invalid byte decodes as U+FFFD of length 1 so callers always advance.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos);

bool is_white_space(char32_t cp);
bool is_alphabetic(char32_t cp);
// A Unicode letter or number.
bool is_alnum(char32_t cp);

std::string_view trim_ws(std::string_view s);
std::string trim_ws_copy(std::string_view s);
std::string to_lower_full(std::string_view s);

// Byte ranges [start, end) of the UAX 29 sentence pieces of `text`, covering it.
std::vector<std::pair<std::size_t, std::size_t>> sentence_pieces(std::string_view text);

// Lossy UTF-8 decode: every invalid sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace tamrow::latex_bridge::detail
