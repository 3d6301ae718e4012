/*
 * Trims and collapses white space by walking UTF-8 text one character at a time, so multi-byte
 * spaces count like ASCII ones.
 */
#include "extract/white_space.hpp"

namespace tamrow::extract {

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  std::size_t len = 0;
  while (begin < s.size() && white_space_at(s, begin, len)) begin += len;
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The step back only guesses where a character starts; unless its decoded length ends exactly
    // at `end`, trimming stops.
    if (!white_space_at(s, start, len) || start + len != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string normalise_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  std::size_t len = 0;
  while (pos < s.size()) {
    while (pos < s.size() && white_space_at(s, pos, len)) pos += len;
    if (pos == s.size()) break;
    const std::size_t word = pos;
    while (pos < s.size() && !white_space_at(s, pos, len)) pos += len;
    // The space goes in before a word, so none can trail.
    if (!out.empty()) out.push_back(' ');
    out.append(s.data() + word, pos - word);
  }
  return out;
}

}  // namespace tamrow::extract
