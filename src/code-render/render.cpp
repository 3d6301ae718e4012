/*
 * Turns a source excerpt into pixels, and on request into PNG bytes. The excerpt is split into
 * lines of cells, a cell being a decoded scalar with its byte offset; the size caps are checked,
 * the highlighter runs, the canvas is filled with background, and glyph coverage is blended over
 * it in the colour found at the cell's byte offset. The metrics come from a font parsed on first
 * use and shared by later calls; if it does not parse, rendering ends in an Internal error.
 */
#include "code-render/render.hpp"

#include "code-render/png.hpp"

#include <fmt/core.h>
#include <stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

extern "C" {
extern const unsigned char tamrow_code_render_font_begin[];
extern const unsigned char tamrow_code_render_font_end[];
}

namespace tamrow::code_render {

namespace {

constexpr std::uint32_t kPadding = 16;
constexpr std::size_t kMinColumns = 40;
constexpr float kPixelHeight = 16.0f;

struct Font {
  stbtt_fontinfo info{};
  float scale = 0;
  Layout layout;
  bool valid = false;
};

// Parsed once per process: the font is built in and never changes.
const Font& font() {
  static const Font* parsed = [] {
    // Never freed, so the returned reference stays good until the process ends. Each early return
    // below leaves valid false, which callers test before using the measures.
    auto* f = new Font;
    const unsigned char* data = tamrow_code_render_font_begin;
    const int offset = stbtt_GetFontOffsetForIndex(data, 0);
    if (offset < 0 || stbtt_InitFont(&f->info, data, offset) == 0) return f;
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&f->info, &ascent, &descent, &gap);
    // Descent is negative below the baseline, so the difference is the full glyph height; zero or
    // less would make the scale below infinite or negative.
    if (ascent - descent <= 0) return f;
    f->scale = kPixelHeight / static_cast<float>(ascent - descent);
    f->layout.line_height = static_cast<std::uint32_t>(std::ceil(static_cast<float>(ascent - descent + gap) * f->scale));
    int advance_m = 0, bearing = 0;
    stbtt_GetCodepointHMetrics(&f->info, 'M', &advance_m, &bearing);
    // Rounded up so the canvas has room for the pen's true step: 8.2751675 becomes 9, and 40
    // columns reserve 360 pixels where the glyphs advance about 331.
    f->layout.column_width = static_cast<std::uint32_t>(std::ceil(static_cast<float>(advance_m) * f->scale));
    f->layout.advance = static_cast<float>(advance_m) * f->scale;
    f->layout.baseline = static_cast<float>(ascent) * f->scale;
    f->valid = true;
    return f;
  }();
  return *parsed;
}

// Decodes one scalar value at `at`, advancing it; ill-formed bytes give
// U+FFFD and advance by one.
char32_t next_scalar(std::string_view s, std::size_t& at) {
  // The caller must keep at below s.size(), since this byte is read unchecked.
  const auto b0 = static_cast<unsigned char>(s[at]);
  auto cont = [&](std::size_t i) {
    return at + i < s.size() && (static_cast<unsigned char>(s[at + i]) & 0xC0) == 0x80;
  };
  auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[at + i]) & 0x3F); };
  if (b0 < 0x80) {
    at += 1;
    return b0;
  }
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80. For C3
  // A9 the result is 0x03 << 6 | 0x29, which is U+00E9.
  if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
    const char32_t cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1);
    at += 2;
    return cp;
  }
  if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
    const char32_t cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    // Overlong forms and surrogates fall through to the single-byte advance: ED A0 80 decodes to
    // 0xD800, so it yields three U+FFFD, one for each byte.
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      at += 3;
      return cp;
    }
  } else if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
    const char32_t cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      at += 4;
      return cp;
    }
  }
  at += 1;
  return 0xFFFD;
}

struct Cell {
  char32_t scalar;
  std::size_t byte;  // where it starts in the excerpt
};

// A glyph's coverage at one sub-pixel placement.
struct Coverage {
  // x0 and y0 place the bitmap relative to the pen's whole-pixel position; alpha holds width ×
  // height bytes, row by row.
  int x0 = 0, y0 = 0, width = 0, height = 0;
  std::vector<unsigned char> alpha;
};

// Mixes colour over the pixel by coverage a, 0 to 255, and leaves the alpha byte alone. Parts of a
// glyph outside the canvas are dropped. With a = 128, 192 over 43 gives (128 * 192 + 127 * 43) /
// 255 = 117.
void blend(Image& image, int px, int py, unsigned a, Rgb colour) {
  if (px < 0 || py < 0 || static_cast<std::uint32_t>(px) >= image.width ||
      static_cast<std::uint32_t>(py) >= image.height)
    return;
  std::uint8_t* p = image.rgba.data() + (static_cast<std::size_t>(py) * image.width + px) * 4;
  p[0] = static_cast<std::uint8_t>((a * colour.r + (255 - a) * p[0]) / 255);
  p[1] = static_cast<std::uint8_t>((a * colour.g + (255 - a) * p[1]) / 255);
  p[2] = static_cast<std::uint8_t>((a * colour.b + (255 - a) * p[2]) / 255);
}

}  // namespace

Result<Layout, RenderError> font_layout() {
  const Font& f = font();
  if (!f.valid) return tl::unexpected(RenderError{RenderErrorKind::Internal, "the built-in font does not parse"});
  return f.layout;
}

