#pragma once
// A source excerpt as an image: highlighted as Rust, laid out on a
// monospaced grid (one row per line, at least 40 columns and one row, 16
// pixels of padding on each side), drawn glyph by glyph in DejaVu Sans Mono
// scaled to 16 pixels from ascender to descender, and encoded as PNG. A pure
// function of the excerpt: the same text always gives the same pixels.

#include "base/result.hpp"
#include "code-render/highlight.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::code_render {

// Beyond these an excerpt is refused rather than drawn: an image stays
// under about 9,000 × 32,000 pixels.
inline constexpr std::size_t kMaxExcerptLines = 2000;
inline constexpr std::size_t kMaxExcerptColumns = 1000;

enum class RenderErrorKind {
  TooLarge,   // more lines or columns than the caps
  Highlight,  // the highlighter failed
  Encode,     // the PNG encoder failed
  Internal,   // a built-in asset is unusable
};

struct RenderError {
  RenderErrorKind kind;
  std::string message;
};

struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // row-major, opaque
};

// The grid's measures at the font's scale.
struct Layout {
  std::uint32_t line_height = 0;   // 16
  std::uint32_t column_width = 0;  // 9
  float baseline = 0;              // 12.758389
  float advance = 0;               // 8.2751675, the pen's step per glyph
};

// The layout of the built-in font; Internal when the font does not parse.
Result<Layout, RenderError> font_layout();

// Lines keep their "\n"; a column is a Unicode scalar value, the "\n" and
// any "\r" included; "\r" and "\n" are never drawn and do not move the pen;
// a character the font lacks (a tab too) is drawn as its missing-glyph box.
// Ill-formed UTF-8 is drawn as U+FFFD, one per byte.
Result<Image, RenderError> render_source_image(std::string_view excerpt);

// render_source_image encoded as an 8-bit RGBA PNG.
Result<std::string, RenderError> render_source_png(std::string_view excerpt);

}  // namespace tamrow::code_render
