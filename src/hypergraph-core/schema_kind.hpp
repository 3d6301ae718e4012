#pragma once
// What a record is (its dotted kind) and which version of the kind's schema
// its attributes follow.

#include "hypergraph-core/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrow::hypergraph {

// "namespace.local-name": there is a '.', and the first one is neither the
// first nor the last character. Nothing else is asked of the text.
bool is_valid_schema_kind(std::string_view text);

// The text after the first '.', or "" when there is none.
std::string_view split_kind_namespace(std::string_view kind);

class SchemaKind {
 public:
  static HgResult<SchemaKind> make(std::string text);

  const std::string& text() const { return text_; }
  std::string_view local_name() const { return split_kind_namespace(text_); }

  friend bool operator==(const SchemaKind&, const SchemaKind&) = default;

 private:
  explicit SchemaKind(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct SchemaVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;

  // "0.1"
  std::string to_string() const;
  // {"major":0,"minor":1}
  nlohmann::json to_json() const;

  friend bool operator==(const SchemaVersion&, const SchemaVersion&) = default;
};

// "MAJOR.MINOR", each part an unsigned 32-bit decimal with an optional '+'
// and leading zeros. Fails with Storage "invalid schema_version: <text>".
HgResult<SchemaVersion> parse_schema_version(std::string_view text);

}  // namespace tamrow::hypergraph
