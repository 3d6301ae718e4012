// The SCIP index reader over arbitrary bytes: either an error, or records
// that, written back in the wire form, decode to the same records.

#include "fuzz_check.hpp"
#include "scip/index.hpp"
#include "scip/occurrences.hpp"

#include <cstdint>
#include <string>

namespace {

namespace scip = tamrow::scip;

// Writes the low seven bits first and sets the high bit on each byte that has more to follow: 300
// becomes 0xAC 0x02. The do-while matters for zero, which still has to produce one byte.
void varint(std::string& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
}
// Wire type 2 is a length-delimited field, so field 2 gets the tag byte 0x12, then the length,
// then the bytes.
void bytes_field(std::string& out, std::uint32_t number, const std::string& bytes) {
  varint(out, (std::uint64_t{number} << 3) | 2);
  varint(out, bytes.size());
  out += bytes;
}
// Sign-extends first, as protobuf does for a negative int32: -1 becomes 64 set bits and takes ten
// varint bytes.
std::uint64_t widen(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

std::string encode(const scip::SymbolInformation& s) {
  std::string out;
  bytes_field(out, 1, s.symbol);
  bytes_field(out, 6, s.display_name);
  return out;
}
std::string encode(const scip::Occurrence& o) {
  std::string out, packed;
  for (auto v : o.range) varint(packed, widen(v));
  // The range goes out as one packed field, and an empty range as no field at all.
  if (!packed.empty()) bytes_field(out, 1, packed);
  bytes_field(out, 2, o.symbol);
  varint(out, (3u << 3) | 0);
  varint(out, widen(o.symbol_roles));
  return out;
}
std::string encode(const scip::Index& index) {
  std::string out;
  for (const auto& d : index.documents) {
    std::string doc;
    bytes_field(doc, 1, d.relative_path);
    for (const auto& o : d.occurrences) bytes_field(doc, 2, encode(o));
    for (const auto& s : d.symbols) bytes_field(doc, 3, encode(s));
    bytes_field(out, 2, doc);
  }
  for (const auto& s : index.external_symbols) bytes_field(out, 3, encode(s));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz_text(data, size);
  auto first = scip::decode_index(bytes);
  auto flat = scip::flatten_index(bytes);
  // The flattening walk accepts exactly what the decoder accepts.
  FUZZ_CHECK(flat.has_value() == first.has_value());
  if (!first) {
    FUZZ_CHECK(!first.error().message().empty());
    return 0;
  }
  std::size_t named = 0;
  for (const auto& d : first->documents)
    for (const auto& o : d.occurrences) named += o.symbol.empty() ? 0 : 1;
  // Flattening yields one record for each occurrence with a non-empty symbol, so the sizes must
  // agree.
  FUZZ_CHECK(flat->size() == named);
  // Records are compared, not bytes, because encode writes a fixed set of fields in a fixed order
  // that the input need not have used.
  auto again = scip::decode_index(encode(*first));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *first);
  return 0;
}
