// JSON Schema compilation and validation over any bytes. The input is read
// as JSON: a two-element array is a schema and an instance, anything else is
// a schema validated against itself. Compiling never crashes, and a
// compiled schema's verdict agrees with its list of violations.

#include "fuzz_check.hpp"
#include "hypergraph-core/json_schema.hpp"

#include <nlohmann/json.hpp>

using tamrow::hypergraph::compile_json_schema;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  const nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return 0;
  const bool pair = doc.is_array() && doc.size() == 2;
  const nlohmann::json& schema = pair ? doc[0] : doc;
  const nlohmann::json& instance = pair ? doc[1] : doc;
  auto compiled = compile_json_schema(schema);
  if (!compiled) {
    FUZZ_CHECK(!compiled.error().empty());
    return 0;
  }
  const auto violations = compiled->validate(instance);
  FUZZ_CHECK(compiled->is_valid(instance) == violations.empty());
  for (const auto& v : violations) FUZZ_CHECK(!v.empty());
  return 0;
}
