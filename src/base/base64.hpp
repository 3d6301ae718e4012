#pragma once
// Standard base64 (RFC 4648, "+" and "/", "=" padding), decoded strictly:
// the length is a multiple of four, padding only at the end, and the bits
// that padding leaves over are zero, so each byte string has exactly one
// text that decodes to it.

#include "base/result.hpp"

#include <string>
#include <string_view>

namespace tamrow::base64 {

// The bytes, or what is wrong and where ("invalid byte 45, offset 3").
Result<std::string, std::string> decode(std::string_view text);

}  // namespace tamrow::base64
