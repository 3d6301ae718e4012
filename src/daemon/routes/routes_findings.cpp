// The review routes: findings, no-findings attestations and faithfulness
// scoring of a claim against evidence spans.

#include "claims/findings.hpp"
#include "daemon/ops/claims.hpp"
#include "daemon/ops/findings_ops.hpp"
#include "daemon/routes/routes.hpp"

namespace tamrow::daemon {

// Neither field is marked MayBeAbsent, unlike the optional fields of the commit and GPU release
// bodies. The record is built on first use and shared by later calls.
const json::Record<ScoreRequest>& json_record(json::Tag<ScoreRequest>) {
  static const auto r = json::Record<ScoreRequest>("ScoreRequest")
                            .field("claim_id", &ScoreRequest::claim_id)
                            .field("span_ids", &ScoreRequest::span_ids);
  return r;
}

namespace {

// The body is decoded into the claims type before the workspace id is parsed; the closure then
// records it and answers 201 with what was recorded.
RouteResult finding(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto body = json_body<claims::RegisterFindingRequest>(req);
  if (!body) return body.error();
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return engine_error_to_response(workspace.error());
  return BlockingReply{[engine, ws = *workspace, request = std::move(*body)] {
    auto recorded = record_finding(*engine, ws, request);
    if (!recorded) return engine_error_to_response(recorded.error());
    return json_reply(201, finding_response_json(*recorded));
  }};
}

// Runs the same steps as `finding`, but with its own request type and its own operation, so an
// attestation that nothing was found is recorded separately from a finding.
RouteResult no_findings(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto body = json_body<claims::RegisterNoFindingsRequest>(req);
  if (!body) return body.error();
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return engine_error_to_response(workspace.error());
  return BlockingReply{[engine, ws = *workspace, request = std::move(*body)] {
    auto recorded = record_no_findings(*engine, ws, request);
    if (!recorded) return engine_error_to_response(recorded.error());
    return json_reply(201, no_findings_response_json(*recorded));
  }};
}

// Answers 200 rather than the 201 of the two recording routes, as the result is a score and not a
// new record.
RouteResult score(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto body = json_body<ScoreRequest>(req);
  if (!body) return body.error();
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return engine_error_to_response(workspace.error());
  return BlockingReply{[engine, ws = *workspace, request = std::move(*body)] {
    // Obtained inside the closure because taking a scorer can start a worker, which must not hold
    // up the calling thread. The local keeps the scorer in hand until the scoring call returns.
    auto scorer = active_nli_scorer(*engine);
    auto scored = score_claim_faithfulness(*engine, ws, request, *scorer);
    if (!scored) return engine_error_to_response(scored.error());
    return json_reply(200, faithfulness_result_json(*scored));
  }};
}

}  // namespace

std::vector<Route> finding_routes(const std::shared_ptr<Engine>& engine) {
  // Each call yields a separate handler with its own share of the engine, so none depends on the
  // argument of finding_routes staying alive.
  auto with = [&engine](RouteResult (*handler)(const std::shared_ptr<Engine>&, const RouteRequest&)) {
    return [engine, handler](const RouteRequest& req) { return handler(engine, req); };
  };
  return {
      {Method::Post, "/workspaces/:id/findings", BodyForm::Json, with(finding)},
      {Method::Post, "/workspaces/:id/findings/none", BodyForm::Json, with(no_findings)},
      {Method::Post, "/workspaces/:id/score", BodyForm::Json, with(score)},
  };
}

}  // namespace tamrow::daemon
