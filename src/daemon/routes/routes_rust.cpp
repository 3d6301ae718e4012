// The routes of a workspace's Rust code: indexing a Cargo workspace, the
// code query, the crate list, a crate's items, one item by id or by
// canonical path, and an item's source text.

#include "base/json.hpp"
#include "daemon/ops/code_graph.hpp"
#include "daemon/ops/item_source.hpp"
#include "daemon/ops/rust_ingest.hpp"
#include "daemon/routes/routes.hpp"
#include "rust-indexer/code_query.hpp"

#include <fmt/format.h>

namespace tamrow::daemon {

namespace {

namespace ri = rust_indexer;

// Fixes the status at 200, so callers must have dealt with a failed result before they come here.
HttpReply json_value_reply(const json::json& value) { return json_reply(200, value.dump()); }

RouteResult ingest_rust(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto body = json_body<CodeIngestRequest>(req);
  if (!body) return body.error();
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return engine_error_to_response(workspace.error());
  // Built by name, unlike the other replies, because the closure needs a copy of this object's own
  // `cancel` member.
  BlockingReply reply;
  // The closure's copy of `cancel` keeps the object alive while the indexing holds the raw pointer
  // from get(), even if the reply object has gone by then.
  reply.produce = [engine, ws = *workspace, request = std::move(*body), cancel = reply.cancel] {
    auto options = rust_ingest_options_from_env();
    // The environment's options can themselves be unusable. That failure is reported as an indexer
    // error, before any indexing starts.
    if (!options) return engine_error_to_response({engine_error::Indexer{options.error().message()}});
    auto result = ingest_rust_workspace(*engine, ws, request, *options, cancel.get());
    if (!result) return engine_error_to_response(result.error());
    return json_reply(201, code_ingest_result_json(*result));
  };
  return reply;
}

// The body is plain text in the query language, not JSON. It is parsed here, so a query that does
// not parse is refused without blocking work; the order is body, workspace id, then query syntax.
RouteResult query(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto body = text_body(req);
  if (!body) return body.error();
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return engine_error_to_response(workspace.error());
  auto parsed = ri::read_code_query(*body);
  // The parser reports plain text, so it is wrapped as a bad request with "query: " in front.
  if (!parsed) return engine_error_to_response(EngineError::bad_request(fmt::format("query: {}", parsed.error())));
  return BlockingReply{[engine, ws = *workspace, q = std::move(*parsed)] {
    auto ids = execute_code_query(*engine, ws, q);
    if (!ids) return engine_error_to_response(ids.error());
    std::string out = "[";
    // The opening bracket makes the size 1 before the first id, so that one gets no comma and
    // later ones do: two ids give ["A","B"], and none gives [].
    for (const auto& id : *ids) out += fmt::format("{}\"{}\"", out.size() > 1 ? "," : "", id.to_string());
    out += "]";
    return json_reply(200, std::move(out));
  }};
}

RouteResult crates(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return engine_error_to_response(workspace.error());
  return BlockingReply{[engine, ws = *workspace] {
    auto rows = list_code_crates(*engine, ws);
    if (!rows) return engine_error_to_response(rows.error());
    return json_value_reply(*rows);
  }};
}

// kind, visibility and has_attr, each at most once; other keys are ignored.
Result<ri::CrateItemsFilter, HttpReply> crate_items_filter(std::string_view query) {
  auto pairs = query_pairs(query);
  if (!pairs) return tl::unexpected(std::move(pairs.error()));
  // Each filter starts unset and stays so unless its key appears in the query.
  ri::CrateItemsFilter filter;
  for (auto& [key, value] : *pairs) {
    // Maps the key to the member it fills, so that the duplicate check and the assignment below
    // are written once for the three keys.
    std::optional<std::string>* slot = key == "kind"         ? &filter.kind
                                       : key == "visibility" ? &filter.visibility
                                       : key == "has_attr"   ? &filter.has_attr
                                                             : nullptr;
    if (slot == nullptr) continue;
    // Tests the optional, not the pointer, which is known to be set by now. For kind=a&kind=b the
    // first pair fills the slot, and the second finds it filled and is refused with the key's
    // name. An empty value also counts as filled.
    if (*slot)
      return tl::unexpected(
          text_rejection(400, fmt::format("Failed to deserialize query string: duplicate field `{}`", key)));
    *slot = std::move(value);
  }
  return filter;
}

// The filter is read first, then the workspace id, then the crate id; the first failure ends the
// request.
RouteResult crate_items(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto filter = crate_items_filter(req.query);
  if (!filter) return filter.error();
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return engine_error_to_response(workspace.error());
  auto crate = parse_workspace_id(req.capture("crate_id"), "crate id");
  if (!crate) return engine_error_to_response(crate.error());
  // The filter is moved in and the ids are copied, so the closure does not depend on the request.
  return BlockingReply{[engine, ws = *workspace, c = hypergraph::NodeId(*crate), f = std::move(*filter)] {
    auto rows = list_crate_items(*engine, ws, c, f);
    if (!rows) return engine_error_to_response(rows.error());
    return json_value_reply(*rows);
  }};
}

// The workspace id, then the item id, each named in its failure.
EngineResult<std::pair<hypergraph::Ulid, hypergraph::NodeId>> item_path(const RouteRequest& req) {
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return tl::unexpected(workspace.error());
  // Items use the same id parser as workspaces, with the name changed for the message. Both `item`
  // and `item_source` rely on this helper and so refuse bad ids alike.
  auto item = parse_workspace_id(req.capture("item_id"), "item id");
  if (!item) return tl::unexpected(item.error());
  return std::pair{*workspace, hypergraph::NodeId(*item)};
}

RouteResult item(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto ids = item_path(req);
  if (!ids) return engine_error_to_response(ids.error());
  return BlockingReply{[engine, ids = *ids] {
    auto detail = get_code_item(*engine, ids.first, ids.second);
    if (!detail) return engine_error_to_response(detail.error());
    return json_value_reply(*detail);
  }};
}

RouteResult item_source(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto ids = item_path(req);
  if (!ids) return engine_error_to_response(ids.error());
  return BlockingReply{[engine, ids = *ids] {
    auto text = load_item_source_span(*engine, ids.first, ids.second);
    if (!text) return engine_error_to_response(text.error());
    // The source is sent as raw text rather than as a JSON string, so it needs no escaping; the
    // charset is stated so that clients do not guess it.
    return HttpReply{200, "text/plain; charset=utf-8", std::move(*text)};
  }};
}

RouteResult item_by_path(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return engine_error_to_response(workspace.error());
  // The path is kept as captured, with no format check here: a path that cannot be found is the
  // lookup's failure, not a parse error.
  return BlockingReply{[engine, ws = *workspace, path = req.capture("canonical_path")] {
    auto detail = find_code_item_by_path(*engine, ws, path);
    if (!detail) return engine_error_to_response(detail.error());
    return json_value_reply(*detail);
  }};
}

}  // namespace

std::vector<Route> rust_code_routes(const std::shared_ptr<Engine>& engine) {
  // The parameter type fixes which handlers fit: a function taking the engine and the request. The
  // result owns a share of the engine, as the table outlives this call.
  auto with = [&engine](RouteResult (*handler)(const std::shared_ptr<Engine>&, const RouteRequest&)) {
    return [engine, handler](const RouteRequest& req) { return handler(engine, req); };
  };
  // The literal `by-path` stands where the other item routes capture an id. It is not a valid
  // ULID, so it cannot collide with a real item id.
  return {
      {Method::Post, "/workspaces/:id/code", BodyForm::Json, with(ingest_rust)},
      {Method::Post, "/workspaces/:id/query", BodyForm::Text, with(query)},
      {Method::Get, "/workspaces/:id/crates", BodyForm::None, with(crates)},
      {Method::Get, "/workspaces/:id/crates/:crate_id/items", BodyForm::None, with(crate_items)},
      {Method::Get, "/workspaces/:id/items/:item_id", BodyForm::None, with(item)},
      {Method::Get, "/workspaces/:id/items/:item_id/source", BodyForm::None, with(item_source)},
      {Method::Get, "/workspaces/:id/items/by-path/:canonical_path", BodyForm::None, with(item_by_path)},
  };
}

}  // namespace tamrow::daemon
