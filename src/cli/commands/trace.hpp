#pragma once
// `tamrow trace <claim id>`: a claim's provenance tree.
#include "cli/errors/fatal.hpp"
#include "cli/grammar/cli.hpp"
#include "project/workspace_ops.hpp"

#include <string>

namespace tamrow::cli::commands {

std::string render_claim_trace(const project::ClaimTrace& t, bool styled);

errors::CmdStatus run_trace(const Trace& args);

}  // namespace tamrow::cli::commands
