#pragma once
// The canonical JSON text of a value: no whitespace, object members sorted
// by the UTF-8 bytes of their keys at every level, strings escaped only
// where JSON requires it, floats in their shortest round-trip form. Content
// hashes are computed over this text, so its layout must never change.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace tamrow::hypergraph {

std::string canonical_json(const nlohmann::json& value);

// Appends the canonical text of `value` to `out`.
void append_canonical_json(std::string& out, const nlohmann::json& value);

// The canonical text of a string value (with its quotes).
void append_canonical_string(std::string& out, std::string_view text);

// The canonical text of a float: "1.0", "0.00001", "1e-6", "1e+16".
// Infinite and not-a-number values cannot occur in JSON; they are written as
// "null" so the text stays valid JSON.
std::string canonical_float(double value);

}  // namespace tamrow::hypergraph
