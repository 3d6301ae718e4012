/*
 * Reads SCIP protobuf bytes in one forward pass and reports what it meets to a visitor.
 * visit_index steps through the top-level fields and hands each document's bytes to
 * visit_document, which decodes occurrences and symbols. Strings travel as views into the input
 * and one OccurrenceView is refilled throughout, so a visitor must copy what it keeps.
 * decode_index is the same walk with a Builder that does this copying. Errors gain the position of
 * the enclosing record on their way out.
 */
#include "scip/index.hpp"

#include "scip/wire.hpp"

#include <fmt/format.h>

namespace tamrow::scip {
namespace {

// The messages read here nest three deep at most (Index, Document,
// Occurrence); anything deeper sits inside a skipped field, which is
// stepped over by its length without being looked into, so hostile
// nesting costs no stack.

Status expect(const WireField& f, WireType want, std::string_view message) {
  // WireReader::next fills only the member that belongs to the wire type, so reading bytes or
  // varint without this check could take a malformed field for an empty one.
  if (f.type == want) return {};
  return failf("{} field {} has wire type {}, expected {}", message, f.number,
               static_cast<int>(f.type), static_cast<int>(want));
}

struct SymbolView {
  std::string_view symbol;
  std::string_view display_name;
};

// A field that comes twice keeps its last value and a missing one leaves an empty view, so empty
// input succeeds with both empty.
Res<SymbolView> decode_symbol_information(std::string_view bytes) {
  SymbolView out;
  WireReader r(bytes);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return tl::unexpected(std::move(f.error()));
    if (f->number == 1 || f->number == 6) {
      if (auto ok = expect(*f, WireType::LengthDelimited, "SymbolInformation"); !ok) {
        return tl::unexpected(std::move(ok.error()));
      }
      (f->number == 1 ? out.symbol : out.display_name) = f->bytes;
    }
  }
  return out;
}

// Appends and does not replace, since one range may be spread over several fields. The bytes 03 04
// 09 add 3, 4 and 9.
Status decode_packed_int32(std::string_view bytes, std::vector<std::int32_t>& into) {
  WireReader r(bytes);
  while (!r.done()) {
    auto v = r.varint();
    if (!v) return tl::unexpected(std::move(v.error()).context("packed range"));
    into.push_back(as_int32(*v));
  }
  return {};
}

// Fills `out`, whose range buffer is reused from the previous occurrence.
Status decode_occurrence(std::string_view bytes, OccurrenceView& out) {
  // Without these resets a field absent on the wire would keep the previous occurrence's value.
  // clear leaves the vector's capacity in place, which is what makes reusing the buffer
  // worthwhile.
  out.range.clear();
  out.symbol = {};
  out.symbol_roles = 0;
  WireReader r(bytes);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return tl::unexpected(std::move(f.error()));
    switch (f->number) {
      case 1:  // range: repeated int32, either wire form
        if (f->type == WireType::Varint) {
          out.range.push_back(as_int32(f->varint));
        } else if (f->type == WireType::LengthDelimited) {
          if (auto ok = decode_packed_int32(f->bytes, out.range); !ok) return ok;
        } else {
          return failf("Occurrence field 1 has wire type {}, expected 0 or 2",
                       static_cast<int>(f->type));
        }
        break;
      case 2:
        if (auto ok = expect(*f, WireType::LengthDelimited, "Occurrence"); !ok) return ok;
        out.symbol = f->bytes;
        break;
      case 3:
        if (auto ok = expect(*f, WireType::Varint, "Occurrence"); !ok) return ok;
        out.symbol_roles = as_int32(f->varint);
        break;
      default:
        break;
    }
  }
  return {};
}

