#pragma once
// The attribute object of every item node, and the one-line texts in it:
// types, function attributes, signatures and spans. Pure functions of the
// item and its canonical path, since the walker derives node ids from them.

#include "rust-indexer/rustdoc_model.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tamrow::rust_indexer {

std::string render_type(const rustdoc::Type& type);
std::string render_attribute(const rustdoc::Attribute& attr);
std::string render_abi(const rustdoc::Abi& abi);
// "pub const unsafe async fn name(a: T) -> U".
std::string signature_summary(const rustdoc::Item& item);
// {"file": ..., "begin": [l, c], "end": [l, c]}, the file's separators made "/".
nlohmann::json span_attr(const rustdoc::Span& span);
// "src/lib.rs" from "src\lib.rs", "src//lib.rs" or "src/./lib.rs".
std::string normalise_span_file(const std::string& filename);

// The implementing type's name after looking through pointers and
// references: a path, parameter or primitive name; nothing for other forms.
std::optional<std::string> impl_type_name(const rustdoc::Type& for_type);
// "impl Trait for T" or "impl T"; "?" stands for a type without a name.
std::string impl_display_name(const rustdoc::Impl& impl);

nlohmann::json build_item_attrs(const rustdoc::Item& item, const std::string& canonical_path);

}  // namespace tamrow::rust_indexer
