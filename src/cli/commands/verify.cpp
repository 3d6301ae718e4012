/*
 * Checks one formal artefact and turns the verdict into output, a stored record and the command's
 * result. run_verify picks the backend from the extension before it prints anything, so an
 * unsupported file yields only an error. The backend's record then goes first to
 * render_verify_report and after that to persist, whatever the verdict. Only then does a status
 * other than Verified become a failure. persist returns nothing, so trouble with the workspace
 * cannot change the result.
 */
#include "cli/commands/verify.hpp"

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "output/envelope.hpp"
#include "cli/support/terminal_style.hpp"
#include "cli/support/verifier_run.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "paths/paths.hpp"
#include "paths/workspace.hpp"
#include "project/workspace_ops.hpp"
#include "verifier-api/backends.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <memory>
#include <system_error>

namespace tamrow::cli::commands {

namespace {

using verifier::VerificationStatus;

// Records the run as a theorem node, a proof node and a runtime-attestation
// hyperedge; none of its failures ends the command. A project without a
// workspace keeps silent; one whose workspace cannot be opened says so.
void persist(const std::filesystem::path& root, const verifier::VerificationRecord& record,
             const std::string& path_text) {
  if (!fs::link_exists(paths::resolve_workspace_dir(root))) return;
  auto ws = paths::open_workspace(root);
  if (!ws) return support::warn_attestation_not_saved(ws.error().text());
  const auto agent = project::new_command_agent("tamrow verify command");
  const std::string& wsid = ws->metadata.id;

  // The fresh ULID makes the payload differ from run to run, even for the same path and verifier.
  const auto theorem = core::new_core_node(
      wsid, agent.id,
      core::TheoremPayload{path_text, fmt::format("verifier-asserted {}", record.verifier),
                           ids::Ulid::generate().to_string()},
      {"mvp2"});
  // The proof's payload holds theorem.id and the edge below takes proof.id, so the three must be
  // built in this order.
  const auto proof = core::new_core_node(wsid, agent.id, core::ProofPayload{theorem.id, record.verifier}, {"mvp2"});
  const auto edge = core::new_runtime_attestation(
      wsid, proof.id, record.verifier, record.version, path_text, record.entry,
      std::string(verifier::status_name(record.status)), record.output_hash, record.runtime_ms,
      core::now_unix_time());
  // Both nodes and the edge go into one call, and the id is printed only after it succeeds.
  if (auto ok = support::save_attested_run(*ws, {theorem, proof}, edge); !ok)
    return support::warn_attestation_not_saved(ok.error().message());
  (void)output::write_stdout_line(fmt::format("  attested:    {}\n", edge.id));  // terminal text is best effort
}

}  // namespace

std::optional<std::string> artefact_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // Only the last dot counts: `a.tar.gz` gives `gz` and `.a.lean` gives `lean`, but `.lean` gives
  // none. A trailing dot, as in `notes.`, gives an empty string.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  return text::ascii_lower(ext);
}

std::string render_verify_report(const verifier::VerificationRecord& record, const std::string& path_text,
                                 bool styled) {
  std::string out = fmt::format("{} [{}] {} ({}ms)\n", support::verification_label(record.status, styled),
                                record.verifier, path_text, record.runtime_ms);
  out += fmt::format("  version:     {}\n", record.version);
  out += fmt::format("  output_hash: {}\n", record.output_hash);
  support::append_block(out, "stdout", record.stdout_text);
  support::append_block(out, "stderr", record.stderr_text);
  return out;
}

errors::CmdStatus run_verify(const Verify& args) {
  std::error_code ec;
  const auto root = std::filesystem::current_path(ec);
  if (ec) return tl::unexpected(errors::CommandError(Error(ec.message(), ec.value())));

  const auto settings = verifier::verifier_settings_from_env();
  // No extension and an empty one become the same here; both reach the error below as '.'.
  const std::string ext = artefact_extension(args.path).value_or("");
  std::unique_ptr<verifier::Verifier> backend;
  if (ext == "lean") backend = std::make_unique<verifier::LeanVerifier>("lean", true, settings);
  else if (ext == "smt2") backend = std::make_unique<verifier::Z3Verifier>("z3", settings);
  else if (ext == "py") backend = std::make_unique<verifier::SympyVerifier>(verifier::resolve_python(), settings);
  else
    return tl::unexpected(errors::CommandError(
        Error(fmt::format("no verifier registered for extension '.{}'; supported: .lean .smt2 .py", ext))));

  // The display form is for messages and the stored record; the backend gets the native path in
  // the request.
  const std::string path_text = fs::display(args.path);
  // Plain text in every output format: the report has no envelope.
  (void)output::write_stdout_line(fmt::format("[tamrow] verify {} via {}\n", path_text, backend->name()));

  verifier::VerificationRequest request{std::string(backend->name()), args.path.native(), {}, args.entry, std::nullopt};
  // An error here means there is no record at all, so nothing is reported or saved. A bad verdict
  // arrives as a record instead.
  auto record = backend->verify(root, request);
  if (!record)
    return tl::unexpected(errors::CommandError(Error(record.error().message()).context("verifier execution failed")));

  (void)output::write_stdout_line(render_verify_report(*record, path_text, support::styling_enabled()));
  // Saved before the status is tested, so that failed verifications are recorded too.
  persist(root, *record, path_text);
  if (record->status != VerificationStatus::Verified)
    return tl::unexpected(errors::CommandError(Error("verification failed")));
  return {};
}

}  // namespace tamrow::cli::commands
