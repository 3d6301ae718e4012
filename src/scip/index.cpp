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
  if (f.type == want) return {};
  return failf("{} field {} has wire type {}, expected {}", message, f.number,
               static_cast<int>(f.type), static_cast<int>(want));
}

Res<SymbolInformation> decode_symbol_information(std::string_view bytes) {
  SymbolInformation out;
  WireReader r(bytes);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return tl::unexpected(std::move(f.error()));
    if (f->number == 1 || f->number == 6) {
      if (auto ok = expect(*f, WireType::LengthDelimited, "SymbolInformation"); !ok) {
        return tl::unexpected(std::move(ok.error()));
      }
      (f->number == 1 ? out.symbol : out.display_name) = std::string(f->bytes);
    }
  }
  return out;
}

Status decode_packed_int32(std::string_view bytes, std::vector<std::int32_t>& into) {
  WireReader r(bytes);
  while (!r.done()) {
    auto v = r.varint();
    if (!v) return tl::unexpected(std::move(v.error()).context("packed range"));
    into.push_back(as_int32(*v));
  }
  return {};
}

Res<Occurrence> decode_occurrence(std::string_view bytes) {
  Occurrence out;
  WireReader r(bytes);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return tl::unexpected(std::move(f.error()));
    switch (f->number) {
      case 1:  // range: repeated int32, either wire form
        if (f->type == WireType::Varint) {
          out.range.push_back(as_int32(f->varint));
        } else if (f->type == WireType::LengthDelimited) {
          if (auto ok = decode_packed_int32(f->bytes, out.range); !ok) {
            return tl::unexpected(std::move(ok.error()));
          }
        } else {
          return failf("Occurrence field 1 has wire type {}, expected 0 or 2",
                       static_cast<int>(f->type));
        }
        break;
      case 2:
        if (auto ok = expect(*f, WireType::LengthDelimited, "Occurrence"); !ok) {
          return tl::unexpected(std::move(ok.error()));
        }
        out.symbol = std::string(f->bytes);
        break;
      case 3:
        if (auto ok = expect(*f, WireType::Varint, "Occurrence"); !ok) {
          return tl::unexpected(std::move(ok.error()));
        }
        out.symbol_roles = as_int32(f->varint);
        break;
      default:
        break;
    }
  }
  return out;
}

Res<Document> decode_document(std::string_view bytes) {
  Document out;
  WireReader r(bytes);
  while (!r.done()) {
    const std::size_t at = r.offset();
    auto f = r.next();
    if (!f) return tl::unexpected(std::move(f.error()));
    if (f->number < 1 || f->number > 3) continue;
    if (auto ok = expect(*f, WireType::LengthDelimited, "Document"); !ok) {
      return tl::unexpected(std::move(ok.error()));
    }
    if (f->number == 1) {
      out.relative_path = std::string(f->bytes);
    } else if (f->number == 2) {
      auto occ = decode_occurrence(f->bytes);
      if (!occ) {
        return tl::unexpected(std::move(occ.error())
                                  .context(fmt::format("occurrence {} (field at byte {})",
                                                       out.occurrences.size(), at)));
      }
      out.occurrences.push_back(std::move(*occ));
    } else {
      auto info = decode_symbol_information(f->bytes);
      if (!info) {
        return tl::unexpected(std::move(info.error())
                                  .context(fmt::format("symbol {} (field at byte {})",
                                                       out.symbols.size(), at)));
      }
      out.symbols.push_back(std::move(*info));
    }
  }
  return out;
}

}  // namespace

Res<Index> decode_index(std::string_view bytes) {
  Index out;
  WireReader r(bytes);
  while (!r.done()) {
    const std::size_t at = r.offset();
    auto f = r.next();
    if (!f) return tl::unexpected(std::move(f.error()));
    if (f->number != 2 && f->number != 3) continue;
    if (auto ok = expect(*f, WireType::LengthDelimited, "Index"); !ok) {
      return tl::unexpected(std::move(ok.error()));
    }
    if (f->number == 2) {
      auto doc = decode_document(f->bytes);
      if (!doc) {
        return tl::unexpected(std::move(doc.error())
                                  .context(fmt::format("document {} (field at byte {})",
                                                       out.documents.size(), at)));
      }
      out.documents.push_back(std::move(*doc));
    } else {
      auto info = decode_symbol_information(f->bytes);
      if (!info) {
        return tl::unexpected(std::move(info.error())
                                  .context(fmt::format("external symbol {} (field at byte {})",
                                                       out.external_symbols.size(), at)));
      }
      out.external_symbols.push_back(std::move(*info));
    }
  }
  return out;
}

Res<Index> read_index_file(const fs::Path& path, std::size_t max_bytes) {
  auto bytes = fs::read_file(path, max_bytes);
  if (!bytes) {
    return tl::unexpected(
        std::move(bytes.error()).context(fmt::format("reading SCIP index at {}", fs::display(path))));
  }
  auto index = decode_index(*bytes);
  if (!index) return tl::unexpected(std::move(index.error()).context("parsing SCIP index protobuf"));
  return index;
}

}  // namespace tamrow::scip
