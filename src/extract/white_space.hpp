#pragma once
// Unicode White_Space on the hot paths of segmentation. ASCII, which is
// nearly all of a manuscript, is answered here; everything else goes to the
// kit's property lookup, so the answers are exactly the kit's.

#include "base/text.hpp"

#include <string>
#include <string_view>

namespace tamrow::extract {

inline bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether the character at `pos` is White_Space; `len` gets its length in
// bytes (an ill-formed sequence is not white space, as in the kit).
inline bool white_space_at(std::string_view s, std::size_t pos, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    len = 1;
    return is_ascii_white_space(c);
  }
  const auto d = text::decode_next(s, pos);
  len = d.length;
  return d.valid && text::is_white_space(d.cp);
}

// `s` without leading and trailing White_Space.
std::string_view trim_white_space(std::string_view s);

// The words of `s` (runs of non-White_Space) joined by single spaces.
std::string normalise_white_space(std::string_view s);

}  // namespace tamrow::extract
