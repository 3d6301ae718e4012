// Rendered excerpts: the grid's size, what is drawn where and in which
// colour, the refusals, and every PNG read back by Pillow, which must see
// the size, the RGBA mode and the very pixels we drew.

#include "code-render/pillow.hpp"
#include "code-render/png.hpp"
#include "code-render/render.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tamrow::code_render {
namespace {

// Returns an empty image after recording the failure, so the calling test goes on and reports its
// own mismatches too. ASSERT is not possible in a function that returns a value.
Image must_render(std::string_view excerpt) {
  auto image = render_source_image(excerpt);
  EXPECT_TRUE(image) << image.error().message;
  return image ? std::move(*image) : Image{};
}

// The PNG of an excerpt, checked against its image through Pillow.
void expect_png_matches(std::string_view excerpt, const Image& image) {
  // Renders the excerpt a second time through the PNG path instead of encoding `image`, so the two
  // entry points are also held to the same pixels.
  auto png = render_source_png(excerpt);
  ASSERT_TRUE(png) << png.error().message;
  const tamrow::testing::Decoded decoded = tamrow::testing::pillow_decode(*png);
  EXPECT_EQ(decoded.header, fmt::format("{} {} RGBA", image.width, image.height));
  // A plain comparison inside EXPECT_TRUE keeps a failure to one line; EXPECT_EQ would try to
  // print the contents of both buffers.
  EXPECT_TRUE(decoded.pixels == image.rgba) << "Pillow's pixels differ from ours";
}

// Pixels are stored row by row, four bytes each. At width 392 the pixel (16, 16) starts at byte
// (16 * 392 + 16) * 4 = 25152. There is no bounds check, so callers must stay inside the image.
// Alpha is not returned and has to be checked separately.
Rgb pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.rgba.data() + (std::size_t{y} * image.width + x) * 4;
  return Rgb{p[0], p[1], p[2]};
}

TEST(CodeRenderTest, TheFontGivesTheGridItsMeasures) {
  auto layout = font_layout();
  ASSERT_TRUE(layout) << layout.error().message;
  EXPECT_EQ(layout->line_height, 16u);
  // The grid uses whole pixels while the pen does not: the advance checked below is about 8.275,
  // and 9 is the next whole number. Image widths follow the 9, glyph positions the 8.275.
  EXPECT_EQ(layout->column_width, 9u);
  EXPECT_NEAR(layout->baseline, 16.0f * 1901 / 2384, 1e-4);
  EXPECT_NEAR(layout->advance, 16.0f * 1233 / 2384, 1e-4);
}

// The expected sizes follow from 9 pixels a column, 16 a row and 32 for the margins. Fifty
// characters give 50 * 9 + 32 = 482; with a newline after them the line counts 51 columns and
// gives 491. Anything up to 40 columns gets the width of 40, which is 392, and an empty excerpt
// still has one row, hence 48.
TEST(CodeRenderTest, ImageSizesFollowColumnsAndRows) {
  struct Case {
    const char* name;
    std::string excerpt;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {"empty", "", 392, 48},
      {"40 characters", std::string(40, 'a'), 392, 48},
      {"50 characters", std::string(50, 'a'), 482, 48},
      {"50 and 10, the newline counted", std::string(50, 'a') + "\n" + std::string(10, 'b'), 491, 64},
      {"100 characters, nothing cut", std::string(100, 'a'), 932, 48},
      {"a CR counts as a column", std::string(45, 'a') + "\r", 446, 48},
      {"multi-byte characters count once", std::string(41, 'a') + "\xc3\xa9\xc3\xa9", 419, 48},
      {"three lines", "a\nb\nc", 392, 80},
  };
  for (const auto& c : cases) {
    const Image image = must_render(c.excerpt);
    EXPECT_EQ(image.width, c.width) << c.name;
    EXPECT_EQ(image.height, c.height) << c.name;
    expect_png_matches(c.excerpt, image);
  }
  const Image empty = must_render("");
  for (std::uint32_t y = 0; y < empty.height; ++y)
    for (std::uint32_t x = 0; x < empty.width; ++x) ASSERT_EQ(pixel(empty, x, y), kBackground) << x << "," << y;
  // `pixel` leaves alpha out, so opacity is checked here on the fourth byte of each pixel.
  for (std::size_t i = 3; i < empty.rgba.size(); i += 4) ASSERT_EQ(empty.rgba[i], 255);
}

