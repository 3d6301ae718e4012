/*
 * Applies a sentencepiece character map to UTF-8 text. from_base64 decodes and hands over to
 * from_bytes, which splits the bytes into trie units and replacement strings; normalize cuts text
 * into grapheme clusters with ICU and asks lookup for a cluster or its characters. lookup checks
 * each index before using it, so one outside the arrays ends in no match. An empty map returns
 * text unchanged.
 */
#include "ml/charsmap.hpp"

#include "base/base64.hpp"
#include "base/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <array>
#include <cstring>
#include <memory>

namespace tamrow::ml {


Res<CharsMap> CharsMap::from_bytes(std::string_view bytes) {
  CharsMap m;
  if (bytes.empty()) return m;  // an empty map changes nothing
  if (bytes.size() < 4) return fail("char map shorter than its header");
  std::uint32_t trie_bytes = 0;
  // Bytes are joined from the highest down, so the result does not depend on the host's byte
  // order: 08 01 00 00 gives 264.
  for (int i = 3; i >= 0; --i) trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  if (trie_bytes % 4 != 0 || trie_bytes > bytes.size() - 4)
    return fail(fmt::format("char map trie of {} bytes does not fit in {} bytes", trie_bytes, bytes.size()));
  m.units_.resize(trie_bytes / 4);
  for (std::size_t i = 0; i < m.units_.size(); ++i) {
    std::uint32_t u = 0;
    for (int k = 3; k >= 0; --k) u = (u << 8) | static_cast<unsigned char>(bytes[4 + i * 4 + static_cast<std::size_t>(k)]);
    m.units_[i] = u;
  }
  m.replacements_ = std::string(bytes.substr(4 + trie_bytes));
  return m;
}

Res<CharsMap> CharsMap::from_base64(std::string_view text) {
  auto bytes = base64::decode(text);
  if (!bytes) return fail(fmt::format("char map is not base64: {}", bytes.error()));
  return from_bytes(*bytes);
}

std::optional<std::string_view> CharsMap::lookup(std::string_view key) const {
  if (units_.empty() || key.empty()) return std::nullopt;
  // Double-array trie units: bit 8 says the key ending here has a value,
  // bits 10.. (shifted by 8 more when bit 9 is set) give the offset to the
  // children, and the low byte with bit 31 is the label that must match.
  auto offset = [](std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); };
  auto has_leaf = [](std::uint32_t u) { return ((u >> 8) & 1u) != 0; };
  auto label = [](std::uint32_t u) { return u & ((1u << 31) | 0xFFu); };
  // As an example of the shift, the unit 0x0E00 has bit 9 set, so its offset is 3 << 8 = 768.
  std::size_t node = offset(units_[0]);
  std::uint32_t unit = 0;
  for (char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) return std::nullopt;
    node ^= c;
    if (node >= units_.size()) return std::nullopt;
    unit = units_[node];
    // Bit 31 stays in the compared label, so a unit that has it set never matches a key byte.
    if (label(unit) != c) return std::nullopt;
    node ^= offset(unit);
  }
  // After the last byte, node already points at the value unit, since the loop ends by applying
  // the offset; that step can also leave the array, hence the second bounds check.
  if (!has_leaf(unit) || node >= units_.size()) return std::nullopt;
  const std::size_t at = units_[node] & 0x7FFFFFFFu;
  if (at >= replacements_.size()) return std::nullopt;
  const auto end = replacements_.find('\0', at);
  return std::string_view(replacements_).substr(at, (end == std::string::npos ? replacements_.size() : end) - at);
}

std::string CharsMap::normalize(std::string_view text) const {
  if (units_.empty() || text.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  auto per_char = [&](std::string_view cluster) {
    std::size_t pos = 0;
    while (pos < cluster.size()) {
      const auto d = text::decode_next(cluster, pos);
      // A zero length from the decoder counts as one byte, or the loop would not advance.
      const std::size_t len = d.length == 0 ? 1 : d.length;
      const auto ch = cluster.substr(pos, len);
      if (auto r = lookup(ch))
        out.append(*r);
      else
        out.append(ch);
      pos += len;
    }
  };
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without a break iterator the text is still mapped, but by character only, so replacements
  // keyed on whole clusters are missed.
  if (U_FAILURE(status) || !it) {
    if (ut) utext_close(ut);
    per_char(text);
    return out;
  }
  it->setText(ut, status);
  std::int32_t start = it->first();
  // Over a UTF-8 UText the boundaries are byte offsets, so they can index text directly.
  for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    const auto cluster = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    // An e with one two-byte combining accent is 3 bytes and is tried whole; clusters of six bytes
    // or more go straight to the per-character pass.
    if (cluster.size() < 6) {
      if (auto r = lookup(cluster)) {
        out.append(*r);
        continue;
      }
    }
    per_char(cluster);
  }
  utext_close(ut);
  return out;
}

}  // namespace tamrow::ml
