// The claim tools: agents author claims in the workspace the server is
// bound to, through the same engine operation as the HTTP routes.

#include "daemon/mcp/errors.hpp"
#include "daemon/mcp/server.hpp"
#include "daemon/mcp/tools.hpp"

#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "claims/findings.hpp"
#include "claims/request.hpp"
#include "daemon/ops/claims.hpp"
#include "daemon/ops/findings_ops.hpp"
#include "daemon/ops/retrieve.hpp"

#include <fmt/core.h>

#include <functional>

namespace tamrow::daemon::mcp {

namespace {

// A call on the bound workspace's data: sent to the daemon when one serves
// the data root (its route answers in the tool's shape), else run here.
// When the daemon went away for good, the call runs here once the session
// has taken the root back, and is refused when it cannot.
ToolOutcome on_workspace(const McpServer& s, const DaemonRequest& request, const std::function<ToolOutcome()>& here) {
  // Without a link there is no daemon to ask, so the work is done in this process.
  if (!s.link) return here();
  // The route is asked for again on each try, because it may change after a send that brought no
  // reply. If the second route is no longer the daemon, the work runs here.
  for (int tries = 0; tries < 2; ++tries) {
    const auto route = s.link->route();
    if (route.where != Where::Daemon) return here();
    // There are three results: an error ends the call at once, a reply is the answer, and an empty
    // value means no reply came, which leads to the next try.
    auto sent = s.link->send(request);
    if (!sent)
      return tl::unexpected(mcp_internal(fmt::format("the daemon serving this data root: {}", sent.error().message()),
                                         "daemon_unreachable"));
    if (*sent) {
      auto answer = daemon_reply_outcome(**sent);
      // An error the daemon replied with becomes this call's error and is not tried again.
      if (!answer) return tl::unexpected(std::move(answer.error()));
      return ToolResult{std::move(*answer), false};
    }
  }
  // Reached only when both tries were routed to the daemon and both came back empty.
  return tl::unexpected(mcp_internal("the daemon serving this data root stopped answering", "daemon_unreachable"));
}

// Called only inside the local branches. A forwarded call carries the workspace id as text in its
// path, so there this check is not made.
Result<hypergraph::Ulid, McpError> bound_workspace(const McpServer& s) {
  auto workspace = hypergraph::Ulid::parse(s.workspace_id);
  if (!workspace) return tl::unexpected(mcp_internal(fmt::format("bound workspace id {} is not a ULID", s.workspace_id)));
  return *workspace;
}

// `rest` must bring its own leading slash: for workspace W, "/claims" gives /workspaces/W/claims.
// Nothing is escaped, so callers pass fixed text or ids printed from their parsed form.
std::string workspace_path(const McpServer& s, std::string_view rest) {
  return fmt::format("/workspaces/{}{}", s.workspace_id, rest);
}

}  // namespace

ToolOutcome tool_author_claim(const McpServer& s, const json::json& args, const CallContext&) {
  // Only what was given goes on, so the request's own defaults apply to
  // the rest: null counts as absent, and so does an empty evidence list.
  json::json request = json::json::object();
  for (const auto& [key, value] : args.items()) {
    if (value.is_null()) continue;
    // Only an empty array is dropped. Evidence of another type is passed on for the request reader
    // to judge.
    if (key == "evidence" && value.is_array() && value.empty()) continue;
    request[key] = value;
  }
  // Read before the route is chosen, so bad arguments give the same error with or without a
  // daemon. The daemon is sent the filtered JSON, and the parsed form serves the local run.
  auto read = claims::read_claim_create_request(request);
  if (!read) return tl::unexpected(mcp_invalid_params(fmt::format("bad claim args: {}", read.error()), "claim_args"));

  return on_workspace(s, {workspace_path(s, "/claims"), request}, [&]() -> ToolOutcome {
    auto workspace = bound_workspace(s);
    if (!workspace) return tl::unexpected(std::move(workspace.error()));
    // Moving out of `read` relies on on_workspace running this function at most once: each place
    // that calls it returns straight away.
    auto created = create_claim(*s.engine, *workspace, std::move(*read));
    if (!created) return tl::unexpected(engine_error_to_mcp_error(created.error()));
    return json_tool_result({{"claim_id", created->to_string()}});
  });
}

ToolOutcome tool_commit_claim(const McpServer& s, const json::json& args, const CallContext&) {
  // The parsed id is used from here on, so the path and the answer carry its printed form and not
  // the caller's raw text.
  auto claim = hypergraph::NodeId::parse(args["claim_id"].get<std::string>());
  if (!claim) return tl::unexpected(mcp_invalid_params(fmt::format("invalid claim_id: {}", claim.error().text()), "claim_id"));
  // Kept as JSON for the daemon, while the list read from it serves the local run. Missing
  // evidence becomes an empty list for both; a null is not dropped here as it is in
  // tool_author_claim.
  const json::json given = args.contains("evidence") ? args["evidence"] : json::json::array();
  auto evidence = claims::read_evidence_list(given);
  if (!evidence) return tl::unexpected(mcp_invalid_params(fmt::format("bad evidence: {}", evidence.error()), "evidence"));

  const DaemonRequest request{workspace_path(s, fmt::format("/claims/{}/commit", claim->to_string())),
                              json::json{{"evidence", given}}};
  return on_workspace(s, request, [&]() -> ToolOutcome {
    auto workspace = bound_workspace(s);
    if (!workspace) return tl::unexpected(std::move(workspace.error()));
    auto added = commit_claim(*s.engine, *workspace, *claim, std::move(*evidence));
    if (!added) return tl::unexpected(engine_error_to_mcp_error(added.error()));
    // Members in declared order: the id, then the count.
    return ToolResult{fmt::format(R"({{"claim_id":"{}","edges_added":{}}})", claim->to_string(), *added), false};
  });
}

ToolOutcome tool_get_provenance(const McpServer& s, const json::json& args, const CallContext&) {
  auto claim = hypergraph::NodeId::parse(args["claim_id"].get<std::string>());
  if (!claim) return tl::unexpected(mcp_invalid_params(fmt::format("invalid claim_id: {}", claim.error().text()), "claim_id"));
  // Sent without a body, since the path already names the claim.
  const DaemonRequest request{workspace_path(s, fmt::format("/claims/{}/provenance", claim->to_string())), std::nullopt};
  return on_workspace(s, request, [&]() -> ToolOutcome {
    auto workspace = bound_workspace(s);
    if (!workspace) return tl::unexpected(std::move(workspace.error()));
    auto chain = get_claim_provenance(*s.engine, *workspace, *claim);
    if (!chain) return tl::unexpected(engine_error_to_mcp_error(chain.error()));
    return json_tool_result(*chain);
  });
}

ToolOutcome tool_score_faithfulness(const McpServer& s, const json::json& args, const CallContext&) {
  ScoreRequest request;
  // The claim id stays text here and is not parsed first, unlike in the commit and provenance
  // tools.
  request.claim_id = args["claim_id"].get<std::string>();
  // Span ids keep the caller's order, and repeated ones are kept too.
  for (const auto& id : args["span_ids"]) request.span_ids.push_back(id.get<std::string>());
  const DaemonRequest forwarded{workspace_path(s, "/score"),
                                json::json{{"claim_id", request.claim_id}, {"span_ids", request.span_ids}}};
  return on_workspace(s, forwarded, [&]() -> ToolOutcome {
    auto workspace = bound_workspace(s);
    if (!workspace) return tl::unexpected(std::move(workspace.error()));
    // Fetched only in the local run, so a call answered by the daemon asks for no scorer in this
    // process.
    auto scorer = active_nli_scorer(*s.engine);
    auto scored = score_claim_faithfulness(*s.engine, *workspace, request, *scorer);
    if (!scored) return tl::unexpected(engine_error_to_mcp_error(scored.error()));
    return ToolResult{faithfulness_result_json(*scored), false};
  });
}

// The arguments are the request's own JSON shape: the tags and coordinate
// records read exactly as the engine reads them.
ToolOutcome tool_register_finding(const McpServer& s, const json::json& args, const CallContext&) {
  // Serves as the check before routing and as the input of the local run; the daemon gets the
  // arguments as they came.
  auto read = json::from_value<claims::RegisterFindingRequest>(args);
  if (!read) return tl::unexpected(mcp_invalid_params(fmt::format("bad finding args: {}", read.error().message()), "finding_args"));
  return on_workspace(s, {workspace_path(s, "/findings"), args}, [&]() -> ToolOutcome {
    auto workspace = bound_workspace(s);
    if (!workspace) return tl::unexpected(std::move(workspace.error()));
    auto recorded = record_finding(*s.engine, *workspace, *read);
    if (!recorded) return tl::unexpected(engine_error_to_mcp_error(recorded.error()));
    return ToolResult{finding_response_json(*recorded), false};
  });
}

ToolOutcome tool_register_no_findings(const McpServer& s, const json::json& args, const CallContext&) {
  // Works as tool_register_finding does, but with its own request type and route, so a report of
  // no findings is never read as a finding.
  auto read = json::from_value<claims::RegisterNoFindingsRequest>(args);
  if (!read)
    return tl::unexpected(mcp_invalid_params(fmt::format("bad no-findings args: {}", read.error().message()), "no_findings_args"));
  return on_workspace(s, {workspace_path(s, "/findings/none"), args}, [&]() -> ToolOutcome {
    auto workspace = bound_workspace(s);
    if (!workspace) return tl::unexpected(std::move(workspace.error()));
    auto recorded = record_no_findings(*s.engine, *workspace, *read);
    if (!recorded) return tl::unexpected(engine_error_to_mcp_error(recorded.error()));
    return ToolResult{no_findings_response_json(*recorded), false};
  });
}

ToolOutcome tool_retrieve(const McpServer& s, const json::json& args, const CallContext&) {
  // The arguments were type-checked against the tool's schema; null counts
  // as absent. The tool never reranks: agents get the index's fused order.
  RetrieveRequest request;
  request.query = args["query"].get<std::string>();
  auto given = [&](const char* key) { return args.contains(key) && !args[key].is_null(); };
  // A field that was not given keeps the default RetrieveRequest starts with.
  if (given("top_k")) request.top_k = args["top_k"].get<std::uint64_t>();
  if (given("lex_weight")) request.lex_weight = args["lex_weight"].get<float>();
  if (given("dense_weight")) request.dense_weight = args["dense_weight"].get<float>();
  if (given("nli_top_n")) request.nli_top_n = args["nli_top_n"].get<std::uint64_t>();

  // `top_k` is sent even when it was not given, so the daemon uses this side's default.
  json::json forwarded = {{"query", request.query}, {"top_k", request.top_k}, {"rerank", false}};
  // The weights and `nli_top_n` are sent only when given, which leaves their defaults to the
  // daemon's route. The original JSON values are copied, not the float fields: 0.1 passed through
  // a float would go out as about 0.10000000149.
  for (const char* key : {"lex_weight", "dense_weight", "nli_top_n"})
    if (given(key)) forwarded[key] = args[key];
  return on_workspace(s, {workspace_path(s, "/retrieve"), std::move(forwarded)}, [&]() -> ToolOutcome {
    auto workspace = bound_workspace(s);
    if (!workspace) return tl::unexpected(std::move(workspace.error()));
    // The local run uses the typed request; the forwarded JSON is only for the daemon.
    auto answered = retrieve_hits(*s.engine, *workspace, request);
    if (!answered) return tl::unexpected(engine_error_to_mcp_error(answered.error()));
    return ToolResult{retrieve_response_json(*answered), false};
  });
}

}  // namespace tamrow::daemon::mcp
