#pragma once
// A minimal Protocol Buffers wire reader. It walks one message's bytes field
// by field; the caller decides what each field number means. Every length
// is checked against the bytes left, so a hostile or truncated buffer gives
// an error, never a read past the end. Groups (a wire form from proto2) are
// refused: nothing the SCIP schema holds uses them.

#include "base/result.hpp"

#include <cstdint>
#include <string_view>

namespace tamrow::scip {

enum class WireType : std::uint8_t {
  Varint = 0,
  Fixed64 = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  Fixed32 = 5,
};

// One field as it came off the wire: a varint field's value in `varint`,
// a length-delimited field's bytes in `bytes` (a view into the buffer).
struct WireField {
  std::uint32_t number = 0;
  WireType type = WireType::Varint;
  std::uint64_t varint = 0;
  std::string_view bytes;
};

class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : rest_(bytes) {}

  bool done() const { return rest_.empty(); }
  // Offset of the next byte from the start of this reader's buffer.
  std::size_t offset() const { return offset_; }

  // The next field. Fixed-width fields are consumed and their value left
  // out (nothing in the schema read here uses them); groups are an error.
  Res<WireField> next();

  // A base-128 varint of at most ten bytes whose value fits 64 bits.
  Res<std::uint64_t> varint();

 private:
  Res<std::string_view> take(std::uint64_t n, std::string_view what);

  std::string_view rest_;
  std::size_t offset_ = 0;
};

// An int32 field's value: negative numbers travel as ten-byte varints of
// their 64-bit sign extension, and the low 32 bits are the value.
inline std::int32_t as_int32(std::uint64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

}  // namespace tamrow::scip
