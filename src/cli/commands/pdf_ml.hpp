#pragma once
// `tamrow pdf-ml`: set up the PDF-to-LaTeX worker once (its Python
// environment through `uv sync`, its model weights through a warm-up, then
// the ready marker), report whether that has happened, and hand a PDF to
// the daemon for ingestion into a workspace.

#include "cli/daemon_client/daemon_client.hpp"
#include "cli/errors/fatal.hpp"

#include <string>

namespace tamrow::cli {
struct PdfMl;
}

namespace tamrow::cli::commands {

// `socket_option` is the global --socket value.
errors::CmdStatus run_pdf_ml_command(const PdfMl& args, const daemon_client::SocketOption& socket_option);

}  // namespace tamrow::cli::commands
