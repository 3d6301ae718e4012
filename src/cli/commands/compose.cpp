/*
 * Runs one query over a workspace and prints what the layers found. Control runs straight down:
 * the workspace, the data root and the embedder are settled first, and a failure in one of them
 * ends the command before the query is run. The finished pack then leaves either as one JSON
 * envelope line or as a text naming the query and one status line per layer.
 */
#include "cli/commands/compose.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "output/context.hpp"
#include "output/envelope.hpp"
#include "compose/pack/pack.hpp"
#include "compose/run/workspace_compose.hpp"
#include "ml/embedder_select.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace tamrow::cli::commands {

namespace {

using errors::CmdStatus;
using errors::CommandError;

CmdStatus command_failed(const Error& e) { return tl::unexpected(CommandError(e)); }

}  // namespace

CmdStatus run_compose_command(const ComposeArgs& args) {
  fs::Path workspace;
  // The current directory is read only when no workspace was given, so a directory that can no
  // longer be read fails the command only in that case.
  if (args.workspace) {
    workspace = *args.workspace;
  } else {
    std::error_code ec;
    workspace = std::filesystem::current_path(ec);
    if (ec) return command_failed(Error(fmt::format("read the current directory: {}", ec.message())));
  }
  auto data_root = paths::resolve_data_root();
  if (!data_root) return command_failed(data_root.error());

  // A model that cannot be fetched fails as it does for `cite embed` and
  // `rag sync`: of the network's kind when the hub was not reached.
  auto embedder = ml::resolve_embedder(args.embedder);
  if (!embedder) {
    // `d` is null when the error is not a download failure, and a download failure may carry no
    // transport; both reach model_fetch_failure as a null pointer.
    const auto* d = embedder.error().as<ml::worker_error::Download>();
    return tl::unexpected(errors::model_fetch_failure("embedder", embedder.error().message(),
                                                      d && d->transport ? &*d->transport : nullptr));
  }
  // The embedder is moved into `setup`, so `embedder` must not be used below. The pack comes back
  // as a plain value with no error to test; how a layer fared is read from its status.
  compose::WorkspaceCompose setup{workspace, std::nullopt, *data_root, std::move(*embedder), true,
                                  compose::deterministic_value(std::getenv("TAMROW_DETERMINISTIC"))};
  const compose::EvidencePack pack = compose::compose_workspace(setup, args.query, args.top_k);

  if (output::ctx().machine()) {
    // The whole line is built before any of it is written.
    std::string line;
    json::Writer w(line);
    w.begin_object();
    w.key("ok").boolean(true);
    w.key("data");
    if (auto st = compose::write_pack(w, pack); !st) return command_failed(st.error());
    output::write_meta_field(w, output::new_envelope_meta("compose"));
    w.end_object();
    line += '\n';
    if (auto st = output::write_stdout_line(line); !st) return command_failed(st.error());
    return {};
  }
  std::string text = fmt::format("query: {}\n", pack.query);
  text += compose::layer_status_line("semantic", pack.semantic.status, pack.semantic.hits.size()) + "\n";
  text += compose::layer_status_line("code", pack.code.status, pack.code.hits.size()) + "\n";
  text += compose::layer_status_line("lean", pack.lean.status, pack.lean.hits.size()) + "\n";
  if (auto st = output::write_stdout_line(text); !st) return command_failed(st.error());
  return {};
}

}  // namespace tamrow::cli::commands
