#pragma once
// Pieces of the JSON Schema validator that live in their own translation
// units: URI reference resolution, the "format" checks, the content checks
// and the bounded regular expressions used by "pattern".

#include "base/regex.hpp"
#include "hypergraph-core/json_schema.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::hypergraph::schema_detail {

// RFC 3986 reference resolution of `ref` against the absolute `base`.
std::string resolve_uri(std::string_view base, std::string_view ref);

// Splits "uri#fragment" into the two parts; the fragment comes back
// percent-decoded. A missing '#' gives an empty fragment.
std::pair<std::string, std::string> split_fragment(std::string_view uri);

// True when the string `value` satisfies `format`; formats this validator
// does not know are accepted, as the JSON Schema drafts ask.
bool check_format(std::string_view format, const std::string& value, SchemaDraft draft);


// A compiled "pattern" regular expression. Matching is bounded, so a
// pathological pattern fails with an error instead of running for ever.
class SchemaRegex {
 public:
  static Result<std::unique_ptr<SchemaRegex>, std::string> compile(const std::string& pattern);
  // true/false for a (non-)match anywhere in `text`, or the error text.
  Result<bool, std::string> search(std::string_view text) const;

 private:
  explicit SchemaRegex(regex::Regex re) : regex_(std::move(re)) {}
  regex::Regex regex_;
};

}  // namespace tamrow::hypergraph::schema_detail
