// Kind schemas: POST /workspaces/:id/schemas registers the JSON Schema that
// the attributes of one node kind must satisfy in one workspace.

#include "base/json_value.hpp"
#include "daemon/lib/routes.hpp"
#include "daemon/lib/workspaces.hpp"
#include "hypergraph-core/schema_kind.hpp"

#include <fmt/core.h>

namespace tamrow::daemon {

struct RegisterSchemaRequest {
  std::string kind;
  json::ordered_json json_schema;
};

const json::Record<RegisterSchemaRequest>& json_record(json::Tag<RegisterSchemaRequest>) {
  static const auto r = json::Record<RegisterSchemaRequest>("RegisterSchemaRequest")
                            .field("kind", &RegisterSchemaRequest::kind)
                            .field("json_schema", &RegisterSchemaRequest::json_schema);
  return r;
}

namespace {

// The kinds of the "tamrow" namespace are the system's own: their nodes are
// written by the daemon itself, and a client's schema for one would make
// those writes fail.
bool is_built_in_kind(std::string_view kind) { return kind.substr(0, kind.find('.')) == "tamrow"; }

RouteResult register_schema(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto body = json_body<RegisterSchemaRequest>(req);
  if (!body) return body.error();
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return engine_error_to_response(workspace.error());
  if (hypergraph::is_valid_schema_kind(body->kind) && is_built_in_kind(body->kind)) {
    return engine_error_to_response(EngineError::bad_request(
        fmt::format("kind: {} is a built-in kind; the tamrow namespace is reserved for the nodes tamrow writes itself",
                    body->kind)));
  }
  // Compiling a client's schema may take a while: off the I/O threads.
  return BlockingReply{[engine, ws = *workspace, request = std::move(*body)] {
    auto schema = nlohmann::json::parse(json::write(request.json_schema));
    if (auto ok = register_kind_schema(*engine, ws, request.kind, std::move(schema)); !ok)
      return engine_error_to_response(ok.error());
    std::string reply = "{\"kind\":";
    json::append_quoted(reply, request.kind);
    reply += "}";
    return json_reply(201, std::move(reply));
  }};
}

}  // namespace

std::vector<Route> schema_routes(const std::shared_ptr<Engine>& engine) {
  return {
      {Method::Post, "/workspaces/:id/schemas", BodyForm::Json,
       [engine](const RouteRequest& req) { return register_schema(engine, req); }},
  };
}

}  // namespace tamrow::daemon
