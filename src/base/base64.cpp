/*
 * Decodes base64 four symbols at a time into up to three bytes each, returning an error at the
 * first fault instead of partial output.
 */
#include "base/base64.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace tamrow::base64 {

Result<std::string, std::string> decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Empty input passes this check, skips the loop and decodes to an empty string.
  if (in.size() % 4 != 0) return tl::unexpected(fmt::format("invalid length {}", in.size()));
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      // Anywhere else '=' falls through to value(), which gives -1, so it is reported as invalid
      // byte 61.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return tl::unexpected(fmt::format("invalid padding at offset {}", i + k));
      v[k] = value(c);
      if (v[k] < 0) return tl::unexpected(fmt::format("invalid byte {}, offset {}", static_cast<int>(static_cast<unsigned char>(c)), i + k));
    }
    // Four 6-bit values make 24 bits: "TWFu" gives 19, 22, 5 and 46, so n is 0x4D616E, the bytes
    // of "Man".
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Bits that padding leaves over must be zero, or two texts would decode alike.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0))
      return tl::unexpected(fmt::format("invalid last symbol at offset {}", i + 3 - pad));
    out.push_back(static_cast<char>(n >> 16));
    // Each '=' drops one byte: "TQ==" has pad 2 and yields only "M".
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

}  // namespace tamrow::base64
