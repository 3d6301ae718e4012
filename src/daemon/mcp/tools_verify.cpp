// The claim verification tool: runs the command-line program's
// `claim verify one` and hands its JSON envelope back unchanged in content.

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

}  // namespace

ToolOutcome tool_claim_verify(const McpServer& s, const json::json& args, const CallContext&) {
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
  auto child = proc::run(run);
  if (!child)
    return tl::unexpected(mcp_internal(
        fmt::format("spawn {}: {}", s.settings.tamrow_exe.string(), child.error().message()),
        "claim_verify_spawn_failure"));

  // The exit status is not looked at: a failed verification still prints
  // its envelope, which is the answer.
  auto envelope = json::parse_sorted(child->out);
  if (!envelope) {
    McpError e = mcp_internal(fmt::format("parse envelope: {}", envelope.error().message()));
    e.data = json::json{{"kind", "claim_verify_envelope_parse_failure"}, {"stderr", text::from_utf8_lossy(child->err)}};
    return tl::unexpected(e);
  }
  return json_tool_result(*envelope);
}

}  // namespace tamrow::daemon::mcp
