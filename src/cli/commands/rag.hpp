#pragma once
// `tamrow rag`: sync, query, status, doctor, prune and rebuild of the
// unified retrieval index. The work is the retrieval component's; this
// layer resolves directories and models, talks to a running daemon for the
// library sync, and prints.

#include "cli/daemon_client/daemon_client.hpp"
#include "cli/errors/fatal.hpp"

#include <optional>
#include <string>

namespace tamrow::cli {
struct RagArgs;
}

namespace tamrow::cli::commands {

// `socket_option` is the global --socket value (made absolute under the
// data root when relative).
errors::CmdStatus run_rag_command(const RagArgs& args, const daemon_client::SocketOption& socket_option);

// " (project `{}`)", or nothing without a project.
std::string format_project_suffix(const std::optional<std::string>& project);

}  // namespace tamrow::cli::commands
