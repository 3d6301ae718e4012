#pragma once
// HTTP/2 frames written byte by byte, for tests that speak to the daemon
// over a raw socket.

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrow::testing {

// One HTTP/2 frame: length, type, flags, stream, payload.
inline std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  const auto len = static_cast<std::uint32_t>(payload.size());
  for (int shift : {16, 8, 0}) f += static_cast<char>((len >> shift) & 0xFF);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xFF);
  f += payload;
  return f;
}

}  // namespace tamrow::testing
