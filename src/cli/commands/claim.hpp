#pragma once
// `tamrow claim`: `add` and `ingest` send claims to the daemon that owns the
// workspace's claim graph; `verify` checks the evidence of the project
// workspace's claims locally.
#include "base/result.hpp"
#include "cli/daemon_client/daemon_client.hpp"
#include "cli/errors/fatal.hpp"
#include "cli/grammar/cli.hpp"
#include "project/claim_verify.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrow::cli::commands {

// "/workspaces/{id}/claims" or "/workspaces/{id}/claims/ingest". The id must
// read as a ULID before it becomes part of a request path, so no argument
// can reach another route of the daemon.
Res<std::string> claim_request_path(std::string_view workspace, bool ingest);

// The body of `claim add`: evidence, provenance, source_doc, speaker_label,
// text, verified (nulls for absent options).
Res<nlohmann::json> claim_add_body(const args::claim::Add& a);

// The envelopes of `claim verify one` and `claim verify all`, one line each.
std::string verify_one_envelope(const project::VerifyReport& r);
std::string verify_all_envelope(const project::VerifyAllReport& r);

// The exit status: 10 for a flagged verdict of `claim verify`, 11 for an
// unknown one, 0 otherwise.
using ClaimStatus = Result<std::uint8_t, errors::CommandError>;
ClaimStatus run_claim_command(const ClaimCommand& args, const daemon_client::SocketOption& socket_option);

}  // namespace tamrow::cli::commands
