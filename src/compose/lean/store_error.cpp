/*
 * Turns a StoreError into one line of text, with wording chosen by its kind and the detail filled
 * in.
 */
#include "compose/lean/encoding.hpp"
#include "compose/lean/store.hpp"

#include <fmt/core.h>

namespace tamrow::compose::lean {

std::string StoreError::message() const {
  switch (kind) {
    case StoreErrorKind::Open: return fmt::format("open lean store: {}", detail);
    case StoreErrorKind::Foreign: return fmt::format("not a tamrow lean store: {}", detail);
    case StoreErrorKind::Unsupported:
      // Here the detail is the format version that open_lean_store found in the store.
      return fmt::format("lean store format {} is not readable by this build (reads format {})",
                         detail, layout::kFormatVersion);
    case StoreErrorKind::Read: return fmt::format("read lean store: {}", detail);
    case StoreErrorKind::Engine: return fmt::format("lean store engine: {}", detail);
  }
  // Reached only if kind holds a value outside the enumerators.
  return detail;
}

}  // namespace tamrow::compose::lean
