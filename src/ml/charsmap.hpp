#pragma once
// The precompiled character map of a sentencepiece normaliser, as
// tokenizer.json carries it (base64): a little-endian u32 giving the size in
// bytes of a double-array trie, the trie's u32 units, then the replacement
// strings, each ended by a NUL byte. A trie hit's value is the offset of its
// replacement string.

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::ml {

class CharsMap {
 public:
  static Res<CharsMap> from_bytes(std::string_view bytes);
  static Res<CharsMap> from_base64(std::string_view text);

  // The replacement of exactly `key`, if the map has one.
  std::optional<std::string_view> lookup(std::string_view key) const;
  // Maps the text one grapheme cluster at a time: a cluster that the map
  // knows is replaced whole, otherwise each character that it knows is
  // replaced; every other character is kept.
  std::string normalize(std::string_view text) const;

 private:
  std::vector<std::uint32_t> units_;
  std::string replacements_;
};

}  // namespace tamrow::ml