// The largest coverage with which `to` blended over the background gives
// `got`, or -1 when none does.
int coverage_toward(Rgb got, Rgb to) {
  // Counts down, so the first match is the largest. One value of `a` must reproduce all three
  // channels at once. At 255 the mix is exactly `to` and at 0 exactly the background, so a
  // background pixel never yields -1.
  for (int a = 255; a >= 0; --a) {
    // Integer division drops the fraction, and the comparison is exact, so the renderer's blending
    // has to round the same way. Mixing 200 over 100 at 128 gives 38300 / 255, which becomes 150.
    auto mix = [a](unsigned f, unsigned b) { return static_cast<std::uint8_t>((a * f + (255 - a) * b) / 255); };
    if (Rgb{mix(to.r, kBackground.r), mix(to.g, kBackground.g), mix(to.b, kBackground.b)} == got) return a;
  }
  return -1;
}

TEST(CodeRenderTest, TokensAreDrawnInTheirThemeColours) {
  const std::string source = "fn f() { let n = 42; let s = \"x\"; } // c";
  const Image image = must_render(source);
  expect_png_matches(source, image);
  auto layout = *font_layout();
  struct Case {
    const char* token;
    Rgb colour;
  };
  const Case cases[] = {
      {"fn", {0xb4, 0x8e, 0xad}},  {"let", {0xb4, 0x8e, 0xad}}, {"42", {0xd0, 0x87, 0x70}},
      {"\"x\"", {0xa3, 0xbe, 0x8c}}, {"// c", {0x65, 0x73, 0x7e}},
  };
  for (const auto& c : cases) {
    // Finds the first occurrence, so a token must not appear earlier inside another one. The byte
    // offset serves as the column because the source is plain ASCII.
    const std::size_t col = source.find(c.token);
    ASSERT_NE(col, std::string::npos);
    // The token's cells, a pixel in from each side so no neighbour reaches in.
    const auto x_begin = static_cast<std::uint32_t>(std::ceil(16 + col * layout.advance)) + 1;
    // Positions use the fractional advance, not the 9-pixel column width. For `42` at column 17
    // the cells run from about 156.7 to 173.2, so the loop covers x from 158 up to but not
    // including 172.
    const auto x_end = static_cast<std::uint32_t>(std::floor(16 + (col + std::strlen(c.token)) * layout.advance)) - 1;
    int strongest = -1, inked = 0;
    for (std::uint32_t y = 16; y < 32; ++y)
      for (std::uint32_t x = x_begin; x < x_end; ++x) {
        const Rgb got = pixel(image, x, y);
        // Pixels left untouched say nothing about the colour; `inked` counts the others, so a
        // token that was not drawn at all cannot pass.
        if (got == kBackground) continue;
        ++inked;
        const int a = coverage_toward(got, c.colour);
        EXPECT_GE(a, 0) << c.token << " at " << x << "," << y;
        strongest = std::max(strongest, a);
      }
    EXPECT_GT(inked, 0) << c.token;
    // Faint edge pixels fit several colours; the glyph's stems do not.
    EXPECT_GE(strongest, 192) << c.token << " is drawn too faintly to tell its colour";
  }
}

