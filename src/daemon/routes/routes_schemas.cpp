// Kind schemas: POST /workspaces/:id/schemas registers the JSON Schema that
// the attributes of one node kind must satisfy in one workspace, the
// system's own kinds included (a client constrains its claims so). A write
// the schema refuses is the client's error (400); `{}` lifts the constraint.

#include "base/json_value.hpp"
#include "daemon/ops/workspaces.hpp"
#include "daemon/routes/routes.hpp"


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

RouteResult register_schema(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto body = json_body<RegisterSchemaRequest>(req);
  if (!body) return body.error();
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return engine_error_to_response(workspace.error());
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
