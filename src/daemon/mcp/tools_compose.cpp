// `tamrow_compose`: a query answered by the semantic, code and Lean layers
// of a project, in the command-line program's result envelope.
//
// The daemon's current directory means nothing to a client, so a project
// root must be an absolute path to a directory: any other leaves the
// semantic and code layers unavailable with the reason, and no layer walks
// it. A data root that cannot be resolved leaves the layers that live under
// it unavailable, never pointed somewhere else.

#include "daemon/mcp/server.hpp"
#include "daemon/mcp/tools.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "output/envelope.hpp"
#include "compose/pack/pack.hpp"
#include "compose/run/workspace_compose.hpp"
#include "ml/embedder_select.hpp"
#include "paths/paths.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>

namespace tamrow::daemon::mcp {

namespace {

// Why `root` cannot be composed over, or nothing when it can.
std::optional<std::string> unusable_workspace(const fs::Path& root) {
  const std::string shown = text::escape_controls(text::from_utf8_lossy(root.native()));
  if (!root.is_absolute()) return fmt::format("workspace `{}` is not an absolute path", shown);
  if (!fs::is_dir(root)) return fmt::format("workspace `{}` is not an existing directory", shown);
  return std::nullopt;
}

}  // namespace

ToolOutcome tool_compose(const McpServer& s, const json::json& args, const CallContext&) {
  const std::string query = args["query"].get<std::string>();
  const std::optional<std::uint64_t> top_k =
      args.contains("top_k_per_layer") ? std::optional(args["top_k_per_layer"].get<std::uint64_t>()) : std::nullopt;

  fs::Path workspace;
  if (args.contains("workspace")) {
    workspace = args["workspace"].get<std::string>();
  } else {
    std::error_code ec;
    workspace = std::filesystem::current_path(ec);
    if (ec) workspace = ".";
  }

  // The embedder is chosen by name first, so a name this build does not
  // have is refused before any model is touched.
  const auto name = paths::env_var_with_legacy("TAMROW_EMBEDDER", "VORLANE_EMBEDDER");
  if (auto known = ml::check_embedder_name(name ? std::optional<std::string_view>(*name) : std::nullopt); !known)
    return tl::unexpected(mcp_internal(fmt::format("embedder load: {}", known.error().message()), "embedder_load_failure"));
  auto embedder = server_bge_embedder(s);
  if (!embedder)
    return tl::unexpected(mcp_internal(fmt::format("embedder load: {}", embedder.error().message()), "embedder_load_failure"));

  auto data_root = paths::resolve_data_root();
  compose::WorkspaceCompose setup{
      workspace,
      unusable_workspace(workspace),
      data_root ? Result<fs::Path, std::string>(*data_root)
                : Result<fs::Path, std::string>(tl::unexpected(fmt::format("data root: {}", data_root.error().message()))),
      *embedder,
      false,
      compose::deterministic_value(std::getenv("TAMROW_DETERMINISTIC"))};
  const compose::EvidencePack pack = compose::compose_workspace(setup, query, top_k);

  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.key("ok").boolean(true);
  w.key("data");
  if (auto st = compose::write_pack(w, pack); !st) return tl::unexpected(serialize_failure_error(st.error().message()));
  // Stamped once the composition has finished.
  output::write_meta_field(w, output::new_envelope_meta_at("compose", s.settings.clock->now(), setup.deterministic));
  w.end_object();
  return ToolResult{std::move(text), false};
}

}  // namespace tamrow::daemon::mcp
