// The claim verification tool: runs the command-line program's
// `claim verify one` and hands its JSON envelope back unchanged in content:
// the envelope of a verification that ran (whatever it judged) from
// standard output as the tool's result, or the failure envelope that the
// program writes to standard error when the verification could not start
// (no workspace, no such claim) as a tool error.

#include "daemon/mcp/server.hpp"
#include "daemon/mcp/tools.hpp"

#include "base/json_value.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

#include <fmt/core.h>

namespace tamrow::daemon::mcp {

namespace {

// A value that becomes one word of the child's command line: a leading "-"
// would be read as an option, and a NUL cannot be passed at all.
std::optional<McpError> check_word(std::string_view what, std::string_view value) {
  if (value.starts_with('-'))
    return mcp_invalid_params(fmt::format("{} must not start with `-`: {}", what, value), "claim_id");
  if (value.find('\0') != std::string_view::npos)
    return mcp_invalid_params(fmt::format("{} must not contain a NUL character", what), "claim_id");
  return std::nullopt;
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// In JSON mode the command-line program writes a failure (a claim that is
// not found, a workspace that cannot be opened) as an envelope with `ok`
// false on its standard error, as its last line. That envelope, with the
// failure's code, is what the agent is told; it is no verdict, so the
// result is flagged as an error and never read as a verification.
std::optional<json::json> failure_envelope(std::string_view err) {
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.remove_suffix(1);
  const auto nl = err.rfind('\n');
  const std::string_view last = nl == std::string_view::npos ? err : err.substr(nl + 1);
  if (!last.starts_with('{')) return std::nullopt;
  auto parsed = json::parse_sorted(last);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto ok = parsed->find("ok");
  if (ok == parsed->end() || !ok->is_boolean() || ok->get<bool>()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

ToolOutcome tool_claim_verify(const McpServer& s, const json::json& args, const CallContext& ctx) {
  const std::string claim_id = args["claim_id"].get<std::string>();
  const std::string workspace = args.contains("workspace") ? args["workspace"].get<std::string>() : ".";
  if (auto bad = check_word("claim_id", claim_id)) return tl::unexpected(*bad);
  if (auto bad = check_word("workspace", workspace)) {
    bad->data = json::json{{"kind", "workspace"}};
    return tl::unexpected(*bad);
  }

  proc::RunOptions run;
  run.argv = {s.settings.tamrow_exe.string(), "--format", "json", "claim", "verify", "one", claim_id,
              "--workspace", workspace};
  run.stdin_mode = proc::Input::Null;
  run.stdout_mode = proc::Output::Capture;
  run.stderr_mode = proc::Output::Capture;
  run.cancel = ctx.cancelled.get();  // a cancelled call stops its child too
  auto child = proc::run(run);
  if (!child)
    return tl::unexpected(mcp_internal(
        fmt::format("spawn {}: {}", s.settings.tamrow_exe.string(), child.error().message()),
        "claim_verify_spawn_failure"));

  // The exit status is not looked at: a verification that judged a claim
  // flagged or unknown still prints its envelope, which is the answer.
  if (is_blank(child->out)) {
    if (auto failed = failure_envelope(child->err)) {
      auto result = json_tool_result(*failed);
      if (result) result->is_error = true;
      return result;
    }
  }
  auto envelope = json::parse_sorted(child->out);
  if (!envelope) {
    McpError e = mcp_internal(fmt::format("parse envelope: {}", envelope.error().message()));
    e.data = json::json{{"kind", "claim_verify_envelope_parse_failure"}, {"stderr", text::from_utf8_lossy(child->err)}};
    return tl::unexpected(e);
  }
  return json_tool_result(*envelope);
}

}  // namespace tamrow::daemon::mcp
