/*
 * Turns the claim subcommands into either a request to the daemon or a local check of evidence.
 * run_claim_command picks the branch from the alternative its variant holds: adding and ingesting
 * prepare a JSON body and a validated path, which post sends before the reply is printed, while
 * verification calls the project library directly. A verification report is reduced to one
 * verdict, and that verdict supplies the printed name, the envelope's ok field and the exit
 * status, so the three agree. Failures travel back as CommandError values instead of being printed
 * here.
 */
#include "cli/commands/claim.hpp"

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/json_value.hpp"
#include "base/log.hpp"
#include "cli/daemon_client/daemon_client.hpp"
#include "cli/errors/codes.hpp"
#include "output/context.hpp"
#include "output/envelope.hpp"
#include "cli/support/evidence.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <system_error>

namespace tamrow::cli::commands {

namespace {

namespace pj = project;
using Kind = pj::EvidenceOutcome::Kind;

errors::CmdStatus command_error(Error e) { return tl::unexpected(errors::CommandError(std::move(e))); }
ClaimStatus fail_status(Error e) { return tl::unexpected(errors::CommandError(std::move(e))); }
// A daemon command has no status of its own on success, so it becomes 0 here; an error is moved
// through unchanged and keeps its code.
ClaimStatus zero_on_success(errors::CmdStatus s) {
  if (!s) return tl::unexpected(std::move(s.error()));
  return std::uint8_t{0};
}

// The reason is used for Unknown alone and dropped otherwise, so callers can pass one without
// looking at the class first.
output::Verdict to_verdict(pj::ClaimClass c, std::string reason) {
  switch (c) {
    case pj::ClaimClass::Clean: return output::Verdict::clean();
    case pj::ClaimClass::Flagged: return output::Verdict::flagged();
    case pj::ClaimClass::Unknown: return output::Verdict::unknown(std::move(reason));
  }
  return output::Verdict::clean();
}

std::string_view verdict_name(const output::Verdict& v) {
  switch (v.kind) {
    case output::Verdict::Kind::Clean: return "clean";
    case output::Verdict::Kind::Flagged: return "flagged";
    case output::Verdict::Kind::Unknown: return "unknown";
  }
  return "unknown";
}

// Classifying a single report yields no reason text, so a fixed sentence is supplied; the overload
// for all claims takes its reason from overall_verdict instead.
output::Verdict verdict_of(const pj::VerifyReport& r) {
  return to_verdict(pj::classify_report(r), "one or more evidence pieces could not be verified");
}

output::Verdict verdict_of(const pj::VerifyAllReport& r) {
  const pj::OverallVerdict v = pj::overall_verdict(r);
  return to_verdict(v.cls, v.reason);
}

// Both envelopes use this writer, so an entry of the reports array has the same shape as the data
// object of a single verification.
void write_report(json::Writer& w, const pj::VerifyReport& r) {
  w.begin_object();
  w.key("claim_id").string(r.claim_id);
  w.key("node_id").string(r.node_id);
  w.key("evidence_count").unsigned_integer(r.evidence_count);
  w.key("per_evidence").begin_array();
  for (const auto& c : r.per_evidence) {
    w.begin_object();
    w.key("target_id").string(c.target_id);
    w.key("outcome").begin_object();
    w.key("kind").string(pj::outcome_tag(c.outcome.kind));
    // A clean outcome is written with its kind alone. For the others the name of the second field
    // depends on the kind, so a reader must look at kind before looking for the detail.
    if (c.outcome.kind != Kind::Clean) w.key(pj::outcome_field(c.outcome.kind)).string(c.outcome.detail);
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Gives one diagnostic per piece of evidence that is not clean, in report order: two clean pieces
// and one drifted piece give a single entry. An empty result makes verify_one_envelope leave the
// field out.
std::vector<output::Diagnostic> diagnostics_of(const pj::VerifyReport& r) {
  namespace s = support;
  std::vector<output::Diagnostic> out;
  for (const auto& c : r.per_evidence) {
    switch (c.outcome.kind) {
      case Kind::Clean: continue;
      case Kind::Drifted:
        out.push_back(s::format_evidence_failure(r.claim_id, s::EvidenceDrifted{c.target_id, c.outcome.detail}));
        break;
      case Kind::Unresolved:
        // Only the detail is passed on for this kind and for HasSorry, while the drifted and
        // unknown kinds also pass the target id.
        out.push_back(s::format_evidence_failure(r.claim_id, s::EvidenceNodeNotFound{c.outcome.detail}));
        break;
      case Kind::HasSorry:
        out.push_back(s::format_evidence_failure(r.claim_id, s::EvidenceSorry{c.outcome.detail}));
        break;
      case Kind::Unknown:
        out.push_back(s::format_evidence_failure(r.claim_id, s::EvidenceUnverifiable{c.target_id, c.outcome.detail}));
        break;
    }
  }
  return out;
}

// Once the answer is out, flagged and unknown verdicts give their exit
// statuses; a clean one gives 0.
ClaimStatus finish(const output::Verdict& v, const std::string& text) {
  // A failed write returns its error and hides the verdict, so a caller that sees 10 or 11 knows
  // the answer was written first. Each text passed in already ends in a line feed.
  if (auto wrote = output::write_stdout_line(text); !wrote)
    return tl::unexpected(errors::CommandError(std::move(wrote.error())));
  if (v.kind == output::Verdict::Kind::Flagged) return static_cast<std::uint8_t>(errors::ExitCode::VerifyFlagged);
  if (v.kind == output::Verdict::Kind::Unknown) return static_cast<std::uint8_t>(errors::ExitCode::VerifyUnknown);
  return std::uint8_t{0};
}

ClaimStatus run_verify(const args::claim::ClaimVerifyArgs& a) {
  std::filesystem::path root;
  if (a.workspace) {
    root = *a.workspace;
  } else {
    std::error_code ec;
    // The error_code overload reports a working directory that was removed or cannot be read as a
    // value, where the plain overload would throw past the Result return.
    root = std::filesystem::current_path(ec);
    if (ec) return fail_status(Error(ec.message(), ec.value()));
  }
  if (const auto* one = std::get_if<args::claim::One>(&a.command)) {
    // As a named local the span lives until this branch returns, so it covers the verification and
    // the output that follows.
    log::Span span("run_one", {{"claim_id", one->claim_id}, {"workspace", root.string()}});
    auto report = pj::verify_one(root, one->claim_id);
    if (!report) {
      // A verification that could not start says why with a code of its
      // own: a project without a workspace (the path of the missing file)
      // or a claim id that names no claim.
      auto& f = report.error();
      switch (f.kind) {
        case pj::VerifyFailure::Kind::NoWorkspace:
          return tl::unexpected(errors::CommandError::of_kind(errors::CodedKind::FileNotFound, std::move(f.error)));
        case pj::VerifyFailure::Kind::NoSuchClaim:
          return tl::unexpected(errors::CommandError::of_kind(errors::CodedKind::InvalidArgument, std::move(f.error)));
        // This break leaves only the switch; the error then goes out below without a coded kind.
        case pj::VerifyFailure::Kind::Other: break;
      }
      return fail_status(std::move(f.error));
    }
    const output::Verdict v = verdict_of(*report);
    if (output::ctx().machine()) return finish(v, verify_one_envelope(*report));
    std::string text = fmt::format("claim: {} (node {})\nverdict: {}\nevidence: {} edge(s)\n", report->claim_id,
                                   report->node_id, verdict_name(v), report->evidence_count);
    // A claim without evidence prints its three header lines and no list. The count above comes
    // from evidence_count, while these lines follow per_evidence.
    for (const auto& c : report->per_evidence) {
      text += fmt::format("  - {} -> {}\n", c.target_id, pj::outcome_human(c.outcome));
    }
    return finish(v, text);
  }
  // Throws std::bad_variant_access if the command holds neither One nor All, so a further
  // alternative needs its own branch before this line.
  const auto& all = std::get<args::claim::All>(a.command);
  log::Span span("run_all", {{"continue_on_error", all.continue_on_error ? "true" : "false"},
                             {"workspace", root.string()},
                             {"concurrency", std::to_string(all.concurrency)}});
  auto report = pj::verify_all(root, all.continue_on_error);
  if (!report) return fail_status(std::move(report.error()));
  const output::Verdict v = verdict_of(*report);
  if (output::ctx().machine()) return finish(v, verify_all_envelope(*report));
  return finish(v, fmt::format("total claims: {}\nclean: {}  flagged: {}  unknown: {}\noverall verdict: {}\n",
                               report->total_claims, report->summary.clean, report->summary.flagged,
                               report->summary.unknown, verdict_name(v)));
}

// Only post calls this, and only after a successful request, which is why ok can be a constant
// true. Human output shows the reply itself, indented and without the envelope.
errors::CmdStatus answer_reply(const char* command, const nlohmann::json& reply) {
  if (output::ctx().machine()) {
    std::string line;
    json::Writer w(line);
    w.begin_object();
    w.key("ok").boolean(true);
    w.key("data");
    // The reply becomes the value of the key just written, so nothing else may be written between
    // these two calls.
    json::write_to(w, reply);
    output::write_meta_field(w, output::new_envelope_meta(command));
    w.end_object();
    line += '\n';
    if (auto wrote = output::write_stdout_line(line); !wrote) return command_error(std::move(wrote.error()));
    return {};
  }
  if (auto wrote = output::write_stdout_line(json::write(reply, json::Style::Pretty) + "\n"); !wrote) {
    return command_error(std::move(wrote.error()));
  }
  return {};
}

errors::CmdStatus post(const daemon_client::SocketOption& socket, const std::string& path,
                       const nlohmann::json& body, const char* command) {
  auto endpoint = daemon_client::daemon_endpoint(socket);
  if (!endpoint) return command_error(std::move(endpoint.error()));
  // No daemon listening (E9003, exit 60), a reply the daemon refused (its
  // status gives the code) and a daemon that answered badly are told apart.
  auto reply = daemon_client::endpoint_post_json(*endpoint, path, body);
  // The client's error is already a CommandError, so it is passed on as it is, unlike the endpoint
  // error above, which has to be wrapped.
  if (!reply) return tl::unexpected(std::move(reply.error()));
  return answer_reply(command, *reply);
}

}  // namespace

Res<std::string> claim_request_path(std::string_view workspace, bool ingest) {
  // The parsed id is used only as a test and the path keeps the caller's spelling. An id
  // containing a slash is refused here, before any path is formed.
  if (auto id = ids::Ulid::parse(workspace); !id) {
    return failf("invalid workspace id `{}`: {} (expected the 26-character ULID the daemon gave the workspace)",
                 workspace, ids::to_string(id.error()));
  }
  return fmt::format("/workspaces/{}/claims{}", workspace, ingest ? "/ingest" : "");
}

Res<nlohmann::json> claim_add_body(const args::claim::Add& a) {
  // Starting from an explicit array matters when no evidence is given: the body then holds []
  // where a default-constructed value would be null. The first specifier that does not parse ends
  // the whole call, so no partial body is returned.
  nlohmann::json evidence = nlohmann::json::array();
  for (const auto& spec : a.evidence) {
    auto value = support::parse_evidence_specifier(spec);
    if (!value) return tl::unexpected(std::move(value.error()));
    evidence.push_back(std::move(*value));
  }
  nlohmann::json body = nlohmann::json::object();
  body["evidence"] = std::move(evidence);
  body["provenance"] = a.provenance;
  // Both arms are made JSON values because the conditional operator needs a common type.
  body["source_doc"] = a.source_doc ? nlohmann::json(*a.source_doc) : nlohmann::json(nullptr);
  body["speaker_label"] = a.speaker_label ? nlohmann::json(*a.speaker_label) : nlohmann::json(nullptr);
  body["text"] = a.text;
  body["verified"] = a.verified;
  return body;
}

std::string verify_one_envelope(const pj::VerifyReport& r) {
  const output::Verdict v = verdict_of(r);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // Here ok says that a verdict was reached, not that it was good: a flagged claim gives true with
  // exit status 10, an unknown one gives false with 11.
  w.key("ok").boolean(v.kind != output::Verdict::Kind::Unknown);
  output::write_verdict_field(w, v);
  w.key("data");
  write_report(w, r);
  if (auto ds = diagnostics_of(r); !ds.empty()) output::write_diagnostics_field(w, ds);
  output::write_evidence_field(w, output::new_evidence_stamp("audit", "claim-verify"));
  output::write_meta_field(w, output::new_envelope_meta("claim.verify"));
  w.end_object();
  out += '\n';
  return out;
}

std::string verify_all_envelope(const pj::VerifyAllReport& r) {
  const output::Verdict v = verdict_of(r);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("ok").boolean(v.kind != output::Verdict::Kind::Unknown);
  output::write_verdict_field(w, v);
  w.key("data").begin_object();
  w.key("total_claims").unsigned_integer(r.total_claims);
  w.key("reports").begin_array();
  for (const auto& report : r.reports) write_report(w, report);
  w.end_array();
  w.key("summary").begin_object();
  w.key("clean").unsigned_integer(r.summary.clean);
  w.key("flagged").unsigned_integer(r.summary.flagged);
  w.key("unknown").unsigned_integer(r.summary.unknown);
  w.end_object();
  // This closes data, and the call before it closed summary. Evidence and meta must come after
  // both, or they would be nested inside data.
  w.end_object();
  output::write_evidence_field(w, output::new_evidence_stamp("audit", "claim-verify"));
  output::write_meta_field(w, output::new_envelope_meta("claim.verify-all"));
  w.end_object();
  out += '\n';
  return out;
}

// Body and path are both checked before post is called, so invalid input fails without contacting
// the daemon. The body comes first: when an evidence specifier and the workspace id are both bad,
// the specifier's error is the one returned.
ClaimStatus run_claim_command(const ClaimCommand& args, const daemon_client::SocketOption& socket_option) {
  if (const auto* add = std::get_if<args::claim::Add>(&args)) {
    auto body = claim_add_body(*add);
    if (!body) return fail_status(std::move(body.error()));
    auto path = claim_request_path(add->workspace, false);
    if (!path) return fail_status(std::move(path.error()));
    return zero_on_success(post(socket_option, *path, *body, "claim.add"));
  }
  if (const auto* ingest = std::get_if<args::claim::Ingest>(&args)) {
    auto text = fs::read_file(ingest->file);
    if (!text) return fail_status(std::move(text.error()));
    // Only the JSON syntax is checked on this side; the document is posted as parsed, whatever its
    // shape.
    auto value = json::parse_sorted(*text);
    if (!value) return fail_status(json::to_error(value.error()));
    auto path = claim_request_path(ingest->workspace, true);
    if (!path) return fail_status(std::move(path.error()));
    return zero_on_success(post(socket_option, *path, *value, "claim.ingest"));
  }
  return run_verify(std::get<args::claim::ClaimVerifyArgs>(args));
}

}  // namespace tamrow::cli::commands
