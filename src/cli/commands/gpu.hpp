#pragma once
// `tamrow gpu status|release [--hold]|resume`: one request to the running
// daemon about where its reranker lives, and the daemon's reply printed
// back (human: indented JSON with sorted keys; JSON formats: the reply as
// the envelope's data). The daemon is never started from here.

#include "cli/daemon_client/daemon_client.hpp"
#include "cli/errors/fatal.hpp"

#include <string>

namespace tamrow::cli {
struct Gpu;
}

namespace tamrow::cli::commands {

// `socket_option` is the global --socket value.
errors::CmdStatus run_gpu_command(const Gpu& args, const daemon_client::SocketOption& socket_option);

}  // namespace tamrow::cli::commands
