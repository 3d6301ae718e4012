#pragma once
// The argument records of the MCP tools, described once as data: each
// field's wire key, type, whether it is required, the default its schema
// announces and its description. The same description yields the record's
// JSON Schema (draft 2020-12) document for `tools/list` and reads a call's
// `arguments` object, so what a client is told and what the server accepts
// cannot drift apart.

#include "base/json.hpp"
#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tamrow::daemon::mcp {

// The value type of a field. `Ref` names a definition (an enumeration or a
// nested record) of the record's `defs`.
enum class Base { String, Bool, Count, U64, F32, Any, Ref };

struct FieldType {
  Base base = Base::String;
  bool list = false;      // list of `base`
  bool optional = false;  // may be absent or null
  std::string ref;        // Base::Ref: the definition's name
};

struct FieldSpec {
  std::string key;
  FieldType type;
  bool required = false;
  // The "default" the schema announces (null, false or []), not the value
  // the tool falls back to.
  std::optional<json::json> schema_default;
  std::string description;  // empty: none
};

// A named definition: an enumeration (`variants`) or a record (`fields`).
struct DefSpec {
  std::string name;
  std::string description;
  std::vector<std::string> variants;
  std::vector<FieldSpec> fields;
  bool is_enum() const { return !variants.empty(); }
};

struct RecordSpec {
  std::string name;
  std::optional<std::string> description;
  std::vector<FieldSpec> fields;
  std::vector<DefSpec> defs;  // every definition the fields refer to, nested ones included
};

inline constexpr const char* kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// The record's input schema document.
json::json schema_document(const RecordSpec& record);

// Reads `arguments` (absent counts as an empty object) by the record:
// members are matched by exact key and unknown ones ignored; a required
// field must be present with a value of its type; an optional one may be
// absent or null; a list or boolean that is not required may be absent
// (an empty list, false) but not null. The answer holds the fields that
// were given, with their values as sent; an error is the reader's message
// ("missing field `key`", "invalid type: null, expected a boolean", ...).
Result<json::json, std::string> read_arguments(const RecordSpec& record, const json::json* arguments);

}  // namespace tamrow::daemon::mcp
