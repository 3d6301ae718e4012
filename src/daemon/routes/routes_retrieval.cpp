// The retrieval routes: workspace retrieval, the workspace's index status
// and rebuild, and the reranker slot (GET /gpu, release, resume).

#include "base/log.hpp"
#include "daemon/ops/gpu.hpp"
#include "daemon/ops/indexes.hpp"
#include "daemon/ops/retrieve.hpp"
#include "daemon/routes/routes.hpp"

#include <fmt/core.h>

#include <chrono>

namespace tamrow::daemon {

// The optional body of POST /gpu/release.
struct ReleaseRequest {
  // The default covers both an empty request body and a JSON body without the field.
  bool hold = false;
};

// Marked MayBeAbsent, so an object without `hold` is accepted and keeps the member's default.
const json::Record<ReleaseRequest>& json_record(json::Tag<ReleaseRequest>) {
  static const auto r = json::Record<ReleaseRequest>("ReleaseRequest").field("hold", &ReleaseRequest::hold, json::MayBeAbsent);
  return r;
}

namespace {

constexpr const char* kRoutesRetrievalTarget = "tamrow_daemon";

// Shared by the three GPU routes, so release and resume answer with the same status shape as GET
// /gpu. The steady clock never jumps when the wall clock is set, which keeps time differences
// right.
HttpReply gpu_reply(Engine& engine) {
  return json_reply(200, gpu_status_json(gpu_status(engine.gpu, std::chrono::steady_clock::now())));
}

RouteResult retrieve(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto body = json_body<RetrieveRequest>(req);
  if (!body) return body.error();
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return engine_error_to_response(workspace.error());
  // The parsed request is moved into the closure, because the retrieval runs after this handler
  // has returned.
  return BlockingReply{[engine, ws = *workspace, request = std::move(*body)] {
    auto answered = retrieve_hits(*engine, ws, request);
    if (!answered) return engine_error_to_response(answered.error());
    return json_reply(200, retrieve_response_json(*answered));
  }};
}

// A GET without a body, so the workspace id is the only input to refuse before the index is looked
// at.
RouteResult index_status(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return engine_error_to_response(workspace.error());
  return BlockingReply{[engine, ws = *workspace] {
    auto docs = workspace_index_docs(*engine, ws);
    if (!docs) return engine_error_to_response(docs.error());
    return json_reply(200, index_status_json(*docs));
  }};
}

RouteResult rebuild(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return engine_error_to_response(workspace.error());
  return BlockingReply{[engine, ws = *workspace] {
    auto indexed = rebuild_workspace_indexes(*engine, ws);
    if (!indexed) return engine_error_to_response(indexed.error());
    // The count goes in as a bare number: 12 gives {"indexed":12}.
    return json_reply(200, fmt::format(R"({{"indexed":{}}})", *indexed));
  }};
}

// The release body is read here rather than by the router: every refusal
// is a 400 naming the reason, and an empty body needs no content type.
// The size limit (4096 bytes) is held by the server while reading.
RouteResult gpu_release(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  // Starts from the defaults, so an empty body skips the whole block below and releases with hold
  // false.
  ReleaseRequest request;
  if (!req.http.body.empty()) {
    if (!is_json_content_type(req.http.header("content-type")))
      return engine_error_to_response(EngineError::bad_request("Expected request with `Content-Type: application/json`"));
    auto body = json_body<ReleaseRequest>(req);
    // json_body fails with a finished reply that has its own status. Only its text is kept and
    // wrapped as a bad request, which is how the status becomes 400 whatever json_body chose.
    if (!body) return engine_error_to_response(EngineError::bad_request(body.error().body));
    request = *body;
  }
  // Captures just the flag; nothing else of the request is needed once the body is read.
  return BlockingReply{[engine, hold = request.hold] {
    // The release comes before gpu_reply, so the status sent back shows the slot after the change.
    release_reranker(engine->gpu, hold);
    log::info(kRoutesRetrievalTarget, "reranker released", {{"hold", hold ? "true" : "false"}});
    return gpu_reply(*engine);
  }};
}

RouteResult gpu_resume(const std::shared_ptr<Engine>& engine, const RouteRequest&) {
  return BlockingReply{[engine] {
    // As with release, the slot is changed first and the status read afterwards.
    resume_reranker(engine->gpu);
    log::info(kRoutesRetrievalTarget, "reranker resumed");
    return gpu_reply(*engine);
  }};
}

RouteResult gpu_get(const std::shared_ptr<Engine>& engine, const RouteRequest&) {
  // The slot's lock is held across a model load: wait off the I/O threads.
  return BlockingReply{[engine] { return gpu_reply(*engine); }};
}

}  // namespace

std::vector<Route> retrieval_routes(const std::shared_ptr<Engine>& engine) {
  // Gives every handler the same one-argument shape for the table; the GPU handlers take the
  // engine this way too, although their paths name no workspace.
  auto with = [&engine](RouteResult (*handler)(const std::shared_ptr<Engine>&, const RouteRequest&)) {
    return [engine, handler](const RouteRequest& req) { return handler(engine, req); };
  };
  // /gpu/release has its own body form because its handler does the content type and JSON checks
  // itself, while the other POST routes here declare JSON or no body.
  return {
      {Method::Post, "/workspaces/:id/retrieve", BodyForm::Json, with(retrieve)},
      {Method::Get, "/workspaces/:id/indexes", BodyForm::None, with(index_status)},
      {Method::Post, "/workspaces/:id/indexes/rebuild", BodyForm::None, with(rebuild)},
      {Method::Get, "/gpu", BodyForm::None, with(gpu_get)},
      {Method::Post, "/gpu/release", BodyForm::Release, with(gpu_release)},
      {Method::Post, "/gpu/resume", BodyForm::None, with(gpu_resume)},
  };
}

}  // namespace tamrow::daemon
