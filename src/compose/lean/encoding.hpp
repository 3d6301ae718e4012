#pragma once
// The on-disk layout of a Lean declaration store, shared by the reader and
// the fixture writer (docs/lean-store.md describes it for other writers).
// Internal to this library.

#include "compose/lean/terms.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::compose::lean::layout {

// Column families. "default" holds only the format marker.
inline constexpr std::string_view kCfDefault = "default";
inline constexpr std::string_view kCfId2Term = "id2term";
inline constexpr std::string_view kCfTerm2Id = "term2id";
inline constexpr std::string_view kCfSpo = "spo";
inline constexpr std::string_view kCfPos = "pos";

// The marker: key and the one version this build reads and writes.
inline constexpr std::string_view kMarkerKey = "tamrow.lean-store.format";
inline constexpr std::string_view kFormatVersion = "1";

// Object tags; their order is the order of objects inside one predicate.
enum Tag : unsigned char {
  kTagIri = 0x01,
  kTagBlank = 0x02,
  kTagString = 0x03,  // simple literal, the same term as xsd:string
  kTagLang = 0x04,    // lexical, then language tag
  kTagTyped = 0x05,   // lexical, then the datatype IRI's id
};

// Dictionary terms (IRIs and blank nodes only; literals live in the keys).
inline constexpr char kDictIri = 'I';
inline constexpr char kDictBlank = 'B';

inline constexpr std::size_t kIdWidth = 8;

inline void put_id(std::string& out, std::uint64_t id) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((id >> shift) & 0xFF);
}

inline std::uint64_t get_id(std::string_view s) {
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < kIdWidth; ++i) id = (id << 8) | static_cast<unsigned char>(s[i]);
  return id;
}

inline std::string id_key(std::uint64_t id) {
  std::string out;
  put_id(out, id);
  return out;
}

inline std::string dict_key(char kind, std::string_view value) {
  std::string out(1, kind);
  out += value;
  return out;
}

// Text inside a key: every 0x00 becomes 00 FF and the text ends with 00 01,
// so a shorter text sorts before any longer one it begins and the byte order
// of keys is the byte order of the texts.
inline void put_text(std::string& out, std::string_view text) {
  for (char c : text) {
    out += c;
    if (c == '\0') out += '\xFF';
  }
  out += '\0';
  out += '\x01';
}

// Reads a text written by put_text starting at `pos`; gives the position
// after it, or nothing when the bytes are not such a text.
inline std::optional<std::size_t> get_text(std::string_view s, std::size_t pos, std::string& out) {
  out.clear();
  while (pos < s.size()) {
    char c = s[pos++];
    if (c != '\0') {
      out += c;
      continue;
    }
    if (pos >= s.size()) return std::nullopt;
    char next = s[pos++];
    if (next == '\xFF') {
      out += '\0';
    } else if (next == '\x01') {
      return pos;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// An object position decoded from a key, before dictionary look-ups.
struct RawObject {
  Tag tag = kTagIri;
  std::uint64_t id = 0;  // IRI, blank node or datatype id
  std::string lexical;
  std::string language;
};

// Decodes the whole of `s` as one object; nothing when it is malformed.
inline std::optional<RawObject> decode_object(std::string_view s) {
  if (s.empty()) return std::nullopt;
  RawObject o;
  o.tag = static_cast<Tag>(static_cast<unsigned char>(s[0]));
  switch (o.tag) {
    case kTagIri:
    case kTagBlank:
      if (s.size() != 1 + kIdWidth) return std::nullopt;
      o.id = get_id(s.substr(1));
      return o;
    case kTagString: {
      auto end = get_text(s, 1, o.lexical);
      if (!end || *end != s.size()) return std::nullopt;
      return o;
    }
    case kTagLang: {
      auto mid = get_text(s, 1, o.lexical);
      if (!mid) return std::nullopt;
      auto end = get_text(s, *mid, o.language);
      if (!end || *end != s.size()) return std::nullopt;
      return o;
    }
    case kTagTyped: {
      auto mid = get_text(s, 1, o.lexical);
      if (!mid || *mid + kIdWidth != s.size()) return std::nullopt;
      o.id = get_id(s.substr(*mid));
      return o;
    }
  }
  return std::nullopt;
}

// The encoding of a literal object (IRI and blank objects need their id).
inline std::string encode_literal(const Term& t, std::uint64_t datatype_id) {
  std::string out;
  if (!t.language.empty()) {
    out += static_cast<char>(kTagLang);
    put_text(out, t.value);
    put_text(out, t.language);
  } else if (!t.datatype.empty()) {
    out += static_cast<char>(kTagTyped);
    put_text(out, t.value);
    put_id(out, datatype_id);
  } else {
    out += static_cast<char>(kTagString);
    put_text(out, t.value);
  }
  return out;
}

inline std::string encode_node(Tag tag, std::uint64_t id) {
  std::string out(1, static_cast<char>(tag));
  put_id(out, id);
  return out;
}

}  // namespace tamrow::compose::lean::layout
