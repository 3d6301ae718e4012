// The MCP tools' argument reader over any bytes. The first byte picks a
// tool, the rest is its `arguments` as JSON. A call either fails with the
// reader's message or gives the record: the fields it was sent, with their
// values as sent, every required one among them, read again to itself. And
// what the tool's published input schema allows, the reader takes (for
// integers written as integers: the schema counts 1.0 as one, the typed
// reader does not).

#include "daemon/mcp/registry.hpp"
#include "fuzz_check.hpp"
#include "hypergraph-core/json_schema.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace mcp = tamrow::daemon::mcp;
using nlohmann::json;

namespace {

struct Tool {
  const mcp::ToolDef* def;
  std::optional<tamrow::hypergraph::CompiledSchema> schema;
};

const std::vector<Tool>& tools() {
  static const mcp::ToolRegistry registry = mcp::build_tool_registry();
  static const std::vector<Tool> all = [] {
    std::vector<Tool> out;
    for (const auto& t : registry.tools()) {
      auto compiled = tamrow::hypergraph::compile_json_schema(*t.input_schema);
      // Every published schema compiles; the fuzzer's first input says so.
      FUZZ_CHECK(compiled.has_value());
      out.push_back(Tool{&t, std::move(*compiled)});
    }
    return out;
  }();
  return all;
}

bool has_float(const json& v) {
  if (v.is_number_float()) return true;
  if (v.is_structured())
    for (const auto& e : v)
      if (has_float(e)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Tool& tool = tools()[data[0] % tools().size()];
  const std::string_view text = fuzz_text(data + 1, size - 1);
  const json args = json::parse(text.begin(), text.end(), nullptr, false);
  if (args.is_discarded()) return 0;
  const mcp::RecordSpec& record = *tool.def->record;

  auto read = mcp::read_arguments(record, &args);
  if (!has_float(args) && tool.schema->is_valid(args)) FUZZ_CHECK(read.has_value());
  if (!read) {
    FUZZ_CHECK(!read.error().empty());
    return 0;
  }
  FUZZ_CHECK(read->is_object());
  for (const auto& [key, value] : read->items()) {
    bool known = false;
    for (const auto& f : record.fields) known = known || f.key == key;
    FUZZ_CHECK(known);
    FUZZ_CHECK(args.contains(key) && args[key] == value);
  }
  for (const auto& f : record.fields)
    if (f.required) FUZZ_CHECK(read->contains(f.key));
  auto again = mcp::read_arguments(record, &*read);
  FUZZ_CHECK(again.has_value() && *again == *read);
  return 0;
}
