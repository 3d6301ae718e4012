#include "code-render/png.hpp"

#include <fmt/core.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <new>
#include <cstring>

namespace tamrow::code_render {

namespace {

// What the libpng callbacks reach: the output and the first error text.
struct Sink {
  std::string* out;
  char error[256];
};

extern "C" void sink_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  bool grown = true;
  try {
    sink->out->append(reinterpret_cast<const char*>(data), length);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  // Outside the handler: png_error jumps back to write_png.
  if (!grown) png_error(png, "out of memory");
}

extern "C" void sink_flush(png_structp) {}

extern "C" void sink_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof sink->error, "%s", message != nullptr ? message : "unknown libpng error");
  png_longjmp(png, 1);
}

extern "C" void sink_warning(png_structp, png_const_charp) {}

// Everything between setjmp and a longjmp out of libpng is plain C data:
// no destructor is skipped when an error jumps back here, and no exception
// crosses libpng's C frames (the write callback turns one into an error).
bool write_png(Sink* sink, const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, sink_error, sink_warning);
  if (png == nullptr) {
    std::snprintf(sink->error, sizeof sink->error, "cannot create the libpng writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink->error, sizeof sink->error, "cannot create the libpng header");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, sink_write, sink_flush);
  // Code images are mostly flat background: the fastest level with the
  // "up" and "sub" filters keeps them small at a fraction of the default
  // level's time.
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP | PNG_FILTER_SUB);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = std::size_t{width} * 4;
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(rgba + stride * y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string, std::string> encode_png_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                 std::uint32_t height) {
  if (rgba.size() != std::size_t{width} * height * 4)
    return tl::unexpected(fmt::format("{} bytes do not make {} × {} RGBA pixels", rgba.size(), width, height));
  std::string out;
  out.reserve(rgba.size() / 4 + 1024);
  Sink sink{&out, {}};
  if (!write_png(&sink, rgba.data(), width, height)) return tl::unexpected(std::string(sink.error));
  return out;
}

bool looks_like_png(std::string_view bytes) {
  static constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
  return bytes.size() >= 8 && std::memcmp(bytes.data(), kSignature, 8) == 0;
}

}  // namespace tamrow::code_render
