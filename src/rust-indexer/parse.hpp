#pragma once
// Reading one rustdoc JSON document: the format-version check and the typed
// reader of the crate model, in one pass over the bytes.
//
// The check decides first: a document that is not JSON fails with the
// reader's error; one without a non-negative integer `format_version` fails
// with the missing `_format_version` cause; another version than 60 is
// FormatVersionMismatch. Only a document that passes has its shape judged,
// so a newer toolchain's document is reported as a version mismatch, never
// as a puzzling shape error.

#include "rust-indexer/error.hpp"
#include "rust-indexer/rustdoc_model.hpp"

#include <string_view>

namespace tamrow::rust_indexer {

// The format check alone (Parse or FormatVersionMismatch).
IxStatus check_format_version(std::string_view package, std::string_view bytes);

// The format check and the typed read of the crate model, reading the bytes
// once (a document whose shape does not fit is scanned once more, only to
// tell a version mismatch from a shape error).
IxResult<rustdoc::Crate> read_rustdoc_document(std::string_view package, std::string_view bytes);

}  // namespace tamrow::rust_indexer
