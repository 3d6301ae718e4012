// The claim routes: create, ingest_claims, read, commit, provenance, and mining,
// which answers that it is not built.

#include "base/json_value.hpp"
#include "claims/request.hpp"
#include "daemon/ops/claims.hpp"
#include "daemon/routes/routes.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tamrow::daemon {

// The commit route's body: the evidence to bind before the anchor.
struct CommitRequest {
  // Stays an empty vector when the body leaves the field out; commit then hands commit_claim an
  // empty list rather than refusing the request.
  std::vector<claims::EvidenceRef> evidence;
};

// The unused tag argument carries the type, so the json code can find this overload by
// argument-dependent lookup. The record is a function-local static: it is built once, on the first
// call, and the returned reference stays valid afterwards.
const json::Record<CommitRequest>& json_record(json::Tag<CommitRequest>) {
  static const auto r = json::Record<CommitRequest>("CommitRequest").field("evidence", &CommitRequest::evidence, json::MayBeAbsent);
  return r;
}

namespace {

// The doubled braces are fmt's escape for literal ones, so an id printed as X gives
// {"claim_id":"X"}.
std::string claim_id_reply(const hypergraph::NodeId& id) {
  return fmt::format(R"({{"claim_id":"{}"}})", id.to_string());
}

// The body is checked before the workspace id, so a request with both wrong hears about the body.
// Both checks run before any blocking work is handed back.
RouteResult create(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto body = json_body<claims::ClaimCreateRequest>(req);
  if (!body) return body.error();
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return engine_error_to_response(workspace.error());
  // The closure owns a copy of the engine pointer and the moved body, because req is only a
  // reference and may be gone when the work runs. `mutable` lets the request be moved on, so the
  // closure is good for one run.
  return BlockingReply{[engine, ws = *workspace, request = std::move(*body)]() mutable {
    auto id = create_claim(*engine, ws, std::move(request));
    if (!id) return engine_error_to_response(id.error());
    return json_reply(201, claim_id_reply(*id));
  }};
}

// The error of a batch that stopped part way, naming what it stored before.
HttpReply ingest_failure_reply(const IngestFailure& failure, std::size_t total) {
  // With 2 of 5 claims stored, the text ends in "(2 of 5 claims stored before the failure: A, B)".
  // A client needs those ids to avoid sending the same claims again. If nothing was stored, the
  // message stays as the engine gave it.
  std::string message = failure.error.message();
  if (!failure.stored.empty()) {
    std::string ids;
    for (const auto& id : failure.stored) ids += (ids.empty() ? "" : ", ") + id.to_string();
    message += fmt::format(" ({} of {} claims stored before the failure: {})", failure.stored.size(), total, ids);
  }
  return engine_error_to_response(failure.error, message);
}

// Shares its name with the operation the closure calls. The argument list selects the operation
// there, and the parameter type of `with` selects this handler in the route table.
RouteResult ingest_claims(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto body = json_body<std::vector<claims::ClaimCreateRequest>>(req);
  if (!body) return body.error();
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return engine_error_to_response(workspace.error());
  return BlockingReply{[engine, ws = *workspace, requests = std::move(*body)]() mutable {
    // Taken before the move below, after which the vector's size can no longer be relied on; the
    // failure reply needs it for its "of N".
    const std::size_t total = requests.size();
    auto ids = ingest_claims(*engine, ws, std::move(requests));
    if (!ids) return ingest_failure_reply(ids.error(), total);
    std::string list;
    // An empty list means this is the first id, so no comma is written: two ids give "A","B", and
    // none gives an empty array.
    for (const auto& id : *ids) list += fmt::format("{}\"{}\"", list.empty() ? "" : ",", id.to_string());
    // Caps the reported number at 4294967295, the largest 32-bit unsigned value; the id array
    // itself is not cut.
    const auto count = std::min<std::size_t>(ids->size(), std::numeric_limits<std::uint32_t>::max());
    return json_reply(201, fmt::format(R"({{"claim_ids":[{}],"ingested":{}}})", list, count));
  }};
}

// The workspace id, then the claim id, each named in its failure.
EngineResult<std::pair<hypergraph::Ulid, hypergraph::NodeId>> claim_path(const RouteRequest& req) {
  auto workspace = parse_workspace_id(req.capture("id"));
  if (!workspace) return tl::unexpected(workspace.error());
  // Claim ids go through the same parser as workspace ids; the second argument replaces the name
  // used in the error. This is reached only with a valid workspace id, so one failure is reported
  // at a time.
  auto claim = parse_workspace_id(req.capture("claim_id"), "claim id");
  if (!claim) return tl::unexpected(claim.error());
  return std::pair{*workspace, hypergraph::NodeId(*claim)};
}

RouteResult get_claim(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto ids = claim_path(req);
  if (!ids) return engine_error_to_response(ids.error());
  return BlockingReply{[engine, ids = *ids] {
    auto view = get_claim_view(*engine, ids.first, ids.second);
    if (!view) return engine_error_to_response(view.error());
    return json_reply(200, json::write(*view));
  }};
}

RouteResult provenance(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto ids = claim_path(req);
  if (!ids) return engine_error_to_response(ids.error());
  return BlockingReply{[engine, ids = *ids] {
    auto chain = get_claim_provenance(*engine, ids.first, ids.second);
    if (!chain) return engine_error_to_response(chain.error());
    return json_reply(200, json::write(*chain));
  }};
}

RouteResult commit(const std::shared_ptr<Engine>& engine, const RouteRequest& req) {
  auto body = json_body<CommitRequest>(req);
  if (!body) return body.error();
  auto ids = claim_path(req);
  if (!ids) return engine_error_to_response(ids.error());
  // Only the evidence is taken out of the body; the ids are copied, since the reply still needs
  // the claim id after the commit.
  return BlockingReply{[engine, ids = *ids, evidence = std::move(body->evidence)]() mutable {
    auto added = commit_claim(*engine, ids.first, ids.second, std::move(evidence));
    if (!added) return engine_error_to_response(added.error());
    return json_reply(200, fmt::format(R"({{"claim_id":"{}","edges_added":{}}})", ids.second.to_string(), *added));
  }};
}

// Nothing of the request is read: the answer is the same for every one.
RouteResult mine(const RouteRequest&) {
  // Returned as a finished reply, with no blocking work. The two adjacent raw literals join into
  // one JSON object.
  return json_reply(501, R"({"error":"not_implemented","message":"claim mining is M1.5+.",)"
                         R"("shipping_in":"M1.5"})");
}

}  // namespace

std::vector<Route> claim_routes(const std::shared_ptr<Engine>& engine) {
  // `with` itself borrows the engine, but the handler it returns holds its own shared pointer, so
  // the routes may outlive this call.
  auto with = [&engine](RouteResult (*handler)(const std::shared_ptr<Engine>&, const RouteRequest&)) {
    return [engine, handler](const RouteRequest& req) { return handler(engine, req); };
  };
  // `mine` takes no engine and so goes in without `with`. Its path also has the shape of
  // /claims/:claim_id, but that route is a GET and this one a POST.
  return {
      {Method::Post, "/workspaces/:id/claims", BodyForm::Json, with(create)},
      {Method::Post, "/workspaces/:id/claims/ingest", BodyForm::Json, with(ingest_claims)},
      {Method::Get, "/workspaces/:id/claims/:claim_id", BodyForm::None, with(get_claim)},
      {Method::Get, "/workspaces/:id/claims/:claim_id/provenance", BodyForm::None, with(provenance)},
      {Method::Post, "/workspaces/:id/claims/:claim_id/commit", BodyForm::Json, with(commit)},
      {Method::Post, "/workspaces/:id/claims/mine", BodyForm::None, mine},
  };
}

}  // namespace tamrow::daemon
