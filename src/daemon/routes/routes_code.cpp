// The code routes: a project tree's sources ingested into a workspace's
// graph, and its symbols looked up by name.

#include "daemon/ops/code_files.hpp"
#include "daemon/routes/routes.hpp"

#include <fmt/core.h>

#include <optional>

namespace tamrow::daemon {

namespace {

// Bad JSON and a bad workspace id are answered at once; reading and storing the sources is left to
// the closure.
RouteResult ingest_code_files(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto body = json_body<CodeFilesIngestRequest>(req);
  if (!body) return body.error();
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return engine_error_to_response(workspace.error());
  return BlockingReply{[engine, ws = *workspace, request = std::move(*body)] {
    // The options and the clock are obtained inside the closure, so once for each request rather
    // than when the routes are built.
    auto done = ingest_code_files(*engine, ws, request, code_ingest_options_from_env(), time::system_clock(),
                                  code_deep_options_from_env());
    if (!done) return engine_error_to_response(done.error());
    return json_reply(201, ingest_result_json(*done));
  }};
}

// `name`, required and given once; other keys are ignored.
Result<std::string, HttpReply> symbol_name(std::string_view query) {
  auto pairs = query_pairs(query);
  if (!pairs) return tl::unexpected(pairs.error());
  // An optional rather than a plain string, so that a name given with an empty value is told apart
  // from one never given.
  std::optional<std::string> name;
  for (auto& [key, value] : *pairs) {
    if (key != "name") continue;
    // A repeat is refused even when the values agree: name=a&name=a fills the optional on the
    // first pair and gets a 400 on the second.
    if (name) return tl::unexpected(text_rejection(400, "Failed to deserialize query string: duplicate field `name`"));
    name = std::move(value);
  }
  if (!name) return tl::unexpected(text_rejection(400, "Failed to deserialize query string: missing field `name`"));
  // Without the move, the string would be copied out of the optional.
  return std::move(*name);
}

// The query string is judged before the workspace id, so a request wrong in both gets the query
// error.
RouteResult symbols(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto name = symbol_name(req.query);
  if (!name) return name.error();
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return engine_error_to_response(workspace.error());
  return BlockingReply{[engine, ws = *workspace, name = std::move(*name)] {
    auto rows = find_code_symbols(*engine, ws, name);
    if (!rows) return engine_error_to_response(rows.error());
    json::json out = json::json::object();
    // The rows are put under a key, so the reply is an object and not a bare array.
    out["symbols"] = std::move(*rows);
    return json_reply(200, json::write(out));
  }};
}

}  // namespace

std::vector<Route> code_routes(const std::shared_ptr<Engine>& engine) {
  // The returned handler copies the shared pointer, which keeps the engine alive for as long as
  // the route exists.
  auto with = [&engine](RouteResult (*handler)(const std::shared_ptr<Engine>&, const RouteRequest&)) {
    return [engine, handler](const RouteRequest& req) { return handler(engine, req); };
  };
  return {
      {Method::Post, "/workspaces/:id/code-files", BodyForm::Json, with(ingest_code_files)},
      {Method::Get, "/workspaces/:id/code/symbols", BodyForm::None, with(symbols)},
  };
}

}  // namespace tamrow::daemon