TEST(CodeRenderTest, MissingGlyphsDrawTheBoxAndCarriageReturnsNothing) {
  auto layout = *font_layout();
  const Image tab = must_render("\t;");
  // Four bytes of UTF-8 but one character, so it fills one cell just as the tab does and the two
  // images can be compared whole.
  const Image emoji = must_render("\xf0\x9f\x98\x80;");  // U+1F600, not in the font
  const Image space = must_render(" ;");
  EXPECT_TRUE(tab.rgba == emoji.rgba) << "a tab and a missing character draw the same box";
  expect_png_matches("\t;", tab);
  // The box is drawn in the first cell, where a space leaves the background.
  int box = 0;
  // Covers x from 16 to 23, the whole pixels of the first cell, since the cast cuts 8.275 down to
  // 8.
  for (std::uint32_t y = 16; y < 32; ++y)
    for (std::uint32_t x = 16; x < 16 + static_cast<std::uint32_t>(layout.advance); ++x) {
      box += pixel(tab, x, y) != kBackground;
      EXPECT_EQ(pixel(space, x, y), kBackground);
    }
  EXPECT_GT(box, 0);
  // ... and the pen moves one cell on: the ";" sits where it does after a space.
  const auto second = static_cast<std::uint32_t>(std::ceil(16 + layout.advance));
  // Starts at x = 25, the first pixel wholly past the first cell, which ends at about 24.3. Pixel
  // column 24 is shared by both cells and is left out, as the box might reach into it.
  for (std::uint32_t y = 0; y < tab.height; ++y)
    for (std::uint32_t x = second; x < tab.width; ++x) ASSERT_EQ(pixel(tab, x, y), pixel(space, x, y)) << x << "," << y;

  // A CR neither draws nor moves the pen.
  EXPECT_TRUE(must_render("a\rb = 1;").rgba == must_render("ab = 1;").rgba);
}

TEST(CodeRenderTest, RendersAreRepeatable) {
  const std::string source = "/// Docs\npub fn add(a: u32, b: u32) -> u32 {\n    a + b // sum\n}";
  auto first = render_source_png(source);
  auto second = render_source_png(source);
  ASSERT_TRUE(first && second);
  // Compares the encoded files byte for byte, which is stricter than equal pixels: the compression
  // and the other chunks must come out the same as well.
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(looks_like_png(*first));
  expect_png_matches(source, must_render(source));
}

TEST(CodeRenderTest, OversizedExcerptsAreRefusedAndTheCapsThemselvesDrawn) {
  std::string lines_at_cap;
  for (std::size_t i = 0; i < kMaxExcerptLines; ++i) lines_at_cap += "x\n";
  // Dropping the last newline leaves exactly `kMaxExcerptLines` lines, so that adding "\nx" in the
  // second case makes exactly one more.
  lines_at_cap.pop_back();
  // A line's newline counts towards its columns, so this line sits exactly at the limit. A full
  // `kMaxExcerptColumns` characters followed by a newline is therefore one too many, as is one
  // character more without a newline.
  const std::string columns_at_cap = std::string(kMaxExcerptColumns - 1, 'x') + "\ny";  // 999 + its newline
  struct Case {
    const char* name;
    std::string excerpt;
    bool refused;
  };
  const Case cases[] = {
      {"lines at the cap", lines_at_cap, false},
      {"one line more", lines_at_cap + "\nx", true},
      {"columns at the cap", columns_at_cap, false},
      {"one column more", std::string(kMaxExcerptColumns, 'x') + "\n", true},
      {"one column more, no newline", std::string(kMaxExcerptColumns + 1, 'x'), true},
  };
  for (const auto& c : cases) {
    auto r = render_source_png(c.excerpt);
    EXPECT_EQ(!r, c.refused) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind, RenderErrorKind::TooLarge) << c.name;
    }
  }
}

TEST(CodeRenderTest, TheEncoderReportsWhatItCannotWrite) {
  const std::vector<std::uint8_t> none;
  // Zero bytes are the right length for a 0 × 0 image, so the size of the buffer is not what is
  // refused; the message is about the dimensions in the header.
  auto zero = encode_png_rgba(none, 0, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "Invalid IHDR data");
  // One RGBA pixel takes four bytes, so three is the nearest length that falls short.
  const std::vector<std::uint8_t> three(3, 0);
  auto short_buffer = encode_png_rgba(three, 1, 1);
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(short_buffer.error(), "3 bytes do not make 1 × 1 RGBA pixels");
}

}  // namespace
}  // namespace tamrow::code_render
