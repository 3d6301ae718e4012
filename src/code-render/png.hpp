#pragma once
// The project's PNG writer: 8-bit RGBA (colour type 6), not interlaced,
// over libpng.

#include "base/result.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace tamrow::code_render {

// `rgba` holds width × height pixels, row-major, four bytes each. The error
// is libpng's message (or the size mismatch).
Result<std::string, std::string> encode_png_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                 std::uint32_t height);

// Whether `bytes` begin with the PNG signature.
bool looks_like_png(std::string_view bytes);

}  // namespace tamrow::code_render
