// Kind schemas registered through the daemon's route, over any JSON. The
// input is [kind, schema, attributes], or a schema registered for one kind
// and checked against itself. A registration is refused with a JSON error,
// leaving the kind's earlier schema in place, or answered 201 with the
// schema held as sent; then every node of that kind can be judged: its
// attributes pass or fail with the violations named, never with the schema
// itself unusable (so a schema whose references never end, or that nests
// past what the validator follows, must be refused when registered).

#include "daemon_fixture.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/schema_kind.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

using nlohmann::json;
namespace hg = tamrow::hypergraph;

namespace {

std::size_t depth_of(const json& v) {
  std::size_t d = 0;
  if (v.is_structured())
    for (const auto& e : v) d = std::max(d, depth_of(e));
  return d + 1;
}

bool is_json_error(const fuzz_daemon::Reply& r) {
  if (r.content_type != "application/json") return false;
  const json body = json::parse(r.body, nullptr, false);
  return body.is_object() && body.contains("error") && body["error"].is_string() &&
         !body["error"].get<std::string>().empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  const json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return 0;
  const bool triple = doc.is_array() && doc.size() == 3 && doc[0].is_string();
  const std::string kind = triple ? doc[0].get<std::string>() : "fuzz.kind";
  const json& schema = triple ? doc[1] : doc;
  const json& attrs = triple ? doc[2] : doc;

  auto& d = fuzz_daemon::daemon_once();
  const auto id = hg::Ulid::parse(d.workspace);
  FUZZ_CHECK(id.has_value());
  // Each input starts from a workspace with no schemas.
  {
    std::unique_lock lock(d.engine->workspace_schemas_mutex);
    d.engine->workspace_schemas[*id] = tamrow::daemon::new_workspace_graph_state();
  }
  const std::string target = "/workspaces/" + d.workspace + "/schemas";
  const json earlier = {{"type", "object"}};
  const auto first = fuzz_daemon::post(*d.router, target, json{{"kind", kind}, {"json_schema", earlier}}.dump());
  const auto reply = fuzz_daemon::post(*d.router, target, json{{"kind", kind}, {"json_schema", schema}}.dump());
  auto registry = tamrow::daemon::lookup_workspace(*d.engine, *id);
  FUZZ_CHECK(registry.has_value());
  const auto held = (*registry)->node_schemas().lookup(kind);
  FUZZ_CHECK(held.has_value());

  if (reply.status != 201) {
    FUZZ_CHECK(reply.status == 400 || reply.status == 422);
    FUZZ_CHECK(reply.status == 422 || is_json_error(reply));
    // A refusal changes nothing.
    if (first.status == 201) FUZZ_CHECK(*held && **held == earlier);
    return 0;
  }
  // A kind refused for its name is refused whatever the schema.
  FUZZ_CHECK(first.status == 201);
  FUZZ_CHECK(*held && **held == schema);

  if (depth_of(attrs) > 16) return 0;
  auto kind_name = hg::SchemaKind::make(kind);
  FUZZ_CHECK(kind_name.has_value());
  auto judged = hg::validate_against_kind_schema((*registry)->node_schemas(), *kind_name, attrs,
                                                 (*registry)->open_world());
  if (judged) return 0;
  FUZZ_CHECK(judged.error().kind == hg::HypergraphError::Kind::SchemaValidation);
  FUZZ_CHECK(!judged.error().errors.empty());
  for (const auto& e : judged.error().errors) FUZZ_CHECK(!e.empty() && e != "Schema error");
  return 0;
}
