/*
 * Splits a paragraph in one forward scan that stops at terminators. It looks ahead over white
 * space to the next character, and for a full stop also back to the word before it. The look-ahead
 * skips ASCII white space only, whereas the look-back steps over whole UTF-8 characters and
 * accepts wider white space.
 */
#include "extract/preprocess/sentences.hpp"

#include "base/text.hpp"
#include "extract/white_space.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

namespace tamrow::extract {

namespace {

// Entries keep their inner full stops but not the last, because `word_before` strips it: "U.S." is
// looked up as "U.S". The array size must equal the number of entries; a larger one would add
// empty words, and those match what "..." leaves after stripping.
constexpr std::array<std::string_view, 40> kAbbreviations = {
    "U.S", "U.N", "U.K",  "U.S.A", "E.U",    "Dr",   "Mr", "Mrs", "Ms", "St",  "No",  "Res", "Art",  "Sec",
    "Gen", "Rep", "Sen",  "Gov",   "Co",     "Inc",  "Ltd", "etc", "e.g", "i.e", "vs", "approx", "para", "pp",
    "p",   "Vol", "Op",   "H.E",   "Hon",    "Amb",  "Prof", "Pres", "Sr", "Sra", "Mme", "Messrs"};

bool is_ascii_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0; }

// Whether the character at `pos` may open a sentence.
bool opens_sentence(std::string_view p, std::size_t pos) {
  const auto c = static_cast<unsigned char>(p[pos]);
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '"' || c == '(';
  const auto d = text::decode_next(p, pos);
  if (!d.valid) return false;
  return d.cp == U'\u2018' || d.cp == U'\u201C' || is_uppercase(d.cp);
}

// The start of the character that ends just before `pos`.
std::size_t previous_char_start(std::string_view s, std::size_t pos) {
  // Steps back over at most three continuation bytes, so malformed input can't make it run far.
  // `pos` must be above 0, or the subtraction wraps.
  std::size_t i = pos - 1;
  while (i > 0 && pos - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

bool white_space_before(std::string_view s, std::size_t pos, std::size_t& start) {
  start = previous_char_start(s, pos);
  std::size_t len = 0;
  return white_space_at(s, start, len) && start + len == pos;
}

// The word before the full stop at `dot`: the last white-space-separated
// piece of the text before it, its trailing full stops removed.
std::string_view word_before(std::string_view p, std::size_t dot) {
  std::size_t end = dot;
  std::size_t start = 0;
  while (end > 0 && white_space_before(p, end, start)) end = start;
  std::size_t begin = end;
  while (begin > 0 && !white_space_before(p, begin, start)) begin = previous_char_start(p, begin);
  std::string_view word = p.substr(begin, end - begin);
  while (!word.empty() && word.back() == '.') word.remove_suffix(1);
  return word;
}

bool is_abbreviation(std::string_view word) {
  return std::find(kAbbreviations.begin(), kAbbreviations.end(), word) != kAbbreviations.end();
}

}  // namespace

std::span<const std::string_view> abbreviations() { return kAbbreviations; }

std::vector<SentenceRange> split_sentences(std::string_view p) {
  std::vector<SentenceRange> out;
  const std::size_t n = p.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    const char c = p[i];
    if (c != '.' && c != '!' && c != '?') {
      ++i;
      continue;
    }
    if (i + 1 == n) {
      out.push_back({start, n});
      return out;
    }
    if (!is_ascii_space(static_cast<unsigned char>(p[i + 1]))) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && is_ascii_space(static_cast<unsigned char>(p[j]))) ++j;
    // `j == n` is tested first, which keeps `opens_sentence` from reading past the end.
    bool boundary = j == n || opens_sentence(p, j);
    if (boundary && c == '.' && is_abbreviation(word_before(p, i))) boundary = false;
    if (!boundary) {
      ++i;
      continue;
    }
    out.push_back({start, i + 1});
    // The white space skipped falls in neither range: "Hi. Yes" gives 0..3 and 4..7.
    start = j;
    i = j;
  }
  // Holds the text after the last boundary. It is empty when only white space followed, as in "Hi.
  // ", which gives 0..3 and 4..4.
  out.push_back({start, n});
  return out;
}

}  // namespace tamrow::extract
