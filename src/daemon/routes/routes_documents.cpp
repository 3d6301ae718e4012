// The document routes: ingest_document a PDF into a workspace, read a document back
// with its lines, and the legibility reading of a PDF.

#include "daemon/ops/documents.hpp"
#include "daemon/ops/legibility.hpp"
#include "daemon/routes/routes.hpp"

namespace tamrow::daemon {

namespace {

// Order of refusal: body first, then workspace id. Errors from the ingest itself surface later,
// from the closure, through the same engine error mapping.
RouteResult ingest_document(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto body = json_body<IngestRequest>(req);
  if (!body) return body.error();
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return engine_error_to_response(workspace.error());
  return BlockingReply{[engine, ws = *workspace, request = std::move(*body)] {
    // The request gives the path and the backend; the remaining options come from the environment,
    // read anew on each run.
    auto done = ingest_pdf_document(*engine, ws, request.path, request.backend, document_options_from_env());
    if (!done) return engine_error_to_response(done.error());
    return json_reply(201, ingest_document_result_json(*done));
  }};
}

RouteResult get_document(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return engine_error_to_response(workspace.error());
  // The workspace parser is reused for document ids, with "doc id" as the name to show in the
  // error.
  auto doc = parse_workspace_id(req.capture("doc_id"), "doc id");
  if (!doc) return engine_error_to_response(doc.error());
  // Both ids are already parsed and held by value here, so the closure does no input checking and
  // does not touch req.
  return BlockingReply{[engine, ws = *workspace, doc_id = hypergraph::NodeId(*doc)] {
    auto view = get_document_with_spans(*engine, ws, doc_id);
    if (!view) return engine_error_to_response(view.error());
    // The view is already the reply's text, so it is moved into the body without another
    // serializing step.
    return json_reply(200, std::move(*view));
  }};
}

// Needs no workspace: the path has no id to parse, and the closure passes on only the engine, the
// requested path and mode, and the environment's options.
RouteResult legibility(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto body = json_body<LegibilityRequest>(req);
  if (!body) return body.error();
  return BlockingReply{[engine, request = std::move(*body)] {
    auto doc = extract_legibility_document(*engine, request.path, request.mode, document_options_from_env());
    if (!doc) return engine_error_to_response(doc.error());
    return json_reply(200, legibility_document_json(*doc));
  }};
}

}  // namespace

std::vector<Route> document_routes(const std::shared_ptr<Engine>& engine) {
  // Adapts a handler taking an engine and a request to one taking the request alone. The engine is
  // captured by value in the inner lambda because the outer reference ends with this function.
  auto with = [&engine](RouteResult (*handler)(const std::shared_ptr<Engine>&, const RouteRequest&)) {
    return [engine, handler](const RouteRequest& req) { return handler(engine, req); };
  };
  return {
      {Method::Post, "/workspaces/:id/documents", BodyForm::Json, with(ingest_document)},
      {Method::Get, "/workspaces/:id/documents/:doc_id", BodyForm::None, with(get_document)},
      {Method::Post, "/legibility", BodyForm::Json, with(legibility)},
  };
}

}  // namespace tamrow::daemon
