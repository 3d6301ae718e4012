/*
 * Wraps ICU for UTF-8 byte strings: decoding, character classes, trimming, lower-casing, sentence
 * boundaries and repair of malformed input. Trimming steps through the text with decode_at, while
 * the validity check and the repair run their own loop with an ASCII shortcut. The functions are
 * independent of each other's results and keep no state.
 */
#include "latex-bridge/unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace tamrow::latex_bridge::detail {

// pos must be below s.size(), because U8_NEXT reads a byte before it looks at the length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + pos);
  auto len = static_cast<int32_t>(s.size() - pos);
  UChar32 c = 0;
  U8_NEXT(p, i, len, c);
  // The length is 1 even if U8_NEXT moved further, so the bytes E2 82 of a cut-off character
  // decode as two U+FFFD. to_valid_utf8 makes one of them.
  if (c < 0) return {U'\uFFFD', 1};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(i)};
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }
bool is_alphabetic(char32_t cp) { return u_isUAlphabetic(static_cast<UChar32>(cp)); }

// Goes by general category: "½" counts as a number, while a combining mark counts as neither
// letter nor number.
bool is_alnum(char32_t cp) {
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::string_view trim_ws(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    auto [cp, n] = decode_at(s, b);
    if (!is_white_space(cp)) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the lead byte of the last scalar.
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    auto [cp, n] = decode_at(s, k);
    // The decoded character must end exactly at e; otherwise the tail is malformed and stays. For
    // "a" plus a no-break space (C2 A0), k steps from 2 to 1, the length 2 reaches e = 3, and e
    // becomes 1.
    if (k + n != e || !is_white_space(cp)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

std::string trim_ws_copy(std::string_view s) { return std::string(trim_ws(s)); }

std::string to_lower_full(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {
    out.reserve(s.size());
    for (char c : s) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the user's language, such as Turkish with its
  // dotless i. The byte length can change: "İ" grows from two bytes to three, so offsets into s do
  // not carry over.
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> sentence_pieces(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status));
  UText ut = UTEXT_INITIALIZER;
  utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
  // ICU calls do nothing once status holds an error, so one check covers both steps. On failure
  // the whole text becomes one piece, which still covers it.
  if (U_FAILURE(status) || !it) {
    utext_close(&ut);
    out.emplace_back(0, text.size());
    return out;
  }
  // With a UTF-8 UText the iterator's indices are byte offsets.
  it->setText(&ut, status);
  int32_t prev = it->first();
  for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
    out.emplace_back(static_cast<std::size_t>(prev), static_cast<std::size_t>(b));
    prev = b;
  }
  utext_close(&ut);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    int32_t j = 0;
    UChar32 c = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + i);
    // A character takes at most four bytes, so the cap of 8 never cuts one and keeps the length
    // within int32_t.
    U8_NEXT(p, j, static_cast<int32_t>(std::min<std::size_t>(bytes.size() - i, 8)), c);
    if (c < 0) return false;
    i += static_cast<std::size_t>(j);
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    int32_t j = 0;
    UChar32 c = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + i);
    U8_NEXT(p, j, static_cast<int32_t>(std::min<std::size_t>(bytes.size() - i, 8)), c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(i, static_cast<std::size_t>(j)));
    }
    // On an error j has passed the bytes U8_NEXT rejected together, so E2 82 41 becomes one U+FFFD
    // and then "A".
    i += static_cast<std::size_t>(j);
  }
  return out;
}

}  // namespace tamrow::latex_bridge::detail