Result<Image, RenderError> render_source_image(std::string_view excerpt) {
  const Font& f = font();
  if (!f.valid) return tl::unexpected(RenderError{RenderErrorKind::Internal, "the built-in font does not parse"});
  const Layout& layout = f.layout;

  // Lines, each keeping its "\n", as cells; then the caps, before any work
  // that grows with the text.
  std::vector<std::vector<Cell>> lines;
  std::size_t columns = 0;
  for (std::size_t at = 0; at < excerpt.size();) {
    // Reached only when bytes remain, so exactly kMaxExcerptLines lines pass, and a final newline
    // does not open an extra empty line.
    if (lines.size() == kMaxExcerptLines)
      return tl::unexpected(RenderError{
          RenderErrorKind::TooLarge,
          fmt::format("more than {} lines (the most is {} lines of {} columns)", kMaxExcerptLines, kMaxExcerptLines,
                      kMaxExcerptColumns)});
    std::vector<Cell>& line = lines.emplace_back();
    while (at < excerpt.size()) {
      const std::size_t start = at;
      const char32_t scalar = next_scalar(excerpt, at);
      line.push_back(Cell{scalar, start});
      if (scalar == U'\n') break;
    }
    if (line.size() > kMaxExcerptColumns)
      return tl::unexpected(RenderError{
          RenderErrorKind::TooLarge,
          fmt::format("line {} has {} columns (the most is {} lines of {} columns)", lines.size(), line.size(),
                      kMaxExcerptLines, kMaxExcerptColumns)});
    columns = std::max(columns, line.size());
  }
  columns = std::max(columns, kMinColumns);
  // An empty excerpt still gets a canvas: 9 * 40 + 32 = 392 pixels wide and 16 + 32 = 48 high.
  const std::size_t rows = std::max<std::size_t>(lines.size(), 1);

  // Parsing waits until the caps have passed, so oversized text never reaches the highlighter.
  auto colours = highlight_rust(excerpt);
  if (!colours) return tl::unexpected(RenderError{RenderErrorKind::Highlight, std::move(colours.error())});

  Image image;
  image.width = static_cast<std::uint32_t>(layout.column_width * columns + 2 * kPadding);
  image.height = static_cast<std::uint32_t>(layout.line_height * rows + 2 * kPadding);
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = kBackground.r;
    image.rgba[i + 1] = kBackground.g;
    image.rgba[i + 2] = kBackground.b;
    image.rgba[i + 3] = 255;
  }

  // Rasterised glyphs by glyph and sub-pixel placement: every row puts its
  // n-th glyph at the same fraction, so most glyphs repeat.
  std::map<std::tuple<int, float, float>, Coverage> rasterised;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const float y = static_cast<float>(kPadding + i * layout.line_height) + layout.baseline;
    float x = static_cast<float>(kPadding);
    for (const Cell& cell : lines[i]) {
      if (cell.scalar == U'\r' || cell.scalar == U'\n') continue;
      const int glyph = stbtt_FindGlyphIndex(&f.info, static_cast<int>(cell.scalar));
      int advance = 0, bearing = 0;
      stbtt_GetGlyphHMetrics(&f.info, glyph, &advance, &bearing);
      if (!stbtt_IsGlyphEmpty(&f.info, glyph)) {
        const float fx = std::floor(x), fy = std::floor(y);
        const float shift_x = x - fx, shift_y = y - fy;
        // try_emplace leaves a stored coverage untouched, and fresh tells whether this placement
        // still has to be rasterised.
        auto [it, fresh] = rasterised.try_emplace(std::tuple{glyph, shift_x, shift_y});
        Coverage& cov = it->second;
        if (fresh) {
          int x1 = 0, y1 = 0;
          stbtt_GetGlyphBitmapBoxSubpixel(&f.info, glyph, f.scale, f.scale, shift_x, shift_y, &cov.x0, &cov.y0, &x1,
                                          &y1);
          cov.width = std::max(0, x1 - cov.x0);
          cov.height = std::max(0, y1 - cov.y0);
          cov.alpha.assign(static_cast<std::size_t>(cov.width) * cov.height, 0);
          if (!cov.alpha.empty())
            stbtt_MakeGlyphBitmapSubpixel(&f.info, cov.alpha.data(), cov.width, cov.height, cov.width, f.scale,
                                          f.scale, shift_x, shift_y, glyph);
        }
        // A multi-byte character takes the colour of its first byte.
        const Rgb colour = (*colours)[cell.byte];
        const int ox = static_cast<int>(fx) + cov.x0, oy = static_cast<int>(fy) + cov.y0;
        for (int r = 0; r < cov.height; ++r)
          for (int c = 0; c < cov.width; ++c) {
            const unsigned a = cov.alpha[static_cast<std::size_t>(r) * cov.width + c];
            if (a != 0) blend(image, ox + c, oy + r, a, colour);
          }
      }
      // The unrounded advance keeps the glyph spacing true; blank glyphs such as the space skip
      // the drawing but still move the pen.
      x += static_cast<float>(advance) * f.scale;
    }
  }
  return image;
}

Result<std::string, RenderError> render_source_png(std::string_view excerpt) {
  auto image = render_source_image(excerpt);
  if (!image) return tl::unexpected(std::move(image.error()));
  auto png = encode_png_rgba(image->rgba, image->width, image->height);
  if (!png) return tl::unexpected(RenderError{RenderErrorKind::Encode, std::move(png.error())});
  return std::move(*png);
}

}  // namespace tamrow::code_render