Status visit_document(std::string_view bytes, IndexVisitor& v, OccurrenceView& occ) {
  std::size_t occurrences = 0, symbols = 0;
  WireReader r(bytes);
  while (!r.done()) {
    // Taken before next moves the reader, so it marks the field's tag. It counts from the start of
    // this document's bytes, not of the whole index.
    const std::size_t at = r.offset();
    auto f = r.next();
    if (!f) return tl::unexpected(std::move(f.error()));
    if (f->number < 1 || f->number > 3) continue;
    if (auto ok = expect(*f, WireType::LengthDelimited, "Document"); !ok) return ok;
    if (f->number == 1) {
      v.document_path(f->bytes);
    } else if (f->number == 2) {
      if (auto ok = decode_occurrence(f->bytes, occ); !ok) {
        return tl::unexpected(
            std::move(ok.error()).context(fmt::format("occurrence {} (field at byte {})", occurrences, at)));
      }
      // Counted only after decoding, so numbers in errors start at zero: a bad first occurrence is
      // reported as occurrence 0.
      ++occurrences;
      v.occurrence(occ);
    } else {
      auto info = decode_symbol_information(f->bytes);
      if (!info) {
        return tl::unexpected(
            std::move(info.error()).context(fmt::format("symbol {} (field at byte {})", symbols, at)));
      }
      ++symbols;
      v.document_symbol(info->symbol, info->display_name);
    }
  }
  return {};
}

// Builds the whole Index from a walk.
class Builder final : public IndexVisitor {
 public:
  Index index;
  // The document callbacks below write to documents.back(), so they need this call first;
  // visit_index makes it before it decodes the document.
  void begin_document() override { index.documents.emplace_back(); }
  void document_path(std::string_view path) override { index.documents.back().relative_path = std::string(path); }
  void occurrence(const OccurrenceView& o) override {
    // The range has to be copied, as the walk clears and refills that buffer.
    index.documents.back().occurrences.push_back(Occurrence{o.range, std::string(o.symbol), o.symbol_roles});
  }
  void document_symbol(std::string_view symbol, std::string_view display_name) override {
    index.documents.back().symbols.push_back(SymbolInformation{std::string(symbol), std::string(display_name)});
  }
  void external_symbol(std::string_view symbol, std::string_view display_name) override {
    index.external_symbols.push_back(SymbolInformation{std::string(symbol), std::string(display_name)});
  }
};

}  // namespace

Status visit_index(std::string_view bytes, IndexVisitor& v) {
  OccurrenceView occ;
  std::size_t documents = 0, externals = 0;
  WireReader r(bytes);
  while (!r.done()) {
    const std::size_t at = r.offset();
    auto f = r.next();
    if (!f) return tl::unexpected(std::move(f.error()));
    if (f->number != 2 && f->number != 3) continue;
    if (auto ok = expect(*f, WireType::LengthDelimited, "Index"); !ok) return ok;
    if (f->number == 2) {
      // Comes before the document's bytes are decoded. If decoding then fails, end_document is not
      // called, so a visitor cannot rely on the pair for cleanup.
      v.begin_document();
      if (auto ok = visit_document(f->bytes, v, occ); !ok) {
        return tl::unexpected(
            std::move(ok.error()).context(fmt::format("document {} (field at byte {})", documents, at)));
      }
      v.end_document();
      ++documents;
    } else {
      auto info = decode_symbol_information(f->bytes);
      if (!info) {
        return tl::unexpected(
            std::move(info.error()).context(fmt::format("external symbol {} (field at byte {})", externals, at)));
      }
      ++externals;
      v.external_symbol(info->symbol, info->display_name);
    }
  }
  return {};
}

Res<Index> decode_index(std::string_view bytes) {
  Builder b;
  if (auto ok = visit_index(bytes, b); !ok) return tl::unexpected(std::move(ok.error()));
  // A member of a local is not moved implicitly on return; without std::move the whole index would
  // be copied.
  return std::move(b.index);
}

Res<Index> read_index_file(const fs::Path& path, std::size_t max_bytes) {
  auto bytes = fs::read_file(path, max_bytes);
  if (!bytes) {
    return tl::unexpected(
        std::move(bytes.error()).context(fmt::format("reading SCIP index at {}", fs::display(path))));
  }
  // The decoded index owns its strings, so it can outlive the file's bytes, which are released
  // when this function returns.
  auto index = decode_index(*bytes);
  if (!index) return tl::unexpected(std::move(index.error()).context("parsing SCIP index protobuf"));
  return index;
}

}  // namespace tamrow::scip
