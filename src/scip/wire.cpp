/*
 * Splits protobuf bytes into fields, one per call to next, without copying them. next reads a tag
 * through varint and then consumes the value through varint or take. Both shorten rest_ and
 * advance offset_ by the same amount, which keeps the byte positions in errors right.
 */
#include "scip/wire.hpp"

namespace tamrow::scip {

// Seven bits per byte, lowest group first, with the high bit meaning more follow: AC 02 gives 44 +
// (2 << 7) = 300.
Res<std::uint64_t> WireReader::varint() {
  std::uint64_t value = 0;
  const std::size_t start = offset_;
  for (int i = 0; i < 10; ++i) {
    if (rest_.empty()) return failf("truncated varint at byte {}", start);
    const auto byte = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    ++offset_;
    // The tenth byte holds bit 63 only: more bits, or an eleventh byte,
    // do not fit.
    if (i == 9 && byte > 1) return failf("varint at byte {} does not fit 64 bits", start);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return value;  // not reached: the tenth byte either ends the varint or fails
}

// Compares in 64 bits before narrowing, so a huge length cannot wrap into a small one. A failure
// consumes nothing.
Res<std::string_view> WireReader::take(std::uint64_t n, std::string_view what) {
  if (n > rest_.size()) {
    return failf("{} at byte {} needs {} bytes but {} are left", what, offset_, n, rest_.size());
  }
  auto out = rest_.substr(0, static_cast<std::size_t>(n));
  rest_.remove_prefix(static_cast<std::size_t>(n));
  offset_ += static_cast<std::size_t>(n);
  return out;
}

// Call only while done() is false: at the end of the input the tag read fails as truncated. Tag
// byte 0x12 is 18, so field 18 >> 3 = 2 with wire type 18 & 7 = 2.
Res<WireField> WireReader::next() {
  const std::size_t start = offset_;
  auto tag = varint();
  if (!tag) return tl::unexpected(std::move(tag.error()).context("field tag"));
  const std::uint64_t number = *tag >> 3;
  if (number == 0 || number > 0x1fffffff) {
    return failf("field tag at byte {} has invalid field number {}", start, number);
  }
  WireField field;
  field.number = static_cast<std::uint32_t>(number);
  switch (*tag & 7) {
    case 0: {
      field.type = WireType::Varint;
      auto v = varint();
      if (!v) return tl::unexpected(std::move(v.error()).context(fmt::format("field {}", number)));
      field.varint = *v;
      return field;
    }
    case 1: {
      field.type = WireType::Fixed64;
      // The value is dropped, but its bytes must still be stepped over to reach the next tag.
      auto b = take(8, "fixed64 field");
      if (!b) return tl::unexpected(std::move(b.error()));
      return field;
    }
    case 2: {
      field.type = WireType::LengthDelimited;
      auto n = varint();
      if (!n) {
        return tl::unexpected(std::move(n.error()).context(fmt::format("length of field {}", number)));
      }
      auto b = take(*n, "length-delimited field");
      if (!b) return tl::unexpected(std::move(b.error()));
      field.bytes = *b;
      return field;
    }
    case 5: {
      field.type = WireType::Fixed32;
      auto b = take(4, "fixed32 field");
      if (!b) return tl::unexpected(std::move(b.error()));
      return field;
    }
    // A group carries no length, so it cannot be skipped in one step; it fails even under a field
    // number the caller would ignore.
    case 3:
    case 4:
      return failf("field {} at byte {} is a group, which is not supported", number, start);
    default:
      return failf("field {} at byte {} has invalid wire type {}", number, start, *tag & 7);
  }
}

}  // namespace tamrow::scip
